// Connecting a relay lane: one attempt (the voice lane's start) and the session start's two attempts with a
// pause between them, with the texts the user sees when connecting fails. Coroutines on any executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "session/tls.hpp"
#include "session/ws_link.hpp"

namespace tolvex::auth {
struct WsRequest;
}

namespace tolvex::session {

inline constexpr auto kConnectDeadline = std::chrono::seconds(15);
inline constexpr auto kConnectRetryPause = std::chrono::seconds(2);
inline constexpr int kStartConnectAttempts = 2;

// The waits of connecting. Tests shorten them; the texts always name the values above.
struct ConnectTiming {
  std::chrono::milliseconds deadline = kConnectDeadline;
  std::chrono::milliseconds retry_pause = kConnectRetryPause;
};

// Builds the upgrade request for a relay URL; auth::build_ws_request unless a test puts another in.
using RequestBuilder = std::function<boost::asio::awaitable<Result<auth::WsRequest>>(std::string url)>;

struct RelayConnection {
  std::unique_ptr<ws::RelaySocket> socket;
  std::uint64_t connect_ms = 0;  // the successful attempt: resolve, TCP, TLS and handshake
  bool bearer_attached = false;
};

struct ConnectFailure {
  enum class Kind {
    Request,    // the request could not be built; `message` is its error
    Connect,    // the connect failed or timed out; `message` is the user's text
    Cancelled,  // the start was cancelled during the pause between attempts
  };
  Kind kind = Kind::Connect;
  std::string message;
};

// The user's text for a failed connect to `url`.
std::string connect_error_message(std::string_view url, const tls::ConnectError& error);

// One attempt: build the request, connect under the deadline.
boost::asio::awaitable<std::expected<RelayConnection, ConnectFailure>> connect_once(std::string url,
                                                                                    ConnectTiming timing = {},
                                                                                    RequestBuilder build = {});

// The session start's connect: up to two attempts, the cancel flag read once after the pause between them.
// Logs under "tolvex_lib::session" with the "session {}: " prefix.
boost::asio::awaitable<std::expected<RelayConnection, ConnectFailure>> connect_for_start(
    std::string session_id, std::string url, std::shared_ptr<const std::atomic<bool>> cancel,
    ConnectTiming timing = {}, RequestBuilder build = {});

}  // namespace tolvex::session
