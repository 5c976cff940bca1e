// The relay token in the keychain and the relay's WebSocket handshake request. Every keychain call of the
// process runs on the keychain's own blocking thread behind one first-come-first-served lock; the coroutines
// below may run on any executor. The token never reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "platform/keychain/keychain.hpp"

namespace tolvex::auth {

inline constexpr std::string_view kService = "tolvex";
inline constexpr std::string_view kAccount = "relay-auth-token";
// The relay side's limit on a token read, counted from its start and covering the wait for the lock.
inline constexpr auto kTokenReadLimit = std::chrono::seconds(5);

// --- blocking keychain functions; only keychain jobs call them.
struct Entry {
  std::shared_ptr<platform::keychain::Keychain> keychain;
};
Result<Entry> entry();
Result<std::optional<std::string>> read_token(const Entry& entry);
Status write_token(const Entry& entry, std::string_view token);
Status delete_token(const Entry& entry);
// No token when TOLVEX_KEYRING is exactly "0"; otherwise the keychain's answer.
Result<std::optional<std::string>> stored_token();

// The text a keychain status stands for ("Couldn't access ..." or "Platform secure storage failure: ...").
std::string storage_error(const platform::keychain::KeychainStatus& status);

// --- asynchronous.
// The stored token, or none: a keychain error, a failed job and the time limit are logged and read as none.
boost::asio::awaitable<std::optional<std::string>> stored_token_with_timeout();

// A WebSocket URL taken apart: what a client needs to connect and to send the handshake.
struct WsUrl {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // without brackets for an IPv6 literal; lower case
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  std::string host_header;
  bool secure() const { return scheme == "wss"; }
};
Result<WsUrl> parse_ws_url(std::string_view url);
// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

// The client handshake request for the relay.
struct WsRequest {
  WsUrl url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  bool bearer_attached = false;
  // The value of a header (names compare without case), or nullptr.
  const std::string* header(std::string_view name) const;
};
// "invalid relay url {}: {}" for a URL that cannot be used; the bearer token is attached only to wss:// URLs
// and to ws:// URLs whose host is loopback.
boost::asio::awaitable<Result<WsRequest>> build_ws_request(std::string url);

// --- the pages' commands; they wait for the keychain without a limit.
boost::asio::awaitable<Status> auth_store_token(std::string token);
boost::asio::awaitable<Result<std::optional<std::string>>> auth_get_token();
boost::asio::awaitable<Status> auth_clear_token();

// Shortens the token read limit (tests); none restores kTokenReadLimit.
void set_token_read_limit_for_testing(std::optional<std::chrono::milliseconds> limit);
// Number of coroutines waiting for the keychain lock right now (tests).
std::size_t keyring_waiters();

}  // namespace tolvex::auth
