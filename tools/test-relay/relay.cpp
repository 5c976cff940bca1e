// The test relay's server: one I/O thread, one coroutine per connection through its phases (TCP accept, TLS,
// HTTP upgrade, WebSocket), a reader and a writer per upgraded connection. Everything but the records runs on
// the I/O thread; records sit behind the relay's mutex so tests can read them at any time.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay.hpp"
#include "session/ws_stream.hpp"

namespace tolvex::test_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using session::net::MaybeTlsStream;
using Ws = websocket::stream<MaybeTlsStream>;
// Each awaited operation returns its error as the first tuple element instead of throwing, so
// every phase checks `ec` itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long the relay waits for its connections to wind down when it stops.
constexpr auto kStopGrace = std::chrono::seconds(5);
// The relay accepts larger messages than any client sends, so that it records whatever arrives.
constexpr std::size_t kReadMessageMax = 64u << 20;

namespace {

// ASCII lowercasing. The cast through `unsigned char` keeps `tolower` defined for bytes of 0x80
// and above.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Little-endian read of `width` bytes starting at `at`, with no bounds check: bytes 01 02 read as
// 0x0201. Callers check the length first.
std::uint64_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

}  // namespace

// Header names compare case-insensitively, and the first match wins.
std::optional<std::string> ConnectionRecord::header(std::string_view name) const {
  for (auto& h : headers)
    if (lower(h.name) == lower(name)) return h.value;
  return std::nullopt;
}

namespace frames {

// Layout: kind, last flag (1 or 0), two zero bytes, utterance id and sequence as 4-byte
// little-endian, then each sample as 16-bit little-endian. That is a 12-byte header followed by 2
// bytes per sample.
std::vector<std::uint8_t> speech(std::uint32_t utterance_id, std::uint32_t sequence, bool last,
                                 const std::vector<std::int16_t>& samples, std::uint8_t kind) {
  std::vector<std::uint8_t> f = {kind, static_cast<std::uint8_t>(last ? 1 : 0), 0, 0};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(utterance_id >> (8 * i)));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    f.push_back(static_cast<std::uint8_t>(u & 0xff));
    f.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return f;
}

std::string metrics(const std::string& session_id, std::uint64_t audio_ms_sent) {
  return fmt::format(R"({{"type":"session.metrics","sessionId":{},"metrics":{{"audioMsSent":{}}}}})",
                     quote(session_id), audio_ms_sent);
}

std::string pong(std::uint64_t t) { return fmt::format(R"({{"type":"pong","t":{}}})", t); }

// Only the fields that are given appear, so `session_error(nullopt, nullopt, nullopt)` is just the
// type.
std::string session_error(std::optional<bool> recoverable, std::optional<std::string> code,
                          std::optional<std::string> message) {
  std::string out = R"({"type":"session.error")";
  if (recoverable) out += std::string(R"(,"recoverable":)") + (*recoverable ? "true" : "false");
  if (code) out += R"(,"code":)" + quote(*code);
  if (message) out += R"(,"message":)" + quote(*message);
  return out + "}";
}

}  // namespace frames

// ------------------------------------------------------------------------------------------ server state

struct Conn;

// Shared state of one relay. The mutex guards `scripts`, `default_script`, `records` and `counts`,
// which test threads read. The maps and `stopping` are touched only on the I/O thread.
struct Relay::Impl {
  asio::io_context io;
  // Keeps `io.run()` from returning while the relay is idle. Resetting it in the destructor lets
  // the thread finish once all work ends.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  std::future<void> finished;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Script> scripts;
  Script default_script;
  std::vector<ConnectionRecord> records;
  Counts counts;

  // I/O thread only.
  std::map<std::size_t, std::shared_ptr<Conn>> live;
  std::map<std::size_t, std::function<void()>> aborters;  // connections not upgraded yet
  std::map<std::size_t, std::vector<Action>> early;       // injections before the upgrade
  bool stopping = false;

