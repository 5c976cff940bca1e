#include "platform/webview/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/webview/bridge.hpp"
#include "platform/webview/control.hpp"
#include "platform/webview/invoke.hpp"
#include "platform/webview/store.hpp"

namespace tolvex::platform::webview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tolvex_lib::webview";
// Each request head must arrive within this time; serve sets the deadline again for every request
// on a kept-alive connection.
constexpr auto kRequestHeadTimeout = std::chrono::seconds(30);
// 32 random bytes become a 64-character lowercase hex token.
constexpr std::size_t kTokenBytes = 32;

// Fails, rather than returning a weaker token, when RAND_bytes does not report success.
Result<std::string> random_token() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("the system's random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kTokenBytes);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xA7 gives 'a' then '7'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  // Wipes the raw bytes on the stack once the hex copy exists.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

// A length mismatch returns at once. Equal lengths are compared with CRYPTO_memcmp, which does not
// stop at the first differing byte.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Creates the parent folders, then opens with O_NOFOLLOW so that a symbolic link at the final path
// makes the open fail. O_TRUNC replaces any older contents.
Status write_private_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("create {}: {} (os error {})", path.parent_path().string(), ec.message(), ec.value()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("write {}: {}", path.string(), os_error(errno)));
  // An older file may have been made with a wider mode; the token must be readable by this user only.
  if (::fchmod(fd, 0600) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // errno is saved before close, which could overwrite it. A short write with fewer bytes than
    // the text is also treated as a failure.
    int error = errno;
    ::close(fd);
    return fail(fmt::format("write {}: {}", path.string(), os_error(error)));
  }
  ::close(fd);
  return ok();
}

// --- static files

int hex_digit(char c) {
  // -1 marks a character that is not a hex digit, so the caller rejects the whole target.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file under `root` (canonical) that a request target names, or none: anything that would leave the root,
// hide a separator in an escape, or name something other than a regular file.
std::optional<fs::path> resolve_static(const fs::path& root, std::string_view target) {
  // Query and fragment are dropped before any decoding, so a "?" or "#" never becomes part of a
  // file name.
  if (auto cut = target.find_first_of("?#"); cut != std::string_view::npos) target = target.substr(0, cut);
  // Only targets that start with "/" are served; an absolute URL or "*" gets none.
  if (!target.starts_with('/')) return std::nullopt;
  fs::path relative;
  std::size_t start = 1;
  // `<=` lets a trailing "/" produce a final empty segment. "/a//b/" yields "a", "", "b", "", and
  // the empty ones add nothing to the path.
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view raw = target.substr(start, end - start);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        segment.push_back(raw[i]);
        continue;
      }
      // A "%" needs two more characters in the segment: "%41" is accepted, "%4" at the end is
      // rejected.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex_digit(raw[i + 1]), lo = hex_digit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" decodes to 'A', and i skips past the two hex digits.
      segment.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    // A decoded "/", "\" or NUL is rejected. Otherwise "%2F" would turn one segment into two after
    // decoding.
    if (segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    // ".." is refused outright instead of being resolved, while "." and empty segments are
    // skipped, so "/a/./b" serves a/b.
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") relative /= segment;
    start = end + 1;
  }
  // "/" and paths made only of "." or empty segments serve index.html.
  if (relative.empty()) relative = "index.html";
  std::error_code ec;
  // canonical follows every link and fails if the file does not exist, and either case answers not
  // found.
  fs::path full = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(full, ec) || ec) return std::nullopt;
  // A link inside the root may point out of it; only files that really lie below the root are served.
  auto inside = full.lexically_relative(root);
  // root is canonical too (see start), so the comparison is between real paths. With root
  // /srv/www, a link that resolves to /srv/other gives "../other" and is refused.
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return full;
}

// The extension is lowercased first: "logo.PNG" maps to image/png. Anything not in the table, or a
// file with no extension, gets application/octet-stream.
std::string_view content_type(const fs::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".wav", "audio/wav"},
  };
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

