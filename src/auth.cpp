/*
 * Keeps the relay token in the platform keychain and builds the relay's WebSocket handshake
 * request, optionally carrying that token. Every keychain call goes through run_job: a caller
 * first takes KeyringLock, a FIFO lock, and then the call runs on a single-thread pool that
 * releases the guard as soon as the call returns. Oneshot carries each result or lock grant back
 * to the waiting coroutine, and a steady_timer can deliver a "gave up" value first. The timed
 * token read shares one deadline between the lock wait and the call, while the page commands wait
 * without a limit.
 */
#include "auth.hpp"

#include "common/utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/panic.hpp"

namespace tolvex::auth {

namespace asio = boost::asio;
namespace kc = platform::keychain;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::auth";
constexpr std::size_t kWsKeyBytes = 16;

// -1 means no override; read_limit then falls back to kTokenReadLimit.
std::atomic<std::int64_t> g_read_limit_ms{-1};

std::chrono::milliseconds read_limit() {
  auto ms = g_read_limit_ms.load();
  if (ms >= 0) return std::chrono::milliseconds(ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(kTokenReadLimit);
}

// One value handed at most once to one waiting coroutine; any thread may deliver it.
template <class T>
class Oneshot {
 public:
  // The first value wins and later deliveries return false. This is how a timer and a finishing
  // job race safely. The waker runs outside the mutex because it posts to an executor.
  bool deliver(T value) {
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_ = std::move(value);
      wake = std::move(waiter_);
    }
    if (wake) wake();
    return true;
  }

  // Only one coroutine may wait, since waiter_ holds one handler. If the value is already there,
  // the handler is posted right away instead of run inline, so the coroutine always resumes
  // through its executor.
  asio::awaitable<T> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (value_) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiter_ = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          };
        },
        asio::use_awaitable);
    // By the time the coroutine resumes, value_ is set, because the handler is only posted after a
    // value was stored.
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  std::move_only_function<void()> waiter_;
};

// The right to make a keychain call: one holder, waiters served in arrival order. A waiter that gives up at
// its deadline leaves the queue; the lock passes straight to the next waiter, so nobody can overtake.
class KeyringLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(KeyringLock* owner) : owner_(owner) {}
    // Moving clears the source's owner, so only one Guard ever releases a given grant.
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    // Idempotent: owner_ is cleared before the lock's release, so a second call or the destructor
    // does nothing.
    void release() {
      if (auto* o = std::exchange(owner_, nullptr)) o->release();
    }

   private:
    KeyringLock* owner_ = nullptr;
  };

  // The guard, or none when `deadline` passed first.
  asio::awaitable<std::optional<Guard>> acquire(std::optional<SteadyTime> deadline) {
    auto waiter = std::make_shared<Oneshot<bool>>();
    {
      std::lock_guard lock(mutex_);
      // This fast path is taken only when nobody is queued, so a new caller never overtakes
      // waiters.
      if (!held_ && queue_.empty()) {
        held_ = true;
        co_return Guard(this);
      }
      queue_.push_back(waiter);
    }
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(co_await asio::this_coro::executor, *deadline);
      timer->async_wait([this, waiter](const boost::system::error_code& ec) {
        if (!ec) abandon(waiter);
      });
    }
    // With no deadline nothing ever delivers false, so granted is always true on that path.
    bool granted = co_await waiter->wait();
    if (timer) timer->cancel();
    if (!granted) co_return std::nullopt;
    co_return Guard(this);
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // The lock stays held while it is handed to the next waiter. held_ turns false only when the
  // queue is empty.
  void release() {
    std::shared_ptr<Oneshot<bool>> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next->deliver(true);
  }

  void abandon(const std::shared_ptr<Oneshot<bool>>& waiter) {
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(queue_.begin(), queue_.end(), waiter);
      // If release already popped this waiter, it is delivering true, so abandon leaves the grant
      // alone and the waiter gets the lock despite its timer.
      if (it == queue_.end()) return;  // granted already
      queue_.erase(it);
    }
    waiter->deliver(false);
  }

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Oneshot<bool>>> queue_;
};

