/*
 * Opens one relay WebSocket over a lazily built, process-wide TLS client context. connect makes a
 * strand from the caller's executor and runs attempt there: resolve, TCP connect, host checks and
 * the TLS handshake for secure URLs, then the WebSocket upgrade with the request's headers. An
 * optional deadline timer shares that strand; when it fires it cancels the resolver and closes the
 * socket, and the attempt then reports TimedOut.
 */
#include "session/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "auth.hpp"
#include "common/once.hpp"
#include "session/ws_link_impl.hpp"

namespace tolvex::session::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using ws::RelaySocket;

namespace {

// Completion token that returns the error code in a tuple instead of throwing, so each step
// branches on it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string openssl_error(std::string_view what) {
  // Takes the oldest queued error, uses "unknown error" when none is queued, and clears the rest
  // so they are not blamed on a later failure.
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return fmt::format("{}: {}", what, text);
}

Result<std::shared_ptr<ClientConfig>> build_config() {
  try {
    auto config = std::make_shared<ClientConfig>();
    SSL_CTX* ctx = config->context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail(openssl_error("TLS versions"));
    // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR override it, as everywhere with OpenSSL).
    config->context.set_default_verify_paths();
    config->context.set_verify_mode(asio::ssl::verify_peer);
    return config;
  } catch (const boost::system::system_error& e) {
    return fail(e.what());
  }
}

OnceCell<std::shared_ptr<ClientConfig>>& config_cell() {
  static OnceCell<std::shared_ptr<ClientConfig>> cell;
  return cell;
}

// The relay's name for verification, and for SNI unless it is an address literal (which SNI may not carry).
Result<void> prepare_tls(SSL* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  bool literal = !ec;
  if (literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return fail(openssl_error("TLS peer address"));
    return {};
  }
  // A wildcard must be a whole left-most label, so "*.example.com" can match but "f*.example.com"
  // cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return fail(openssl_error("TLS peer name"));
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail(openssl_error("TLS server name"));
  return {};
}

// Beast writes these itself; the request's copies of them only describe what goes out.
bool handshake_header(std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto n = lower(name);
  return n == "host" || n == "connection" || n == "upgrade" || n == "sec-websocket-version" ||
         n == "sec-websocket-key";
}

HandshakeResponse response_of(const websocket::response_type& res) {
  HandshakeResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  // Falls back to the standard phrase for the status when the server sent none.
  if (out.reason.empty()) out.reason = std::string(http::obsolete_reason(res.result()));
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

using Outcome = std::expected<Connected, ConnectError>;

asio::awaitable<Outcome> attempt(RelaySocket::Impl::Strand strand, auth::WsRequest request,
                                 std::shared_ptr<ClientConfig> config, std::optional<std::chrono::milliseconds> deadline) {
  const bool secure = request.url.secure();
  auto impl = std::make_shared<RelaySocket::Impl>(strand, config, secure);
  // The resolver, socket state and flags are shared with the timer handler, which can run after
  // this coroutine has returned.
  auto resolver = std::make_shared<net::tcp::resolver>(strand);
  auto timed_out = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  asio::steady_timer timer(strand);
  if (deadline) {
    timer.expires_after(*deadline);
    timer.async_wait([impl, resolver, timed_out, done](error_code ec) {
      // An error means the timer was cancelled; done means the attempt already ended, so a late
      // expiry changes nothing.
      if (ec || *done) return;
      *timed_out = true;
      resolver->cancel();
      // Closing the socket makes the pending resolve, connect or handshake fail; finish then
      // reports TimedOut instead of that error.
      impl->ws.next_layer().close();
    });
  }
  // Every failure goes through here, so the timer is stopped and the socket closed on each path; a
  // fired deadline outranks the error passed in.
  auto finish = [&](ConnectError error) -> Outcome {
    *done = true;
    timer.cancel();
    impl->ws.next_layer().close();
    if (*timed_out) return std::unexpected(ConnectError{ConnectError::Kind::TimedOut, "timed out", std::nullopt});
    return std::unexpected(std::move(error));
  };
  auto other = [](const error_code& ec) { return ConnectError{ConnectError::Kind::Other, ec.message(), std::nullopt}; };

  auto [resolve_ec, endpoints] =
      co_await resolver->async_resolve(request.url.host, std::to_string(request.url.port), kTuple);
  if (resolve_ec) co_return finish(other(resolve_ec));
  if (endpoints.empty())
    co_return finish(ConnectError{ConnectError::Kind::Other, "could not resolve to any address", std::nullopt});

  auto [connect_ec, endpoint] = co_await asio::async_connect(impl->ws.next_layer().socket(), endpoints, kTuple);
  if (connect_ec) co_return finish(other(connect_ec));

  if (secure) {
    auto* stream = impl->ws.next_layer().tls();
    if (auto prepared = prepare_tls(stream->native_handle(), request.url.host); !prepared)
      co_return finish(ConnectError{ConnectError::Kind::Other, prepared.error(), std::nullopt});
    auto [tls_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tls_ec) co_return finish(other(tls_ec));
  }

  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [name, value] : request.headers)
    if (!handshake_header(name)) extra.emplace_back(name, value);
  // Beast's default User-Agent is removed, and the request's remaining headers are set on the
  // upgrade request.
  impl->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : extra) req.set(name, value);
  }));
  // A larger inbound message fails the read rather than being buffered.
  impl->ws.read_message_max(ws::kMaxInboundMessageBytes);
  websocket::response_type response;
  auto [ws_ec] = co_await impl->ws.async_handshake(response, request.url.host_header, request.url.target, kTuple);
  if (ws_ec) {
    // A declined upgrade with a parsed status means the server answered with ordinary HTTP, e.g.
    // 401; a zero status means no response was read, which is reported as Other.
    if (ws_ec == websocket::error::upgrade_declined && response.result_int() != 0) {
      auto answer = response_of(response);
      auto text = fmt::format("HTTP error: {} {}", answer.status, answer.reason);
      co_return finish(ConnectError{ConnectError::Kind::Http, std::move(text), std::move(answer)});
    }
    co_return finish(other(ws_ec));
  }
  *done = true;
  timer.cancel();
  // The deadline may have fired between the handshake's completion and this step; the attempt
  // still counts as timed out, and the empty error is discarded.
  if (*timed_out) co_return finish({});
  impl->start_reading();
  co_return Connected{std::make_unique<RelaySocket>(impl), response_of(response)};
}

}  // namespace

Result<std::shared_ptr<ClientConfig>> client_config() {
  auto& cell = config_cell();
  if (auto* stored = cell.get()) return *stored;
  auto built = build_config();
  if (!built) return fail(built.error());
  cell.set(std::move(*built));  // a concurrent first use may have stored one already; that one is kept
  return *cell.get();
}

asio::awaitable<std::expected<Connected, ConnectError>> connect(const auth::WsRequest& request,
                                                              std::optional<std::chrono::milliseconds> deadline) {
  auto config = client_config();
  if (!config)
    co_return std::unexpected(ConnectError{ConnectError::Kind::Other, "TLS error: " + config.error(), std::nullopt});
  // A fresh strand per connection serialises the attempt's steps with its timer handler.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // attempt takes the request by value, so its coroutine frame keeps a copy independent of the
  // caller's reference.
  co_return co_await asio::co_spawn(strand, attempt(strand, request, *config, deadline), asio::use_awaitable);
}

}  // namespace tolvex::session::tls
