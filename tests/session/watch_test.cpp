// The session watchers: their decisions as tables of cases, then each task on a real io_context with its
// periods shortened to a millisecond, driven handler by handler so every run unfolds the same way.
#include "session/watch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "session/voice.hpp"
#include "session/ws.hpp"
#include "state.hpp"
#include "support/test_relay_lane.hpp"

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// ------------------------------------------------------------------------------------------------ decisions

TEST(LevelMeter, QuietTicksStopAfterTwoSecondsUntilSoundReturns) {
  // should_emit is true for the first 25 quiet reports in a row and false after that, until an
  // audible peak restarts the count.
  LevelMeter meter;
  int emitted = 0;
  for (int i = 0; i < 40; ++i) emitted += meter.should_emit(0.0f);
  EXPECT_EQ(emitted, 25) << "25 quiet reports (2 s), then none";
  EXPECT_TRUE(meter.should_emit(0.5f));
  emitted = 0;
  for (int i = 0; i < 30; ++i) emitted += meter.should_emit(0.0f);
  EXPECT_EQ(emitted, 25) << "a peak resets the quiet count";

  // The audible threshold is 0.0001: that value counts, and the next float below it does not. Each
  // case starts from a meter already past its 25 quiet reports, so only an audible peak returns
  // true.
  const struct {
    float peak;
    bool audible;
  } cases[] = {{0.0001f, true}, {std::nextafter(0.0001f, 0.0f), false}, {1.0f, true}, {0.0f, false}};
  for (const auto& c : cases) {
    LevelMeter m;
    for (int i = 0; i < 25; ++i) m.should_emit(0.0f);
    EXPECT_EQ(m.should_emit(c.peak), c.audible) << c.peak;
  }
}

// next_tick gives the first multiple of the period after t0 that is at or past now. For example,
// 81 ms goes to 160 and 250 ms to 320, so missed ticks are skipped instead of run in a burst.
TEST(NextTick, SkipsMissedTicksWithoutCatchingUp) {
  const Steady::time_point t0{};
  const struct {
    int now_ms;
    int next_ms;
  } cases[] = {{0, 80}, {79, 80}, {80, 80}, {81, 160}, {240, 240}, {250, 320}, {1000, 1040}};
  for (const auto& c : cases)
    EXPECT_EQ(next_tick(t0, t0 + std::chrono::milliseconds(c.now_ms), 80ms), t0 + std::chrono::milliseconds(c.next_ms))
        << c.now_ms;
}