KeyringLock& keyring_lock() {
  static KeyringLock* lock = new KeyringLock();  // lives for the process: abandoned jobs release it late
  return *lock;
}

// Keychain calls block, so they run here and never on an async worker; one thread is enough behind the lock.
asio::thread_pool& keychain_pool() {
  // Never deleted, like the lock, so the pool's thread outlives any coroutine still waiting on it.
  static asio::thread_pool* pool = new asio::thread_pool(1);
  return *pool;
}

// Hands `op` with the lock guard to the keychain thread. The guard is released right after the call returns,
// whether or not anyone still waits. None means `deadline` passed first (the job keeps running).
template <class T>
asio::awaitable<std::optional<Result<T>>> run_job(KeyringLock::Guard guard, std::function<Result<T>()> op,
                                                  std::optional<SteadyTime> deadline) {
  auto outcome = std::make_shared<Oneshot<std::optional<Result<T>>>>();
  // The guard moves into the job, so the lock stays held until the call finishes even if the
  // caller has given up.
  asio::post(keychain_pool(), [guard = std::move(guard), op = std::move(op), outcome]() mutable {
    std::optional<Result<T>> result;
    try {
      result = op();
    } catch (...) {
      // Exceptions become a failed Result, so the guard is still released and the waiter still
      // gets an answer.
      result = fail("keyring task failed: " + panic_message(std::current_exception()));
    }
    guard.release();
    outcome->deliver(std::move(result));
  });
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(co_await asio::this_coro::executor, *deadline);
    timer->async_wait([outcome](const boost::system::error_code& ec) {
      // The timer and the job both deliver into the same Oneshot. Whichever comes first decides
      // the result, and a later job result is dropped.
      if (!ec) outcome->deliver(std::nullopt);
    });
  }
  auto result = co_await outcome->wait();
  if (timer) timer->cancel();
  co_return result;
}

