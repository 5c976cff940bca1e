// The process-tap source on the simulated HAL with stepped I/O. Time is a jump clock: the source's pacing
// sleeps jump it to the next deadline, so minutes of the watchdog's timeline run in a moment.
#include "audio/coreaudio/tap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "audio/coreaudio/mod.hpp"
#include "audio/jump_clock.hpp"
#include "common/log.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::audio::coreaudio::tap {
namespace {

namespace ctl = platform::coreaudio::control;
using sources::CapturedAudioFrame;
using std::chrono::milliseconds;

// Log target used to pick out the tap source's own messages.
constexpr std::string_view kTapTarget = "tolvex_lib::audio::coreaudio::tap";

// The index wraps with modulo, so a single value fills every channel.
ctl::FeedFn constants(std::vector<float> values) {
  return [values](float* data, std::uint32_t frames, std::uint32_t channels) {
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < channels; ++c) data[f * channels + c] = values[c % values.size()];
  };
}

// The jump clock and log capture are rebuilt for each test, so warnings() and infos() see only
// that test's messages.
class TapSource : public sim_test::SimHal {
 protected:
  // nullopt once the aggregate device is torn down or a rebuild has failed.
  std::optional<AudioObjectID> aggregate(std::string_view uid = kAggregateUid) { return ctl::device_id(uid); }
  // The tap's aggregate device runs `cycles` 10 ms cycles.
  void deliver(int cycles, std::string_view uid = kAggregateUid) {
    auto id = aggregate(uid);
    ASSERT_TRUE(id);
    for (int i = 0; i < cycles; ++i) ASSERT_TRUE(ctl::run_io_cycle(*id));
  }
  // A missing frame records a non-fatal failure and yields an empty frame, so the test can report
  // later checks too.
  CapturedAudioFrame next(CaTapSource& source) {
    auto frame = source.next_frame();
    EXPECT_TRUE(frame && *frame);
    return frame && *frame ? std::move(**frame) : CapturedAudioFrame{};
  }
  std::vector<std::string> warnings() const { return logs.messages(log::Level::Warn, kTapTarget); }
  std::vector<std::string> infos() const { return logs.messages(log::Level::Info, kTapTarget); }

  test_clock::JumpClock clock;
  log::Capture logs;
};

// Every pair must have equal sides, and the left side must be within tolerance of value.
bool all_equal(const CapturedAudioFrame& f, float value, float tolerance = 0.0f) {
  for (auto& [l, r] : f.samples)
    if (std::abs(l - value) > tolerance || l != r) return false;
  return true;
}

// Frames come at a steady 20 ms whether or not the tap delivered, so all 50 pacing sleeps are 20
// ms and every frame is silent.
TEST_F(TapSource, SilenceStillComesEvery20Milliseconds) {
  auto source = CaTapSource::open(true, clock);
  ASSERT_TRUE(source) << source.error();
  for (std::uint32_t i = 0; i < 50; ++i) {
    if (i % 3 == 0) deliver(1);  // an uneven tap changes nothing about the pace
    auto f = next(*source);
    EXPECT_EQ(f.seq, i);
    ASSERT_EQ(f.samples.size(), sources::kFramePairs);
    EXPECT_TRUE(all_equal(f, 0.0f));
    EXPECT_EQ(f.captured_at_ms, clock.epoch_ms());
  }
  ASSERT_EQ(clock.sleeps.size(), 50u);
  for (auto d : clock.sleeps) EXPECT_EQ(d, milliseconds(20));
  EXPECT_EQ(source->take_notice(), std::nullopt);
}

