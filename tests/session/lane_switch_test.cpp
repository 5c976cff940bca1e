// The lane-mode switch against the real raw-voice controller (its lane thread left unstarted), the real
// snapshot updaters and a playback handle whose queue the test reads.
#include "session/lane_switch.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "passthrough.hpp"
#include "platform/avfoundation/capture_device.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "session/voice.hpp"
#include "session/ws.hpp"
#include "state.hpp"
#include "support/test_relay_lane.hpp"

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using audio::LaneMode;
namespace av = platform::avfoundation;
namespace pb = audio::playback;

// Builds the expected session-state payload text, in which only laneMode and directSinceMs vary.
// `since` is pasted in without quotes, so callers pass either digits or "null":
// snapshot_text("direct", "42") yields ...,"laneMode":"direct","directSinceMs":42,...
std::string snapshot_text(const char* mode, const std::string& since) {
  return std::string(R"({"sessionId":null,"kind":"captions","status":"idle","startedAtMs":null,"languagePair":null,)"
                     R"("monitorGain":20,"laneMode":")") +
         mode + R"(","directSinceMs":)" + since +
         R"(,"lastUtterance":null,"voiceLane":"off","voiceLaneCode":null,"overlayLocked":true,)"
         R"("overlayHidden":false,"cardVisible":true,"cardCollapsed":false,"cardForced":false})";
}

// "interrupt", "rising", "falling" or "other" for each command.
std::vector<std::string> names(const std::vector<pb::PlaybackCmd>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    // Interrupt is checked first. An Earcon whose kind is neither 1 nor 2 gives "other earcon",
    // and any other command gives "other".
    if (std::holds_alternative<pb::Interrupt>(c))
      out.push_back("interrupt");
    else if (auto* e = std::get_if<pb::Earcon>(&c))
      out.push_back(e->kind == 1 ? "rising" : e->kind == 2 ? "falling" : "other earcon");
    else
      out.push_back("other");
  }
  return out;
}

// AppFixture supplies app, recorder, snapshot() and payloads(). The managed PlaybackHandle wraps
// this capture's handle, so tones played by apply_lane_mode can be read back through
// playback.take().
struct LaneSwitch : ::testing::Test, testing_relay::AppFixture {
  testing_relay::PlaybackCapture playback;
  std::shared_ptr<passthrough::PassthroughController> controller;

  void SetUp() override {
    // Capture authorization is set before any arming, and TearDown undoes it with
    // av::control::reset().
    av::control::set_authorization_status(av::AVAuthorizationStatus::Authorized);
    // The spawn hook returns a thread that ends at once. The controller still gets a handle, and
    // raw_lane_armed() can report true without a real lane loop.
    passthrough::PassthroughHooks hooks;
    // The lane counts as armed once its handle exists; its thread has nothing to do here.
    hooks.spawn = [](std::string, std::function<void()>) -> Result<std::thread> { return std::thread([] {}); };
    // The same shared controller is registered with the app so that apply_lane_mode can reach it.
    // The tests also keep it in order to query lane()->direct and to disarm it.
    controller = std::make_shared<passthrough::PassthroughController>(hooks);
    app->manage(controller);
    app->manage(std::make_shared<pb::PlaybackHandle>(playback.handle));
  }
  // Disarming happens before the authorization reset, so the controller is torn down while capture
  // is still authorized.
  void TearDown() override {
    controller->disarm();
    av::control::reset();
  }
  // The default PassthroughConfig is enough to arm the raw lane. The recorder is cleared
  // afterwards so that events from arming do not count in later assertions.
  void arm() {
    ASSERT_TRUE(controller->set_config(app, passthrough::PassthroughConfig{}));
    ASSERT_TRUE(controller->raw_lane_armed());
    recorder->clear();
  }
  // Only session-state payloads recorded since the last recorder->clear() are returned.
  std::vector<std::string> states() const { return payloads("", "session-state"); }
};

// A bare fixture with a playback handle but no controller: both modes are refused, no tone is
// played and no event is emitted.
TEST(LaneSwitchWithoutController, RefusesBothModes) {
  testing_relay::AppFixture fixture;
  testing_relay::PlaybackCapture playback;
  fixture.app->manage(std::make_shared<pb::PlaybackHandle>(playback.handle));
  EXPECT_FALSE(apply_lane_mode(fixture.app, LaneMode::Direct));
  EXPECT_FALSE(apply_lane_mode(fixture.app, LaneMode::Interpret));
  EXPECT_TRUE(playback.take().empty());
  EXPECT_TRUE(fixture.recorder->events().empty());
}

// No arm() call here, so the raw lane has no handle. Direct is refused, and the lane's direct flag
// and the snapshot both stay in Interpret.
TEST_F(LaneSwitch, DirectNeedsTheRawVoiceLaneArmed) {
  EXPECT_FALSE(apply_lane_mode(app, LaneMode::Direct));
  EXPECT_FALSE(controller->lane()->direct.load());
  EXPECT_EQ(snapshot().lane_mode, LaneMode::Interpret);
  EXPECT_TRUE(playback.take().empty()) << "no tone";
  EXPECT_TRUE(recorder->events().empty());
}

