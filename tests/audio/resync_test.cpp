/*
 * Tests resync_virtual_mic, which pauses the virtual-mic sinks to drop their backlog. A pause
 * stops every registered sink's IO proc. A thread started through ResyncHooks restarts them once
 * the ManualClock reaches the resume time. Later requests may push the resume out, but never past
 * three seconds after the pause began. A thread that cannot start resumes at once, and a sink that
 * fails to restart is reported gone. The fixture owns the driver home, clock, engine, sinks and
 * log capture, and TearDown waits for the resume so the process-wide registry is idle for the next
 * test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "audio/coreaudio/output.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "common/log.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::audio::coreaudio::output {
namespace {

using namespace std::chrono_literals;
namespace ca = platform::coreaudio;
namespace ctl = platform::coreaudio::control;

// Test time moves only through clock.advance. This bounds the real-time wait for the thread.
constexpr auto kResumeWait = std::chrono::milliseconds(10'000);  // a safety net, never a measurement
constexpr std::string_view kInfo = "virtual mic: new reader, pausing {} sink(s) for {} ms to drop the backlog";

struct Resync : sim_test::SimHal {
  // Ten seconds passes any three-second cap, so a pending pause always ends before sinks are
  // cleared and the base teardown runs.
  void TearDown() override {
    // Every test leaves the process-wide registry idle.
    clock.advance(10s);
    EXPECT_TRUE(wait_until_resumed(kResumeWait));
    sinks.clear();
    SimHal::TearDown();
  }
  // An ASSERT failure here returns only from open, not from the calling test.
  void open(int n) {
    for (int i = 0; i < n; ++i) {
      auto sink = engine.open(OutputTarget::VirtualMic, false);
      ASSERT_TRUE(sink) << sink.error();
      sinks.push_back(std::move(*sink));
    }
  }
  // Counts running IO procs in the simulated HAL, one per running sink in these tests.
  std::size_t running() { return ctl::live_counts().running_io_procs; }
  // Resume time minus pause start. Both must be set; if either is missing the expectation fails
  // and zero is returned.
  Clock::Duration resume_offset() {
    auto view = registry_view();
    EXPECT_TRUE(view.paused_since && view.resume_at);
    return view.resume_at && view.paused_since ? *view.resume_at - *view.paused_since : Clock::Duration{};
  }
  // Uses the fixture's ManualClock, so pause timing follows clock.advance, and leaves the
  // thread-starting function empty.
  ResyncHooks hooks() { return ResyncHooks{&clock, {}}; }

  sim_test::DriverHome home{std::string("1.0.0"), "resync_driver"};
  ManualClock clock;
  CoreAudioEngine engine;
  std::vector<std::unique_ptr<OutputSink>> sinks;
  log::Capture capture;
};

TEST_F(Resync, PauseStopsEverySinkAndTheThreadStartsThemAfterIt) {
  open(2);
  ASSERT_EQ(running(), 2u);
  resync_virtual_mic(1050ms, hooks());
  EXPECT_TRUE(capture.contains(log::Level::Info, fmt::format(kInfo, 2, 1050)));
  EXPECT_EQ(running(), 0u);
  // A stopped sink device runs no IO cycle.
  EXPECT_FALSE(ctl::run_io_cycle(*ctl::device_id(kVirtualMicSinkUid)));
  clock.advance(1000ms);
  // At 1000 of 1050 ms the pause still holds. A zero wait only polls.
  EXPECT_FALSE(wait_until_resumed(0ms));
  EXPECT_EQ(running(), 0u);
  clock.advance(50ms);
  ASSERT_TRUE(wait_until_resumed(kResumeWait));
  EXPECT_EQ(running(), 2u);
  // resume_at is cleared once the sinks restart.
  EXPECT_FALSE(registry_view().resume_at);
}

// Each request sets resume to the later of the current resume and now plus pause, capped at 3000
// ms after the start. At 2500 ms, 2500 + 1050 = 3550 is capped to 3000. At 600 ms, 700 is earlier
// than 1550, so nothing changes.
TEST_F(Resync, FurtherRequestsOnlyExtendUpToThreeSeconds) {
  open(1);
  resync_virtual_mic(1050ms, hooks());
  const struct {
    Clock::Duration at;     // since the pause began
    Clock::Duration pause;  // of the request
    Clock::Duration want;   // resume, since the pause began
  } steps[] = {
      {500ms, 1050ms, 1550ms},   // extended
      {600ms, 100ms, 1550ms},    // would end earlier: unchanged
      {1500ms, 1050ms, 2550ms},  // extended again
      {2500ms, 1050ms, 3000ms},  // capped
      {2900ms, 0ms, 3000ms},
  };
  Clock::Duration elapsed{};
  for (const auto& s : steps) {
    clock.advance(s.at - elapsed);
    elapsed = s.at;
    resync_virtual_mic(s.pause, hooks());
    EXPECT_EQ(resume_offset(), s.want) << "request at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count();
    EXPECT_EQ(running(), 0u);
  }
  EXPECT_EQ(capture.messages(log::Level::Info).size(), 1u) << "only the first request logs";
  // Advances exactly to the 3000 ms cap.
  clock.advance(3000ms - elapsed);
  ASSERT_TRUE(wait_until_resumed(kResumeWait));
  EXPECT_EQ(running(), 1u);
}

TEST_F(Resync, EmptyRegistryAndZeroPauseStillRunTheThread) {
  resync_virtual_mic(1050ms, hooks());
  // With no sinks the request still logs, with a count of 0, and still pauses.
  EXPECT_TRUE(capture.contains(log::Level::Info, fmt::format(kInfo, 0, 1050)));
  clock.advance(1050ms);
  ASSERT_TRUE(wait_until_resumed(kResumeWait));

  open(1);
  resync_virtual_mic(0ms, hooks());
  // A zero pause resumes without any clock advance.
  ASSERT_TRUE(wait_until_resumed(kResumeWait)) << "resumes as soon as the thread runs";
  EXPECT_EQ(running(), 1u);
}

TEST_F(Resync, SinksOpenedOrClosedDuringThePause) {
  open(1);
  resync_virtual_mic(1050ms, hooks());
  open(1);
  // A sink opened during the pause joins the registry.
  EXPECT_EQ(registry_view().entries, 2u);
  EXPECT_EQ(running(), 0u) << "a sink opened while paused waits for the resume";
  // Destroying a sink removes it from the registry.
  sinks.erase(sinks.begin());
  EXPECT_EQ(registry_view().entries, 1u);
  clock.advance(1050ms);
  ASSERT_TRUE(wait_until_resumed(kResumeWait));
  EXPECT_EQ(running(), 1u);
  std::vector<std::int16_t> pcm(480, 16384);
  // 16384 / 32768 = 0.5, so every played sample must be 0.5. This shows the sink opened during the
  // pause plays after the resume.
  ASSERT_EQ(sinks[0]->write(pcm), 480u);
  ASSERT_TRUE(ctl::run_io_cycle(*ctl::device_id(kVirtualMicSinkUid)));
  EXPECT_EQ(ctl::take_played(kVirtualMicSinkUid), std::vector<float>(480, 0.5f));
}

TEST_F(Resync, ThreadThatCannotStartResumesAtOnce) {
  open(2);
  // The starter returns a failure instead of a thread.
  ResyncHooks refusing{&clock, [](std::string, std::function<void()>) -> Result<std::thread> {
                         return fail("Resource temporarily unavailable");
                       }};
  resync_virtual_mic(1050ms, refusing);
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "virtual mic: resync thread failed (Resource temporarily unavailable); resuming at once"));
  // No pause state remains, and both sinks kept running.
  EXPECT_FALSE(registry_view().paused_since);
  EXPECT_EQ(running(), 2u);
}

TEST_F(Resync, SinkThatCannotRestartIsMarkedGone) {
  open(2);
  resync_virtual_mic(100ms, hooks());
  // With the injected DeviceStart failure, one of the two restarts fails while the other succeeds.
  ctl::fail_call(ctl::Call::DeviceStart, ca::kAudioHardwareUnspecifiedError, 1);
  clock.advance(100ms);
  ASSERT_TRUE(wait_until_resumed(kResumeWait));
  EXPECT_TRUE(capture.contains(log::Level::Warn, fmt::format("virtual mic: sink restart after resync failed: {}",
                                                             ca::kAudioHardwareUnspecifiedError)));
  auto first = sinks[0]->queued_frames();
  ASSERT_FALSE(first);
  // The sink whose restart failed now answers queued_frames with an error.
  EXPECT_EQ(first.error().text(), "render device invalidated");
  EXPECT_TRUE(sinks[1]->queued_frames()) << "the other sink runs on";
  EXPECT_EQ(running(), 1u);
}

}  // namespace
}  // namespace tolvex::audio::coreaudio::output
