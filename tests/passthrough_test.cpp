// The raw-voice lane on the simulated HAL: the real virtual-microphone sink (stepped I/O), a capture bus the
// test publishes microphone frames on, and a settle clock: after each stimulus the test waits until the lane
// thread has reacted and waits again, so every scenario unfolds the same way each run.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio/coreaudio/output.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "audio/playback.hpp"
#include "audio/settle_clock.hpp"
#include "common/log.hpp"
#include "passthrough.hpp"
#include "platform/avfoundation/capture_device.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/sim_fixture.hpp"
#include "platform/webview/event_recorder.hpp"

namespace tolvex::passthrough {
namespace {

using namespace std::chrono_literals;
namespace ca = platform::coreaudio;
namespace ctl = platform::coreaudio::control;
namespace av = platform::avfoundation;
namespace webview = platform::webview;
using audio::occupancy::MicGateState;
using S = MicGateState;

// Device name expected both in the link-open log line and in the kUp payload.
constexpr std::string_view kSinkName = "Tolvex Microphone Sink";
// These lines are counted by exact text under the passthrough target, so a wording change breaks
// the counts.
const std::string kStandbyLog = "passthrough: standing by until a meeting reads the virtual mic";
const std::string kClosedLog = "passthrough: no meeting reads the virtual mic; link closed";
const std::string kFlowingLog = "passthrough: microphone audio flowing";
const std::string kExitLog = "passthrough: thread exiting";

// Status payloads are compared with the published text as exact strings, so key order and spacing
// must match the serializer's output.
const std::string kStandby = R"({"state":"standby","up":false})";
const std::string kUp = R"({"deviceName":"Tolvex Microphone Sink","state":"up","up":true})";
const std::string kOff = R"({"state":"off","up":false})";
// Doubled braces are literal braces in fmt: down("x") gives
// {"message":"x","state":"down","up":false}.
std::string down(std::string_view message) {
  return fmt::format(R"({{"message":"{}","state":"down","up":false}})", message);
}

// No failures or one wait 1 s, two and seven wait 5 s, eight and UINT32_MAX wait 30 s; the largest
// count checks that the top step holds.
TEST(Backoff, DelaysByConsecutiveFailures) {
  const struct {
    std::uint32_t failures;
    Clock::Duration delay;
  } cases[] = {{0, 1s}, {1, 1s}, {2, 5s}, {7, 5s}, {8, 30s}, {UINT32_MAX, 30s}};
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.failures), c.delay) << c.failures;
}

// With no record of a reader leaving, or one that left 750 ms or more ago, the pause is 1050 ms; a
// reader back after 200 ms gets 500 ms.
TEST(ReaderPause, ShorterWhenTheLastReaderJustLeft) {
  EXPECT_EQ(reader_resync_pause(std::nullopt), 1050ms);
  EXPECT_EQ(reader_resync_pause(200ms), 500ms);
  EXPECT_EQ(reader_resync_pause(750ms), 1050ms);
  EXPECT_EQ(reader_resync_pause(2s), 1050ms);
}

// Each test gets a built-in default input named mic, granted capture permission, an output engine
// and playback handle managed by the app, and a controller whose hooks send time, lane exits and
// microphone subscriptions back through this fixture.
class Lane : public sim_test::SimHal {
 protected:
  void SetUp() override {
    SimHal::SetUp();
    ASSERT_TRUE(ctl::add_device(sim_test::input_device("mic", ca::kAudioDeviceTransportTypeBuiltIn, {1})));
    ASSERT_TRUE(ctl::set_default_input("mic"));
    av::control::set_authorization_status(av::AVAuthorizationStatus::Authorized);
    app->manage(std::make_shared<audio::output::OutputEngineHandle>(
        audio::output::OutputEngineHandle{std::make_shared<audio::coreaudio::output::CoreAudioEngine>()}));
    app->manage(playback);
    PassthroughHooks hooks;
    // The lane waits on the settle clock, so the test's advance and settle drive its waits.
    hooks.clock = &clock;
    // Counted under the mutex and signalled so wait_exits can tell when a lane thread has ended.
    hooks.on_lane_exit = [this] {
      std::lock_guard lock(mutex);
      ++exits;
      exit_cv.notify_all();
    };
    // Records each requested microphone id, so tests see which microphone was opened and whether
    // one was opened at all, then hands out a bus subscription that receives what frame()
    // publishes.
    hooks.subscribe = [this](const std::optional<std::string>& mic) -> std::optional<audio::capture_bus::BusSubscription> {
      std::lock_guard lock(mutex);
      subscribed.push_back(mic);
      return bus.subscribe();
    };
    // Spawning always fails, so no occupancy watcher runs in this fixture; gate() writes the state
    // directly, and one test checks the warning this failure produces.
    hooks.gate.spawn = [](std::string, std::function<void()>) -> Result<std::thread> { return fail("no threads here"); };
    controller = std::make_shared<PassthroughController>(hooks);
    // Captured once; set_mic_gate can swap the controller's record, after which occ still points
    // at the old one.
    occ = controller->occupancy();
  }
  void TearDown() override {
    // The exit hook captures this, so every lane armed during the test must have ended before the
    // fixture goes away.
    if (controller) {
      controller->disarm();
      wait_exits(armed_lanes);
    }
    controller.reset();
    av::control::reset();
    SimHal::TearDown();
  }

