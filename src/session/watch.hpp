// The small tasks beside a running session's relay loops: the level meter feed, the silence and quiet-mic
// reports, the parking of an idle voice lane, and the one-shot cancel of the voice lane's utterance. All run
// detached on the async runtime and end by themselves; their decisions are the pure steps declared first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/webview/app.hpp"

namespace tolvex::session {

struct SessionStats;

// ---- periods and thresholds

inline constexpr auto kLevelInterval = std::chrono::milliseconds(80);
inline constexpr auto kSilenceCheckInterval = std::chrono::seconds(30);
inline constexpr auto kMicQuietInterval = std::chrono::seconds(30);
inline constexpr auto kParkCheckInterval = std::chrono::seconds(15);

// Quiet ticks still reported before the meter falls silent (2 s at 80 ms).
inline constexpr std::uint32_t kQuietLevelTicks = 25;
// A peak at or above this counts as sound for the meter.
inline constexpr float kAudiblePeak = 0.0001f;
// Both lanes silent this long (10 min) is reported.
inline constexpr std::uint64_t kSilenceReportMs = 600'000;
// Fewer voiced frames than this (10 s) in a window say nothing about the mic's level.
inline constexpr std::uint64_t kMicQuietMinFrames = 500;
// Just below -28 dB, so a level that rounds to -28 in single precision is not reported.
inline constexpr double kMicQuietDb = -28.000000953674316;
// Direct mode for longer than this parks the voice lane.
inline constexpr std::uint64_t kDirectIdleLimitMs = 299'999;

// The watchers' wake-ups; tests shorten them.
struct WatchTiming {
  std::chrono::milliseconds level = kLevelInterval;
  std::chrono::milliseconds silence = kSilenceCheckInterval;
  std::chrono::milliseconds mic_quiet = kMicQuietInterval;
  std::chrono::milliseconds park = kParkCheckInterval;
};

// ---- the decisions

// The level task's choice per tick: every audible peak, and quiet ones only until 25 came in a row.
class LevelMeter {
 public:
  bool should_emit(float peak);

 private:
  std::uint32_t quiet_ = 0;
};

// The interval timer's next deadline: one period on, or when ticks were missed, the first one not yet past.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::steady_clock::duration period);

// The silence watcher's state between rounds: one report per silent stretch.
class SilenceCheck {
 public:
  // One round. `voice_last_voiced_ms` is none while the session has no voice lane (parked or captions). Returns
  // the silent time to report, or none.
  std::optional<std::uint64_t> step(std::uint64_t now_ms, std::uint64_t meeting_last_voiced_ms,
                                    std::optional<std::uint64_t> voice_last_voiced_ms, bool running);
  bool armed() const { return armed_; }

 private:
  bool armed_ = true;
};

// The mean voiced RMS of a window in dB (floored at -180 dB).
double voiced_level_db(std::uint64_t voiced_frames, std::uint64_t voiced_rms_micros);

// The quiet-mic watcher's state: at most one report.
class MicQuietCheck {
 public:
  // One window's counters; true when this window is the one to report.
  bool step(std::uint64_t voiced_frames, std::uint64_t voiced_rms_micros);
  bool reported() const { return reported_; }

 private:
  bool reported_ = false;
};

// 1 when direct mode began more than 299999 ms before `now_ms`, else 0 (also without a start or with a clock
// before the epoch, `now_ms` none).
int direct_idle_check(std::optional<std::uint64_t> direct_since_ms, std::optional<std::uint64_t> now_ms);

// The park watcher's check on the snapshot: 0 not due, 1 due, 2 no usable state (the watcher ends).
int direct_idle_due(const platform::webview::AppHandle& app);

// ---- the tasks; each is spawned once and never awaited

// Feeds "session-audio-level" to the main window from the meeting lane's level cell (the bits of a float).
boost::asio::awaitable<void> level_task(platform::webview::AppHandle app, std::string session_id,
                                        std::shared_ptr<const std::atomic<bool>> stop,
                                        std::shared_ptr<std::atomic<std::uint32_t>> audio_level,
                                        WatchTiming timing = {});

// Reports "session.silence" once per stretch in which neither lane of an interpreter session carried voice.
boost::asio::awaitable<void> silence_watch(platform::webview::AppHandle app, std::string session_id,
                                           std::shared_ptr<const std::atomic<bool>> stop,
                                           std::shared_ptr<SessionStats> stats, WatchTiming timing = {});

// Reports "session.micQuiet" once when a lane's voiced microphone audio is very quiet. `stop` is the session's
// for the meeting lane and the voice lane's own for the voice lane.
boost::asio::awaitable<void> mic_quiet_watch(platform::webview::AppHandle app, std::string session_id,
                                             std::optional<std::string> mic_device_id,
                                             std::shared_ptr<SessionStats> stats,
                                             std::shared_ptr<const std::atomic<bool>> stop, WatchTiming timing = {});

// Parks the voice lane once direct mode has lasted long enough in a running session.
boost::asio::awaitable<void> park_watch(platform::webview::AppHandle app, std::string session_id,
                                        std::shared_ptr<const std::atomic<bool>> stop, WatchTiming timing = {});

// Spawns the one-shot task that cancels the running voice lane's utterance at the relay, after stopping local
// playback too when `interrupt_playback`. Returns at once.
void cancel_voice_output(platform::webview::AppHandle app, bool interrupt_playback);
// The task itself: one pass under the active-session slot.
boost::asio::awaitable<void> cancel_voice_output_task(platform::webview::AppHandle app, bool interrupt_playback);

// The push-to-talk change callback handed to the key watch: a release cancels the voice lane's speech, local
// playback included; a press does nothing.
std::function<void(bool held)> ptt_change_callback(platform::webview::AppHandle app);

}  // namespace tolvex::session
