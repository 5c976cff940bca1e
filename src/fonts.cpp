/*
 * Fetches, verifies and reads the cached caption fonts. ensure_caption_font finds the language's
 * table entry, takes that position's lock from FontState and moves ensure_blocking onto a
 * four-thread pool. ensure_blocking skips the download when the cached file already has the
 * table's size, and otherwise calls download up to twice. download streams the body through
 * libcurl's on_header and on_body callbacks, which share one Transfer: the header callback decides
 * which response head is final and opens the temporary file, and the body callback enforces the
 * size limit, feeds the SHA-256 context and writes. read_caption_font takes no lock and reads the
 * whole file, deleting it when its length disagrees with the table.
 */
#include "fonts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "platform/webview/path_service.hpp"

namespace tolvex::fonts {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace webview = platform::webview;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::fonts";
// A transfer that stops moving for this long fails (and is retried once) instead of holding its lock forever.
constexpr long kConnectTimeoutSeconds = 30;
// Used as libcurl's low-speed time with a limit of one byte per second, so a transfer that
// averages under one byte per second for 60 seconds is aborted.
constexpr long kStallSeconds = 60;
// A chain longer than ten redirects makes curl_easy_perform fail, and download reports that as a
// get or read error.
constexpr long kMaxRedirects = 10;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Allocated once and never deleted, so the pool is never destroyed during static teardown; its
// four threads bound how many font jobs run at once.
asio::thread_pool& fonts_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(4);  // lives for the process
  return *pool;
}

// Wraps a plain callable in a coroutine so that co_spawn can run it on another executor; the
// callable is moved into the coroutine frame and runs when the spawned coroutine starts.
template <class T>
asio::awaitable<T> run_job(std::function<T()> job) {
  co_return job();  // the job lives in this frame, never in a lambda's captures
}

// Runs `job` on the fonts pool; the awaiter resumes on its own executor. A throwing job becomes an error text.
template <class T>
asio::awaitable<Result<T>> on_pool(std::function<Result<T>()> job) {
  // Starts as an error so the variable holds a value before the try block; both paths overwrite
  // it.
  Result<T> result = fail("");
  try {
    auto work = run_job<Result<T>>(std::move(job));
    // Suspends until the pool thread finishes the job; co_spawn with use_awaitable rethrows
    // anything the job threw, and the catch turns that into an error text.
    result = co_await asio::co_spawn(fonts_pool().get_executor(), std::move(work), asio::use_awaitable);
  } catch (...) {
    result = fail("caption font task failed: " + panic_message(std::current_exception()));
  }
  co_return result;
}

// Linear search by exact language code. On a hit it writes the position to *index, which selects
// the matching lock in FontState; for an unknown code it returns null and leaves *index untouched.
const CaptionFont* lookup(const FontTable& table, std::string_view lang, std::size_t* index) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].lang == lang) {
      *index = i;
      return &table[i];
    }
  }
  return nullptr;
}

// Supplies the standard phrase for error texts, so 404 yields "get URL: HTTP 404 Not Found"; codes
// outside the list read as "<unknown status code>".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// Lowers ASCII letters only and leaves every other byte as it is; used to match header names
// without regard to case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One download's state, shared by libcurl's callbacks.
struct Transfer {
  // The table entry being fetched; download keeps it and this Transfer on its stack for the whole
  // transfer.
  const CaptionFont& font;
  // The cache path with its last extension replaced by "part"; during the transfer only this file
  // is written.
  fs::path temp;
  // The code from the latest status line; each new response head resets it.
  long status = 0;
  // Whether the current head has carried a Location header; a 3xx head with one is a redirect that
  // curl will follow.
  bool location = false;
  bool response = false;  // the final response's head has arrived
  // Stays -1 until a final 2xx head opens the temporary file; on_body refuses all data while it is
  // -1.
  int fd = -1;
  // Body bytes received so far, compared with the table size on every chunk and again at the end.
  std::uint64_t count = 0;
  EVP_MD_CTX* sha = nullptr;
  std::optional<std::string> error;  // a failure of ours, which stopped the transfer

  // Closes the file if it is open and deletes the temporary file; calling it again only repeats
  // the unlink, since fd is reset to -1.
  void drop_temp() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(temp.c_str());  // its own failure is of no interest
  }
};