  // Starts a lane with `config`; the lane is idle on the clock when this returns.
  void arm(PassthroughConfig config) {
    // set_config both stores the configuration and starts a lane; armed_lanes rises before settle
    // because settle's condition compares exits against it.
    ASSERT_TRUE(controller->set_config(app->handle(), config));
    ++armed_lanes;
    settle();
  }
  // A stopped lane notices at the end of its current wait, so time moves until `n` lanes have ended.
  void wait_exits(int n) {
    // Each round gives the lane 1 ms of real time to report, then moves the clock 10 ms so its
    // timed wait can end.
    for (int i = 0; i < 30000; ++i) {  // a safety net only
      {
        std::unique_lock lock(mutex);
        if (exit_cv.wait_for(lock, 1ms, [&] { return exits >= n; })) return;
      }
      clock.advance(10ms);
    }
    FAIL() << "lanes still running";
  }
  int exit_count() {
    std::lock_guard lock(mutex);
    return exits;
  }
  void settle() {
    // Snapshot of lanes armed so far; the condition holds once all of them have exited.
    const int known = armed_lanes;
    clock.settle(1, [&] { return exit_count() >= known; });
  }
  // The gate as the watcher would publish it, with a live heartbeat.
  void gate(S state) {
    // The heartbeat is refreshed with the state, and retry_now makes the lane look at the gate
    // again rather than after its current wait.
    occ->store_state(state);
    beat();
    controller->retry_now();
  }
  // Heartbeat is the clock time elapsed since the record was created, stored as a count of
  // Clock::Duration ticks.
  void beat() { occ->heartbeat.store(static_cast<std::uint64_t>((clock.now() - occ->created).count())); }
  void advance(Clock::Duration d, Clock::Duration step = 100ms) {
    // Moves in steps, beating and settling after each: advance(1250ms, 250ms) is five steps,
    // advance(100ms) is one.
    for (Clock::Duration done{}; done < d; done += step) {
      clock.advance(step);
      beat();
      settle();
    }
  }
  // One microphone frame of constant pairs; returns once the lane has handled it.
  void frame(float left, float right) {
    audio::sources::CapturedAudioFrame f;
    // Each frame reaches the sink as 960 samples, each the mean of its pair: (0.5, 0.3) plays as
    // 0.4. With equal pairs the mean is the value itself, which later tests count exactly.
    f.samples.assign(audio::sources::kFramePairs, {left, right});
    bus.publish(f);
    clock.poke();
    settle();
  }
  // Plays out everything queued in the sink and returns it.
  std::vector<float> played() {
    // No sink device means nothing was ever opened, so nothing was played.
    auto id = ctl::device_id(audio::coreaudio::kVirtualMicSinkUid);
    if (!id) return {};
    // Thirty I/O cycles render the sink's queue into the played buffer that take_played returns.
    for (int i = 0; i < 30; ++i) ctl::run_io_cycle(*id);
    return ctl::take_played(audio::coreaudio::kVirtualMicSinkUid);
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // Every voice-link status must go to the main window; the recorder is cleared so the next call
    // sees only newer events.
    for (auto& e : events.named("voice-link-status")) {
      EXPECT_EQ(e.target, "main");
      out.push_back(e.payload);
    }
    events.clear();
    return out;
  }
  std::size_t count(log::Level level, const std::string& message) {
    // Only messages under the passthrough target count, and only exact matches.
    auto all = logs.messages(level, "tolvex_lib::passthrough");
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  // Opens the link in a gate that reads Reader; the first frame makes it "up".
  void link_up(PassthroughConfig config = {}) {
    // Reader before arming, so the new lane opens the link at once; played() afterwards drops the
    // 1920 primed zeros and the first frame so tests see only their own samples.
    gate(S::Reader);
    arm(config);
    ASSERT_EQ(count(log::Level::Info, fmt::format("passthrough: link open ({})", kSinkName)), 1u);
    frame(0.5f, 0.3f);
    ASSERT_EQ(statuses().back(), kUp);
    played();
  }

  // Installed virtual microphone driver the sink needs; OpenFailuresBackOff uninstalls it to make
  // opening fail.
  sim_test::DriverHome home{std::string("1.0.0"), "passthrough_driver"};
  test_clock::SettleClock clock;
  audio::capture_bus::CaptureBus bus{clock};
  webview::AppHandle app = webview::App::create();
  webview::EventRecorder events{app};
  std::shared_ptr<audio::playback::PlaybackHandle> playback = std::make_shared<audio::playback::PlaybackHandle>();
  std::shared_ptr<PassthroughController> controller;
  std::shared_ptr<audio::occupancy::Occupancy> occ;
  log::Capture logs;
  std::mutex mutex;
  std::condition_variable exit_cv;
  // exits is written by lane threads and read by the test, always under mutex; armed_lanes is
  // touched only by the test thread.
  int exits = 0;
  int armed_lanes = 0;
  // Appended by the subscribe hook under mutex.
  std::vector<std::optional<std::string>> subscribed;
};

TEST_F(Lane, StandbyUpAndBackToStandbyWhenTheMeetingLeaves) {
  // In Standby the lane publishes standby once and opens no microphone.
  gate(S::Standby);
  arm({std::nullopt, std::string("mic"), false});
  EXPECT_EQ(statuses(), std::vector<std::string>{kStandby});
  EXPECT_EQ(count(log::Level::Info, kStandbyLog), 1u);
  advance(5s);
  EXPECT_TRUE(statuses().empty()) << "the standby status is published once";
  EXPECT_TRUE(subscribed.empty()) << "no microphone while nobody reads";

  // A reader makes the lane open the sink and subscribe to the configured mic within one 100 ms
  // step.
  gate(S::Reader);
  advance(100ms);
  EXPECT_EQ(count(log::Level::Info, fmt::format("passthrough: link open ({})", kSinkName)), 1u);
  EXPECT_EQ(subscribed, (std::vector<std::optional<std::string>>{std::string("mic")}));
  EXPECT_TRUE(statuses().empty()) << "up only once audio flows";
  frame(0.5f, 0.3f);
  EXPECT_EQ(statuses(), std::vector<std::string>{kUp});
  EXPECT_EQ(count(log::Level::Info, kFlowingLog), 1u);
  auto out = played();
  ASSERT_GE(out.size(), 1920u + 960u);
  // The sink starts with 1920 zero samples, so the first frame's 960 samples of 0.4 follow them.
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 1920), std::vector<float>(1920, 0.0f)) << "primed";
  EXPECT_EQ(std::vector<float>(out.begin() + 1920, out.begin() + 2880), std::vector<float>(960, 0.4f));

  // The meeting left: Grace keeps the link without writing; Standby closes it once enough went unwritten.
  gate(S::Grace);
  // 61 frames, 58,560 unwritten samples, pass the 58,080 the link holds for, but in Grace it stays
  // open and the sink renders only zeros.
  for (int i = 0; i < 61; ++i) frame(0.5f, 0.5f);
  auto silent = played();
  EXPECT_EQ(std::count(silent.begin(), silent.end(), 0.0f), static_cast<std::ptrdiff_t>(silent.size()));
  gate(S::Standby);
  // Under Standby the first look finds the count already past the limit and closes, returning the
  // lane to standing by, hence the second standby log.
  frame(0.5f, 0.5f);
  EXPECT_EQ(count(log::Level::Info, kClosedLog), 1u);
  EXPECT_EQ(count(log::Level::Info, kStandbyLog), 2u);
  EXPECT_EQ(statuses(), std::vector<std::string>{kStandby});
}

