/*
 * Implements the side watchers of a running session and the pure decision steps they call. Each
 * task loops on its own timer, checks its stop cell before and after every sleep, and reads shared
 * counters or the state snapshot. Its decisions go through LevelMeter, SilenceCheck,
 * MicQuietCheck, next_tick and direct_idle_check, which hold no timers. Watchers that touch the
 * active session lock the session slot and end once it holds another session or none, and results
 * reach the page only as events emitted to the main window.
 */
#include "session/watch.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/playback.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "session/voice.hpp"
#include "session/ws.hpp"
#include "session/ws_lane.hpp"
#include "session/ws_loop.hpp"
#include "state.hpp"

namespace tolvex::session {
namespace {

using platform::webview::AppHandle;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tolvex_lib::session";
constexpr std::string_view kMainWindow = "main";

// The number the page sees for a 32-bit peak: the shortest decimal that reads back as that float, so 0.3f
// shows as 0.3 rather than as its double widening.
json::Json float_number(float value) {
  // Non-finite values skip the text round trip. Otherwise to_chars on a float writes the fewest
  // digits that read back as that float, and parsing them as a double gives the double nearest
  // that decimal, so 0.0001f becomes 0.0001.
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  double shortest = 0.0;
  std::from_chars(text, written.ptr, shortest);
  return shortest;
}

void emit_main(const AppHandle& app, std::string_view event, const json::Json& payload) {
  // Without an app nothing is emitted, and a failed emit is ignored.
  if (!app) return;
  (void)app->emit_to(kMainWindow, event, json::dump(payload));
}

void emit_level(const AppHandle& app, const std::string& session_id, float peak) {
  emit_main(app, "session-audio-level", json::Json{{"peak", float_number(peak)}, {"sessionId", session_id}});
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds period) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, period);
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
}

// "running" as the watchers read it: a snapshot left half-changed counts as a session that is not running.
bool snapshot_running(state::AppState& state) {
  // The mutex is held for both reads, so the broken flag and the status are seen together.
  std::lock_guard lock(state.snapshot_mutex);
  if (state.snapshot_broken.load()) return false;
  return state.snapshot.status == "running";
}

