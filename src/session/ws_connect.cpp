/*
 * Connects to the relay. One attempt builds the upgrade request, then connects under a deadline
 * and turns each failure into a ConnectFailure carrying the text the user sees. The session start
 * wraps single attempts in a loop: it pauses between them, checks the shared cancel flag after
 * each pause, and gives up on the spot if the request cannot be built.
 */
#include "session/ws_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth.hpp"
#include "common/log.hpp"

namespace tolvex::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::session";

}  // namespace

std::string connect_error_message(std::string_view url, const tls::ConnectError& error) {
  // A 401 gets its own sign-in text, which leaves out the URL.
  if (error.kind == tls::ConnectError::Kind::Http && error.http_status() == 401)
    return "auth_required: the relay rejected this connection (401); sign in and try again";
  return fmt::format("failed to connect to relay at {}: {}", url, error.description);
}

asio::awaitable<std::expected<RelayConnection, ConnectFailure>> connect_once(std::string url, ConnectTiming timing,
                                                                            RequestBuilder build) {
  // Not a conditional expression: g++ 12 mishandles the lifetime of a co_await result inside one.
  Result<auth::WsRequest> request = fail("");
  if (build)
    request = co_await build(url);
  else
    request = co_await auth::build_ws_request(url);
  // Reported as Kind::Request, which connect_for_start returns without a retry.
  if (!request) co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Request, request.error()});
  // Timing starts after the request is built, so `connect_ms` covers only the network part.
  auto started = std::chrono::steady_clock::now();
  auto connected = co_await tls::connect(*request, timing.deadline);
  if (!connected) {
    // The timeout text always names kConnectDeadline, even when `timing.deadline` is shorter.
    if (connected.error().kind == tls::ConnectError::Kind::TimedOut)
      co_return std::unexpected(ConnectFailure{
          ConnectFailure::Kind::Connect,
          fmt::format("timed out connecting to relay at {} after {}s", url, kConnectDeadline.count())});
    co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Connect, connect_error_message(url, connected.error())});
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  co_return RelayConnection{std::move(connected->socket), static_cast<std::uint64_t>(elapsed.count()),
                            request->bearer_attached};
}

asio::awaitable<std::expected<RelayConnection, ConnectFailure>> connect_for_start(
    std::string session_id, std::string url, std::shared_ptr<const std::atomic<bool>> cancel, ConnectTiming timing,
    RequestBuilder build) {
  log::info(kTarget, "session {}: connecting to relay at {}", session_id, url);
  std::string last_message;
  // The limit is checked at the top of the loop. Trace: attempt 0 becomes 1 and fails; attempt 1
  // becomes 2, pauses and fails; with attempt == 2 the second failure's text is returned.
  for (int attempt = 0;; ) {
    if (attempt == kStartConnectAttempts) {
      log::error(kTarget, "session {}: {}", session_id, last_message);
      co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Connect, last_message});
    }
    ++attempt;
    if (attempt > 1) {
      // The log names kConnectRetryPause, while the wait below uses `timing.retry_pause`.
      log::warn(kTarget, "session {}: {}; retrying in {}s", session_id, last_message, kConnectRetryPause.count());
      asio::steady_timer pause(co_await asio::this_coro::executor, timing.retry_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      // The flag is read only here, after the pause. Cancelling before the first attempt or during
      // a connect is not noticed.
      if (cancel && cancel->load(std::memory_order_acquire)) {
        log::info(kTarget, "session {}: start cancelled during connect", session_id);
        co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Cancelled, {}});
      }
    }
    auto connected = co_await connect_once(url, timing, build);
    if (connected) co_return std::move(*connected);
    // A request that cannot be built would fail the same way again, so it ends the loop at once.
    if (connected.error().kind == ConnectFailure::Kind::Request) co_return std::unexpected(connected.error());
    last_message = connected.error().message;
  }
}

}  // namespace tolvex::session