TEST_F(Lane, FromUnknownToStandbyTheLinkHoldsFor58080UnwrittenSamples) {
  // Unknown counts as open, so the frame is written and the link goes up.
  gate(S::Unknown);
  arm({});
  frame(0.5f, 0.5f);
  ASSERT_EQ(statuses(), std::vector<std::string>{kUp});
  gate(S::Standby);
  for (int i = 0; i < 60; ++i) frame(0.1f, 0.1f);  // 57,600 unwritten
  EXPECT_EQ(count(log::Level::Info, kClosedLog), 0u);
  frame(0.1f, 0.1f);  // 58,560: the next look closes it
  frame(0.1f, 0.1f);
  EXPECT_EQ(count(log::Level::Info, kClosedLog), 1u);

  // Time-outs count too: 5 of them (60,000) close a link that just opened and wrote.
  gate(S::Unknown);
  // Back to Unknown reopens the link within one step, and the next frame is written.
  advance(100ms);
  frame(0.5f, 0.5f);
  gate(S::Standby);
  // Five 250 ms time-outs at 12,000 samples each make 60,000; four, 48,000, would stay below
  // 58,080.
  advance(1250ms, 250ms);
  EXPECT_EQ(count(log::Level::Info, kClosedLog), 2u);
}

// Interpret mode writes only when no speech plays and no lane owns the mic, unless push-to-talk is
// held; direct mode writes through speech and ownership; a running loopback test and a gate in
// Grace block the frame even in direct mode; Unknown writes.
TEST_F(Lane, WriteRuleOnEveryFrame) {
  const struct {
    const char* name;
    bool direct, ptt, playing, busy;
    std::uint64_t owner;
    S gate;
    bool written;
  } cases[] = {
      {"interpret, nothing playing", false, false, false, false, 0, S::Reader, true},
      {"interpret, speech playing", false, false, true, false, 0, S::Reader, false},
      {"interpret, voice lane owns the mic", false, false, false, false, 3, S::Reader, false},
      {"interpret, push-to-talk held", false, true, true, false, 3, S::Reader, true},
      {"direct while speech plays", true, false, true, false, 3, S::Reader, true},
      {"loopback test running", true, true, false, true, 0, S::Reader, false},
      {"gate in grace", true, false, false, false, 0, S::Grace, false},
      {"gate unknown", false, false, false, false, 0, S::Unknown, true},
  };
  link_up();
  // Lane fields are changed from the test thread between frames; each frame() settles before the
  // next row changes them.
  auto& lane = *controller->lane();
  float value = 0.01f;
  for (const auto& c : cases) {
    lane.direct = c.direct;
    lane.ptt_held->store(c.ptt);
    lane.owner = c.owner;
    lane.busy = c.busy;
    playback->playing->store(c.playing);
    gate(c.gate);
    // A new value per row lets the count attribute samples to this frame alone; a written frame
    // gives 960 of them.
    value += 0.01f;
    frame(value, value);
    auto out = played();
    EXPECT_EQ(std::count(out.begin(), out.end(), value), c.written ? 960 : 0) << c.name;
  }
}