using Request = http::request<http::empty_body>;

// A 403 never keeps the connection alive, so a refused upgrade ends its connection after the
// reply.
http::message_generator text_response(const Request& req, http::status status, std::string_view body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive() && status != http::status::forbidden);
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

http::message_generator static_response(const fs::path& root, const Request& req) {
  // Only GET and HEAD read files; every other method gets 405 before the target is looked at.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = text_response(req, http::status::method_not_allowed, "method not allowed\n");
    return res;
  }
  // An empty root, meaning start could not canonicalize it, answers every file request with 404.
  auto file = root.empty() ? std::nullopt : resolve_static(root, req.target());
  if (!file) return text_response(req, http::status::not_found, "not found\n");
  http::file_body::value_type body;
  beast::error_code ec;
  // The file can still fail to open after resolution, for example if it was removed or is
  // unreadable, and that also answers 404.
  body.open(file->c_str(), beast::file_mode::scan, ec);
  if (ec) return text_response(req, http::status::not_found, "not found\n");
  auto size = body.size();
  // HEAD gets the same headers and Content-Length as GET would, with no body.
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type(*file));
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-cache");
    res.content_length(size);
    res.keep_alive(req.keep_alive());
    return res;
  }
  // file_body streams the already-open file; piecewise construction moves the open body into the
  // response instead of reopening it.
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  res.set(http::field::content_type, content_type(*file));
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-cache");
  res.content_length(size);
  res.keep_alive(req.keep_alive());
  return res;
}

// "t" of a request target's query, as sent.
std::string_view query_token(std::string_view target) {
  // Returns the raw, undecoded value of the first "t=" pair. "?a=1&t=abc#x" gives "abc", and a
  // target with no "?" gives empty, which no token check accepts.
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with("t=")) return part.substr(2);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

// "/bridge?t=x" gives "/bridge"; a target without "?" or "#" comes back whole.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// These overloads let display_json take a name that is either a plain string or an optional one,
// with a missing name reading as "".
[[maybe_unused]] std::string display_name(const std::string& name) { return name; }
[[maybe_unused]] std::string display_name(const std::optional<std::string>& name) { return name.value_or(""); }

// Builds the page's view of one display: name, pixel size, scale factor, work area as {top,
// height}, and whether it is the primary display.
template <class D>
json::OrderedJson display_json(const D& d, const std::optional<D>& primary) {
  json::OrderedJson out;
  out["name"] = display_name(d.name);
  out["width"] = d.size.width;
  out["height"] = d.size.height;
  out["scaleFactor"] = d.scale_factor;
  std::int64_t top = 0;
  std::int64_t height = d.size.height;
  // Checked at compile time: a display type without `work_area`, or one whose work_area is unset,
  // reports top 0 and the full height.
  if constexpr (requires { d.work_area; }) {
    if (d.work_area) {
      // top is measured from the display's own y: position.y 0 with work_area y 50 gives top 50.
      // With the default display that is top 50 and height 1750.
      top = static_cast<std::int64_t>(d.work_area->y) - d.position.y;
      height = d.work_area->height;
    }
  }
  out["workArea"] = {{"top", top}, {"height", height}};
  // Display values carry no identity, so the primary is recognised by having the same name and the
  // same position.
  out["primary"] = primary && display_name(primary->name) == display_name(d.name) &&
                   primary->position == d.position;
  return out;
}

}  // namespace

// ----------------------------------------------------------------------------------------------- connections

struct Frame {
  std::string data;
  // Chooses a binary or a text WebSocket frame for this message.
  bool binary = false;
};