  // Drops the connections and abort callbacks before any other member is destroyed.
  ~Impl() {
    live.clear();
    aborters.clear();
  }

  // Notifies after unlocking, so a `wait_until` caller wakes and re-checks its predicate against
  // the new state.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  // Records are only ever appended, so an index from `open_record` stays valid. The reference is
  // used only while the lock is held.
  template <class F>
  void record(std::size_t index, F&& f) {
    update([&] { f(records[index]); });
  }

  // Each accepted connection takes the next queued script, or a copy of the default when the queue
  // is empty. Its record index becomes the id for `inject` and `connections()`.
  std::pair<std::size_t, Script> open_record() {
    std::lock_guard lock(mutex);
    Script script = default_script;
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
    records.emplace_back();
    ++counts.accepted;
    return {records.size() - 1, std::move(script)};
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket, std::size_t index, Script script);
  asio::awaitable<void> hold(MaybeTlsStream& stream, std::size_t index);
};

// ------------------------------------------------------------------------------------------ upgraded connections

// Upgraded connections live on the I/O thread only.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Relay::Impl& relay, std::size_t index, Script script, tcp::socket socket)
      : relay(relay), index(index), script(std::move(script)),
        ws(std::move(socket), relay.tls ? relay.tls.get() : nullptr), wake(relay.io) {}

  Relay::Impl& relay;
  const std::size_t index;
  const Script script;
  Ws ws;
  // The writer sleeps on this timer; cancelling it wakes the writer to drain `outbox`.
  asio::steady_timer wake;
  std::deque<Action> outbox;
  // Timers for time-delayed injections, kept so that an abort or the end of reading can cancel
  // them.
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  bool silent = false;
  bool closed = false;
  bool opus = false;
  std::optional<std::string> session_id;
  std::uint64_t frames = 0;
  std::uint64_t audio_ms = 0;

  // Once closed, every action is dropped. Silence also discards the queued actions. After it, only
  // Close and Drop are still queued.
  void perform(Action action) {
    if (closed) return;
    if (action.kind == Action::Kind::Silence) {
      silent = true;
      outbox.clear();
      return;
    }
    // Silence stops what the relay says, not its control of the connection.
    if (silent && action.kind != Action::Kind::Close && action.kind != Action::Kind::Drop) return;
    outbox.push_back(std::move(action));
    wake.cancel();
  }

  // Closing the underlying stream makes the pending read fail, which ends `read_loop`. The wake
  // and the timer cancels stop the writer and the delayed injections.
  void abort() {
    closed = true;
    ws.next_layer().close();
    wake.cancel();
    for (auto& t : timers) t->cancel();
  }

  // Each timer's handler holds `self`, so the connection outlives any pending injection. A
  // cancelled timer completes with an error and performs nothing.
  void start() {
    auto self = shared_from_this();
    for (const auto& injection : script.injections) {
      if (!injection.after) continue;
      auto timer = std::make_shared<asio::steady_timer>(relay.io, *injection.after);
      timers.push_back(timer);
      timer->async_wait([self, timer, action = injection.action](beast::error_code ec) {
        if (!ec) self->perform(action);
      });
    }
    asio::co_spawn(relay.io, writer(self), asio::detached);
  }

  // Static and given a `shared_ptr`, so the coroutine keeps the connection alive. A cancel that
  // arrives mid-write loses nothing, because the outbox is checked again before the next wait.
  static asio::awaitable<void> writer(std::shared_ptr<Conn> self) {
    while (!self->closed) {
      if (self->outbox.empty()) {
        self->wake.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake.async_wait(kTuple);
        continue;
      }
      Action action = std::move(self->outbox.front());
      self->outbox.pop_front();
      beast::error_code ec;
      switch (action.kind) {
        case Action::Kind::Text:
          // Text or binary is set before every message, since both kinds share one stream.
          self->ws.text(true);
          std::tie(ec, std::ignore) = co_await self->ws.async_write(asio::buffer(action.data), kTuple);
          break;
        case Action::Kind::Binary:
          self->ws.binary(true);
          std::tie(ec, std::ignore) = co_await self->ws.async_write(asio::buffer(action.data), kTuple);
          break;
        case Action::Kind::Close:
          // Sends the close frame and stops writing. The peer's reply to the close is seen by
          // `read_loop`.
          std::tie(ec) = co_await self->ws.async_close(websocket::close_code::normal, kTuple);
          self->closed = true;
          break;
        case Action::Kind::Drop:
          self->abort();
          break;
        case Action::Kind::Silence:
          break;
      }
      // Any write error ends the writer.
      if (ec) self->closed = true;
    }
  }

  // Reads whole messages until an error. A close from the peer is recorded with its code when it
  // gave one. Afterwards the connection is marked closed, the writer and timers are stopped, and
  // the record is marked ended.
  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) {
        if (ec == websocket::error::closed) {
          auto code = ws.reason().code;
          relay.record(index, [&](ConnectionRecord& r) {
            r.close_received = true;
            if (code != websocket::close_code::none) r.close_code = static_cast<std::uint16_t>(code);
          });
        }
        break;
      }
      // Copies the message out and empties the buffer, so the next read starts clean.
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (ws.got_text())
        on_text(std::move(data));
      else
        on_binary(data);
    }
    closed = true;
    wake.cancel();
    for (auto& t : timers) t->cancel();
    relay.record(index, [](ConnectionRecord& r) { r.ended = true; });
  }

  // Every text is recorded before parsing. Text that isn't a JSON object, or has no string type,
  // gets no reply. "session.start" takes `config.sessionId`, or an empty id, and notes whether
  // `config.audio.codec` is "opus". A "ping" is answered only with an unsigned integer `t`.
  void on_text(std::string text) {
    relay.record(index, [&](ConnectionRecord& r) { r.texts.push_back(text); });
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    auto type = message.value("type", nlohmann::json()).is_string() ? message["type"].get<std::string>() : "";
    if (type == "session.start") {
      const auto& config = message.contains("config") ? message["config"] : nlohmann::json();
      std::string id;
      if (config.is_object() && config.contains("sessionId") && config["sessionId"].is_string())
        id = config["sessionId"].get<std::string>();
      session_id = id;
      opus = config.is_object() && config.contains("audio") && config["audio"].is_object() &&
             config["audio"].value("codec", nlohmann::json()) == "opus";
      switch (script.on_start) {
        case OnStart::Confirm: perform(Action::text(frames::metrics(id, 0))); break;
        case OnStart::ConfirmWrongId: perform(Action::text(frames::metrics(id + "-other", 0))); break;
        case OnStart::Reply: perform(Action::text(script.start_reply)); break;
        case OnStart::Nothing: break;
      }
    } else if (type == "ping" && script.answer_pings) {
      const auto& t = message.contains("t") ? message["t"] : nlohmann::json();
      if (t.is_number_unsigned()) perform(Action::text(frames::pong(t.get<std::uint64_t>())));
    }
  }

  // Reads the sequence (4 bytes at offset 0) and capture time (8 bytes at offset 4) from frames of
  // at least 12 bytes. Opus adds 60 ms per frame. Otherwise the payload counts at 32 bytes per ms:
  // 652 bytes gives (652 − 12) / 32 = 20 ms. Late acks subtract the lag, floored at 0: 100 ms with
  // a 40 ms lag acks 60. Acks start only after "session.start".
  void on_binary(const std::string& bytes) {
    AudioHeader header;
    header.bytes = bytes.size();
    if (bytes.size() >= 12) {
      header.sequence = static_cast<std::uint32_t>(le(bytes, 0, 4));
      header.capture_ms = le(bytes, 4, 8);
    }
    ++frames;
    audio_ms += opus ? 60 : (bytes.size() >= 12 ? (bytes.size() - 12) / 32 : 0);
    relay.record(index, [&](ConnectionRecord& r) {
      r.audio.push_back(header);
      r.audio_ms = audio_ms;
    });
    if (session_id) {
      if (script.ack == Ack::Exact)
        perform(Action::text(frames::metrics(*session_id, audio_ms)));
      else if (script.ack == Ack::Late)
        perform(Action::text(frames::metrics(*session_id, audio_ms > script.ack_lag_ms ? audio_ms - script.ack_lag_ms : 0)));
    }
    // `frames` has already been incremented, so the first frame counts as 1.
    for (const auto& injection : script.injections)
      if (injection.after_audio_frames == frames) perform(injection.action);
  }
};