// Always-open skips the standby wait: no standby log, and the first frame is written though the
// gate says Standby.
TEST_F(Lane, AlwaysOpenWritesWhileTheGateSaysStandby) {
  gate(S::Standby);
  arm({std::nullopt, std::nullopt, true});
  EXPECT_EQ(count(log::Level::Info, kStandbyLog), 0u);
  frame(0.25f, 0.25f);
  auto out = played();
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.25f), 960);
}

TEST_F(Lane, SinkBacklogIsBounded) {
  link_up();
  // Nothing drains: 1920 primed, then frames until more than 5760 are queued; later frames are skipped.
  for (int i = 0; i < 8; ++i) frame(0.2f, 0.2f);
  auto out = played();
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.2f), 5 * 960) << "1920 + 4 x 960 = 5760 still takes one more";
}

TEST_F(Lane, SilentMicrophoneIsReportedDownAndUpAgain) {
  link_up();
  // With no frames each 250 ms wait is a time-out; eleven pass quietly, and the twelfth, at 3 s,
  // reports the link down with kNoAudioText.
  advance(2750ms, 250ms);
  EXPECT_TRUE(statuses().empty()) << "11 time-outs";
  advance(250ms, 250ms);
  EXPECT_EQ(statuses(), std::vector<std::string>{down(kNoAudioText)});
  EXPECT_EQ(count(log::Level::Warn, "passthrough: no microphone audio; link reported down"), 1u);
  advance(5s, 250ms);
  EXPECT_TRUE(statuses().empty()) << "reported once";
  // One frame brings the link back up and logs the flowing line a second time.
  frame(0.5f, 0.5f);
  EXPECT_EQ(statuses(), std::vector<std::string>{kUp});
  EXPECT_EQ(count(log::Level::Info, kFlowingLog), 2u);
}

