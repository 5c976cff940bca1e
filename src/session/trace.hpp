// The optional session trace: a folder with "events.jsonl" and the received speech as WAV files. Any thread
// (real-time ones included) adds lines through the shared TraceWriter without waiting: a full queue drops and
// counts. The "trace-writer" thread owns the files; the writer's last holder closing it ends that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace tolvex::session::trace {

inline constexpr std::size_t kQueueCapacity = 8192;
inline constexpr std::size_t kWriteBufferBytes = 8192;
inline constexpr auto kReceiveWait = std::chrono::milliseconds(250);
inline constexpr auto kFlushInterval = std::chrono::seconds(1);
inline constexpr auto kCountersInterval = std::chrono::seconds(1);
inline constexpr auto kMarkPollInterval = std::chrono::milliseconds(30);
inline constexpr std::uint32_t kSpeechSampleRate = 48'000;

struct Line {
  std::string text;  // one serialised line, without its "\n"
};
struct TtsChunk {
  std::vector<std::int16_t> samples;
  std::uint32_t epoch = 0;
  std::uint32_t utterance_id = 0;
};
struct TtsEnd {
  std::uint32_t epoch = 0;
  std::uint32_t utterance_id = 0;
};
using TraceMsg = std::variant<Line, TtsChunk, TtsEnd>;

// Test seams of the writer thread: the clock it flushes and waits by, and a call before each receive (a test
// blocks there to stall the writer).
struct WriterHooks {
  Clock* clock = nullptr;
  std::function<void()> before_receive;
};

class TraceWriter {
 public:
  // Creates the folder, the events file, the queue and the writer thread, then queues the meta line.
  // Returns none (after one warning) when any of them cannot be made.
  static std::shared_ptr<TraceWriter> spawn(const std::filesystem::path& dir, json::Json header,
                                            WriterHooks hooks = {});
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Any thread; never blocks.
  void event(std::string_view lane, std::string_view stage, std::string_view kind, json::Json data);
  void relay_batch(std::string_view lane, json::Json message);
  void push(const json::Json& line);
  void tts_chunk(std::vector<std::int16_t> samples, std::uint32_t epoch, std::uint32_t utterance_id);
  void tts_end(std::uint32_t epoch, std::uint32_t utterance_id);

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t take_seq() { return seq_.fetch_add(1); }
  // Ready once the writer thread has written what was queued and ended; that happens after the last holder
  // dropped the writer.
  std::shared_future<void> finished() const { return finished_; }

 private:
  friend struct WriterThread;
  TraceWriter(std::filesystem::path dir, Sender<TraceMsg> tx, Clock& clock);
  void offer(TraceMsg msg);

  Sender<TraceMsg> tx_;
  const std::filesystem::path dir_;
  Clock& clock_;
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::shared_future<void> finished_;
};

// The session start's entry: a writer when TOLVEX_TRACE is exactly "1" and there is a trace root.
std::shared_ptr<TraceWriter> maybe_spawn(std::string_view session_id, const json::Json& config, std::string_view kind,
                                         std::string_view app_version);
// TOLVEX_TRACE_DIR, else "fixtures/local/traces" of the nearest folder above the working directory with one.
std::optional<std::filesystem::path> resolve_trace_root();

// The session statistics a counters line reports.
struct Counters {
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t frames_gated = 0;
  std::uint64_t queue_depth_peak = 0;
  std::uint64_t last_voiced_ms = 0;
};

// One tick of the counters task: false (and no line, nothing read) once the stop flag is set.
bool counters_tick(TraceWriter& trace, std::string_view lane, const std::function<Counters()>& read_counters,
                   const std::atomic<bool>& stop);
// Starts the counters task on `executor`, detached: a line every `interval`, the first at once, until the stop
// flag is set.
void spawn_counters(const boost::asio::any_io_executor& executor, std::shared_ptr<TraceWriter> trace,
                    std::string lane, std::function<Counters()> read_counters,
                    std::shared_ptr<const std::atomic<bool>> stop,
                    std::chrono::steady_clock::duration interval = kCountersInterval);
// Starts the "trace-mark" thread, which lives exactly as long as the writer.
void spawn_mark_watch(const std::shared_ptr<TraceWriter>& trace);

}  // namespace tolvex::session::trace
