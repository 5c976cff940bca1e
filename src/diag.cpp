/*
 * Collects diagnostic events, masks user folder names and bearer tokens in their messages, and
 * spools them as JSON lines for a background uploader. init prepares the spool directory and moves
 * leftover panic-log lines into the spool. It also chains a panic hook that writes straight to the
 * panic log and starts one Uploader for the process. The uploader's coroutine runs on its own
 * thread and consumes a command queue. Events are appended to the spool. A Flush posts the spool
 * in batches with the stored token and rewrites it with what was not delivered.
 */
#include "diag.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "auth.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/once.hpp"
#include "common/thread.hpp"

namespace tolvex::diag {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using json::Json;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::diag";

// Keeps both the system's text and the raw number.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Length of the Unicode White_Space character starting at byte `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Space and tab through carriage return are one byte each.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Any other lead byte answers 0 without comparing sequences.
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  auto rest = s.substr(i);
  for (std::string_view ws : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                              "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (rest.starts_with(ws)) return ws.size();
  }
  // One three-byte range is tested by bounds instead of listing each member.
  if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;
  return 0;
}

// An empty string counts as blank.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = space_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Only `a` is folded to lower case, so `lower` must already be lower-case ASCII.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool separator(char c) { return c == '/' || c == '\\'; }

