#include "oauth.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"

namespace tolvex::oauth {

namespace asio = boost::asio;
namespace webview = platform::webview;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::oauth";
// A completion token that yields (error, result) tuples instead of throwing, so failures are
// checked inline.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The whole response is 64 bytes; the build fails if the literal's length changes.
static_assert(kNotFound.size() == 64);

std::string os_error_text(const error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// ---- UTF-8

// The code point at s[i] and the bytes it takes; a broken sequence gives U+FFFD over its maximal valid prefix.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// Narrows the second byte's range for E0, ED, F0 and F4, which rejects overlong forms, surrogates
// and values above U+10FFFF. A bad or missing continuation stops at k bytes, so E2 41 gives length
// 1 and 41 is decoded next; C0, C1 and bytes from F5 up are single invalid bytes.
Decoded decode_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

// Copies valid sequences unchanged and writes one U+FFFD for each maximal invalid prefix.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.len;
  }
  return out;
}

// Unicode White_Space.
bool white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- the listener

// What one connection sent before its head was complete, its time ran out or it ended; none after a read error.
asio::awaitable<std::optional<std::string>> read_request_target(tcp::socket& socket,
                                                                std::chrono::steady_clock::duration limit) {
  // Reads until a CRLF appears or kHeadMaxBytes is reached, racing each read against a single
  // deadline for the whole head. A timeout or end of stream still parses what arrived; any other
  // read error gives none.
  asio::steady_timer deadline(socket.get_executor(), std::chrono::steady_clock::now() + limit);
  std::string buffer;
  buffer.reserve(kHeadInitialBytes);
  std::vector<char> chunk(kReadChunkBytes);
  while (buffer.find("\r\n") == std::string::npos && buffer.size() < kHeadMaxBytes) {
    auto which = co_await (socket.async_read_some(asio::buffer(chunk), kAwait) || deadline.async_wait(kAwait));
    if (which.index() == 1) break;  // out of time: parse what arrived
    auto [ec, n] = std::get<0>(which);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    buffer.append(chunk.data(), n);
  }
  co_return request_target(buffer);
}

// Errors while answering are ignored: the outcome was decided by the parse.
asio::awaitable<void> answer(tcp::socket& socket, std::string_view response) {
  (void)co_await asio::async_write(socket, asio::buffer(response.data(), response.size()), kAwait);
  error_code ignored;
  // Shutting down the sending side before close marks the end of the response for the browser.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The deadline is fixed once, so time spent on rejected connections counts against the same
// window. Connections are handled one after another, so a slow client holds up the next one for at
// most limits.request_head.
asio::awaitable<void> serve_callback(tcp::acceptor listener, std::uint16_t port, std::string page,
                                     webview::AppHandle app, ListenerLimits limits) {
  const auto until = std::chrono::steady_clock::now() + limits.listen_window;
  asio::steady_timer deadline(listener.get_executor());
  const std::string ok_response = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
  error_code ignored;
  while (true) {
    // Re-armed on each pass with the same absolute time, because the || operator cancels the wait
    // that loses.
    deadline.expires_at(until);
    auto which = co_await (listener.async_accept(kAwait) || deadline.async_wait(kAwait));
    if (which.index() == 1) {
      log::info(kTarget, "oauth: listener on port {} timed out", port);
      listener.close(ignored);
      co_return;
    }
    auto [ec, socket] = std::move(std::get<0>(which));
    if (ec) {
      log::warn(kTarget, "oauth: accept failed on port {}: {}", port, os_error_text(ec));
      listener.close(ignored);
      co_return;
    }
    auto target = co_await read_request_target(socket, limits.request_head);
    // A read error drops the connection without an answer and keeps listening.
    if (!target) {
      socket.close(ignored);
      continue;
    }
    auto callback = parse_callback(*target);
    if (!callback) {
      // Other paths and incomplete queries, such as a favicon request, get 404 while the listener
      // keeps waiting.
      co_await answer(socket, kNotFound);
      continue;
    }
    co_await answer(socket, ok_response);
    log::info(kTarget, "oauth: callback received on port {}", port);
    json::Json payload = {{"nonce", callback->nonce}, {"ott", callback->ott}};
    // A failed emit is only logged; the listener still closes, so no later request is accepted.
    if (auto sent = app->emit(kCallbackEvent, json::dump(payload)); !sent)
      log::warn(kTarget, "oauth: failed to emit callback event: {}", sent.error());
    listener.close(ignored);
    co_return;
  }
}

}  // namespace