// Each step passes now, the meeting lane's last voice stamp, the voice lane's stamp (absent when
// parked) and whether the session runs. Silence is now minus the later stamp; once it reaches
// 600000 ms it is reported and the check disarms. For example, t0+1'310'000 minus t0+650'000
// reports 660000. New voice, a parked lane or a stopped session re-arms the check.
TEST(SilenceCheck, ReportsOncePerSilentStretchAndRearms) {
  constexpr std::uint64_t t0 = 1'700'000'000'000;
  const struct {
    std::uint64_t now;
    std::uint64_t meeting;
    std::optional<std::uint64_t> voice;
    bool running;
    std::optional<std::uint64_t> report;
    bool armed_after;
  } steps[] = {
      {t0 + 30'000, t0, t0, true, std::nullopt, true},
      {t0 + 599'999, t0, t0, true, std::nullopt, true},
      {t0 + 600'000, t0, t0, true, 600'000, false},
      {t0 + 630'000, t0, t0, true, std::nullopt, false},  // once per stretch
      {t0 + 660'000, t0, t0 + 650'000, true, std::nullopt, true},  // the voice lane heard something
      {t0 + 1'250'000, t0, t0 + 650'000, true, 600'000, false},
      {t0 + 1'280'000, t0, std::nullopt, true, std::nullopt, true},  // lane parked: no report, armed again
      {t0 + 1'310'000, t0, t0 + 650'000, true, 660'000, false},
      {t0 + 1'340'000, t0, t0 + 650'000, false, std::nullopt, true},  // not running re-arms as well
      {t0 + 1'370'000, t0 + 1'360'000, t0, true, std::nullopt, true},  // the later of both lanes counts
      {t0, t0 + 5'000, t0 + 5'000, true, std::nullopt, true},  // a clock behind the stamp reads as 0
  };
  // One checker goes through all steps in order, so each row depends on the armed state left by
  // the row before.
  SilenceCheck check;
  for (const auto& s : steps) {
    EXPECT_EQ(check.step(s.now, s.meeting, s.voice, s.running), s.report) << s.now - t0;
    EXPECT_EQ(check.armed(), s.armed_after) << s.now - t0;
  }
}

// step takes the voiced frame count and the summed RMS in millionths. The mean is rms_micros / 1e6
// / frames: 15'000'000 over 500 frames is 0.03, about -30.46 dB. It reports when there are at
// least 500 frames and that level falls below a threshold just under -28 dB.
TEST(MicQuietCheck, NeedsFiveHundredFramesBelowTheThresholdAndReportsOnce) {
  const struct {
    std::uint64_t frames;
    std::uint64_t rms_micros;
    bool report;
  } cases[] = {
      {499, 0, false},                  // too few voiced frames, whatever their level
      {499, 15'000'000, false},
      {500, 15'000'000, true},          // mean RMS 0.03, about -30.5 dB
      {500, 25'000'000, false},         // 0.05, about -26 dB
      {1000, 39'810'717, false},        // -28.00000001 dB
      {1000, 39'810'713, false},        // -28.00000088 dB: below -28 but not below the threshold
      {1000, 39'810'712, true},         // -28.0000011 dB
      {600, 0, true},                   // a mean of 0 is floored at -180 dB
  };
  for (const auto& c : cases) {
    MicQuietCheck check;
    EXPECT_EQ(check.step(c.frames, c.rms_micros), c.report) << c.frames << " " << c.rms_micros;
    EXPECT_EQ(check.reported(), c.report);
  }
  // After a first report the check stays reported, so a second qualifying window returns false.
  MicQuietCheck check;
  ASSERT_TRUE(check.step(500, 15'000'000));
  EXPECT_FALSE(check.step(500, 15'000'000)) << "never a second report";
  EXPECT_NEAR(voiced_level_db(500, 15'000'000), -30.4576, 1e-4);
}

// direct_idle_check returns 1 once now - since reaches 300000 ms. It returns 0 with no since, with
// no now, or with now before since.
TEST(DirectIdle, DueAfterMoreThan299999Ms) {
  constexpr std::uint64_t since = 1'700'000'000'000;
  const struct {
    std::optional<std::uint64_t> since;
    std::optional<std::uint64_t> now;
    int due;
  } cases[] = {
      {std::nullopt, since + 400'000, 0},  // interpret mode
      {since, std::nullopt, 0},            // a clock before the epoch
      {since, since + 299'999, 0},
      {since, since + 300'000, 1},
      {since, since - 1, 0},
      {0, since, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_idle_check(c.since, c.now), c.due);
}

// ------------------------------------------------------------------------------------------------ the tasks

struct Watchers : ::testing::Test, testing_relay::AppFixture {
  boost::asio::io_context io;
  testing_relay::PlaybackCapture playback;
  Receiver<ws::VoiceCmd> voice_commands;
  // All four WatchTiming periods are 1 ms, so each watcher round is one short timer wait.
  WatchTiming fast{1ms, 1ms, 1ms, 1ms};
  // One stop flag is shared by the tasks and every installed session; setting it ends a task at
  // its next check.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  log::Capture logs;

  // A session in the slot; with a voice lane whose commands the test reads.
  std::shared_ptr<ActiveSession> install(const std::string& id, bool voice_lane, bool restart) {
    auto session = std::make_shared<ActiveSession>(id, stop, std::nullopt);
    if (voice_lane) {
      // The sender goes into the lane, and the receiver replaces whatever voice_commands held from
      // an earlier install.
      auto [tx, rx] = unbounded_channel<ws::VoiceCmd>();
      voice::VoiceLane lane;
      lane.playback = playback.handle;
      lane.commands = std::move(tx);
      voice_commands = std::move(rx);
      session->voice.emplace(std::move(lane));
    }
    // With voice_restart present the lane has something to resume from; the park cases rely on
    // this.
    if (restart) session->voice_restart.emplace();
    put_in_slot(session);
    return session;
  }
  void clear_slot() { put_in_slot(nullptr); }
  // A watcher may be between taking the slot and resuming with it: let it run until the slot is free.
  void put_in_slot(std::shared_ptr<ActiveSession> session) {
    for (;;) {
      // try_lock fails while a watcher is suspended holding the slot. Running one handler lets it
      // go on and release the lock. If no handler is left, run_one returns 0 and the assertion
      // fails.
      if (auto guard = state->session_slot->try_lock()) {
        **guard = std::move(session);
        return;
      }
      ASSERT_EQ(io.run_one(), 1u);
    }
  }
  void running() {
    // Marks s1 as begun and then running in the app state.
    state::begin_session(app, "s1", true, std::nullopt);
    state::set_session_status(app, "s1", "running");
  }
  void start(boost::asio::awaitable<void> task) { boost::asio::co_spawn(io, std::move(task), boost::asio::detached); }
  // Runs handlers one at a time until `done`; the task must not end before.
  void run_until(const std::function<bool()>& done) {
    // Bounded at 100000 handlers, so a condition that never holds fails instead of spinning.
    for (int i = 0; i < 100000 && !done(); ++i) ASSERT_EQ(io.run_one(), 1u) << "the task ended early";
    ASSERT_TRUE(done());
  }
  // Runs `n` handlers: several rounds of a watcher with 1 ms periods.
  void run_handlers(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(io.run_one(), 1u) << "the task ended early";
  }
  // Runs until every task has ended.
  void finish() {
    io.run();
    // restart() lets the same context run tasks that are started after it has stopped.
    io.restart();
  }
  std::vector<std::string> main_events(const std::string& name) const { return payloads("main", name); }
};

TEST_F(Watchers, LevelTaskReportsPeaksAndAFinalZeroOnStop) {
  // The cell holds the peak as float bits. The task empties it on each read, so each stored peak
  // is reported once.
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(std::bit_cast<std::uint32_t>(0.5f));
  start(level_task(app, "s1", stop, cell, fast));
  run_until([&] { return main_events("session-audio-level").size() == 1; });
  EXPECT_EQ(cell->load(), 0u) << "the cell is emptied by the read";
  cell->store(std::bit_cast<std::uint32_t>(0.3f));
  run_until([&] { return main_events("session-audio-level").size() == 2; });
  // On stop the task emits a final peak of 0.0 before it ends; finish() waits for that.
  stop->store(true);
  finish();
  EXPECT_EQ(main_events("session-audio-level"), (std::vector<std::string>{R"({"peak":0.5,"sessionId":"s1"})",
                                                                          R"({"peak":0.3,"sessionId":"s1"})",
                                                                          R"({"peak":0.0,"sessionId":"s1"})"}));
}

TEST_F(Watchers, LevelTaskGoesOnAfterAFailedEmit) {
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(std::bit_cast<std::uint32_t>(0.25f));
  // Emits fail while the first peak is read. The task keeps going, and after emits work again only
  // the final 0.0 arrives, so the failed peak is not retried.
  app->fail_emits("window gone");
  start(level_task(app, "s1", stop, cell, fast));
  run_until([&] { return cell->load() == 0; });
  app->fail_emits(std::nullopt);
  stop->store(true);
  finish();
  EXPECT_EQ(main_events("session-audio-level"), (std::vector<std::string>{R"({"peak":0.0,"sessionId":"s1"})"}));
}

TEST_F(Watchers, SilenceWatchReportsOnceThenEndsWhenTheSessionLeavesTheSlot) {
  running();
  auto session = install("s1", true, true);
  // Both lanes' stamps are 700 s old, past the 600 s limit, so the first round reports.
  const std::uint64_t long_ago = ws::now_epoch_ms() - 700'000;
  stats->last_voiced_ms = long_ago;
  session->voice->stats->last_voiced_ms = long_ago;
  start(silence_watch(app, "s1", stop, stats, fast));
  run_until([&] { return !main_events("session-event").empty(); });
  // These rounds stay in the same silent stretch while the check is disarmed, so no second event
  // is sent.
  run_handlers(30);  // further rounds of the same silent stretch
  // Once s1 is no longer in the slot the watcher ends; without this, finish() would not return.
  clear_slot();
  finish();

  auto events = main_events("session-event");
  ASSERT_EQ(events.size(), 1u);
  auto payload = json::Json::parse(events[0]);
  std::uint64_t silent = payload.at("silentMs").get<std::uint64_t>();
  // silentMs is at least 700000 because real time has passed since the stamps were set.
  EXPECT_GE(silent, 700'000u);
  EXPECT_EQ(events[0], R"({"sessionId":"s1","silentMs":)" + std::to_string(silent) + R"(,"type":"session.silence"})");
}

TEST_F(Watchers, SilenceWatchStaysQuietWithoutAVoiceLaneAndEndsOnStop) {
  running();
  // Without a voice lane the voice stamp is absent, which the check treats like a parked lane: no
  // report, and only stop ends the task.
  install("s1", false, false);
  stats->last_voiced_ms = ws::now_epoch_ms() - 700'000;
  start(silence_watch(app, "s1", stop, stats, fast));
  run_handlers(30);
  stop->store(true);
  finish();
  EXPECT_TRUE(main_events("session-event").empty());
}

TEST_F(Watchers, MicQuietWatchReportsOnceWithNullVolume) {
  // The same numbers as the MicQuietCheck case: a mean RMS of 0.03 over 500 frames.
  stats->voiced_frames = 500;
  stats->voiced_rms_micros = 15'000'000;
  start(mic_quiet_watch(app, "s1", std::string("mic-uid"), stats, stop, fast));
  run_until([&] { return !main_events("session-event").empty(); });
  // The watcher zeroes both totals whenever it takes a window.
  EXPECT_EQ(stats->voiced_frames.load(), 0u);
  EXPECT_EQ(stats->voiced_rms_micros.load(), 0u);
  stats->voiced_frames = 500;
  stats->voiced_rms_micros = 15'000'000;
  // A second qualifying window is taken without an event, since the check reports at most once.
  run_until([&] { return stats->voiced_frames.load() == 0; });  // the next window is taken, and not reported
  run_handlers(10);
  stop->store(true);
  finish();
  EXPECT_EQ(main_events("session-event"),
            (std::vector<std::string>{R"({"osVolumePercent":null,"sessionId":"s1","type":"session.micQuiet"})"}));
}

TEST_F(Watchers, DirectIdleDueReadsTheSnapshot) {
  // direct_idle_due gives 0 in interpret mode or when direct mode is recent, and 1 past 300000 ms.
  // It gives 2 when the snapshot cannot be read or the App has no AppState, which ends the
  // watcher.
  EXPECT_EQ(direct_idle_due(app), 0) << "interpret mode";
  state::set_lane_mode(app, audio::LaneMode::Direct, ws::now_epoch_ms() - 100'000);
  EXPECT_EQ(direct_idle_due(app), 0);
  state::set_lane_mode(app, audio::LaneMode::Direct, ws::now_epoch_ms() - 400'000);
  EXPECT_EQ(direct_idle_due(app), 1);
  state->snapshot_broken = true;
  EXPECT_EQ(direct_idle_due(app), 2) << "a broken snapshot ends the watcher";
  state->snapshot_broken = false;
  EXPECT_EQ(direct_idle_due(platform::webview::App::create()), 2) << "no AppState";
}

TEST_F(Watchers, ParkWatchLeavesTheLaneAloneUnlessDueAndRunning) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> direct_for_ms;
    const char* status;
    bool restart;
  } cases[] = {
      {"interpret mode", std::nullopt, "running", true},
      {"direct too briefly", 100'000, "running", true},
      {"connecting", 400'000, "connecting", true},
      {"error", 400'000, "error", true},
      {"nothing to resume from", 400'000, "running", false},
  };
  // Every case must leave the lane in place with the snapshot still showing voice lane off.
  // Recorder, state, stop flag and slot are reset per case so no case leaks into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->clear();
    state::begin_session(app, "s1", true, std::nullopt);
    state::set_session_status(app, "s1", c.status);
    if (c.direct_for_ms)
      state::set_lane_mode(app, audio::LaneMode::Direct, ws::now_epoch_ms() - *c.direct_for_ms);
    else
      state::set_lane_mode(app, audio::LaneMode::Interpret, std::nullopt);
    // The previous case left stop set; it is cleared before the next watcher starts.
    stop->store(false);
    auto session = install("s1", true, c.restart);
    start(park_watch(app, "s1", stop, fast));
    run_handlers(30);
    stop->store(true);
    finish();
    EXPECT_TRUE(session->voice.has_value());
    EXPECT_EQ(state::snapshot(app).voice_lane, "off");
    clear_slot();
  }
  EXPECT_TRUE(logs.messages(log::Level::Info, "tolvex_lib::session").empty());
}

TEST_F(Watchers, ParkWatchParksAfterFiveMinutesOfDirectModeAndKeepsWatching) {
  running();
  state::set_lane_mode(app, audio::LaneMode::Direct, ws::now_epoch_ms() - 400'000);
  auto session = install("s1", true, true);
  // The stop flag is taken before parking, because parking removes session->voice.
  auto lane_stop = session->voice->stop;
  start(park_watch(app, "s1", stop, fast));
  // Parking empties the voice lane of the session in the slot but keeps watching until the slot
  // changes.
  run_until([&] { return !session->voice.has_value(); });
  run_handlers(30);  // later rounds find no lane and do nothing
  clear_slot();      // another session (none) ends the watcher
  finish();
  EXPECT_TRUE(lane_stop->load()) << "the parked lane was stopped";
  EXPECT_EQ(state::snapshot(app).voice_lane, "parked");
  EXPECT_EQ(state::snapshot(app).lane_mode, audio::LaneMode::Direct) << "parking leaves the mode";
  EXPECT_EQ(logs.messages(log::Level::Info, "tolvex_lib::session"),
            (std::vector<std::string>{"session s1: voice lane parked (relay voice session ended)"}));
}

TEST_F(Watchers, ParkWatchEndsWhenAnotherSessionHoldsTheSlot) {
  running();
  state::set_lane_mode(app, audio::LaneMode::Direct, ws::now_epoch_ms() - 400'000);
  // s2 is not the watched session, so the watcher ends on its first look without touching s2's
  // lane.
  auto other = install("s2", true, true);
  start(park_watch(app, "s1", stop, fast));
  finish();  // returns only because the watcher ended by itself
  EXPECT_TRUE(other->voice.has_value());
}

TEST_F(Watchers, CancelTaskInterruptsAndCancelsOnlyARunningVoiceLane) {
  const struct {
    const char* name;
    bool voice_lane;
    bool interrupt;
    std::size_t playback_commands;
    std::size_t cancels;
  } cases[] = {
      {"captions session or parked lane", false, true, 0, 0},
      {"push-to-talk release", true, true, 1, 1},
      {"entering direct mode", true, false, 0, 1},
  };
  // With interrupt set, one playback Interrupt is sent. A session with a voice lane also gets one
  // Cancel command; with no lane nothing is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = install("s1", c.voice_lane, true);
    // The task takes no session id and acts on whatever session is in the slot.
    start(cancel_voice_output_task(app, c.interrupt));
    finish();
    auto commands = playback.take();
    ASSERT_EQ(commands.size(), c.playback_commands);
    for (const auto& cmd : commands) EXPECT_TRUE(std::holds_alternative<audio::playback::Interrupt>(cmd));
    std::size_t cancels = 0;
    if (c.voice_lane)
      while (auto cmd = voice_commands.try_recv()) cancels += cmd->kind == ws::VoiceCmd::Kind::Cancel;
    EXPECT_EQ(cancels, c.cancels);
    // The slot is cleared and the local reference dropped, so the session is torn down before the
    // next case installs another.
    clear_slot();
    session.reset();
    playback.take();  // the teardown's own commands
  }
}

TEST_F(Watchers, CancelTaskWithAClosedQueueOrWithoutStateDoesNothing) {
  install("s1", true, true);
  // With the command queue closed the Cancel cannot be delivered, and the task ends without
  // sending anything.
  voice_commands.close();
  start(cancel_voice_output_task(app, false));
  finish();
  // A fresh App with no AppState leaves the task nothing to act on, even with interrupt set.
  start(cancel_voice_output_task(platform::webview::App::create(), true));
  finish();
  EXPECT_TRUE(playback.take().empty());
}

TEST_F(Watchers, PushToTalkReleaseCancelsOnTheRuntime) {
  install("s1", true, true);
  // The press adds no playback command. The release sends one Interrupt and one Cancel, handled on
  // the runtime rather than this io_context, so the test blocks on the channel.
  auto callback = ptt_change_callback(app);
  callback(true);
  callback(false);
  auto received = voice_commands.recv_until(system_clock(), system_clock().now() + 30s);  // a safety net only
  ASSERT_TRUE(received.item);
  EXPECT_EQ(received.item->kind, ws::VoiceCmd::Kind::Cancel);
  auto commands = playback.take();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<audio::playback::Interrupt>(commands[0]));
}

}  // namespace
}  // namespace tolvex::session