// One connection: HTTP until it upgrades, then a bridge or control socket. Touched only on the server thread.
struct Connection : std::enable_shared_from_this<Connection> {
  // Starts as plain HTTP. An upgrade moves `stream` into `ws` and resets `stream`, so after that
  // only `ws` is set.
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  std::optional<beast::tcp_stream> stream;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  std::string label;  // the window of a bridge socket
  // Kept so that add_window can close sockets still using a window's replaced token.
  std::string token;  // the token it connected with
  bool control = false;
  std::deque<Frame> queue;
  // Bytes of every frame in the queue, including the one currently being written.
  std::size_t queued_bytes = 0;
  // True while an async_write is in flight; at most one is in flight, and the rest wait in the
  // queue.
  bool writing = false;
  bool closed = false;

  // Runs its body once. Closing the underlying socket makes any pending read or write finish with
  // an error, which ends the coroutines using it.
  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    if (ws)
      beast::get_lowest_layer(*ws).socket().close(ec);
    else if (stream)
      stream->socket().close(ec);
  }

  void send(Frame frame) {
    // Frames sent before the upgrade or after close are dropped silently.
    if (closed || !ws) return;
    queued_bytes += frame.data.size();
    // A peer whose unsent data would go past kMaxQueuedBytes is disconnected instead of buffered.
    if (queued_bytes > kMaxQueuedBytes) {
      log::warn(kTarget, "bridge: dropping a client that does not read its messages");
      close();
      return;
    }
    queue.push_back(std::move(frame));
    // Starts the write chain only when none is running; write_next keeps calling itself until the
    // queue is empty.
    if (!writing) write_next();
  }

  void write_next() {
    if (closed || queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws->binary(queue.front().binary);
    // The frame stays at the front of the queue until its write completes, so the buffer stays
    // valid. The captured shared_ptr keeps the Connection alive until then.
    ws->async_write(asio::buffer(queue.front().data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // The accounting and the pop happen before the error check, so the finished frame always
      // leaves the queue.
      self->queued_bytes -= self->queue.front().data.size();
      self->queue.pop_front();
      if (ec) {
        self->close();
        return;
      }
      self->write_next();
    });
  }
};

struct Server::Impl : std::enable_shared_from_this<Impl> {
  AppHandle app;
  fs::path root;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string control_token;
  fs::path control_path;
  std::thread thread;
  // The App event subscription; resetting it stops new events from being posted to this server.
  ListenerGuard listener;

  // Guards window_tokens, which add_window and remove_window change on their callers' threads
  // while the server thread reads it during upgrades.
  std::mutex tokens_mutex;
  std::map<std::string, std::string, std::less<>> window_tokens;  // label -> token

  // Server thread only.
  std::set<std::shared_ptr<Connection>> connections;
  // Set by stop on the server thread; accept_loop then drops every new socket.
  bool stopping = false;

  // Both strings must match the request's Origin and Host headers exactly, byte for byte,
  // including this port.
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string host() const { return fmt::format("127.0.0.1:{}", port); }

  // An empty token never matches, even against an empty stored token.
  std::optional<std::string> window_for_token(std::string_view token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(tokens_mutex);
    std::optional<std::string> found;
    // Every token is compared, in constant time each, so the answer's timing says nothing about near misses.
    for (auto& [label, known] : window_tokens)
      if (same_secret(known, token)) found = label;
    return found;
  }

  // The frame is built once per event. An empty target reaches every bridge socket, a named target
  // reaches only sockets with that window label, and control sockets never get events.
  void deliver_event(const Event& event) {
    auto frame = bridge::event_frame(event.name, event.payload);
    for (auto& c : connections)
      if (!c->control && c->ws && (event.target.empty() || event.target == c->label)) c->send({frame, false});
  }

  void close_window(const std::string& label) {
    for (auto& c : connections)
      if (!c->control && c->ws && c->label == label) c->close();
  }
};