// libcurl calls this once for each header line, including every status line and the blank line
// that ends each head, across redirects and interim replies. Returning fewer bytes than were given
// aborts the transfer; the real reason is kept in t.error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // Takes the three characters after the first space as the code, so "HTTP/1.1 302 Found" gives
    // 302. A status line with no space gives 0, which later fails the 2xx check.
    t.status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t.location = false;
    return line.size();
  }
  // Compares the first nine bytes lower-cased, so "Location:" and "LOCATION:" both count.
  if (lower_ascii(line.substr(0, 9)) == "location:") t.location = true;
  if (line != "\r\n" && line != "\n") return line.size();

  // The end of one response head. Interim answers and redirects that will be followed are not the response.
  if (t.status / 100 == 1 || (t.status / 100 == 3 && t.location)) return line.size();
  // From here this head is the final response, so any later transport failure is reported as a
  // read error rather than a get error.
  t.response = true;
  // Any final answer outside 2xx stops the transfer before a file is created, and a 3xx without
  // Location counts as final here; a 403, for example, gives "get URL: HTTP 403 Forbidden".
  if (t.status < 200 || t.status > 299) {
    t.error = fmt::format("get {}: HTTP {} {}", t.font.url, t.status, reason_phrase(t.status));
    return 0;
  }
  // O_TRUNC discards whatever an earlier failed attempt left at the same .part path.
  t.fd = ::open(t.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (t.fd < 0) {
    t.error = fmt::format("create {}: {}", t.temp.string(), os_error_text(errno));
    return 0;
  }
  return line.size();
}

// Returning anything but the chunk's length makes curl stop with a write error, and the reason is
// kept in t.error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t.fd < 0) return 0;  // no response head was accepted
  t.count += len;
  // Checked before hashing or writing. With size 100, chunks of 60 and 50 bytes fail on the second
  // chunk at 110, so its bytes are never written.
  if (t.count > t.font.size) {
    t.drop_temp();
    t.error = fmt::format("{}: larger than manifest ({}+ bytes)", t.font.file, t.count);
    return 0;
  }
  EVP_DigestUpdate(t.sha, data, len);
  // write may accept fewer bytes than asked; the loop writes the rest and retries on EINTR.
  for (size_t done = 0; done < len;) {
    ssize_t w = ::write(t.fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported in that case.
      int err = w < 0 ? errno : EIO;
      t.drop_temp();
      t.error = fmt::format("write {}: {}", t.temp.string(), os_error_text(err));
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return len;
}

// mkdir -p with the system's own error: an existing non-folder in the way is EEXIST.
int make_dirs(const fs::path& dir) {
  // An empty path, such as the parent of a bare file name, needs no folder.
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  struct stat st {};
  // When the folder already exists, mkdir fails with EEXIST and stat turns that into success; a
  // file in the way keeps the error.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  // Recurses only for a missing parent. Any other error, or reaching the root, returns the first
  // mkdir error.
  if (err != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return err;
  if (int parent = make_dirs(dir.parent_path())) return parent;
  // Retries once the parent chain exists, again accepting a folder that appeared in the meantime.
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  err = errno;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// libcurl's global setup must run before any easy handle is made; call_once runs it once even when
// pool threads race here.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Without force, a cached file whose length equals the table size counts as present and is not
// hashed again; with force the font is always downloaded. A failed first attempt is logged and
// retried once, and the second attempt's result is returned.
Status ensure_blocking(const CaptionFont& font, const fs::path& path, bool force) {
  if (!force) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == font.size) return ok();
  }
  auto first = download(font, path);
  if (first) return ok();
  log::warn(kTarget, "caption font {}: {}; retrying once", font.lang, first.error());
  auto second = download(font, path);
  if (second) return ok();
  log::warn(kTarget, "caption font {}: retry failed: {}", font.lang, second.error());
  return second;
}

// Reads in 64 KiB chunks until end of file, retrying on EINTR. A length that differs from the
// table's deletes the cache file, so the next ensure downloads it again.
Result<std::vector<std::uint8_t>> read_blocking(const CaptionFont& font, const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("read {}: {}", font.file, os_error_text(errno)));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(font.size));
  std::uint8_t buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", font.file, os_error_text(err)));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  if (bytes.size() != font.size) {
    ::unlink(path.c_str());
    return fail(fmt::format("cached {} is {} bytes, manifest says {}; deleted", font.file, bytes.size(), font.size));
  }
  return bytes;
}

}  // namespace

// Each of the four positions gets its own mutex, matched to FontTable's entries by index.
FontState::FontState() {
  for (auto& lock : locks) lock = std::make_shared<AsyncMutex<std::monostate>>();
}

// Fails when the path service has no local data folder.
Result<fs::path> font_path(const webview::App& app, const CaptionFont& font) {
  auto dir = webview::app_local_data_dir(app);
  if (!dir) return fail("no app local data dir: " + dir.error());
  return *dir / "fonts" / font.file;
}

