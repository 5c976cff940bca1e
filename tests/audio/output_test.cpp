/*
 * Checks the output sinks of CoreAudioEngine against a simulated CoreAudio HAL and simulated
 * AudioToolbox output units. The Sinks fixture resets the simulated units and records the live
 * object counts as a baseline. Each test opens a virtual-microphone or monitor sink, writes PCM,
 * runs one simulated device I/O cycle with `cycle` and compares the floats the device played.
 * Failure cases inject a -50 status into one HAL or unit call. They then check the exact error
 * text and that `expect_nothing_left` still holds, so a failed open leaks no IO proc, registry
 * entry or unit.
 */
#include "audio/output.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "audio/coreaudio/mod.hpp"
#include "audio/coreaudio/output.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "platform/audiotoolbox/output_unit.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::audio::output {
namespace {

namespace ca = platform::coreaudio;
namespace ctl = platform::coreaudio::control;
namespace at = platform::audiotoolbox;
using coreaudio::output::CoreAudioEngine;
using coreaudio::output::registry_view;

constexpr std::string_view kSinkUid = coreaudio::kVirtualMicSinkUid;

// Units are reset before the baseline is taken, so the comparison in `expect_nothing_left` only
// sees objects made during the test itself.
struct Sinks : sim_test::SimHal {
  void SetUp() override {
    SimHal::SetUp();
    at::control::reset_units();
    baseline = ctl::live_counts();
  }
  void TearDown() override {
    at::control::reset_units();
    SimHal::TearDown();
  }
  // One I/O cycle of the device; what it played.
  std::vector<float> cycle(std::string_view uid) {
    // A missing device or a cycle that did not run is a non-fatal failure; the played samples are
    // still taken, so the caller's size check reports the problem too.
    auto id = ctl::device_id(uid);
    EXPECT_TRUE(id && ctl::run_io_cycle(*id)) << uid << " did not run";
    return ctl::take_played(uid);
  }
  // Three checks: HAL object counts back at the baseline, no registry entries, and no AudioToolbox
  // units alive.
  void expect_nothing_left() {
    EXPECT_EQ(ctl::live_counts(), baseline);
    EXPECT_EQ(registry_view().entries, 0u);
    EXPECT_EQ(at::control::live_units(), 0u);
  }

  // The simulated driver install; `home.uninstall()` later makes a virtual-microphone open fail
  // with "not installed".
  sim_test::DriverHome home{std::string("1.0.0"), "output_driver"};
  CoreAudioEngine engine;
  ctl::LiveCounts baseline;
};

// Returns nullptr after a non-fatal failure carrying the error text, so each caller follows with
// ASSERT_TRUE on the pointer. `error()` is only read when the open failed.
std::unique_ptr<OutputSink> open_or_die(OutputEngine& engine, OutputTarget target, bool stereo = false) {
  auto sink = engine.open(target, stereo);
  EXPECT_TRUE(sink) << (sink ? "" : sink.error());
  return sink ? std::move(*sink) : nullptr;
}

TEST_F(Sinks, VirtualMicSinkFillsTheDriverSinkAtItsPace) {
  // Opening sets the sink device's buffer to 480 frames and leaves exactly one registry entry and
  // one running IO proc.
  auto sink = open_or_die(engine, OutputTarget::VirtualMic, true);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->device_name(), "Tolvex Microphone Sink");
  EXPECT_EQ(coreaudio::get_u32(*ctl::device_id(kSinkUid), ca::kAudioDevicePropertyBufferFrameSize), 480u);
  EXPECT_EQ(registry_view().entries, 1u);
  EXPECT_EQ(ctl::live_counts().running_io_procs, 1u);