// A command's keychain job: waits for the lock and the call without a limit.
template <class T>
asio::awaitable<Result<T>> command_job(std::function<Result<T>()> op) {
  // With no deadline, acquire and run_job cannot return none, so both dereferences below have a
  // value.
  auto guard = co_await keyring_lock().acquire(std::nullopt);
  auto result = co_await run_job<T>(std::move(*guard), std::move(op), std::nullopt);
  Result<T> out = std::move(*result);
  co_return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string websocket_key() {
  unsigned char raw[kWsKeyBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) panic("no random bytes for the WebSocket key");
  // 16 bytes encode to 4 * 6 = 24 base64 characters, plus one byte for the NUL that
  // EVP_EncodeBlock writes. n is 24.
  unsigned char text[4 * ((kWsKeyBytes + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

// Only letters, digits and - . _ ~ are accepted, so percent-encoded or other hosts fail.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// ------------------------------------------------------------------------------------------------ keychain

std::string storage_error(const kc::KeychainStatus& status) {
  // Unavailable or invalid keychains read as an access problem, and every other code as a general
  // failure.
  switch (status.code) {
    case kc::kNotAvailable:
    case kc::kReadOnly:
    case kc::kNoSuchKeychain:
    case kc::kInvalidKeychain: return fmt::format("Couldn't access platform secure storage: {}", status.description);
    default: return fmt::format("Platform secure storage failure: {}", status.description);
  }
}

Result<Entry> entry() {
  kc::KeychainStatus status;
  auto keychain = kc::copy_domain_default(status);
  if (!status.ok()) return fail(storage_error(status));
  return Entry{std::move(keychain)};
}

Result<std::optional<std::string>> read_token(const Entry& e) {
  std::vector<std::uint8_t> data;
  auto status = e.keychain->find_generic_password(kService, kAccount, data);
  // A missing item is "no token" rather than an error.
  if (status.code == kc::kItemNotFound) return std::optional<std::string>();
  if (!status.ok()) return fail(storage_error(status));
  std::string token(data.begin(), data.end());
  // Stored bytes that are not valid UTF-8 are rejected instead of being passed on as a token.
  if (!utf8::valid(token)) return fail("Data is not UTF-8 encoded");
  return std::optional<std::string>(std::move(token));
}

Status write_token(const Entry& e, std::string_view token) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  std::vector<std::uint8_t> existing;
  auto found = e.keychain->find_generic_password(kService, kAccount, existing);
  kc::KeychainStatus status;
  // The lookup picks update or insert. Any other lookup error is reported as is, without trying to
  // write.
  if (found.ok()) {
    status = e.keychain->modify_generic_password(kService, kAccount, bytes);
  } else if (found.code == kc::kItemNotFound) {
    status = e.keychain->add_generic_password(kService, kAccount, bytes);
  } else {
    status = found;
  }
  if (!status.ok()) return fail(storage_error(status));
  return ok();
}

Status delete_token(const Entry& e) {
  std::vector<std::uint8_t> existing;
  auto found = e.keychain->find_generic_password(kService, kAccount, existing);
  // A token that is already gone, whether before the lookup or between lookup and delete, counts
  // as cleared.
  if (found.code == kc::kItemNotFound) return ok();
  if (!found.ok()) return fail(storage_error(found));
  auto status = e.keychain->delete_generic_password(kService, kAccount);
  if (status.code == kc::kItemNotFound) return ok();
  if (!status.ok()) return fail(storage_error(status));
  return ok();
}

Result<std::optional<std::string>> stored_token() {
  // Only the exact value "0" disables the keychain; any other value, including empty, still reads
  // it.
  if (const char* v = std::getenv("TOLVEX_KEYRING"); v && std::string_view(v) == "0")
    return std::optional<std::string>();
  auto e = entry();
  if (!e) return fail(e.error());
  return read_token(*e);
}

// ------------------------------------------------------------------------------------------------ timed read

asio::awaitable<std::optional<std::string>> stored_token_with_timeout() {
  // One deadline covers both the lock wait and the read. Example: with a 5 s limit, a 3 s wait for
  // the lock leaves the job 2 s.
  const auto deadline = std::chrono::steady_clock::now() + read_limit();
  auto timed_out = [] {
    log::warn(kTarget, "keyring read (or the wait for another keychain call) exceeded {}s; connecting without auth token",
              std::chrono::duration_cast<std::chrono::seconds>(kTokenReadLimit).count());
  };
  auto guard = co_await keyring_lock().acquire(deadline);
  if (!guard || std::chrono::steady_clock::now() >= deadline) {
    timed_out();
    co_return std::nullopt;  // a guard taken just too late goes back at once
  }
  std::function<Result<std::optional<std::string>>()> op = [] { return stored_token(); };
  // If this times out, the job keeps running and holds the lock until the keychain call returns.
  auto result = co_await run_job<std::optional<std::string>>(std::move(*guard), std::move(op), deadline);
  if (!result) {
    timed_out();
    co_return std::nullopt;
  }
  if (!*result) {
    // The logged text comes from the failed Result, which read_token builds from a status or a
    // fixed message.
    log::warn(kTarget, "{}; connecting without auth token", result->error());
    co_return std::nullopt;
  }
  co_return std::move(**result);
}

// ------------------------------------------------------------------------------------------------ requests

Result<WsUrl> parse_ws_url(std::string_view url) {
  // Every byte must be printable ASCII, so spaces, control bytes and non-ASCII text are rejected
  // before parsing.
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return fail("invalid character in URL");
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("URL has no scheme");
  WsUrl out;
  out.scheme = ascii_lower(url.substr(0, sep));
  if (out.scheme != "ws" && out.scheme != "wss") return fail(fmt::format("unsupported URL scheme {}", out.scheme));
  // A '#' anywhere in the URL is rejected, not just one after the path.
  if (url.find('#') != std::string_view::npos) return fail("URL has a fragment");
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first '/' or '?'; with neither, the whole rest is authority and the
  // target becomes "/".
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("URL has credentials");

  std::string_view host, port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    // The brackets are stripped from host, and the text between them must parse as an IPv6
    // address.
    host = authority.substr(1, close - 1);
    in6_addr addr{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) return fail("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid host");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : host)
      if (!host_char(c)) return fail("invalid host");
  }
  if (host.empty()) return fail("empty host");
  out.host = ascii_lower(host);

  out.port = out.secure() ? 443 : 80;
  if (has_port && !port_text.empty()) {
    // The five-digit cap keeps value from overflowing before the range check.
    if (port_text.size() > 5) return fail("invalid port number");
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return fail("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("invalid port number");
    out.port = static_cast<std::uint16_t>(value);
  }
  // Only a bracketed IPv6 host can contain ':' here, because the other branch splits at the first
  // colon.
  bool ipv6 = out.host.find(':') != std::string::npos;
  out.host_header = ipv6 ? "[" + out.host + "]" : out.host;
  if (has_port && !port_text.empty()) out.host_header += ":" + std::string(port_text);

  out.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

const std::string* WsRequest::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == wanted) return &v;
  return nullptr;
}

asio::awaitable<Result<WsRequest>> build_ws_request(std::string url) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return fail(fmt::format("invalid relay url {}: {}", url, parsed.error()));
  WsRequest request;
  request.url = std::move(*parsed);
  request.headers = {{"Host", request.url.host_header},
                     {"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", websocket_key()}};

  // A bearer token never travels in clear text beyond this machine.
  if (!request.url.secure() && !is_loopback_host(request.url.host)) {
    // The warning is logged once per process, however many requests fall back.
    static std::once_flag logged;
    std::call_once(logged, [] {
      log::warn(kTarget, "ws request: plain ws:// to a host that is not loopback; connecting without the auth token");
    });
    co_return request;
  }

  auto token = co_await stored_token_with_timeout();
  if (!token) {
    log::info(kTarget, "ws request: no stored token, connecting unauthenticated");
    co_return request;
  }
  std::string value = "Bearer " + *token;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // Control bytes other than tab, and DEL, would break the header line. A bad stored token fails
    // the whole request instead of being sent or dropped.
    if ((b < 0x20 && b != '\t') || b == 0x7F) co_return fail("stored auth token contains invalid header characters");
  }
  // Removing any existing authorization header under any case keeps exactly one on the request.
  std::erase_if(request.headers, [](const auto& h) { return ascii_lower(h.first) == "authorization"; });
  request.headers.emplace_back("authorization", std::move(value));
  request.bearer_attached = true;
  log::info(kTarget, "ws request: bearer token attached");
  co_return request;
}

