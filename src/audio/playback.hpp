// Speech playback: the one "tts-playback" thread that plays the relay's speech into the virtual microphone (with
// a copy for the user's monitor output), local clips and earcons, and reports every playback state change.
// Other threads reach it only by sending commands through a PlaybackHandle; sending never blocks. The worker's
// state belongs to the playback thread alone; the playing flag is written only by it and read by anyone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/output.hpp"
#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::session::trace {
class TraceWriter;
}

namespace tolvex::audio {
struct LaneModeState;
}

namespace tolvex::audio::playback {

enum class EarconKind : std::uint8_t { Failure = 0, Rising = 1, Falling = 2 };

// Samples are signed 16-bit PCM, mono, 48 kHz.
struct Chunk {
  std::vector<std::int16_t> pcm;
  std::uint32_t utterance_id = 0;
  std::uint32_t seq = 0;  // the chunk's number within the utterance, from 0
  bool end = false;       // last chunk of the utterance
};
struct PlayClip {
  std::vector<std::int16_t> pcm;
};
struct Interrupt {};
struct SetEpoch {
  std::uint32_t epoch = 0;
};
struct Discard {
  std::uint32_t utterance_id = 0;
};
struct Cancel {
  std::optional<std::uint32_t> target;  // none: the utterance now playing
  Sender<std::optional<std::uint32_t>> reply;
};
struct SetMonitorGain {
  std::uint8_t percent = 0;
};
struct Earcon {
  std::uint8_t kind = 0;  // 0 failure, 1 rising, any other value falling
};
struct FailureEarcon {
  bool enabled = false;
};
struct SetTrace {
  std::shared_ptr<session::trace::TraceWriter> trace;
};
struct Shutdown {};

using PlaybackCmd = std::variant<Chunk, PlayClip, Interrupt, SetEpoch, Discard, Cancel, SetMonitorGain, Earcon,
                                 FailureEarcon, SetTrace, Shutdown>;

struct PlaybackHandle {
  Sender<PlaybackCmd> tx;
  std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);

  // Queues one command; once the playback thread has gone the command is dropped silently.
  void send(PlaybackCmd cmd) { (void)tx.try_send(std::move(cmd)); }
};

// An utterance starts once this much is buffered (300 ms) or its end has arrived.
inline constexpr std::size_t kStartSamples = 14'400;
// Silence written into every newly opened sink (40 ms).
inline constexpr std::uint32_t kPrimeSamples = 1'920;
// The monitor backlog keeps at most this much speech (2 s); the oldest goes first.
inline constexpr std::size_t kMonitorBacklogSamples = 96'000;
inline constexpr std::size_t kMaxDroppedIds = 16;
inline constexpr std::uint32_t kSampleRate = 48'000;
// How long the thread waits for a command while anything is queued, buffered or open.
inline constexpr auto kBusyWait = std::chrono::milliseconds(10);
// An utterance waiting to start, or started and starved, for longer than this is abandoned.
inline constexpr auto kStarvedLimit = std::chrono::seconds(5);
inline constexpr auto kMonitorRetryDelay = std::chrono::seconds(5);
inline constexpr auto kMonitorStallLimit = std::chrono::seconds(2);
inline constexpr auto kProgressInterval = std::chrono::seconds(1);

// Test seams of the thread: its clock, how it is started, and a call as the very last thing it does.
struct PlaybackHooks {
  Clock* clock = nullptr;                                                         // none: the system clock
  std::function<Result<std::thread>(std::string, std::function<void()>)> spawn;  // none: spawn_named
  std::function<void()> on_exit;
};

// Creates the queue and the playing flag and starts "tts-playback". When the thread cannot start, the error is
// logged and the handle still returned: its commands are dropped and its flag stays false.
PlaybackHandle spawn(platform::webview::AppHandle app, std::shared_ptr<output::OutputEngine> engine,
                     std::shared_ptr<LaneModeState> lane, PlaybackHooks hooks = {});

