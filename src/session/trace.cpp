/*
 * Writes a session trace folder from a dedicated thread. TraceWriter is the producer side: its
 * calls build JSON lines or speech messages, stamp them with a sequence number and try to push
 * them onto a bounded channel, counting what a full channel refuses. WriterThread owns the
 * receiving end, the events file descriptor and the current speech WAV; it buffers lines, writes a
 * gap line whenever drops were counted, and flushes on a timer. It holds the TraceWriter only
 * weakly, so once the last holder drops it the channel closes and the thread flushes, closes its
 * files and fulfils finished().
 */
#include "session/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "session/history.hpp"
#include "session/wav_tee.hpp"

namespace tolvex::session::trace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using json::Json;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::session::trace";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Every line carries these keys; for example, a gap line has stage "trace", kind "gap" and data
// {"dropped":5}.
Json base_line(Clock& clock, std::uint64_t seq, std::string_view stage, std::string_view kind, Json data) {
  Json line = Json::object();
  line["ts"] = clock.epoch_ms();
  line["seq"] = seq;
  line["src"] = "desktop";
  line["stage"] = stage;
  line["kind"] = kind;
  line["data"] = std::move(data);
  return line;
}

}  // namespace

// The "trace-writer" thread: the only code that touches the events file and the speech captures.
struct WriterThread {
  int fd = -1;
  Receiver<TraceMsg> rx;
  fs::path dir;
  // Weak, so the thread never keeps the writer, and with it the sending side, alive.
  std::weak_ptr<TraceWriter> writer;
  Clock* clock = nullptr;
  std::function<void()> before_receive;
  std::promise<void> done;

  std::string buffer;
  std::optional<wav_tee::WavWriter> speech;
  std::uint32_t speech_epoch = 0;
  std::uint32_t speech_id = 0;