// ------------------------------------------------------------------------------------------------ commands

// Each job is a named local before the co_await: g++ 12 mishandles temporaries inside co_await expressions.
asio::awaitable<Status> auth_store_token(std::string token) {
  std::function<Status()> op = [token = std::move(token)]() -> Status {
    auto e = entry();
    if (!e) return fail(e.error());
    return write_token(*e, token);
  };
  Status result = co_await command_job<void>(std::move(op));
  co_return result;
}

asio::awaitable<Result<std::optional<std::string>>> auth_get_token() {
  std::function<Result<std::optional<std::string>>()> op = []() -> Result<std::optional<std::string>> {
    auto e = entry();
    if (!e) return fail(e.error());
    return read_token(*e);
  };
  auto result = co_await command_job<std::optional<std::string>>(std::move(op));
  co_return result;
}

asio::awaitable<Status> auth_clear_token() {
  std::function<Status()> op = []() -> Status {
    auto e = entry();
    if (!e) return fail(e.error());
    return delete_token(*e);
  };
  Status result = co_await command_job<void>(std::move(op));
  co_return result;
}

void set_token_read_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  // A limit of zero is stored as 0, which is a real limit and not the -1 that means no override.
  g_read_limit_ms = limit ? limit->count() : -1;
}

std::size_t keyring_waiters() { return keyring_lock().waiting(); }

}  // namespace tolvex::auth