TEST_F(Lane, LostSinkDeviceGoesDownAndReopensAfterOneSecond) {
  link_up();
  // Marking the sink dead and flushing its notifications lets the lane see the loss on its next
  // frame.
  ASSERT_TRUE(ctl::set_alive(audio::coreaudio::kVirtualMicSinkUid, false));
  ctl::flush_notifications();
  frame(0.5f, 0.5f);
  EXPECT_EQ(count(log::Level::Warn, "passthrough: link down: render device invalidated"), 1u);
  EXPECT_EQ(statuses(), std::vector<std::string>{down("render device invalidated")});
  ASSERT_TRUE(ctl::set_alive(audio::coreaudio::kVirtualMicSinkUid, true));
  // Reopening waits 1 s: nothing new at 900 ms, the second open at 1000 ms.
  advance(900ms);
  EXPECT_EQ(count(log::Level::Info, fmt::format("passthrough: link open ({})", kSinkName)), 1u);
  advance(100ms);
  EXPECT_EQ(count(log::Level::Info, fmt::format("passthrough: link open ({})", kSinkName)), 2u);
  frame(0.5f, 0.5f);
  EXPECT_EQ(statuses(), std::vector<std::string>{kUp});
}

TEST_F(Lane, OpenFailuresBackOffAndRetryNowCutsTheWait) {
  // Without the driver, even after the audio service restarts, opening the sink fails with the
  // error below.
  home.uninstall();
  ctl::restart_audio_service();
  const std::string error = "the virtual microphone driver is not installed";
  gate(S::Reader);
  arm({});
  EXPECT_EQ(count(log::Level::Warn, "passthrough: open failed: " + error), 1u);
  EXPECT_EQ(statuses(), std::vector<std::string>{down(error)});
  // Waits of 1 s, 5 s, 5 s between the first attempts.
  const struct {
    Clock::Duration before;  // nothing new yet after this much
    int failures_after;      // once the wait is over
  } waits[] = {{900ms, 2}, {4900ms, 3}, {4900ms, 4}};
  for (const auto& w : waits) {
    advance(w.before);
    EXPECT_EQ(count(log::Level::Debug, fmt::format("passthrough: open still failing ({}): {}", w.failures_after, error)), 0u);
    advance(100ms);
    EXPECT_EQ(count(log::Level::Debug, fmt::format("passthrough: open still failing ({}): {}", w.failures_after, error)), 1u);
  }
  EXPECT_EQ(count(log::Level::Warn, "passthrough: open failed: " + error), 1u) << "one warning per distinct error";
  // Failure 8 sets the 30 s wait; 1 s into it the driver returns, and retry_now opens the link
  // within the next step instead of about 29 s later.
  for (int i = 0; i < 4; ++i) advance(5s);  // failures 5 to 8: now the wait is 30 s
  advance(1s);
  home.install("1.0.0");
  ctl::restart_audio_service();
  controller->retry_now();
  advance(100ms);
  EXPECT_EQ(count(log::Level::Info, fmt::format("passthrough: link open ({})", kSinkName)), 1u);
}