// One entry of the playback queue: a relay utterance being assembled or played, or a local clip.
struct Utterance {
  std::deque<std::int16_t> samples;  // not yet handed to the cable
  Clock::Instant last_activity;
  std::uint32_t id = 0;  // 0 for a clip
  std::uint32_t next_seq = 0;
  bool end_received = false;
  bool started = false;
  bool clip = false;
};

// The playback thread's state and rules. The thread runs it; tests drive it directly, one command or one
// playback step at a time.
class PlaybackWorker {
 public:
  PlaybackWorker(platform::webview::AppHandle app, std::shared_ptr<output::OutputEngine> engine,
                 std::shared_ptr<std::atomic<bool>> playing, std::shared_ptr<LaneModeState> lane, Clock& clock);
  ~PlaybackWorker();
  PlaybackWorker(const PlaybackWorker&) = delete;
  PlaybackWorker& operator=(const PlaybackWorker&) = delete;

  // Handles one command; false for Shutdown.
  bool handle(PlaybackCmd cmd);
  // One playback step: monitor pump, the front entry, progress, the playing flag.
  void step();
  // Anything queued, buffered for the monitor, or a monitor output open: the thread then wakes every 10 ms.
  bool busy() const;

  const std::deque<Utterance>& queue() const { return queue_; }
  const std::deque<std::uint32_t>& dropped_ids() const { return dropped_ids_; }
  std::size_t monitor_backlog() const { return monitor_backlog_.size(); }
  bool cable_open() const { return static_cast<bool>(cable_); }
  bool monitor_open() const { return static_cast<bool>(monitor_); }
  std::uint32_t epoch() const { return epoch_; }
  float monitor_gain() const { return monitor_gain_; }

 private:
  void on_chunk(Chunk& chunk);
  void on_play_clip(PlayClip& clip);
  void on_interrupt();
  void on_set_epoch(std::uint32_t epoch);
  void discard(std::uint32_t utterance_id);
  void on_cancel(Cancel& cancel);
  void on_set_monitor_gain(std::uint8_t percent);
  void on_earcon(std::uint8_t kind);

  void play_front();
  void report_progress();
  void pump_monitor();
  void copy_to_monitor(const std::int16_t* samples, std::size_t n);
  void flush_outputs();
  void close_monitor();
  void abandon_front(const std::string& reason);
  // Empties the queue, remembering its relay utterances as dropped; the front's id when it had started.
  std::optional<std::uint32_t> empty_queue();
  void remember_dropped(std::uint32_t id);
  bool is_dropped(std::uint32_t id) const;
  std::size_t cable_queued();
  void update_playing();
  void send_status(json::Json status);

  platform::webview::AppHandle app_;
  std::deque<Utterance> queue_;
  std::deque<std::uint32_t> dropped_ids_;
  std::deque<std::int16_t> monitor_backlog_;
  std::optional<Clock::Instant> monitor_retry_at_;
  std::optional<Clock::Instant> monitor_stall_since_;
  std::optional<Clock::Instant> last_progress_;
  std::shared_ptr<output::OutputEngine> engine_;
  std::shared_ptr<std::atomic<bool>> playing_;
  std::shared_ptr<LaneModeState> lane_;
  std::unique_ptr<output::OutputSink> cable_;
  std::unique_ptr<output::OutputSink> monitor_;
  std::shared_ptr<session::trace::TraceWriter> trace_;
  std::uint32_t epoch_ = 0;
  float monitor_gain_ = 0.0f;  // nothing reaches the monitor until a gain is set
  bool failure_earcon_ = false;
  bool progress_active_ = false;

  Clock& clock_;
  std::vector<std::int16_t> scratch_;  // one cable write
  const std::vector<std::int16_t> failure_earcon_samples_;
};

}  // namespace tolvex::audio::playback