// Another app plays 0.25 and this process plays 0.5 to its speakers. Excluding itself, the source
// hears 0.25 through kAggregateUid; otherwise it hears both, 0.75, through kSelfCheckAggregateUid.
// Both cases use a 480-frame speaker buffer, with two speaker cycles and two tap cycles per frame.
TEST_F(TapSource, HearsOtherApplicationsAndItsOwnOutputOnlyWhenAsked) {
  auto app = ctl::start_application("Meeting");
  ASSERT_TRUE(app && ctl::play_callback(*app, constants({0.25f})));
  ASSERT_TRUE(ctl::add_device(sim_test::output_device("spk", 2)));
  AudioObjectID spk = *ctl::device_id("spk");
  std::uint32_t frames = 480;
  ca::AudioObjectPropertyAddress fsiz{ca::kAudioDevicePropertyBufferFrameSize, ca::kAudioObjectPropertyScopeGlobal,
                                      ca::kAudioObjectPropertyElementMain};
  ASSERT_EQ(ca::AudioObjectSetPropertyData(spk, &fsiz, 0, nullptr, 4, &frames), 0);
  // This program plays 0.5 to its speakers.
  auto speaker = std::make_shared<const ca::AudioDeviceIOFn>(
      [](const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*, ca::AudioBufferList* out,
         const ca::AudioTimeStamp*) {
        auto* data = static_cast<float*>(out->buffers[0].data);
        for (std::uint32_t i = 0; i < out->buffers[0].data_byte_size / 4; ++i) data[i] = 0.5f;
      });
  ca::AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(ca::AudioDeviceCreateIOProcIDWithBlock(&proc, spk, nullptr, speaker), 0);
  ASSERT_EQ(ca::AudioDeviceStart(spk, proc), 0);
  const auto listed = all_devices();

  struct Case {
    bool exclude_self;
    std::string_view uid;
    float heard;
  } cases[] = {{true, kAggregateUid, 0.25f}, {false, kSelfCheckAggregateUid, 0.75f}};
  for (auto& c : cases) {
    {
      auto source = CaTapSource::open(c.exclude_self, clock);
      ASSERT_TRUE(source) << source.error();
      ASSERT_TRUE(aggregate(c.uid));
      EXPECT_EQ(get_cf_string(*aggregate(c.uid), ca::kAudioObjectPropertyName), "Tolvex System Capture");
      // The aggregate device does not appear in the public device list.
      EXPECT_EQ(all_devices(), listed) << "the aggregate device is private";
      EXPECT_EQ(ctl::live_counts().taps, 1u);
      CapturedAudioFrame f;
      for (int i = 0; i < 5; ++i) {
        for (int k = 0; k < 2; ++k) {
          ASSERT_TRUE(ctl::run_io_cycle(spk));
          deliver(1, c.uid);
        }
        f = next(*source);
      }
      EXPECT_TRUE(all_equal(f, c.heard)) << c.uid << ": " << f.samples[0][0];
    }
    EXPECT_FALSE(aggregate(c.uid));
    EXPECT_EQ(ctl::live_counts().taps, 0u);
    EXPECT_EQ(ctl::live_counts().aggregate_devices, 0u);
  }
  // After the test's own I/O procedure is destroyed, every live count must be back to zero.
  ca::AudioDeviceDestroyIOProcID(spk, proc);
  EXPECT_EQ(ctl::live_counts(), ctl::LiveCounts{});
}

// Non-48 kHz taps are converted, and stereo taps give their first channel on both sides. Frames
// before 10 are skipped while the converter settles.
TEST_F(TapSource, FormatsOtherThan48kHzMonoAreConvertedAndTakeTheFirstChannel) {
  struct Case {
    const char* what;
    double rate;
    std::uint32_t channels;
    std::vector<float> values;
    float heard;
  } cases[] = {{"44.1 kHz mono", 44100, 1, {0.5f}, 0.5f}, {"48 kHz stereo", 48000, 2, {0.25f, -0.75f}, 0.25f},
               {"44.1 kHz stereo", 44100, 2, {-0.25f, 0.75f}, -0.25f}};
  for (auto& c : cases) {
    ctl::reset();
    ASSERT_TRUE(ctl::set_tap_format(c.rate, c.channels));
    auto app = ctl::start_application("Player");
    ASSERT_TRUE(app && ctl::play_callback(*app, constants(c.values)));
    auto source = CaTapSource::open(true, clock);
    ASSERT_TRUE(source) << source.error();
    for (int i = 0; i < 50; ++i) {
      // A head start at first, then 20 ms of the tap per frame: the converter keeps up with the pace.
      deliver(i < 5 ? 3 : 2);
      auto f = next(*source);
      if (i >= 10) ASSERT_TRUE(all_equal(f, c.heard, 1e-3f)) << c.what << " frame " << i;
    }
  }
}

// The counter numbers samples. After 300 cycles the newest second remains, so the first sample is
// 96,000. The first frame takes 96,000 to 96,959. A further second stacks on the remaining 47,040
// samples, and keeping the newest 48,000 starts the next frame at 144,000.
TEST_F(TapSource, MoreThanASecondOfBacklogIsCutToTheNewestSecond) {
  auto app = ctl::start_application("Counter");
  auto counter = std::make_shared<float>(0.0f);
  ASSERT_TRUE(app && ctl::play_callback(*app, [counter](float* data, std::uint32_t frames, std::uint32_t) {
    for (std::uint32_t i = 0; i < frames; ++i) data[i] = (*counter)++;
  }));
  auto source = CaTapSource::open(true, clock);
  ASSERT_TRUE(source) << source.error();
  deliver(300);  // three seconds; the I/O queue keeps the newest one
  EXPECT_EQ(next(*source).samples.front()[0], 96000.0f);
  deliver(100);  // another second on top of what is left: the source keeps the newest 48,000 samples
  auto f = next(*source);
  EXPECT_EQ(f.samples.front()[0], 144000.0f);
  EXPECT_EQ(f.samples.back()[1], 144959.0f);
}