// ------------------------------------------------------------------------------------------ connection phases

asio::awaitable<void> Relay::Impl::accept_loop() {
  // An accept error ends the loop once stopping or closed; any other error is skipped and
  // accepting continues.
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (stopping || !acceptor.is_open()) co_return;
      continue;
    }
    // The record opens at TCP accept, so connections that hang before TLS or the upgrade still
    // show in `connections()` and `counts`.
    auto [index, script] = open_record();
    // The relay answers at once; Nagle's wait would only add delayed-ACK stalls to every handshake.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(io, serve(std::move(socket), index, std::move(script)), asio::detached);
  }
}

// Parks the connection until an abort. The callback captures this frame's locals by reference,
// which stay alive while the coroutine waits.
asio::awaitable<void> Relay::Impl::hold(MaybeTlsStream& stream, std::size_t index) {
  asio::steady_timer forever(io, asio::steady_timer::time_point::max());
  aborters[index] = [&] {
    stream.close();
    forever.cancel();
  };
  co_await forever.async_wait(kTuple);
  aborters.erase(index);
}

// Walks the phases in order: optional hang, TLS handshake, HTTP read, refuse or upgrade, then
// reading. Without TLS, `BeforeWebSocket` hangs right after accept.
asio::awaitable<void> Relay::Impl::serve(tcp::socket socket, std::size_t index, Script script) {
  auto conn = std::make_shared<Conn>(*this, index, script, std::move(socket));
  MaybeTlsStream& stream = conn->ws.next_layer();
  if (stopping) co_return;
  if (script.hang == Hang::BeforeTls || (!tls && script.hang == Hang::BeforeWebSocket)) {
    co_await hold(stream, index);
    co_return;
  }
  if (tls) {
    // Each await before the upgrade registers an aborter, so the destructor can close the stream
    // and end the wait; it is removed as soon as the await returns.
    aborters[index] = [&] { stream.close(); };
    auto [ec] = co_await stream.tls()->async_handshake(asio::ssl::stream_base::server, kTuple);
    aborters.erase(index);
    if (ec || stopping) co_return;
    update([&] { ++counts.tls_handshakes; });
    if (script.hang == Hang::BeforeWebSocket) {
      co_await hold(stream, index);
      co_return;
    }
  }

  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  aborters[index] = [&] { stream.close(); };
  auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
  aborters.erase(index);
  if (read_ec || stopping) co_return;

  bool bearer = false;
  update([&] {
    ++counts.upgrade_requests;
    auto& r = records[index];
    r.target = std::string(request.target());
    for (const auto& field : request) {
      r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      // The header name matches in any case, but the "Bearer " prefix must match exactly.
      if (lower(field.name_string()) == "authorization" && field.value().starts_with("Bearer ")) bearer = true;
    }
  });

  // For example, `WithToken` refuses only when a Bearer header came. A refusal uses the script's
  // status, and a request that isn't an upgrade gets 400.
  bool refuse = script.refuse && (script.refuse->when == WhenBearer::Always ||
                                  (script.refuse->when == WhenBearer::WithToken && bearer) ||
                                  (script.refuse->when == WhenBearer::WithoutToken && !bearer));
  if (refuse || !websocket::is_upgrade(request)) {
    http::response<http::string_body> response{static_cast<http::status>(refuse ? script.refuse->status : 400),
                                               request.version()};
    response.set(http::field::connection, "close");
    response.body() = "refused by the test relay";
    response.prepare_payload();
    update([&] { ++counts.refused; });
    co_await http::async_write(stream, response, kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }

  conn->ws.read_message_max(kReadMessageMax);
  // Listed in `live` before the WebSocket handshake, so the destructor can abort it mid-handshake.
  // A failed handshake removes it again.
  live[index] = conn;
  auto [accept_ec] = co_await conn->ws.async_accept(request, kTuple);
  if (accept_ec || stopping) {
    live.erase(index);
    co_return;
  }
  update([&] {
    ++counts.upgraded;
    records[index].upgraded = true;
  });
  conn->start();
  // Actions injected before the upgrade are performed now, in the order they were injected.
  if (auto it = early.find(index); it != early.end()) {
    for (auto& action : it->second) conn->perform(std::move(action));
    early.erase(it);
  }
  co_await conn->read_loop();
  live.erase(index);
}

// ------------------------------------------------------------------------------------------ public face

Relay::Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Relay>> Relay::start(Options options) {
  auto impl = std::make_shared<Impl>();
  try {
    if (options.tls) {
      Certificate cert;
      if (options.certificate) {
        cert = *options.certificate;
      } else {
        auto issued = issue_certificate(trusted_authority(), {"localhost"}, {"127.0.0.1"});
        if (!issued) return fail(issued.error());
        cert = *issued;
      }
      impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      impl->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
      impl->tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
  } catch (const std::exception& e) {
    return fail(std::string("test relay: ") + e.what());
  }
  impl->work.emplace(impl->io.get_executor());
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  std::promise<void> done;
  impl->finished = done.get_future();
  // The thread holds a raw pointer, which is sound because the destructor joins it before `impl_`
  // can be freed.
  impl->thread = std::thread([raw = impl.get(), done = std::move(done)]() mutable {
    raw->io.run();
    done.set_value();
  });
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

// The shutdown is posted because `live`, `aborters` and `stopping` belong to the I/O thread.
// Copies of the maps are iterated, so entries removed while aborting can't disturb the loops. If
// connections haven't wound down within the grace period, the context is stopped outright.
Relay::~Relay() {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->stopping = true;
    beast::error_code ec;
    impl->acceptor.close(ec);
    auto live = impl->live;
    for (auto& [index, conn] : live) conn->abort();
    auto aborters = impl->aborters;
    for (auto& [index, abort] : aborters) abort();
  });
  impl->work.reset();
  if (impl->finished.wait_for(kStopGrace) != std::future_status::ready) impl->io.stop();
  impl->thread.join();
}

// Reads the bound endpoint, so with port 0 this is the port the system chose.
std::uint16_t Relay::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Relay::url(const std::string& host) const {
  return fmt::format("{}://{}:{}/relay", impl_->tls ? "wss" : "ws", host, port());
}

// Queued scripts are used one per accepted connection, in accept order, before the default
// applies.
void Relay::push_script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

void Relay::set_default_script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_script = std::move(script);
}

// Runs on the I/O thread. For a connection that isn't upgraded yet, the action is held in `early`
// and performed at the upgrade.
void Relay::inject(std::size_t index, Action action) {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl, index, action = std::move(action)]() mutable {
    if (auto it = impl->live.find(index); it != impl->live.end())
      it->second->perform(std::move(action));
    else
      impl->early[index].push_back(std::move(action));
  });
}

std::vector<ConnectionRecord> Relay::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

Counts Relay::counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

// The predicate runs under the mutex, first at once and again after each `update`. The result is
// false if it still fails when `limit` runs out.
bool Relay::wait_until(const std::function<bool(const std::vector<ConnectionRecord>&, const Counts&)>& done,
                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->records, impl_->counts); });
}

}  // namespace tolvex::test_relay
