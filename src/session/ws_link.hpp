// One open relay WebSocket, as the relay loops use it: frames in through a queue that a reader fills in the
// background, messages out one at a time under a deadline, and a closing Close frame. Coroutines on any
// executor may call it, one reader and one sender at a time; dropping it ends the connection without a Close
// frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tolvex::session::ws {

// The limit on one relay message; a larger one ends the connection with a read error.
inline constexpr std::size_t kMaxInboundMessageBytes = 1 << 20;
// Every message sent must go out within this time.
inline constexpr auto kSendTimeout = std::chrono::seconds(10);

struct InboundFrame {
  enum class Kind {
    Text,
    Binary,
    Control,  // a WebSocket ping, pong or close frame seen while reading; counts as relay traffic only
    Closed,   // the relay's Close frame or the end of the stream; the last frame of a socket
    Failed,   // a read error (`data` holds its description); the last frame of a socket
  };
  Kind kind = Kind::Text;
  std::string data;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
  }
  bool is_last() const { return kind == Kind::Closed || kind == Kind::Failed; }
};

struct SendResult {
  enum class Kind { Sent, TimedOut, Failed };
  Kind kind = Kind::Sent;
  std::string error;  // Failed: the WebSocket client's description

  bool ok() const { return kind == Kind::Sent; }
};

class RelaySocket {
 public:
  struct Impl;
  explicit RelaySocket(std::shared_ptr<Impl> impl);
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // The next frame, waiting for it. After the last frame (Closed or Failed) every read returns that frame
  // again. Cancelling a read (as the losing side of a race) loses no frame.
  boost::asio::awaitable<InboundFrame> read();
  // A frame that has already arrived, or none; never waits.
  std::optional<InboundFrame> try_read();

  // One message. A send that has not completed by `timeout` is abandoned and the connection with it.
  boost::asio::awaitable<SendResult> send_text(std::string text, std::chrono::milliseconds timeout = kSendTimeout);
  boost::asio::awaitable<SendResult> send_binary(std::vector<std::uint8_t> bytes,
                                                 std::chrono::milliseconds timeout = kSendTimeout);
  // One Close frame without code or reason, waiting at most `timeout` for the closing handshake; a failure is
  // of no interest to anyone and is not reported.
  boost::asio::awaitable<void> close(std::chrono::milliseconds timeout = kSendTimeout);

 private:
  std::shared_ptr<Impl> impl_;
  std::optional<InboundFrame> last_;
};

}  // namespace tolvex::session::ws