// The format is read on every 128th frame. Ten frames, a change, then 117 more make 127 with
// nothing logged. The 128th read logs the change and builds a new aggregate running at the new
// rate.
TEST_F(TapSource, AFormatChangeIsNoticedWithin128FramesAndRebuildsOnce) {
  auto app = ctl::start_application("Player");
  ASSERT_TRUE(app && ctl::play_callback(*app, constants({0.5f})));
  auto source = CaTapSource::open(true, clock);
  ASSERT_TRUE(source) << source.error();
  const AudioObjectID first = *aggregate();
  std::uint32_t seq = 0;
  auto run = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      if (auto id = aggregate()) ctl::run_io_cycle(*id);
      ASSERT_EQ(next(*source).seq, seq++);
    }
  };
  run(10);
  ASSERT_TRUE(ctl::set_tap_format(44100, 1));
  run(117);
  EXPECT_TRUE(infos().empty());
  EXPECT_EQ(*aggregate(), first);
  run(1);  // the 128th frame reads the format
  EXPECT_EQ(infos(), std::vector<std::string>{"catap: tap format changed (48000 Hz x1 -> 44100 Hz x1); rebuilding"});
  ASSERT_NE(*aggregate(), first);
  double rate = 0;
  std::uint32_t size = sizeof rate;
  ca::AudioObjectPropertyAddress nsrt{ca::kAudioDevicePropertyNominalSampleRate, ca::kAudioObjectPropertyScopeGlobal,
                                      ca::kAudioObjectPropertyElementMain};
  ASSERT_EQ(ca::AudioObjectGetPropertyData(*aggregate(), &nsrt, 0, nullptr, &size, &rate), 0);
  EXPECT_EQ(rate, 44100.0);

  // A failed read changes nothing; a new channel count rebuilds again.
  ctl::fail_call(ctl::Call::GetPropertyData, ca::kAudioHardwareUnspecifiedError, 1, ca::kAudioTapPropertyFormat);
  run(128);
  // A failed read is not a change, so no new info message appears.
  EXPECT_EQ(infos().size(), 1u);
  ASSERT_TRUE(ctl::set_tap_format(44100, 2));
  run(128);
  EXPECT_EQ(infos().back(), "catap: tap format changed (44100 Hz x1 -> 44100 Hz x2); rebuilding");

  // A rebuild that fails leaves no device: silence, and no format reads.
  ASSERT_TRUE(ctl::set_tap_format(48000, 1));
  ctl::fail_call(ctl::Call::CreateProcessTap, ca::kAudioHardwareIllegalOperationError, 1);
  run(128);
  EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                            "catap: rebuild after format change failed: AudioHardwareCreateProcessTap: {}",
                            ca::kAudioHardwareIllegalOperationError)});
  EXPECT_FALSE(aggregate());
  EXPECT_EQ(ctl::live_counts(), ctl::LiveCounts{});
  EXPECT_TRUE(all_equal(next(*source), 0.0f));
  // The third info message is the change to 48 kHz, logged before the rebuild failed.
  EXPECT_EQ(infos().size(), 3u);
}

// With nothing but digital silence the tap is rebuilt after 30 s, after another 60 s (with the notice), after
// another 120 s, and never again; a single sound restarts the run but not the window.
TEST_F(TapSource, TheSilenceWatchdogRebuildsThreeTimesAndGivesItsNoticeOnce) {
  auto app = ctl::start_application("Quiet");
  auto click = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(app && ctl::play_callback(*app, [click](float* data, std::uint32_t, std::uint32_t) {
    if (click->exchange(false)) data[0] = 0.5f;
  }));
  auto source = CaTapSource::open(true, clock);
  ASSERT_TRUE(source) << source.error();

  std::vector<std::pair<std::uint32_t, std::string>> rebuilds;
  std::vector<std::uint32_t> notices;
  std::size_t seen = 0;
  // Each frame is 20 ms, so the first rebuild at frame 1500 comes after 30 s of silence. Exactly
  // one tap and one aggregate must exist after every frame.
  for (std::uint32_t i = 0; i < 20000; ++i) {
    if (i == 3000) {
      click->store(true);
      deliver(1);
    }
    auto f = next(*source);
    ASSERT_EQ(f.seq, i);
    if (auto notice = source->take_notice()) {
      EXPECT_EQ(*notice, "system_audio_silent");
      notices.push_back(i);
    }
    auto w = warnings();
    for (; seen < w.size(); ++seen) rebuilds.emplace_back(i, w[seen]);
    ASSERT_EQ(ctl::live_counts().taps, 1u);
    ASSERT_EQ(ctl::live_counts().aggregate_devices, 1u);
  }
  const std::string rebuilt = "catap watchdog: rebuilt tap after zero-run (0ms, ";
  EXPECT_EQ(rebuilds, (std::vector<std::pair<std::uint32_t, std::string>>{
                          {1500, rebuilt + "2 rebuilds left)"},
                          {6001, rebuilt + "1 rebuilds left)"},
                          {12002, rebuilt + "0 rebuilds left)"}}));
  // The notice is given once, with the second rebuild.
  EXPECT_EQ(notices, std::vector<std::uint32_t>{6001});
}