  // 12000 samples are offered, but the ring takes only 9600 frames (200 ms), so writing stops at
  // 9600 and leaves no room.
  std::vector<std::int16_t> pcm(12000, 0);
  pcm[0] = -32768;
  pcm[1] = 32767;
  pcm[2] = 16384;
  EXPECT_EQ(sink->write(pcm), 9600u) << "the ring holds 200 ms";
  EXPECT_EQ(sink->writable_frames(), 0u);
  // One cycle plays 480 frames. Each sample s becomes s / 32768: -32768 gives -1.0, 32767 gives
  // 32767/32768, and 16384 gives 0.5.
  auto played = cycle(kSinkUid);
  ASSERT_EQ(played.size(), 480u);
  EXPECT_EQ(played[0], -1.0f);
  EXPECT_EQ(played[1], 32767.0f / 32768.0f);
  EXPECT_EQ(played[2], 0.5f);
  // The read frees exactly the 480 frames it played: 9600 - 480 = 9120 stay queued.
  EXPECT_EQ(sink->writable_frames(), 480u);
  EXPECT_EQ(sink->queued_frames(), 9120u);

  // Destroying the sink must release every HAL object and registry entry it made.
  sink.reset();
  expect_nothing_left();
}

TEST_F(Sinks, StereoPairsAverageAndSilencePrimes) {
  auto sink = open_or_die(engine, OutputTarget::VirtualMic, true);
  ASSERT_TRUE(sink);
  // Two frames of silence are queued ahead of the data and play first.
  EXPECT_EQ(sink->prime_silence(2), 2u);
  // Each left/right pair is averaged into one frame: (1 + 0) / 2 = 0.5 and (-0.5 + -0.25) / 2 =
  // -0.375. The trailing 0.2 has no partner and is not written, so 2 frames are reported.
  const float pairs[] = {1.0f, 0.0f, -0.5f, -0.25f, 0.2f};  // the odd float is not a pair
  EXPECT_EQ(sink->write_f32_stereo(pairs), 2u);
  auto played = cycle(kSinkUid);
  ASSERT_EQ(played.size(), 480u);
  EXPECT_EQ(played[0], 0.0f);
  EXPECT_EQ(played[1], 0.0f);
  EXPECT_EQ(played[2], 0.5f);
  EXPECT_EQ(played[3], -0.375f);
  EXPECT_EQ(played[4], 0.0f) << "an underrun plays silence";
  // Only the 4 queued frames were consumed; the rest of the 480-frame cycle was silence, and the
  // ring is fully writable again.
  EXPECT_EQ(sink->queued_frames(), 0u);
  EXPECT_EQ(sink->writable_frames(), 9600u) << "the read stopped at the writer";
}

TEST_F(Sinks, DiscardEmptiesTheQueueAtOnceAndTheRoomAtTheNextRead) {
  auto sink = open_or_die(engine, OutputTarget::VirtualMic);
  ASSERT_TRUE(sink);
  // Mono sink: 9000 frames leave 600 frames of room.
  std::vector<std::int16_t> loud(9000, 8192);
  ASSERT_EQ(sink->write(loud), 9000u);
  // The discard empties the queue at once, but the 9000 frames of room are not returned until the
  // device's next read, so writable stays 600.
  ASSERT_TRUE(sink->discard_queued());
  EXPECT_EQ(sink->queued_frames(), 0u);
  EXPECT_EQ(sink->writable_frames(), 600u);
  auto played = cycle(kSinkUid);
  EXPECT_EQ(played, std::vector<float>(480, 0.0f)) << "nothing discarded was played";
  EXPECT_EQ(sink->writable_frames(), 9600u);
}