namespace {

using ImplPtr = std::shared_ptr<Server::Impl>;

// Sends a frame to a connection from any thread; nothing happens once either has gone.
void post_frame(std::weak_ptr<Server::Impl> weak_impl, std::weak_ptr<Connection> weak_conn, Frame frame) {
  // Locked first so that nothing is posted to an io_context that has already been destroyed.
  auto impl = weak_impl.lock();
  if (!impl) return;
  // The connection is only reached on the server thread, and only if it still exists there.
  asio::post(impl->io, [weak_conn = std::move(weak_conn), frame = std::move(frame)]() mutable {
    if (auto conn = weak_conn.lock()) conn->send(std::move(frame));
  });
}

json::OrderedJson displays_json(const App& app) {
  json::OrderedJson out = json::OrderedJson::array();
  auto primary = app.primary_display();
  for (auto& d : app.displays()) out.push_back(display_json(d, primary));
  return out;
}

// A store file the pages may name: a plain ".json" file name in the data dir, nothing that reaches elsewhere.
bool plain_store_name(std::string_view name) {
  // "a.json" is the shortest name accepted (6 characters). The allowed characters exclude "/" and
  // "\", and a leading dot is refused, so "../x.json" and ".json" both fail.
  if (name.size() < 6 || name.size() > 64 || name.front() == '.' || !name.ends_with(".json")) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// The key-value store service: store.load, store.get, store.set, store.save with {path, key, value}.
Result<json::Json> store_service(App& app, std::string_view op, const json::Json& args) {
  // The path is checked and the store opened for every operation, so "load" does its work simply
  // by opening the store.
  auto* path = json::member(args, "path");
  if (!path || !path->is_string() || !plain_store_name(path->get_ref<const std::string&>()))
    return fail("store path must be a plain .json file name");
  auto store = app.store(path->get_ref<const std::string&>());
  if (!store) return fail(store.error());
  if (op == "load") return json::Json(nullptr);
  if (op == "save") {
    auto saved = (*store)->save();
    if (!saved) return fail(saved.error());
    return json::Json(nullptr);
  }
  auto* key = json::member(args, "key");
  if (!key || !key->is_string()) return fail("store key must be a string");
  // A key with no stored value answers null rather than an error.
  if (op == "get") return (*store)->get(key->get_ref<const std::string&>()).value_or(json::Json(nullptr));
  // The only other operation reaching this point is "set"; a missing "value" stores null.
  auto* value = json::member(args, "value");
  (*store)->set(key->get<std::string>(), value ? *value : json::Json(nullptr));
  return json::Json(nullptr);
}

// The framework's own services, answered by the bridge itself; their names hold a dot, which no command has.
std::optional<std::string> service_answer(const ImplPtr& impl, const bridge::InvokeMessage& m) {
  // Services are answered straight away on the server thread and never reach the main thread.
  if (m.cmd == "app.version") return bridge::result_ok(m.id, json::dump(json::Json(impl->app->config().version)));
  if (m.cmd == "app.platform") return bridge::result_ok(m.id, json::dump(json::Json(bridge::kPlatform)));
  if (m.cmd == "window.displays") return bridge::result_ok(m.id, json::dump(displays_json(*impl->app)));
  for (std::string_view op : {"load", "get", "set", "save"}) {
    // The length check together with the prefix and suffix checks means an exact match:
    // "store.get" is 6 + 3 characters.
    if (m.cmd.size() == 6 + op.size() && m.cmd.starts_with("store.") && m.cmd.ends_with(op)) {
      auto answer = store_service(*impl->app, op, m.args);
      return answer ? bridge::result_ok(m.id, json::dump(*answer)) : bridge::result_error(m.id, answer.error());
    }
  }
  // No service matched, so the caller treats the name as a command.
  return std::nullopt;
}

void on_invoke(const ImplPtr& impl, const std::shared_ptr<Connection>& conn, bridge::InvokeMessage m) {
  // A service answer goes back on this socket directly, because this code already runs on the
  // server thread.
  if (auto answer = service_answer(impl, m)) {
    conn->send({std::move(*answer), false});
    return;
  }
  std::weak_ptr<Server::Impl> weak_impl = impl;
  std::weak_ptr<Connection> weak_conn = conn;
  auto id = m.id;
  // The sink may run on any thread. It turns the answer into a frame for this request id and posts
  // it to the server thread.
  Invocation invocation{impl->app, std::move(m.cmd), std::move(m.args), conn->label,
                        Resolver([weak_impl, weak_conn, id](InvokeAnswer answer) {
                          Frame frame;
                          switch (answer.kind) {
                            case InvokeAnswer::Kind::Value:
                              frame.data = bridge::result_ok(id, answer.text);
                              break;
                            case InvokeAnswer::Kind::Error:
                              frame.data = bridge::result_error(id, answer.text);
                              break;
                            case InvokeAnswer::Kind::Bytes:
                              frame.data = bridge::bytes_frame(id, answer.bytes);
                              frame.binary = true;
                              break;
                          }
                          post_frame(weak_impl, weak_conn, std::move(frame));
                        })};
  // Kept before `invocation` is moved. It shares the done flag, so the reject below only sends if
  // nothing has answered yet.
  Resolver resolver = invocation.resolver;
  // Commands are handled on the main thread, where the synchronous ones run in place.
  auto posted = impl->app->post([invocation = std::move(invocation)]() mutable {
    AppHandle app = invocation.app;
    app->invoke(std::move(invocation));
  });
  // If the post fails, the page gets an error for its id instead of waiting forever.
  if (!posted) resolver.reject(posted.error());
}

void on_page_message(const ImplPtr& impl, const std::shared_ptr<Connection>& conn, std::string_view text) {
  auto message = bridge::parse_page_message(text);
  if (!message) {
    // A malformed message is logged and dropped with no reply; there may be no id to answer.
    log::warn(kTarget, "bridge: dropped a malformed message from window {}: {}", conn->label, message.error());
    return;
  }
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, bridge::InvokeMessage>) {
          on_invoke(impl, conn, std::move(m));
        } else if constexpr (std::is_same_v<M, bridge::EmitMessage>) {
          (void)impl->app->emit_to(m.target, m.event, json::dump(m.payload));
        } else if constexpr (std::is_same_v<M, bridge::LogMessage>) {
          if (m.level == "error")
            log::error("webview", "{}", m.message);
          else
            log::info("webview", "{}", m.message);
        } else {
          // The remaining message kind asks the App to open a URL; a failure is only logged.
          if (auto opened = impl->app->open_url(m.url); !opened)
            log::warn(kTarget, "bridge: window {} asked to open a link: {}", conn->label, opened.error());
        }
      },
      *message);
}