// Writes two lower-case hex digits per byte, high nibble first, giving 64 characters to compare
// with the table's sha256.
std::string sha256_hex(std::span<const unsigned char, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Creates the parent folder first and reports a failure there as a create error.
Status download(const CaptionFont& font, const fs::path& cache_path) {
  if (int err = make_dirs(cache_path.parent_path()))
    return fail(fmt::format("create {}: {}", cache_path.parent_path().string(), os_error_text(err)));

  // The temporary file sits next to the cache file, so x.otf.woff2 becomes x.otf.part and the
  // final rename stays within one folder.
  Transfer t{font, fs::path(cache_path).replace_extension("part")};
  curl_ready();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail(fmt::format("get {}: the HTTP client could not be created", font.url));
  std::unique_ptr<CURL, void (*)(CURL*)> curl_guard(curl, curl_easy_cleanup);
  t.sha = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so this one branch covers both a failed allocation and a failed
  // init.
  if (t.sha == nullptr || EVP_DigestInit_ex(t.sha, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(t.sha);
    return fail(fmt::format("get {}: SHA-256 is unavailable", font.url));
  }
  // From here the two guards free the curl handle and the digest context on every return.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha_guard(t.sha, EVP_MD_CTX_free);

  const std::string url(font.url);
  // On failure libcurl writes a detailed message here, which is preferred over the generic text
  // for the code.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl's signal use does not work across threads, and this runs on a pool thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, both for the first request and, below, for redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // No credentials travel with this request, so following the host's redirects exposes nothing; the digest
  // check decides what is kept.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Blocks until the transfer ends; both callbacks run on this thread.
  CURLcode rc = curl_easy_perform(curl);

  // The callbacks' own reasons take precedence over curl's code, which in these cases only says
  // that a callback stopped the transfer.
  if (t.error) {
    if (t.fd >= 0) t.drop_temp();
    return fail(*t.error);
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    // Before a final head the failure lies in reaching the server; after it, the failure lies in
    // reading the body, and the partial file is removed.
    if (!t.response) return fail(fmt::format("get {}: {}", font.url, why));
    t.drop_temp();
    return fail(fmt::format("read {}: {}", font.url, why));
  }
  // Curl succeeded, but on_header never opened the file.
  if (t.fd < 0) return fail(fmt::format("get {}: no response", font.url));
  // close can report a deferred write error, so its result is checked before the file is used.
  if (::close(t.fd) != 0) {
    int err = errno;
    t.fd = -1;
    t.drop_temp();
    return fail(fmt::format("flush {}: {}", t.temp.string(), os_error_text(err)));
  }
  t.fd = -1;

  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(t.sha, digest, &digest_len);
  std::string hex = sha256_hex(std::span<const unsigned char, 32>(digest, 32));
  // Both the exact length and the digest must match the table; a short body passes the check in
  // on_body but fails here.
  if (t.count != font.size || hex != font.sha256) {
    t.drop_temp();
    return fail(fmt::format("{} failed verification: {} bytes, sha256 {}", font.file, t.count, hex));
  }
  // The cache path only ever changes by this rename, so a reader sees the old font or the new one.
  if (::rename(t.temp.c_str(), cache_path.c_str()) != 0)
    return fail(fmt::format("rename {}: {}", cache_path.string(), os_error_text(errno)));
  return ok();
}

// Holds the language's lock across the path lookup and the whole blocking job. Two ensures of one
// language therefore never download at once, while different languages proceed in parallel.
asio::awaitable<Status> ensure_caption_font(webview::AppHandle app, std::string lang, std::optional<bool> force,
                                            const FontTable& table) {
  std::size_t index = 0;
  const CaptionFont* font = lookup(table, lang, &index);
  if (font == nullptr) co_return fail("unknown caption font lang: " + lang);
  auto state = app->try_state<FontState>();
  if (!state) co_return fail("state not managed: FontState");
  // Takes its own reference to the mutex for as long as it is locked.
  std::shared_ptr<AsyncMutex<std::monostate>> lock = state->locks[index];
  auto guard = co_await lock->lock();
  auto path = font_path(*app, *font);
  if (!path) co_return fail(path.error());
  const bool forced = force.value_or(false);
  // The lambda captures copies of the table entry and the path, so the pool job does not refer to
  // this coroutine's locals.
  std::function<Result<std::monostate>()> job = [font = *font, path = *path, forced]() -> Result<std::monostate> {
    auto done = ensure_blocking(font, path, forced);
    if (!done) return fail(done.error());
    return std::monostate{};
  };
  auto outcome = co_await on_pool<std::monostate>(std::move(job));
  if (!outcome) co_return fail(outcome.error());
  co_return ok();
}

// Takes no lock. A read during a forced download sees either the old file or the renamed new one,
// never the .part file.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_caption_font(webview::AppHandle app, std::string lang,
                                                                     const FontTable& table) {
  std::size_t index = 0;
  const CaptionFont* font = lookup(table, lang, &index);
  if (font == nullptr) co_return fail("unknown caption font lang: " + lang);
  auto path = font_path(*app, *font);
  if (!path) co_return fail(path.error());
  std::function<Result<std::vector<std::uint8_t>>()> job = [font = *font, path = *path] {
    return read_blocking(font, path);
  };
  auto bytes = co_await on_pool<std::vector<std::uint8_t>>(std::move(job));
  co_return bytes;
}

}  // namespace tolvex::fonts
