// The core's side of the browser sign-in: a one-shot HTTP listener on 127.0.0.1 at a port the system picks,
// waiting for the sign-in page to send the browser back with a one-time token and the pages' nonce. The first
// complete callback is handed to the pages in "oauth-callback" and closes the listener; the pages check the
// nonce and redeem the token. The listener runs as a task of the async runtime; the values are never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::oauth {

inline constexpr std::string_view kDefaultHeading = "Signed in";
inline constexpr std::string_view kDefaultBody = "You can close this tab and return to Tolvex.";
inline constexpr std::string_view kCallbackEvent = "oauth-callback";

// One deadline for the whole life of a listener, and the time each connection has to send its request head.
inline constexpr auto kListenWindow = std::chrono::seconds(300);
inline constexpr auto kRequestHeadLimit = std::chrono::seconds(5);
inline constexpr std::size_t kHeadInitialBytes = 2048;
inline constexpr std::size_t kReadChunkBytes = 1024;
inline constexpr std::size_t kHeadMaxBytes = 8192;

struct ListenerLimits {
  std::chrono::steady_clock::duration listen_window = kListenWindow;
  std::chrono::steady_clock::duration request_head = kRequestHeadLimit;
};

struct Callback {
  std::string ott;
  std::string nonce;
  bool operator==(const Callback&) const = default;
};

// The command: binds the listener, starts serving it as a detached task and answers its port.
// Errors: "failed to bind loopback listener: {}", "failed to read loopback address: {}".
boost::asio::awaitable<Result<std::uint16_t>> start_oauth_listener(platform::webview::AppHandle app,
                                                                   std::optional<std::string> heading,
                                                                   std::optional<std::string> body,
                                                                   ListenerLimits limits = {});

// --- the pieces, pure.
std::string html_escape(std::string_view text);
// The one-line page answered for the callback, with both texts escaped.
std::string success_body(std::string_view heading, std::string_view body);
// The pair of a "/callback?" target whose query carries non-empty "ott" and "nonce"; none otherwise.
std::optional<Callback> parse_callback(std::string_view target);
// "%XX" and "+" decoded over bytes; the result is UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);
// The request target of the first line of what a connection sent (empty when there is none).
std::string request_target(std::string_view head);

}  // namespace tolvex::oauth