TEST_F(Lane, MicrophoneUnavailableWhileStandingBy) {
  // Without the input device the lane still stands by but reports down with kNoAudioText.
  ASSERT_TRUE(ctl::remove_device("mic"));
  gate(S::Standby);
  arm({});
  EXPECT_EQ(statuses(), std::vector<std::string>{down(kNoAudioText)});
  EXPECT_EQ(count(log::Level::Warn, fmt::format("passthrough: standing by, but the mic cannot open: {}", kNoAudioText)), 1u);
  ASSERT_TRUE(ctl::add_device(sim_test::input_device("mic", ca::kAudioDeviceTransportTypeBuiltIn, {1})));
  ASSERT_TRUE(ctl::set_default_input("mic"));
  // The mic is rechecked every 3 s, so the standby status returns at 3000 ms, not 2900.
  advance(2900ms);
  EXPECT_TRUE(statuses().empty()) << "looked at every 3 s";
  advance(100ms);
  EXPECT_EQ(statuses(), std::vector<std::string>{kStandby});
}

TEST_F(Lane, ArmKeepsAnUnchangedLaneAndRestartsOnAFreshGateRecord) {
  gate(S::Standby);
  arm({std::nullopt, std::string("mic"), false});
  // The same configuration again keeps the running lane: no second standby log and no exit.
  ASSERT_TRUE(controller->set_config(app->handle(), PassthroughConfig{std::nullopt, std::string("mic"), false}));
  settle();
  EXPECT_EQ(count(log::Level::Info, kStandbyLog), 1u) << "the same lane runs on";
  EXPECT_EQ(exit_count(), 0);

  // Spawning fails in this fixture, so the gate stays off, the warning is logged and a new record
  // in Unknown replaces the one occ holds.
  controller->set_mic_gate(app->handle(), true);  // its watcher cannot start here
  EXPECT_TRUE(logs.contains(log::Level::Warn, "mic gate unavailable, keeping the mic open: failed to spawn the "
                                              "occupancy watcher: no threads here"));
  EXPECT_NE(controller->occupancy(), occ);
  EXPECT_EQ(controller->occupancy()->load_state(), S::Unknown);
  // arm restarts the lane so it picks up the new record; the old lane's exit is awaited, and the
  // new one, reading Unknown as open, opens the link.
  ASSERT_TRUE(controller->arm(app->handle()));
  ++armed_lanes;
  wait_exits(1);
  settle();
  EXPECT_EQ(count(log::Level::Info, fmt::format("passthrough: link open ({})", kSinkName)), 1u)
      << "the new lane reads the new record, which is open";
  // One exit log, from the replaced lane.
  EXPECT_EQ(count(log::Level::Info, kExitLog), 1u);
}

// set_config accepts push-to-talk keys 1 to 254; a rejected key also leaves no lane armed, so the
// lane started by the previous accepted row stops too.
TEST_F(Lane, PushToTalkKeyRange) {
  const struct {
    std::uint32_t vk;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {254, true}, {255, false}, {300, false}};
  gate(S::Standby);
  for (const auto& c : cases) {
    auto result = controller->set_config(app->handle(), PassthroughConfig{c.vk, std::nullopt, false});
    EXPECT_EQ(result.has_value(), c.accepted) << c.vk;
    if (!c.accepted) {
      EXPECT_EQ(result.error(), "passthroughVk out of range") << c.vk;
    } else {
      ++armed_lanes;
      settle();
    }
    EXPECT_EQ(controller->raw_lane_armed(), c.accepted) << c.vk;
    // Every lane started so far must have ended except the one currently armed.
    wait_exits(armed_lanes - (controller->raw_lane_armed() ? 1 : 0));
  }
}