// Each step lists the playback commands it should produce and whether a session-state event should
// follow. Steps that ask for the mode already in force succeed silently.
TEST_F(LaneSwitch, OnlyRealChangesSoundATone) {
  arm();
  const struct {
    LaneMode mode;
    std::vector<std::string> commands;
    bool state_event;
  } steps[] = {
      {LaneMode::Interpret, {}, false},                        // already in force
      {LaneMode::Direct, {"interrupt", "rising"}, true},
      {LaneMode::Direct, {}, false},                           // the first entry time stays
      {LaneMode::Interpret, {"falling"}, true},
  };
  // This holds the direct_since_ms from the first Direct step. A repeated Direct request must
  // leave that value unchanged.
  std::optional<std::uint64_t> entered;
  for (const auto& s : steps) {
    recorder->clear();
    // The epoch times taken just before and after the call bound the entry time that the switch
    // records.
    const std::uint64_t before = ws::now_epoch_ms();
    EXPECT_TRUE(apply_lane_mode(app, s.mode));
    const std::uint64_t after = ws::now_epoch_ms();
    EXPECT_EQ(names(playback.take()), s.commands);
    EXPECT_EQ(controller->lane()->direct.load(), s.mode == LaneMode::Direct);
    auto shown = snapshot();
    EXPECT_EQ(shown.lane_mode, s.mode);
    if (s.mode == LaneMode::Direct) {
      ASSERT_TRUE(shown.direct_since_ms);
      if (!entered) {
        EXPECT_GE(*shown.direct_since_ms, before);
        EXPECT_LE(*shown.direct_since_ms, after);
        entered = shown.direct_since_ms;
      }
      EXPECT_EQ(shown.direct_since_ms, entered);
    } else {
      EXPECT_EQ(shown.direct_since_ms, std::nullopt);
    }
    // When an event is expected, there must be exactly one session-state payload, and it must
    // carry the mode plus the entry time, or null for Interpret.
    if (s.state_event) {
      const char* mode = s.mode == LaneMode::Direct ? "direct" : "interpret";
      std::string since = s.mode == LaneMode::Direct ? std::to_string(*entered) : "null";
      EXPECT_EQ(states(), (std::vector<std::string>{snapshot_text(mode, since)}));
    } else {
      EXPECT_TRUE(states().empty());
    }
  }
}

// After disarm, going back to Interpret still succeeds and plays the falling tone. Direct is
// refused again because the lane is no longer armed.
TEST_F(LaneSwitch, BackToInterpretIsAllowedAfterTheLaneWasDisarmed) {
  arm();
  ASSERT_TRUE(apply_lane_mode(app, LaneMode::Direct));
  controller->disarm();
  // This discards the interrupt and rising tone from entering Direct, so only the falling tone is
  // checked next.
  playback.take();
  EXPECT_TRUE(apply_lane_mode(app, LaneMode::Interpret));
  EXPECT_EQ(names(playback.take()), (std::vector<std::string>{"falling"}));
  EXPECT_FALSE(apply_lane_mode(app, LaneMode::Direct)) << "but not forward again";
  EXPECT_EQ(snapshot().lane_mode, LaneMode::Interpret);
}

// A session whose voice lane has its own playback and a command channel is placed in the session
// slot. Entering Direct must send Cancel down that channel.
TEST_F(LaneSwitch, EnteringDirectCancelsTheVoiceLanesUtteranceAtTheRelay) {
  arm();
  state::begin_session(app, "s1", true, std::nullopt);
  testing_relay::PlaybackCapture lane_playback;
  auto [tx, rx] = unbounded_channel<ws::VoiceCmd>();
  {
    auto session = std::make_shared<ActiveSession>("s1", std::make_shared<std::atomic<bool>>(false), std::nullopt);
    voice::VoiceLane lane;
    lane.playback = lane_playback.handle;
    lane.commands = std::move(tx);
    session->voice.emplace(std::move(lane));
    // The session is installed under the slot's lock. At the end of the test the slot is reset to
    // nullptr so the session does not outlive the test.
    auto guard = state->session_slot->lock_blocking();
    *guard = std::move(session);
  }
  ASSERT_TRUE(apply_lane_mode(app, LaneMode::Direct));
  EXPECT_EQ(names(playback.take()), (std::vector<std::string>{"interrupt", "rising"}));
  auto received = rx.recv_until(system_clock(), system_clock().now() + 30s);  // a safety net only
  ASSERT_TRUE(received.item);
  EXPECT_EQ(received.item->kind, ws::VoiceCmd::Kind::Cancel);
  EXPECT_TRUE(lane_playback.take().empty()) << "playback was interrupted already; the cancel task leaves it";
  auto guard = state->session_slot->lock_blocking();
  *guard = nullptr;
}

// Eight threads are released together by the barrier, and every call returns true. Only one of
// them actually switches, so there is a single interrupt and rising pair and a single state event.
TEST_F(LaneSwitch, OfRacingCallsOnlyOneSwitches) {
  arm();
  constexpr int kCallers = 8;
  std::barrier gate(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      gate.arrive_and_wait();
      EXPECT_TRUE(apply_lane_mode(app, LaneMode::Direct));
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(names(playback.take()), (std::vector<std::string>{"interrupt", "rising"}));
  EXPECT_EQ(states().size(), 1u);
}

// The fixture named bare has no playback handle managed. The mode still changes both ways, and the
// fixture's own capture stays empty because it belongs to another app.
TEST_F(LaneSwitch, WithoutPlaybackTheModeStillChanges) {
  testing_relay::AppFixture bare;
  bare.app->manage(controller);
  ASSERT_TRUE(controller->set_config(bare.app, passthrough::PassthroughConfig{}));
  EXPECT_TRUE(apply_lane_mode(bare.app, LaneMode::Direct));
  EXPECT_EQ(bare.snapshot().lane_mode, LaneMode::Direct);
  EXPECT_TRUE(apply_lane_mode(bare.app, LaneMode::Interpret));
  EXPECT_EQ(bare.snapshot().lane_mode, LaneMode::Interpret);
  EXPECT_TRUE(playback.take().empty());
}

}  // namespace
}  // namespace tolvex::session