std::optional<std::uint64_t> epoch_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch yields none, which direct_idle_check treats as not idle.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The input volume of a capture device in percent. This desktop offers no such reading.
std::optional<std::uint8_t> input_volume_percent(const std::optional<std::string>& /*mic_device_id*/) {
  // Always none, so the quiet-mic event carries a null osVolumePercent.
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------------------------------------ decisions

bool LevelMeter::should_emit(float peak) {
  // Example: after a loud tick quiet_ is 0; the next 25 quiet ticks are emitted while quiet_
  // climbs to 25, and from the 26th on nothing is emitted until a peak of at least 0.0001 resets
  // it.
  if (peak >= kAudiblePeak) {
    quiet_ = 0;
    return true;
  }
  if (quiet_ >= kQuietLevelTicks) return false;
  ++quiet_;
  return true;
}

SteadyClock::time_point next_tick(SteadyClock::time_point deadline, SteadyClock::time_point now,
                                  SteadyClock::duration period) {
  // A non-positive period would never advance, so the next deadline is simply now.
  if (period <= SteadyClock::duration::zero()) return now;
  deadline += period;
  if (deadline >= now) return deadline;
  // Late: skip the ticks already past rather than firing them in a burst.
  auto late = now - deadline;
  // Ceiling division. Example: period 80 ms, old deadline 0, now 250: deadline 80, late 170,
  // missed 3, next tick 320; with now 240 the result is exactly 240.
  auto missed = (late + period - SteadyClock::duration(1)) / period;
  return deadline + missed * period;
}

std::optional<std::uint64_t> SilenceCheck::step(std::uint64_t now_ms, std::uint64_t meeting_last_voiced_ms,
                                                std::optional<std::uint64_t> voice_last_voiced_ms, bool running) {
  // No voice lane, or a session that is not running, re-arms, so the next silent stretch is
  // reported.
  if (!voice_last_voiced_ms || !running) {
    armed_ = true;
    return std::nullopt;
  }
  std::uint64_t last = std::max(meeting_last_voiced_ms, *voice_last_voiced_ms);
  // A last voiced time after now counts as no silence.
  std::uint64_t silent = now_ms > last ? now_ms - last : 0;
  bool was = armed_;
  // Example: last voice at 0, rounds at 600000 and 630000: the first reports 600000 and disarms,
  // the second is silent but unarmed; voice within the last 10 minutes re-arms.
  armed_ = silent < kSilenceReportMs;
  if (silent >= kSilenceReportMs && was) return silent;
  return std::nullopt;
}

double voiced_level_db(std::uint64_t voiced_frames, std::uint64_t voiced_rms_micros) {
  // No frames gives 20 times log10(1e-9), that is -180 dB.
  if (voiced_frames == 0) return 20.0 * std::log10(1e-9);
  // voiced_rms_micros is read as the summed per-frame RMS in millionths. Example: 500 frames
  // summing 20,000,000 give a mean of 0.04, about -27.96 dB, not below the threshold.
  double mean = static_cast<double>(voiced_rms_micros) / static_cast<double>(voiced_frames) / 1'000'000.0;
  return 20.0 * std::log10(std::max(mean, 1e-9));
}

bool MicQuietCheck::step(std::uint64_t voiced_frames, std::uint64_t voiced_rms_micros) {
  // Fewer than 500 frames or an earlier report return false, so after one report every later
  // window returns false.
  if (voiced_frames < kMicQuietMinFrames || reported_) return false;
  if (!(voiced_level_db(voiced_frames, voiced_rms_micros) < kMicQuietDb)) return false;
  reported_ = true;
  return true;
}

int direct_idle_check(std::optional<std::uint64_t> direct_since_ms, std::optional<std::uint64_t> now_ms) {
  if (!direct_since_ms || !now_ms) return 0;
  // A clock behind the start gives 0 idle. Example: start 1,000, now 301,000: idle 300,000 is
  // above 299,999, so 1.
  std::uint64_t idle = *now_ms > *direct_since_ms ? *now_ms - *direct_since_ms : 0;
  return idle > kDirectIdleLimitMs ? 1 : 0;
}

int direct_idle_due(const AppHandle& app) {
  auto state = app ? app->try_state<state::AppState>() : nullptr;
  // 2 makes park_watch end: no app state, or a broken snapshot.
  if (!state) return 2;
  std::optional<std::uint64_t> since;
  {
    std::lock_guard lock(state->snapshot_mutex);
    if (state->snapshot_broken.load()) return 2;
    // Only direct_since_ms is copied under the lock; the clock is read after it is released.
    since = state->snapshot.direct_since_ms;
  }
  return direct_idle_check(since, epoch_now_ms());
}

// ---------------------------------------------------------------------------------------------------- tasks

boost::asio::awaitable<void> level_task(AppHandle app, std::string session_id,
                                        std::shared_ptr<const std::atomic<bool>> stop,
                                        std::shared_ptr<std::atomic<std::uint32_t>> audio_level, WatchTiming timing) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  LevelMeter meter;
  auto deadline = SteadyClock::now();  // the first tick completes at once
  for (;;) {
    timer.expires_at(deadline);
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
    // On stop a final 0 level is sent so the page's meter drops.
    if (stop->load()) {
      emit_level(app, session_id, 0.0f);
      co_return;
    }
    // exchange clears the cell, so each tick sees only what was stored since the previous one;
    // nothing stored reads as bits 0, which is 0.0f.
    std::uint32_t bits = audio_level ? audio_level->exchange(0) : 0;
    float peak = std::bit_cast<float>(bits);
    if (meter.should_emit(peak)) emit_level(app, session_id, peak);
    // The next deadline follows the previous deadline, not now, so ticks stay on the period grid.
    deadline = next_tick(deadline, SteadyClock::now(), timing.level);
  }
}

boost::asio::awaitable<void> silence_watch(AppHandle app, std::string session_id,
                                           std::shared_ptr<const std::atomic<bool>> stop,
                                           std::shared_ptr<SessionStats> stats, WatchTiming timing) {
  SilenceCheck check;
  for (;;) {
    if (stop->load()) co_return;
    auto nap = sleep_for(timing.silence);
    co_await std::move(nap);
    // Checked again after the sleep, so a stop during the nap ends the task without reading state.
    if (stop->load()) co_return;

    auto state = app ? app->try_state<state::AppState>() : nullptr;
    if (!state) co_return;
    // The snapshot before the slot: nobody may wait for the slot while holding the snapshot lock.
    bool running = snapshot_running(*state);
    std::optional<std::uint64_t> voice_last;
    {
      auto locking = state->session_slot->lock();
      auto guard = co_await std::move(locking);
      const std::shared_ptr<ActiveSession>& session = *guard;
      // Another session in the slot, or none, means this one ended, and the watcher ends with it.
      if (!session || session->session_id != session_id) co_return;
      // A voice lane without stats counts as last voiced at 0; without a lane voice_last stays
      // none and the check re-arms.
      if (session->voice) voice_last = session->voice->stats ? session->voice->stats->last_voiced_ms.load() : 0;
    }
    std::uint64_t meeting_last = stats ? stats->last_voiced_ms.load() : 0;
    if (auto silent = check.step(ws::now_epoch_ms(), meeting_last, voice_last, running)) {
      emit_main(app, "session-event",
                json::Json{{"sessionId", session_id}, {"silentMs", *silent}, {"type", "session.silence"}});
    }
  }
}