  void write_out(std::string_view bytes) {
    while (!bytes.empty()) {
      // Loops because write may accept only part of the bytes; EINTR retries, and any other error
      // drops the rest of this piece.
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // errors inside the writer are ignored; the trace goes on
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void flush_buffer() {
    write_out(buffer);
    buffer.clear();
  }
  // A write buffer of kWriteBufferBytes: it writes out whenever the next piece would not fit.
  void buffered(std::string_view bytes) {
    // With 8000 bytes buffered, a 300-byte piece first flushes the 8000 and is then buffered; a
    // piece of 8192 bytes or more is written straight through after that flush, which keeps the
    // order.
    if (buffer.size() + bytes.size() > kWriteBufferBytes) flush_buffer();
    if (bytes.size() >= kWriteBufferBytes) {
      write_out(bytes);
    } else {
      buffer.append(bytes);
    }
  }
  void close_speech() {
    if (speech) (void)speech->finalize();
    speech.reset();
  }

  void handle(TraceMsg& msg) {
    if (auto* line = std::get_if<Line>(&msg)) {
      buffered(line->text);
      buffered("\n");
    } else if (auto* chunk = std::get_if<TtsChunk>(&msg)) {
      // A chunk for another epoch or utterance ends the current capture, so each pair gets its own
      // tts-<epoch>-<id>.wav file.
      if (speech && (speech_epoch != chunk->epoch || speech_id != chunk->utterance_id)) close_speech();
      if (!speech) {
        auto created = wav_tee::WavWriter::create(
            dir / fmt::format("tts-{}-{}.wav", chunk->epoch, chunk->utterance_id), kSpeechSampleRate);
        if (!created) return;  // the next chunk tries again
        speech = std::move(*created);
        speech_epoch = chunk->epoch;
        speech_id = chunk->utterance_id;
      }
      (void)speech->write_samples(chunk->samples);
    } else if (auto* end = std::get_if<TtsEnd>(&msg)) {
      // An end for a pair other than the open one is ignored.
      if (speech && speech_epoch == end->epoch && speech_id == end->utterance_id) close_speech();
    }
  }

  void note_gap() {
    auto w = writer.lock();
    if (!w) return;
    // exchange reads and resets the count in one step, so drops counted while this line is built
    // appear in the next gap line.
    std::uint64_t n = w->dropped_.exchange(0);
    if (n == 0) return;
    Json data = Json::object();
    data["dropped"] = n;
    buffered(json::dump(base_line(*clock, w->take_seq(), "trace", "gap", std::move(data))));
    buffered("\n");
  }

  void run() {
    buffer.reserve(kWriteBufferBytes);
    auto last_flush = clock->now();
    while (true) {
      if (before_receive) before_receive();
      // Waits at most kReceiveWait, so the gap check and periodic flush still run when nothing
      // arrives; with 250 ms waits and a 1 s interval, buffered lines reach the disk about 1 to
      // 1.25 s after the previous flush.
      auto got = rx.recv_until(*clock, clock->now() + kReceiveWait);
      // Closed once every sender is gone; remaining lines are written and the WAV is finalized
      // before the file is closed.
      if (got.closed()) {
        flush_buffer();
        close_speech();
        break;
      }
      if (got.is_item()) handle(*got.item);
      note_gap();
      auto now = clock->now();
      if (now - last_flush >= kFlushInterval) {
        last_flush = now;
        flush_buffer();
        if (speech) (void)speech->flush();
      }
    }
    ::close(fd);
    done.set_value();
  }
};

TraceWriter::TraceWriter(fs::path dir, Sender<TraceMsg> tx, Clock& clock)
    : tx_(std::move(tx)), dir_(std::move(dir)), clock_(clock) {}

TraceWriter::~TraceWriter() = default;

std::shared_ptr<TraceWriter> TraceWriter::spawn(const fs::path& dir, Json header, WriterHooks hooks) {
  // Without a test clock, the system clock drives flushing and timestamps.
  Clock& clock = hooks.clock ? *hooks.clock : system_clock();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn(kTarget, "trace disabled: failed to create {}: {}", dir.string(), os_error(ec.value()));
    return nullptr;
  }
  auto events = dir / "events.jsonl";
  // O_TRUNC replaces an events file left in the same folder; O_CLOEXEC keeps the descriptor out of
  // child processes.
  int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::warn(kTarget, "trace disabled: failed to create {}: {}", events.string(), os_error(errno));
    return nullptr;
  }
  auto [tx, rx] = bounded_channel<TraceMsg>(kQueueCapacity);
  std::shared_ptr<TraceWriter> writer(new TraceWriter(dir, std::move(tx), clock));

  auto body = std::make_shared<WriterThread>();
  body->fd = fd;
  body->rx = std::move(rx);
  body->dir = dir;
  body->writer = writer;
  body->clock = &clock;
  body->before_receive = std::move(hooks.before_receive);
  // The future is taken here because the thread owns the promise once it runs.
  writer->finished_ = body->done.get_future().share();
  auto thread = spawn_named("trace-writer", [body] { body->run(); });
  if (!thread) {
    log::warn(kTarget, "trace disabled: failed to spawn writer thread: {}", thread.error());
    ::close(fd);
    return nullptr;
  }
  // Detached: the writer's users decide its lifetime, and none of them may wait for the disk.
  thread->detach();

  // Nothing else can take a sequence number before this, and a gap line needs a prior drop, so the
  // meta line gets seq 0.
  writer->push(base_line(clock, writer->take_seq(), "trace", "meta", std::move(header)));
  return writer;
}

void TraceWriter::offer(TraceMsg msg) {
  // A closed queue (the writer thread is gone) loses the message without counting it.
  if (tx_.try_send(std::move(msg)) == SendStatus::Full) dropped_.fetch_add(1);
}

void TraceWriter::push(const Json& line) { offer(Line{json::dump(line)}); }

void TraceWriter::event(std::string_view lane, std::string_view stage, std::string_view kind, Json data) {
  Json line = base_line(clock_, take_seq(), stage, kind, std::move(data));
  line["lane"] = lane;
  push(line);
}

void TraceWriter::relay_batch(std::string_view lane, Json message) {
  event(lane, "relay", "relay.batch", std::move(message));
}

void TraceWriter::tts_chunk(std::vector<std::int16_t> samples, std::uint32_t epoch, std::uint32_t utterance_id) {
  offer(TtsChunk{std::move(samples), epoch, utterance_id});
}