// The first watchdog rebuild, at frame 1500, fails creating the aggregate, and the tap made for it
// is removed too. The next attempt comes at frame 4501, 3000 frames (60 s) later. It succeeds with
// one rebuild left and gives the notice.
TEST_F(TapSource, AFailedWatchdogRebuildLeavesSilenceAndTheWatchdogTriesAgain) {
  auto source = CaTapSource::open(true, clock);
  ASSERT_TRUE(source) << source.error();
  for (std::uint32_t i = 0; i < 1500; ++i) next(*source);
  ctl::fail_call(ctl::Call::CreateAggregateDevice, ca::kAudioHardwareIllegalOperationError, 1);
  EXPECT_TRUE(all_equal(next(*source), 0.0f));
  EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                            "catap watchdog: rebuild failed (AudioHardwareCreateAggregateDevice: {}); 2 attempts left",
                            ca::kAudioHardwareIllegalOperationError)});
  EXPECT_EQ(ctl::live_counts(), ctl::LiveCounts{}) << "the half-built tap went too";
  for (std::uint32_t i = 1501; i < 4501; ++i) EXPECT_TRUE(all_equal(next(*source), 0.0f));
  EXPECT_EQ(warnings().size(), 1u);
  next(*source);
  EXPECT_EQ(warnings().back(), "catap watchdog: rebuilt tap after zero-run (0ms, 1 rebuilds left)");
  EXPECT_EQ(source->take_notice(), "system_audio_silent");
  EXPECT_TRUE(aggregate());
}

// One open failure to inject. selector is 0 for calls that are not property reads, and tap_rate
// 44100 makes the converter case need a converter.
struct OpenFault {
  const char* what;
  ctl::Call call;
  ca::AudioObjectPropertySelector selector;
  std::string error;
  double tap_rate = 48000;
};

class TapOpenFault : public TapSource, public ::testing::WithParamInterface<OpenFault> {};

// Each injected failure must surface as its own error text and leave every live count at zero.
TEST_P(TapOpenFault, LeavesNothingBehind) {
  const auto& fault = GetParam();
  ASSERT_TRUE(ctl::set_tap_format(fault.tap_rate, 1));
  ctl::fail_call(fault.call, ca::kAudioHardwareUnspecifiedError, 1, fault.selector);
  auto source = CaTapSource::open(true, clock);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), fault.error);
  EXPECT_EQ(ctl::live_counts(), ctl::LiveCounts{});
}

// Status text shared by the expected error messages.
const std::string kWhat = std::to_string(ca::kAudioHardwareUnspecifiedError);
INSTANTIATE_TEST_SUITE_P(
    Faults, TapOpenFault,
    ::testing::Values(
        OpenFault{"pid", ctl::Call::GetPropertyData, ca::kAudioHardwarePropertyTranslatePIDToProcessObject,
                  "cannot translate own pid to a process object"},
        OpenFault{"tap", ctl::Call::CreateProcessTap, 0, "AudioHardwareCreateProcessTap: " + kWhat},
        OpenFault{"uid", ctl::Call::GetPropertyData, ca::kAudioTapPropertyUID, "tap has no UID"},
        OpenFault{"aggregate", ctl::Call::CreateAggregateDevice, 0, "AudioHardwareCreateAggregateDevice: " + kWhat},
        OpenFault{"proc", ctl::Call::CreateIOProc, 0, "tap IOProc creation failed: " + kWhat},
        OpenFault{"start", ctl::Call::DeviceStart, 0, "tap AudioDeviceStart failed: " + kWhat},
        OpenFault{"converter", ctl::Call::ConverterNew, 0, "AudioConverterNew failed: " + kWhat, 44100}),
    [](const auto& info) { return std::string(info.param.what); });

// A failed format read at open logs a warning and assumes 48 kHz mono. Opening without excluding
// itself uses the self-check aggregate UID.
TEST_F(TapSource, AnUnreadableFormatIsTakenFor48kHzMono) {
  ctl::fail_call(ctl::Call::GetPropertyData, ca::kAudioHardwareUnspecifiedError, 1, ca::kAudioTapPropertyFormat);
  auto source = CaTapSource::open(false, clock);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(warnings(), std::vector<std::string>{"catap: stream format query failed; assuming 48k mono"});
  EXPECT_TRUE(aggregate(kSelfCheckAggregateUid));
}

}  // namespace
}  // namespace tolvex::audio::coreaudio::tap