// Runs twice: once with the device marked not alive, once with it removed from the simulated HAL.
TEST_F(Sinks, GoneDeviceFailsEveryOperationButTheName) {
  for (bool remove : {false, true}) {
    // Fresh simulation for each pass, so the device is back for the new sink.
    ctl::reset();
    auto sink = open_or_die(engine, OutputTarget::VirtualMic, true);
    ASSERT_TRUE(sink);
    if (remove)
      ASSERT_TRUE(ctl::remove_device(kSinkUid));
    else
      ASSERT_TRUE(ctl::set_alive(kSinkUid, false));
    // Delivers the queued property notifications, which is how the sink learns the device went
    // away.
    ctl::flush_notifications();
    const std::int16_t pcm[] = {1, 2};
    const float stereo[] = {0.1f, 0.2f};
    std::vector<SinkError> errors;
    errors.push_back(sink->queued_frames().error());
    errors.push_back(sink->writable_frames().error());
    errors.push_back(sink->write(pcm).error());
    errors.push_back(sink->write_f32_stereo(stereo).error());
    errors.push_back(sink->prime_silence(10).error());
    errors.push_back(sink->discard_queued().error());
    // Every data operation fails with the same "gone" error; only `device_name` still answers.
    for (auto& e : errors) {
      EXPECT_TRUE(e.gone());
      EXPECT_EQ(e.text(), "render device invalidated");
    }
    EXPECT_EQ(sink->device_name(), "Tolvex Microphone Sink");
    // Making the device alive again does not revive the sink: it stays invalid once invalidated.
    if (!remove) {
      ASSERT_TRUE(ctl::set_alive(kSinkUid, true));
      ctl::flush_notifications();
      EXPECT_FALSE(sink->queued_frames()) << "gone for good once the device went away";
    }
  }
}

TEST_F(Sinks, VirtualMicOpenFailuresLeaveNothingBehind) {
  // Each case injects a -50 status into one HAL call and expects that call's name and status in
  // the open error.
  const struct {
    ctl::Call call;
    ca::AudioObjectPropertySelector selector;
    const char* want;
  } cases[] = {
      {ctl::Call::CreateIOProc, 0, "AudioDeviceCreateIOProcIDWithBlock failed: -50"},
      {ctl::Call::AddPropertyListener, ca::kAudioDevicePropertyDeviceIsAlive, "DeviceIsAlive listener failed: -50"},
      {ctl::Call::DeviceStart, 0, "AudioDeviceStart failed: -50"},
  };
  // After each failed open nothing may remain. This is checked per case, so a leak is tied to the
  // failing step.
  for (const auto& c : cases) {
    ctl::fail_call(c.call, -50, 1, c.selector);
    auto sink = engine.open(OutputTarget::VirtualMic, false);
    ASSERT_FALSE(sink) << c.want;
    EXPECT_EQ(sink.error(), c.want);
    expect_nothing_left();
  }
  // A sink size that the device refuses is no failure.
  ctl::fail_call(ctl::Call::SetPropertyData, -50, 1, ca::kAudioDevicePropertyBufferFrameSize);
  EXPECT_TRUE(open_or_die(engine, OutputTarget::VirtualMic));

  // With the driver uninstalled and the simulation reset, the sink device cannot be found and the
  // open reports the missing driver.
  home.uninstall();
  ctl::reset();
  auto missing = engine.open(OutputTarget::VirtualMic, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the virtual microphone driver is not installed");
}

TEST_F(Sinks, MonitorPlaysMonoOnEveryChannelOfTheDefaultOutput) {
  // A two-channel "spk" device is made the default output, which the monitor target plays to.
  ASSERT_TRUE(ctl::add_device(sim_test::output_device("spk", 2)));
  ASSERT_TRUE(ctl::set_default_output("spk"));
  // CoreAudioEngine asks for an idle monitor to be kept open.
  EXPECT_TRUE(engine.keep_monitor_open());
  auto monitor = open_or_die(engine, OutputTarget::Monitor);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->device_name(), "spk name");
  const std::int16_t pcm[] = {16384, -8192};
  EXPECT_EQ(monitor->write(pcm), 2u);
  // The monitor device cycle plays 512 frames of 2 interleaved channels. Each mono sample goes to
  // both channels: 16384 becomes 0.5, 0.5 and -8192 becomes -0.25, -0.25. Silence follows the
  // data.
  auto played = cycle("spk");
  ASSERT_EQ(played.size(), 512u * 2);
  EXPECT_EQ(played[0], 0.5f);
  EXPECT_EQ(played[1], 0.5f);
  EXPECT_EQ(played[2], -0.25f);
  EXPECT_EQ(played[3], -0.25f);
  EXPECT_EQ(played[4], 0.0f);
  EXPECT_EQ(monitor->writable_frames(), 9600u);
  // Closing the monitor disposes its unit and leaves no IO proc.
  monitor.reset();
  EXPECT_EQ(at::control::live_units(), 0u);
  EXPECT_EQ(ctl::live_counts().io_procs, 0u);
}