// With capture not authorized, arm succeeds but runs no lane and publishes a permission status;
// Restricted reports as denied.
TEST_F(Lane, PermissionOffAndDisarm) {
  const struct {
    av::AVAuthorizationStatus status;
    const char* payload;
  } cases[] = {
      {av::AVAuthorizationStatus::NotDetermined, R"({"permission":"undetermined","state":"permission","up":false})"},
      {av::AVAuthorizationStatus::Denied, R"({"permission":"denied","state":"permission","up":false})"},
      {av::AVAuthorizationStatus::Restricted, R"({"permission":"denied","state":"permission","up":false})"},
  };
  gate(S::Standby);
  arm({});
  for (const auto& c : cases) {
    av::control::set_authorization_status(c.status);
    ASSERT_TRUE(controller->arm(app->handle()));
    EXPECT_FALSE(controller->raw_lane_armed());
    EXPECT_EQ(statuses().back(), c.payload);
  }
  // The lane armed before the loop is the one that ended.
  wait_exits(1);

  // No configuration: "off" once, with or without permission.
  ASSERT_TRUE(controller->set_config(app->handle(), std::nullopt));
  av::control::set_authorization_status(av::AVAuthorizationStatus::Authorized);
  ASSERT_TRUE(controller->arm(app->handle()));
  EXPECT_EQ(statuses(), std::vector<std::string>{kOff});
  EXPECT_EQ(json::dump(controller->status()), kOff);

  // Disarm keeps the last status; arming again publishes afresh.
  arm({});
  ASSERT_EQ(statuses(), std::vector<std::string>{kStandby});
  controller->disarm();
  // Two exits: the lane stopped by the permission rows and the one just disarmed.
  wait_exits(2);
  EXPECT_EQ(json::dump(controller->status()), kStandby);
  EXPECT_FALSE(controller->raw_lane_armed());
  arm({});
  EXPECT_EQ(statuses(), std::vector<std::string>{kStandby});
}

TEST_F(Lane, HoldNeedsARunningWatcher) {
  // Before anything is armed, status() is null.
  EXPECT_FALSE(controller->hold_mic_gate());
  controller->retry_now();  // no lane: nothing to do
  EXPECT_TRUE(controller->status().is_null());
}