// Escapes the five HTML-special characters, so the heading and body texts cannot add markup to the
// page.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Double braces in the format string are literal CSS braces; both texts are escaped before they
// are inserted.
std::string success_body(std::string_view heading, std::string_view body) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tolvex</title><style>body{{margin:0;display:grid;"
      "place-items:center;min-height:100vh;font-family:system-ui,sans-serif;background:#12151c;color:#e8eaee}}"
      "p{{color:#9aa1ad}}</style></head><body><main style=\"text-align:center\"><h1>{}</h1><p>{}</p></main></body>"
      "</html>",
      html_escape(heading), html_escape(body));
}

// Decodes %XY when both digits are hex and turns + into a space, keeping a malformed % such as
// "%zz" as it is. The bytes are then made valid UTF-8, so "%FF" becomes U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  return lossy_utf8(bytes);
}

// Splits the query on & and each piece at its first =; a piece without = rejects the whole
// request. Unknown keys are ignored and a repeated key keeps its last value, so
// "/callback?ott=a&x=1&ott=b&nonce=n" gives ott "b".
std::optional<Callback> parse_callback(std::string_view target) {
  constexpr std::string_view kPrefix = "/callback?";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  std::string_view query = target.substr(kPrefix.size());
  std::optional<std::string> ott;
  std::optional<std::string> nonce;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = piece.substr(0, eq);
    std::string_view value = piece.substr(eq + 1);
    if (key == "ott") ott = percent_decode(value);
    if (key == "nonce") nonce = percent_decode(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!ott || !nonce || ott->empty() || nonce->empty()) return std::nullopt;
  return Callback{std::move(*ott), std::move(*nonce)};
}

// Takes the first line, then its second run of non-white-space, so "GET /callback?x HTTP/1.1"
// gives "/callback?x". With fewer than two runs the result is empty, which parse_callback rejects.
std::string request_target(std::string_view head) {
  std::string text = lossy_utf8(head);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // The second run of non-white-space characters.
  int piece = 0;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < line.size();) {
    auto d = decode_at(line, i);
    bool space = white_space(d.cp);
    if (!space && !in_piece) {
      in_piece = true;
      ++piece;
      start = i;
    } else if (space && in_piece) {
      in_piece = false;
      if (piece == 2) return std::string(line.substr(start, i - start));
    }
    i += d.len;
  }
  if (in_piece && piece == 2) return std::string(line.substr(start));
  return {};
}

asio::awaitable<Result<std::uint16_t>> start_oauth_listener(webview::AppHandle app, std::optional<std::string> heading,
                                                            std::optional<std::string> body, ListenerLimits limits) {
  // Whichever of heading and body is missing takes its default text; success_body escapes both
  // either way.
  std::string page = success_body(heading ? std::string_view(*heading) : kDefaultHeading,
                                  body ? std::string_view(*body) : kDefaultBody);
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  error_code ec;
  // Port 0 lets the system pick a free port, which is read back below through local_endpoint.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("failed to bind loopback listener: " + os_error_text(ec));
  tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    listener.close(ignored);
    co_return fail("failed to read loopback address: " + os_error_text(ec));
  }
  const std::uint16_t port = bound.port();
  log::info(kTarget, "oauth: loopback listener on 127.0.0.1:{}", port);
  // The listener and the page move into the detached coroutine, which owns them from then on. The
  // command returns the port at once, and the callback arrives later as an event.
  asio::co_spawn(executor, serve_callback(std::move(listener), port, std::move(page), std::move(app), limits),
                 asio::detached);
  co_return port;
}

}  // namespace tolvex::oauth