boost::asio::awaitable<void> mic_quiet_watch(AppHandle app, std::string session_id,
                                             std::optional<std::string> mic_device_id,
                                             std::shared_ptr<SessionStats> stats,
                                             std::shared_ptr<const std::atomic<bool>> stop, WatchTiming timing) {
  MicQuietCheck check;
  for (;;) {
    if (stop->load()) co_return;
    auto nap = sleep_for(timing.mic_quiet);
    co_await std::move(nap);
    if (stop->load()) co_return;

    // Both counters restart with every window, whatever happens next.
    std::uint64_t frames = stats ? stats->voiced_frames.exchange(0) : 0;
    std::uint64_t rms_micros = stats ? stats->voiced_rms_micros.exchange(0) : 0;
    // After the one report step always returns false, so the loop only keeps clearing counters
    // until stop.
    if (!check.step(frames, rms_micros)) continue;

    // The volume is read on a blocking thread; a failed read or no reading gives a null
    // osVolumePercent.
    auto reading = runtime::run_blocking([mic = mic_device_id] { return input_volume_percent(mic); });
    Result<std::optional<std::uint8_t>> percent = co_await std::move(reading);
    json::Json volume = nullptr;
    if (percent && *percent) volume = **percent;
    emit_main(app, "session-event",
              json::Json{{"osVolumePercent", volume}, {"sessionId", session_id}, {"type", "session.micQuiet"}});
  }
}

boost::asio::awaitable<void> park_watch(AppHandle app, std::string session_id,
                                        std::shared_ptr<const std::atomic<bool>> stop, WatchTiming timing) {
  for (;;) {
    if (stop->load()) co_return;
    auto nap = sleep_for(timing.park);
    co_await std::move(nap);
    if (stop->load()) co_return;

    int due = direct_idle_due(app);
    // 0 sleeps again, 2 ends the task, and only 1 goes on to lock the slot.
    if (due == 0) continue;
    if (due == 2) co_return;

    auto state = app ? app->try_state<state::AppState>() : nullptr;
    if (!state) co_return;
    auto locking = state->session_slot->lock();
    auto guard = co_await std::move(locking);
    std::shared_ptr<ActiveSession>& session = *guard;
    if (!session || session->session_id != session_id) co_return;
    // Checked again under the slot: the mode or the status may have changed while we waited for it.
    bool not_running = !snapshot_running(*state);
    if (direct_idle_due(app) != 1 || not_running) continue;
    // Only a lane with a restart record is parked, so resume_voice_lane can start it again; after
    // parking, session->voice is empty and later rounds stop here until stop is set.
    if (!session->voice_restart || !session->voice) continue;

    voice::VoiceLane lane = std::move(*session->voice);
    session->voice.reset();
    park_voice_lane(*session, app, std::move(lane));
    log::info(kTarget, "session {}: voice lane parked (relay voice session ended)", session_id);
  }
}

boost::asio::awaitable<void> cancel_voice_output_task(AppHandle app, bool interrupt_playback) {
  auto state = app ? app->try_state<state::AppState>() : nullptr;
  if (!state) co_return;
  auto locking = state->session_slot->lock();
  auto guard = co_await std::move(locking);
  const std::shared_ptr<ActiveSession>& session = *guard;
  if (!session || !session->voice) co_return;
  voice::VoiceLane& lane = *session->voice;
  // Local playback stops first, then the relay is asked to cancel; both are skipped when there is
  // no session or lane.
  if (interrupt_playback) lane.playback.send(audio::playback::Interrupt{});
  // A closed queue means the lane's relay loop is gone; the cancel has nowhere to go.
  (void)lane.commands.try_send(ws::VoiceCmd::cancel());
}

void cancel_voice_output(AppHandle app, bool interrupt_playback) {
  runtime::spawn(cancel_voice_output_task(std::move(app), interrupt_playback));
}

std::function<void(bool held)> ptt_change_callback(AppHandle app) {
  return [app = std::move(app)](bool held) {
    // Only a release cancels, and it always interrupts local playback too.
    if (!held) cancel_voice_output(app, true);
  };
}

}  // namespace tolvex::session