// Reads one message at a time, up to the limit set in upgrade. A read error, including the one a
// close causes, ends the loop.
asio::awaitable<void> run_socket(ImplPtr impl, std::shared_ptr<Connection> conn) {
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    auto read = conn->ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read);
    if (ec) break;
    if (!conn->ws->got_text()) continue;  // pages send text frames only
    std::string text = beast::buffers_to_string(buffer.data());
    // Control requests are answered inline on the server thread; control::handle posts window and
    // tray actions onward itself.
    if (conn->control)
      conn->send({control::handle(impl->app, text), false});
    else
      on_page_message(impl, conn, text);
  }
  conn->close();
  if (!conn->control) log::debug(kTarget, "bridge: window {} disconnected", conn->label);
  // Removing the connection from the set lets it be destroyed once the writes and this coroutine
  // release their references.
  impl->connections.erase(conn);
}

// Answers 403 with the reason only in the log; text_response turns keep-alive off for 403.
asio::awaitable<void> refuse(std::shared_ptr<Connection> conn, Request req, std::string_view reason) {
  log::warn(kTarget, "bridge: refused an upgrade: {}", reason);
  auto res = text_response(req, http::status::forbidden, "forbidden\n");
  beast::error_code ec;
  auto write = beast::async_write(*conn->stream, std::move(res), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  conn->close();
}

// Checks run in order: path, Host, Origin, token. The socket is accepted as a WebSocket only when
// all pass.
asio::awaitable<void> upgrade(ImplPtr impl, std::shared_ptr<Connection> conn, Request req) {
  std::string_view path = target_path(req.target());
  bool control = path == "/control";
  if (!control && path != "/bridge") {
    auto res = text_response(req, http::status::not_found, "not found\n");
    beast::error_code ec;
    auto write = beast::async_write(*conn->stream, std::move(res), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    conn->close();
    co_return;
  }
  if (req[http::field::host] != impl->host()) {
    co_await refuse(conn, std::move(req), "wrong host");
    co_return;
  }
  auto origin = req.find(http::field::origin);
  bool own_origin = origin != req.end() && origin->value() == impl->origin();
  // The control client is a local tool, not a page: it sends no Origin. A page of ours never drives it either,
  // but the same origin is harmless there.
  if (control ? (origin != req.end() && !own_origin) : !own_origin) {
    co_await refuse(conn, std::move(req), "foreign origin");
    co_return;
  }
  std::string_view token = query_token(req.target());
  if (control) {
    // The control token must match exactly; an empty or missing "t" never matches a generated
    // token.
    if (!same_secret(token, impl->control_token)) {
      co_await refuse(conn, std::move(req), "unknown token");
      co_return;
    }
  } else {
    // The window label comes from whichever window owns the token, not from anything else in the
    // URL.
    auto label = impl->window_for_token(token);
    if (!label) {
      co_await refuse(conn, std::move(req), "unknown token");
      co_return;
    }
    conn->label = *label;
    conn->token = std::string(token);
  }
  conn->control = control;
  // Clears the request-head deadline set in serve, which would otherwise close the WebSocket; the
  // WebSocket's own timeouts are set below.
  conn->stream->expires_never();
  conn->ws.emplace(std::move(*conn->stream));
  conn->stream.reset();
  conn->ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Messages larger than bridge::kMaxMessageBytes fail the read, which ends run_socket.
  conn->ws->read_message_max(bridge::kMaxMessageBytes);
  beast::error_code ec;
  // Completes the handshake from the request that was already read.
  auto accept = conn->ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(accept);
  if (ec) {
    conn->close();
    co_return;
  }
  if (!control) log::debug(kTarget, "bridge: window {} connected", conn->label);
  co_await run_socket(std::move(impl), std::move(conn));
}

// One buffer is kept across requests, so bytes of a pipelined next request that arrive with this
// one are not lost.
asio::awaitable<void> serve(ImplPtr impl, std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHttpHeadBytes);
    conn->stream->expires_after(kRequestHeadTimeout);
    beast::error_code ec;
    auto read = http::async_read(*conn->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read);
    if (ec) break;
    Request req = parser.release();
    // From here the upgrade path owns the connection; serve returns without removing it from the
    // set.
    if (websocket::is_upgrade(req)) {
      co_await upgrade(std::move(impl), std::move(conn), std::move(req));
      co_return;
    }
    // Read before the response is built; when false, the connection closes after this one
    // response.
    bool keep_alive = req.keep_alive();
    auto res = static_response(impl->root, req);
    auto write = beast::async_write(*conn->stream, std::move(res), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    if (ec || !keep_alive) break;
  }
  conn->close();
  impl->connections.erase(conn);
}

asio::awaitable<void> accept_loop(ImplPtr impl) {
  for (;;) {
    beast::error_code ec;
    auto accept = impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // The accepted socket has to be moved out of the awaited result before ec is checked.
    tcp::socket socket = co_await std::move(accept);
    if (ec) {
      // Errors while the acceptor is open are skipped and accepting continues; a closed acceptor
      // (see stop) ends the loop.
      if (!impl->acceptor.is_open()) co_return;
      continue;
    }
    // During stop, new sockets are dropped, and the socket closes when it goes out of scope.
    if (impl->stopping) continue;
    // Answers are small frames; without this each one may wait for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    // The set holds the owning reference, so the connection lives until serve or run_socket
    // removes it.
    impl->connections.insert(conn);
    asio::co_spawn(impl->io, serve(impl, std::move(conn)), asio::detached);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------- server

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop returns at once if the thread was already joined, so an explicit stop followed by
// destruction is fine.
Server::~Server() { stop(); }

// Binds, writes the control token file, subscribes to events, then starts the server thread. A
// failure at any step returns before the thread exists, and the Impl is destroyed.
Result<std::unique_ptr<Server>> Server::start(AppHandle app, ServerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->app = app;
  std::error_code fs_ec;
  if (!options.root.empty()) {
    impl->root = fs::canonical(options.root, fs_ec);
    if (fs_ec) impl->root.clear();  // no pages: every file request is answered 404
  }
  beast::error_code ec;
  // Port 0 lets the system choose a free port; the real port is read back after listen.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("failed to bind the page server on 127.0.0.1:{}: {}", options.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();

  auto token = random_token();
  if (!token) return fail(token.error());
  impl->control_token = std::move(*token);
  // The control token file goes in the App's data folder unless options name another folder.
  fs::path dir = options.control_token_dir.empty() ? app->paths().data_dir : options.control_token_dir;
  impl->control_path = dir / kControlTokenFile;
  if (auto written = write_private_file(impl->control_path, impl->control_token); !written)
    return fail(written.error());

  std::weak_ptr<Impl> weak = impl;
  // Events can arrive on any thread. Each one is copied and posted to the server thread, and the
  // weak pointer keeps the App's listener from holding the server alive.
  impl->listener = app->listen([weak](const Event& event) {
    auto strong = weak.lock();
    if (!strong) return;
    asio::post(strong->io, [weak, event] {
      if (auto impl = weak.lock()) impl->deliver_event(event);
    });
  });

  // The accept loop is spawned before run so the io_context has work and does not return at once.
  asio::co_spawn(impl->io, accept_loop(impl), asio::detached);
  auto thread = spawn_named("webview-server", [io = &impl->io] { io->run(); });
  if (!thread) return fail(thread.error());
  impl->thread = std::move(*thread);
  log::info(kTarget, "page server listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::origin() const { return impl_->origin(); }

Result<std::string> Server::add_window(std::string_view label) {
  auto token = random_token();
  if (!token) return fail(token.error());
  {
    std::lock_guard lock(impl_->tokens_mutex);
    // A second call for the same label replaces its token, and the old token stops matching new
    // upgrades.
    impl_->window_tokens.insert_or_assign(std::string(label), *token);
  }
  // Pages still connected with the window's previous token speak for it no longer.
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), label = std::string(label), token = *token] {
    auto impl = weak.lock();
    if (!impl) return;
    for (auto& c : impl->connections)
      if (!c->control && c->ws && c->label == label && !same_secret(c->token, token)) c->close();
  });
  // The label is inserted into the URL as given, and the token comes after "#".
  return fmt::format("http://127.0.0.1:{}/?window={}#t={}", impl_->port, label, *token);
}

void Server::remove_window(std::string_view label) {
  {
    std::lock_guard lock(impl_->tokens_mutex);
    // The token is removed first so that no new socket can claim the window; open sockets are
    // closed afterwards on the server thread.
    if (auto it = impl_->window_tokens.find(label); it != impl_->window_tokens.end()) impl_->window_tokens.erase(it);
  }
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), label = std::string(label)] {
    if (auto impl = weak.lock()) impl->close_window(label);
  });
}

const std::string& Server::control_token() const { return impl_->control_token; }

fs::path Server::control_token_path() const { return impl_->control_path; }

void Server::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  // Dropped first so that no event is posted into an io_context that is shutting down.
  impl_->listener.reset();
  // Closing runs on the server thread because only that thread may touch the acceptor and the
  // connections.
  asio::post(impl_->io, [impl = impl_] {
    impl->stopping = true;
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& c : impl->connections) c->close();
  });
  // Once every socket is closed its coroutine ends, and with no work left the server thread returns.
  impl_->thread.join();
  // Safe to touch from here because the server thread has returned; this releases any connections
  // still held.
  impl_->connections.clear();
}

}  // namespace tolvex::platform::webview
