// Opening a relay WebSocket: the process's one TLS client configuration (peer verification always on, the
// system trust store, host name check, TLS 1.2 at least) and the connect of one socket: name resolution, TCP,
// TLS for wss://, the WebSocket handshake. Coroutines on any executor may call it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "session/ws_link.hpp"

namespace tolvex::auth {
struct WsRequest;
}

namespace tolvex::session::tls {

// The TLS library's client context; shared read-only by every connection of the process.
class ClientConfig;

// Built on first use; concurrent first uses may each build one, and the first one stored is kept.
Result<std::shared_ptr<ClientConfig>> client_config();

struct HandshakeResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ConnectError {
  enum class Kind {
    Http,      // the handshake was answered with a status other than 101; `response` holds the answer
    TimedOut,  // the deadline given to connect passed
    Other,     // name resolution, I/O, TLS, protocol
  };
  Kind kind = Kind::Other;
  std::string description;  // the WebSocket client's description of the error
  std::optional<HandshakeResponse> response;

  unsigned http_status() const { return response ? response->status : 0; }
};

struct Connected {
  std::unique_ptr<ws::RelaySocket> socket;
  HandshakeResponse response;  // no caller reads it
};

// One connect with the request's URL and headers. With a deadline, an attempt that has not completed by then
// is abandoned (TimedOut); nothing of a failed attempt is left behind.
boost::asio::awaitable<std::expected<Connected, ConnectError>> connect(
    const auth::WsRequest& request, std::optional<std::chrono::milliseconds> deadline = std::nullopt);

}  // namespace tolvex::session::tls