void TraceWriter::tts_end(std::uint32_t epoch, std::uint32_t utterance_id) { offer(TtsEnd{epoch, utterance_id}); }

std::optional<fs::path> resolve_trace_root() {
  if (auto dir = wav_tee::env_text("TOLVEX_TRACE_DIR")) return fs::path(*dir);
  if (auto local = wav_tee::nearest_fixtures_local()) return *local / "traces";
  return std::nullopt;
}

std::shared_ptr<TraceWriter> maybe_spawn(std::string_view session_id, const Json& config, std::string_view kind,
                                         std::string_view app_version) {
  const char* on = std::getenv("TOLVEX_TRACE");
  // Any value other than exactly "1", e.g. "true", leaves tracing off.
  if (!on || std::string_view(on) != "1") return nullptr;
  auto root = resolve_trace_root();
  if (!root) return nullptr;
  // The session id becomes part of the folder name, so it must pass the file-name check first.
  if (!history::session_id_fits_file_name(session_id)) {
    log::warn(kTarget, "trace disabled: session id is not usable in a folder name (allowed: A-Z a-z 0-9 - _)");
    return nullptr;
  }
  std::uint64_t t = system_clock().epoch_ms();
  // Epoch 1000 and session "abc", for example, give the folder "<root>/1000-abc".
  fs::path dir = *root / fmt::format("{}-{}", t, session_id);
  Json header = Json::object();
  header["sessionId"] = session_id;
  header["kind"] = kind;
  header["startedAtMs"] = t;
  header["appVersion"] = app_version;
  header["config"] = config;
  auto writer = TraceWriter::spawn(dir, std::move(header));
  if (writer) log::info(kTarget, "session {}: trace capture on ({})", session_id, dir.string());
  return writer;
}

bool counters_tick(TraceWriter& trace, std::string_view lane, const std::function<Counters()>& read_counters,
                   const std::atomic<bool>& stop) {
  if (stop.load()) return false;
  Counters c = read_counters();
  Json data = Json::object();
  data["framesSent"] = c.frames_sent;
  data["framesDropped"] = c.frames_dropped;
  data["framesGated"] = c.frames_gated;
  data["queueDepthPeak"] = c.queue_depth_peak;
  data["lastVoicedMs"] = c.last_voiced_ms;
  trace.event(lane, "pipeline", "counters", std::move(data));
  return true;
}

namespace {

asio::awaitable<void> counters_loop(std::shared_ptr<TraceWriter> trace, std::string lane,
                                    std::function<Counters()> read_counters,
                                    std::shared_ptr<const std::atomic<bool>> stop,
                                    std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Deadlines advance from the start by whole intervals, so a slow tick does not shift later ones;
  // a deadline already past fires at once.
  auto next = std::chrono::steady_clock::now();
  // The loop holds the writer's shared_ptr, keeping the trace open until the stop flag is seen.
  while (counters_tick(*trace, lane, read_counters, *stop)) {
    next += interval;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void spawn_counters(const asio::any_io_executor& executor, std::shared_ptr<TraceWriter> trace, std::string lane,
                    std::function<Counters()> read_counters, std::shared_ptr<const std::atomic<bool>> stop,
                    std::chrono::steady_clock::duration interval) {
  asio::co_spawn(executor,
                 counters_loop(std::move(trace), std::move(lane), std::move(read_counters), std::move(stop), interval),
                 asio::detached);
}

void spawn_mark_watch(const std::shared_ptr<TraceWriter>& trace) {
  // Only a weak reference is captured, so this thread does not extend the writer's lifetime; it
  // polls every kMarkPollInterval until the writer is gone.
  std::weak_ptr<TraceWriter> weak = trace;
  auto thread = spawn_named("trace-mark", [weak] {
    while (!weak.expired()) std::this_thread::sleep_for(kMarkPollInterval);
  });
  if (!thread) {
    log::warn(kTarget, "trace mark watch failed to spawn: {}", thread.error());
    return;
  }
  thread->detach();
}

}  // namespace tolvex::session::trace