TEST_F(Sinks, MonitorOpenFailuresDisposeTheUnit) {
  ASSERT_TRUE(ctl::add_device(sim_test::output_device("spk", 2)));
  ASSERT_TRUE(ctl::set_default_output("spk"));
  // The baseline is taken again after adding "spk", so the added device does not count as a leak.
  baseline = ctl::live_counts();
  // Each case makes one AudioToolbox unit call fail with -50; for SetProperty, only the named
  // property fails.
  const struct {
    std::optional<at::control::UnitCall> call;
    at::AudioUnitPropertyID property;
    const char* want;
  } cases[] = {
      {at::control::UnitCall::InstanceNew, 0, "AudioComponentInstanceNew failed: -50"},
      {at::control::UnitCall::SetProperty, at::kAudioUnitProperty_StreamFormat, "monitor stream format rejected: -50"},
      {at::control::UnitCall::SetProperty, at::kAudioUnitProperty_SetRenderCallback, "render callback rejected: -50"},
      {at::control::UnitCall::Initialize, 0, "AudioUnitInitialize failed: -50"},
      {at::control::UnitCall::Start, 0, "AudioOutputUnitStart failed: -50"},
  };
  // Every failing step of the monitor open must still dispose the unit it created.
  for (const auto& c : cases) {
    at::control::fail_unit_call(*c.call, -50, 1, c.property);
    auto monitor = engine.open(OutputTarget::Monitor, false);
    ASSERT_FALSE(monitor) << c.want;
    EXPECT_EQ(monitor.error(), c.want);
    expect_nothing_left();
  }
  // The monitor takes only mono PCM; asking for the f32 stereo path is refused.
  auto stereo = engine.open(OutputTarget::Monitor, true);
  ASSERT_FALSE(stereo);
  EXPECT_EQ(stereo.error(), "no f32 stereo path targets the user output");

  // Without a DefaultOutput component the open fails before any unit exists; availability is
  // restored after.
  at::control::set_default_output_available(false);
  auto none = engine.open(OutputTarget::Monitor, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no DefaultOutput audio unit on this system");
  at::control::set_default_output_available(true);

  // With no default output device, the unit is created but AudioUnitInitialize fails with the
  // HAL's bad-device error.
  ASSERT_TRUE(ctl::set_default_output(std::nullopt));
  auto no_device = engine.open(OutputTarget::Monitor, false);
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error(), fmt::format("AudioUnitInitialize failed: {}", ca::kAudioHardwareBadDeviceError));
  expect_nothing_left();
}

TEST_F(Sinks, MonitorNameFallsBackWhenUnreadable) {
  ASSERT_TRUE(ctl::add_device(sim_test::output_device("spk", 1)));
  ASSERT_TRUE(ctl::set_default_output("spk"));
  // The name read fails once, so the monitor reports the fixed fallback name instead of the
  // device's name.
  ctl::fail_call(ctl::Call::GetPropertyData, -50, 1, ca::kAudioObjectPropertyName);
  auto monitor = open_or_die(engine, OutputTarget::Monitor);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->device_name(), "System Default Output");
}

}  // namespace
}  // namespace tolvex::audio::output