// The change handler of the real gate: the watcher on the simulated virtual microphone, the resync of the sinks
// on the same manual clock. Each reaction is awaited through its log line.
class MicGate : public sim_test::SimHal {
 protected:
  // Stops the watcher by command, waits for its exit hook, then moves time 10 s so any sink pause
  // from a resync runs out before the output engine is checked as resumed.
  void TearDown() override {
    if (watcher) {
      watcher->send(audio::occupancy::WatcherCommand::Stop);
      watcher.reset();
      std::unique_lock lock(mutex);
      EXPECT_TRUE(exit_cv.wait_for(lock, 30s, [&] { return exited; }));
    }
    clock.advance(10s);
    EXPECT_TRUE(audio::coreaudio::output::wait_until_resumed(10s));
    SimHal::TearDown();
  }
  // Waits until the line has been logged `times` times.
  bool logged(const std::string& line, std::size_t times = 1) {
    for (int i = 0; i < 30000; ++i) {  // a safety net of 30 s, never a measurement
      auto all = logs.messages(log::Level::Info);
      if (static_cast<std::size_t>(std::count(all.begin(), all.end(), line)) >= times) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Transition logs end with the virtual mic's device id and its reader count.
  std::string running(int v) {
    return fmt::format("device {} running somewhere: {}", *ctl::device_id(audio::coreaudio::kVirtualMicUid), v);
  }
  // No sinks are open in this fixture, so the pause names 0 sinks.
  std::string pausing(int ms) {
    return fmt::format("virtual mic: new reader, pausing 0 sink(s) for {} ms to drop the backlog", ms);
  }
  // Sets how many other readers the simulated virtual mic reports.
  void readers(std::uint32_t n) { ASSERT_TRUE(ctl::set_other_readers(audio::coreaudio::kVirtualMicUid, n)); }

  sim_test::DriverHome home{std::string("1.0.0"), "passthrough_gate_driver"};
  ManualClock clock;
  webview::AppHandle app = webview::App::create();
  // Created on the manual clock and passed straight to spawn_mic_gate, without a controller.
  std::shared_ptr<audio::occupancy::Occupancy> occ = audio::occupancy::Occupancy::create(clock);
  std::optional<OccupancyWatcher> watcher;
  log::Capture logs;
  std::mutex mutex;
  std::condition_variable exit_cv;
  bool exited = false;
};

TEST_F(MicGate, ReaderArrivalsPauseTheSinksByHowLongTheLastReaderWasAway) {
  auto w = spawn_mic_gate(occ, app, {&clock, {}, [this] {
                                       std::lock_guard lock(mutex);
                                       exited = true;
                                       exit_cv.notify_all();
                                     }});
  ASSERT_TRUE(w) << w.error();
  watcher.emplace(std::move(*w));
  // At start the watcher moves from Unobserved to Standby, seeing no readers.
  ASSERT_TRUE(logged(fmt::format("mic gate: Unobserved -> Standby ({})", running(0))));
  EXPECT_EQ(occ->load_state(), S::Standby);

  readers(1);
  ASSERT_TRUE(logged(fmt::format("mic gate: Standby -> Reader ({})", running(1))));
  // The first arrival, with no earlier leave, pauses the sinks 1050 ms; moving the clock by that
  // lets them resume.
  ASSERT_TRUE(logged(pausing(1050)));
  EXPECT_EQ(occ->load_state(), S::Reader);
  clock.advance(1050ms);
  ASSERT_TRUE(audio::coreaudio::output::wait_until_resumed(10s));

  readers(0);
  ASSERT_TRUE(logged(fmt::format("mic gate: Reader -> Grace ({})", running(0))));
  // 200 ms away before returning gives the shorter 500 ms pause, as reader_resync_pause(200ms)
  // does.
  clock.advance(200ms);
  readers(1);
  ASSERT_TRUE(logged(fmt::format("mic gate: Grace -> Reader ({})", running(1))));
  ASSERT_TRUE(logged(pausing(500))) << "back after 0.2 s: 0.5 s";
  clock.advance(500ms);
  ASSERT_TRUE(audio::coreaudio::output::wait_until_resumed(10s));

  readers(0);
  ASSERT_TRUE(logged(fmt::format("mic gate: Reader -> Grace ({})", running(0)), 2));
  clock.advance(2s);
  readers(1);
  ASSERT_TRUE(logged(pausing(1050), 2)) << "back after 2 s: the full pause";
  // The number of info lines under the passthrough target pins the gate's output, so an extra
  // transition or log line fails it.
  EXPECT_EQ(logs.messages(log::Level::Info, "tolvex_lib::passthrough").size(), 6u);
}

TEST_F(MicGate, ControllerSwitchesTheWatcherAndHoldsItForOwnReads) {
  PassthroughHooks hooks;
  hooks.clock = &clock;
  // Fires when the watcher thread ends; the final wait relies on it.
  hooks.gate.on_exit = [this] {
    std::lock_guard lock(mutex);
    exited = true;
    exit_cv.notify_all();
  };
  auto controller = std::make_shared<PassthroughController>(hooks);
  app->manage(controller);
  const auto first = controller->occupancy();
  // Turning the gate on starts a watcher with a new record.
  controller->set_mic_gate(app->handle(), true);
  const auto record = controller->occupancy();
  EXPECT_NE(record, first) << "a fresh record per started gate";
  ASSERT_TRUE(logged(fmt::format("mic gate: Unobserved -> Standby ({})", running(0))));
  controller->set_mic_gate(app->handle(), true);
  EXPECT_EQ(controller->occupancy(), record) << "already on: nothing happens";

  // A hold keeps the gate from counting the app's own reads: with one reader and two 2 s polls the
  // state stays Standby.
  auto hold = controller->hold_mic_gate();
  ASSERT_TRUE(hold);
  readers(1);  // the loopback test reading the virtual microphone itself
  clock.advance(2s);  // a full poll: still no reader
  clock.advance(2s);
  EXPECT_EQ(record->load_state(), S::Standby);
  ASSERT_EQ(hold->try_send(audio::occupancy::WatcherCommand::Release), SendStatus::Sent);
  hold.reset();
  // The tail runs from whenever the watcher takes the release; time moves until the device counts again.
  const std::string reader = fmt::format("mic gate: Standby -> Reader ({})", running(1));
  for (int i = 0; i < 3000 && !logs.contains(log::Level::Info, reader); ++i) {
    clock.advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(logged(reader));

  // Turning the gate off stops the watcher and leaves the kept record in Unknown, which reads
  // open; with no watcher a hold is refused.
  controller->set_mic_gate(app->handle(), false);
  EXPECT_TRUE(logs.contains(log::Level::Info, "mic gate: watcher stopped"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(exit_cv.wait_for(lock, 30s, [&] { return exited; }));
  }
  EXPECT_EQ(record->load_state(), S::Unknown) << "a stopped gate reads open";
  EXPECT_EQ(controller->occupancy(), record) << "the record stays";
  EXPECT_FALSE(controller->hold_mic_gate());
}

}  // namespace
}  // namespace tolvex::passthrough