std::string mask_user_folders(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (separator(s[i]) && i + 6 < s.size() && iequals(s.substr(i + 1, 5), "users") && separator(s[i + 6])) {
      out.append(s.substr(i, 7));
      std::size_t j = i + 7;
      while (j < s.size() && space_at(s, j) == 0 && !separator(s[j]) && s[j] != '"' && s[j] != '\'') ++j;
      out.push_back('*');
      i = j;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string mask_bearer_tokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // The word must not continue another word: "xbearer" is left alone, while " Bearer" matches.
    if (i + 6 <= s.size() && iequals(s.substr(i, 6), "bearer") && (i == 0 || !ascii_alnum(s[i - 1]))) {
      out.append(s.substr(i, 6));
      std::size_t j = i + 6;
      // Whitespace, ':' and '=' after the word are copied, so "Bearer: abc" and "bearer=abc" keep
      // their shape.
      while (j < s.size()) {
        if (std::size_t w = space_at(s, j)) {
          out.append(s.substr(j, w));
          j += w;
        } else if (s[j] == ':' || s[j] == '=') {
          out.push_back(s[j]);
          ++j;
        } else {
          break;
        }
      }
      std::size_t k = j;
      while (k < s.size() && space_at(s, k) == 0 && s[k] != '"' && s[k] != '\'') ++k;
      // Example: "Bearer abc.def" becomes "Bearer ***". A bare "Bearer" with nothing after it
      // stays unchanged.
      if (k > j) out.append("***");
      i = k;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried, and a partial write advances past the bytes written.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool append_text(const fs::path& path, std::string_view text) {
  // O_APPEND puts every write at the current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  // A failed close also counts as failure.
  return ::close(fd) == 0 && ok;
}

std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string spool_line(const DiagEvent& event) { return json::dump(to_spool_json(event)); }

// Process-wide state, each set at most once and never cleared.
// The uploader that diag::init started, kept for the life of the process: there is no shutdown.
std::atomic<std::shared_ptr<Uploader>*> g_channel{nullptr};
// Both are set once by init; panic_hook reads them without a lock.
OnceCell<fs::path> g_panic_log;
OnceCell<PanicHook> g_previous_hook;

}  // namespace

// ------------------------------------------------------------------------------------------------ events

json::OrderedJson to_spool_json(const DiagEvent& e) {
  // OrderedJson keeps this field order in the spool. The upload form below uses Json, whose keys
  // come out in byte order.
  json::OrderedJson out = json::OrderedJson::object();
  out["uuid"] = e.uuid;
  out["ts"] = e.ts;
  if (e.session_id) out["sessionId"] = *e.session_id;
  out["kind"] = e.kind;
  if (e.code) out["code"] = *e.code;
  if (e.message) out["message"] = *e.message;
  if (e.data) out["data"] = json::OrderedJson(*e.data);
  return out;
}

Json to_upload_json(const DiagEvent& e) {
  Json out = Json::object();
  out["uuid"] = e.uuid;
  out["ts"] = e.ts;
  if (e.session_id) out["sessionId"] = *e.session_id;
  out["kind"] = e.kind;
  if (e.code) out["code"] = *e.code;
  if (e.message) out["message"] = *e.message;
  if (e.data) out["data"] = *e.data;
  return out;
}

// Folders are masked first, then tokens.
std::string redact(std::string_view text) { return mask_bearer_tokens(mask_user_folders(text)); }

DiagEvent new_event(std::string_view kind, std::optional<std::string> session_id, std::optional<std::string> code,
                    std::optional<std::string> message, std::optional<Json> data) {
  DiagEvent e;
  // Each event gets a new random UUID and the wall-clock time in milliseconds.
  e.uuid = boost::uuids::to_string(boost::uuids::random_generator()());
  e.ts = system_clock().epoch_ms();
  e.session_id = std::move(session_id);
  e.kind = kind;
  e.code = std::move(code);
  // Only the message is redacted; code and data are stored as given.
  if (message) e.message = redact(*message);
  e.data = std::move(data);
  return e;
}

void append_event(const fs::path& spool, const DiagEvent& event) {
  struct stat st {};
  // Size is checked before appending, so the file can pass kSpoolMaxBytes by one line before it is
  // deleted.
  if (::stat(spool.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kSpoolMaxBytes)
    ::unlink(spool.c_str());  // deleted whole, not trimmed: pending events are lost
  (void)append_text(spool, spool_line(event) + "\n");
}

// Set once init has started an uploader; record and flush do nothing before that.
bool enabled() { return g_channel.load() != nullptr; }

void record(std::string_view kind, std::optional<std::string> session_id, std::optional<std::string> code,
            std::optional<std::string> message, std::optional<Json> data) {
  auto* channel = g_channel.load();
  if (!channel) return;
  (*channel)->send(new_event(kind, std::move(session_id), std::move(code), std::move(message), std::move(data)));
}

void flush() {
  if (auto* channel = g_channel.load()) (*channel)->send(Flush{});
}

// The marker file's existence, not its content, records that the event went out, so only the first
// call returns true. While diagnostics are off no marker is written.
bool mark_once(const fs::path& folder, std::string_view marker, std::string_view kind) {
  if (!enabled()) return false;
  std::error_code ec;
  auto path = folder / marker;
  // An error from exists is treated as absent.
  if (fs::exists(path, ec)) return false;
  fs::create_directories(folder, ec);
  if (ec) {
    log::warn(kTarget, "diag: cannot write {} marker: {}", marker, os_error(ec.value()));
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::warn(kTarget, "diag: cannot write {} marker: {}", marker, os_error(errno));
    return false;
  }
  ::close(fd);
  // The event is recorded only after the marker file was created.
  record(kind);
  return true;
}

void panic_hook(const PanicInfo& info) {
  // Writes synchronously to the panic log instead of the uploader queue. init moves these lines
  // into the spool on the next start.
  if (const fs::path* log_path = g_panic_log.get()) {
    DiagEvent e = new_event("panic", std::nullopt, std::nullopt, info.description(), std::nullopt);
    (void)append_text(*log_path, spool_line(e) + "\n");
  }
  // The hook in place before init still runs afterwards, for example the default line on standard
  // error.
  if (const PanicHook* previous = g_previous_hook.get(); previous && *previous) (*previous)(info);
}

void init(const fs::path& data_dir, std::string_view version) {
  fs::path dir = data_dir / "diag";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Without the directory nothing else is set up: no panic hook and no uploader.
  if (ec) {
    log::warn(kTarget, "diag: cannot create spool dir: {}", os_error(ec.value()));
    return;
  }
  fs::path spool = dir / "events.jsonl";
  fs::path panic_log = dir / "panic.jsonl";

  if (auto left = read_whole(panic_log)) {
    // Leftover lines are appended unparsed; a blank panic log is only removed.
    if (!blank(*left)) (void)append_text(spool, *left);
    ::unlink(panic_log.c_str());  // also when blank or when the append failed
  }

  // The hook is installed with the first panic log only, so a second init never chains it twice.
  if (g_panic_log.set(panic_log)) {
    // take_panic_hook leaves the default in place until set_panic_hook installs panic_hook.
    g_previous_hook.set(take_panic_hook());
    set_panic_hook(panic_hook);
  }

  // With an uploader already running, a repeated init stops after the panic-log steps.
  if (g_channel.load()) return;
  UploaderConfig config{spool, std::string(version), relay_ws_to_http_base(kDefaultRelayUrl)};
  auto uploader = Uploader::start(std::move(config));
  auto* kept = new std::shared_ptr<Uploader>(std::move(uploader));
  std::shared_ptr<Uploader>* expected = nullptr;
  // When another thread won the race, the extra pointer is deleted, and its Uploader closes and
  // joins its thread in the destructor.
  if (!g_channel.compare_exchange_strong(expected, kept)) delete kept;
}

// ------------------------------------------------------------------------------------------------ upload

std::string relay_ws_to_http_base(std::string_view url) {
  auto host_part = [](std::string_view rest) { return rest.substr(0, rest.find('/')); };
  if (url.starts_with("wss://")) return "https://" + std::string(host_part(url.substr(6)));
  if (url.starts_with("ws://")) return "http://" + std::string(host_part(url.substr(5)));
  while (url.ends_with("/ws")) url.remove_suffix(3);
  return std::string(url);
}

std::optional<DiagEvent> parse_event_line(std::string_view line) {
  // The cap is the line's own length, so no line is refused for size.
  auto parsed = json::parse(line, line.size());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  DiagEvent e;
  const Json* uuid = json::member(o, "uuid");
  const Json* ts = json::member(o, "ts");
  const Json* kind = json::member(o, "kind");
  // uuid and kind must be strings and ts a non-negative integer; anything else drops the line.
  if (!uuid || !uuid->is_string() || !ts || !kind || !kind->is_string()) return std::nullopt;
  auto t = json::as_u64(*ts);
  if (!t) return std::nullopt;
  e.uuid = uuid->get<std::string>();
  e.ts = *t;
  e.kind = kind->get<std::string>();
  for (auto [key, slot] : {std::pair{"sessionId", &e.session_id}, std::pair{"code", &e.code},
                           std::pair{"message", &e.message}}) {
    const Json* v = json::member(o, key);
    // Optional text fields may be absent or null. Any other non-string value drops the whole line.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *slot = v->get<std::string>();
  }
  if (const Json* data = json::member(o, "data"); data && !data->is_null()) e.data = *data;
  return e;
}

std::vector<DiagEvent> parse_pending_events(std::string_view text) {
  std::vector<DiagEvent> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A CR before the newline is stripped, so CRLF lines parse too.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Unparsable lines are skipped and vanish when the spool is rewritten.
    if (auto e = parse_event_line(line)) out.push_back(std::move(*e));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

UploadOutcome classify(std::optional<long> status) {
  // No status means the exchange did not complete, for example a network error or timeout.
  if (!status) return UploadOutcome::RetryLater;
  long s = *status;
  if (s >= 200 && s <= 299) return UploadOutcome::Accepted;
  if (s == 401) return UploadOutcome::Unauthorized;
  if (s == 429) return UploadOutcome::RetryLater;
  // Other 4xx answers are final: the batch is dropped as if accepted. 5xx and anything else retry
  // later.
  if (s >= 400 && s <= 499) return UploadOutcome::Refused;
  return UploadOutcome::RetryLater;
}

std::string upload_body(std::string_view version, std::span<const DiagEvent> batch) {
  Json body = Json::object();
  body["appVersion"] = version;
  Json events = Json::array();
  for (const auto& e : batch) events.push_back(to_upload_json(e));
  body["events"] = std::move(events);
  body["os"] = kOs;
  return json::dump(body);
}

struct Uploader::State {
  UploaderConfig config;
  std::mutex mutex;
  std::deque<Cmd> queue;
  // Once closed, send stops queueing, but the task still drains what is already queued.
  bool closed = false;
  // While the queue is empty, holds the suspended next_command's completion. Whoever queues or
  // closes moves it out and calls it.
  std::move_only_function<void()> waiter;
  // A private io_context run only by the diag-uploader thread, apart from the shared runtime.
  asio::io_context io;
  std::thread thread;
  std::once_flag joined;
};

namespace {

using State = Uploader::State;

// The next command, or none once the queue is closed and drained.
asio::awaitable<std::optional<Cmd>> next_command(State& s) {
  while (true) {
    {
      std::lock_guard lock(s.mutex);
      if (!s.queue.empty()) {
        Cmd cmd = std::move(s.queue.front());
        s.queue.pop_front();
        co_return cmd;
      }
      if (s.closed) co_return std::nullopt;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&s](auto handler) {
          std::unique_lock lock(s.mutex);
          // Re-checks under the lock. A command or close arriving after the first check would
          // otherwise leave a waiter that nobody calls.
          if (!s.queue.empty() || s.closed) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            // Posting instead of calling inline keeps the coroutine from resuming inside its own
            // initiation.
            asio::post(ex, std::move(handler));
            return;
          }
          s.waiter = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          };
        },
        asio::use_awaitable);
  }
}

// Reports every byte as consumed so curl does not fail the transfer.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST of one batch; the response body is never read, the status alone decides.
std::optional<long> post_batch(CURL* curl, const std::string& url, const std::string& token, const std::string& body,
                               std::chrono::milliseconds timeout) {
  std::string authorization = "authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  // An empty Expect header stops curl from waiting for 100-continue before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The request carries the bearer token: never follow a redirect with it.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL keeps curl's timeouts from using signals, which a multithreaded process needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  CURLcode code = curl_easy_perform(curl);
  // The headers are detached from the reused handle before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // Any completed exchange returns its status, even 500; only transport failures yield none.
  if (code != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void rewrite_spool(const fs::path& spool, std::span<const DiagEvent> kept) {
  // With nothing left, the spool file is removed.
  if (kept.empty()) {
    ::unlink(spool.c_str());
    return;
  }
  std::string text;
  for (const auto& e : kept) text += spool_line(e) + "\n";
  // Truncates and rewrites only the kept events, in their original order.
  int fd = ::open(spool.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)write_all(fd, text);
  ::close(fd);
}

// One upload pass; returns true when the service answered 401.
asio::awaitable<bool> upload_pass(State& s, CURL* curl) {
  auto text = read_whole(s.config.spool);
  // A missing or unreadable spool means nothing to upload.
  if (!text) co_return false;
  std::vector<DiagEvent> events = parse_pending_events(*text);
  // A spool with no parsable line is deleted.
  if (events.empty()) {
    ::unlink(s.config.spool.c_str());
    co_return false;
  }
  std::optional<std::string> token = co_await auth::stored_token_with_timeout();
  // Without a token the spool stays untouched for a later flush.
  if (!token) co_return false;

  const std::string url = fmt::format("{}{}", s.config.http_base, kEventsPath);
  bool unauthorized = false;
  // Index of the first undelivered event; events.size() means every batch was accepted or refused.
  std::size_t kept_from = events.size();
  // Example with a batch size of 100 and 250 events: batches start at 0, 100 and 200. If the
  // second gets 429, events 100 to 249 are kept.
  for (std::size_t start = 0; start < events.size(); start += kBatchSize) {
    std::size_t end = std::min(events.size(), start + kBatchSize);
    std::string body = upload_body(s.config.version, std::span(events).subspan(start, end - start));
    UploadOutcome outcome = classify(post_batch(curl, url, *token, body, s.config.request_timeout));
    // Refused batches are dropped, not retried.
    if (outcome == UploadOutcome::Accepted || outcome == UploadOutcome::Refused) continue;
    unauthorized = outcome == UploadOutcome::Unauthorized;
    kept_from = start;
    break;
  }
  // Delivered batches leave the spool even when a later batch failed.
  rewrite_spool(s.config.spool, std::span(events).subspan(kept_from));
  co_return unauthorized;
}

asio::awaitable<void> uploader_task(std::shared_ptr<State> s) {
  CURL* curl = curl_easy_init();  // none: every flush of the run is ignored
  bool uploads_off = false;
  while (true) {
    std::optional<Cmd> cmd = co_await next_command(*s);
    if (!cmd) break;
    // Commands run in queue order, so a flush sees every event queued before it.
    if (auto* event = std::get_if<DiagEvent>(&*cmd)) {
      append_event(s->config.spool, *event);
    } else if (!uploads_off && curl) {
      bool unauthorized = co_await upload_pass(*s, curl);
      // After a 401, no upload runs again in this process, but events are still spooled.
      if (unauthorized) uploads_off = true;
    }
  }
  if (curl) curl_easy_cleanup(curl);
}

}  // namespace

Uploader::Uploader(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Uploader> Uploader::start(UploaderConfig config) {
  static std::once_flag curl_ready;
  // curl_global_init runs once per process, before any handle is created.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  // The task is queued before the thread starts running the io_context.
  asio::co_spawn(state->io, uploader_task(state), asio::detached);
  auto thread = spawn_named("diag-uploader", [state] { state->io.run(); });
  if (thread) {
    state->thread = std::move(*thread);
  } else {
    // Without the thread the io_context never runs, so sends are queued but nothing is spooled.
    log::warn(kTarget, "diag: cannot start the uploader: {}", thread.error());
  }
  return std::shared_ptr<Uploader>(new Uploader(std::move(state)));
}

Uploader::~Uploader() {
  // close lets the task drain the queue and end; io.run then returns, and join can finish.
  close();
  join();
}

void Uploader::send(Cmd cmd) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    // Commands sent after close are dropped.
    if (state_->closed) return;
    state_->queue.push_back(std::move(cmd));
    wake = std::move(state_->waiter);
  }
  // Called outside the lock. It only posts the completion, so the task resumes on its own thread.
  if (wake) wake();
}

void Uploader::close() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    wake = std::move(state_->waiter);
  }
  if (wake) wake();
}

void Uploader::join() {
  // call_once keeps the destructor and an explicit join from joining twice.
  std::call_once(state_->joined, [&] {
    if (state_->thread.joinable()) state_->thread.join();
  });
}

}  // namespace tolvex::diag
