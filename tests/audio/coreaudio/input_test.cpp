/*
 * Tests the CoreAudio input side on a simulated HAL. It covers the choice of capture device when
 * the system default is the virtual microphone, channel counts read from stream configuration,
 * candidate listing, capture availability, the frame-preserving SampleQueue and the one-shot input
 * source. Most tests install simulated devices through the control namespace, set a default, call
 * the code under test, then compare UIDs, error texts and captured Warn messages. ScriptClock ties
 * waiting to I/O: a wait that finds no samples either runs device cycles or times out, so frame
 * delivery and stall endings happen in a fixed order without real time passing.
 */
#include "audio/coreaudio/input.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "audio/coreaudio/virtual_mic.hpp"
#include "common/log.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::audio::coreaudio::input {
namespace {

using sim_test::input_device;
using sim_test::SimHal;
namespace ctl = platform::coreaudio::control;

// Short aliases for the HAL transport types; the choice cases rank devices by them, built-in over
// USB over aggregate.
constexpr std::uint32_t kBuiltIn = ca::kAudioDeviceTransportTypeBuiltIn;
constexpr std::uint32_t kUsb = ca::kAudioDeviceTransportTypeUSB;
constexpr std::uint32_t kBluetooth = ca::kAudioDeviceTransportTypeBluetooth;
constexpr std::uint32_t kAggregate = ca::kAudioDeviceTransportTypeAggregate;
constexpr std::uint32_t kAutoAggregate = ca::kAudioDeviceTransportTypeAutoAggregate;
constexpr std::uint32_t kVirtual = ca::kAudioDeviceTransportTypeVirtual;
constexpr std::uint32_t kUnreadable = 1;  // marker: the transport property cannot be read
constexpr std::uint32_t kOutputOnly = 2;  // marker: no input streams

// The virtual microphone's UID as a std::string, so it compares directly with Dev::uid and the
// optional UIDs in ChoiceCase.
const std::string kVmic(kVirtualMicUid);
// Expected error when the default input is the virtual microphone and no input-capable device is
// left to take its place.
const std::string kNoOther =
    "the Mac's input is Tolvex Microphone and no other microphone is available; pick your microphone in System "
    "Settings";

// One simulated device to install; transport is either a real transport type or one of the two
// markers kUnreadable and kOutputOnly.
struct Dev {
  std::string uid;
  std::uint32_t transport;
};

// Devices are added in vector order, and the choice cases depend on that order ("first of a class
// wins"). ASSERT_TRUE here returns only from install, so a failed add stops installing the rest
// and records a failure, but the calling test goes on.
void install(const std::vector<Dev>& devs) {
  for (auto& d : devs) {
    ctl::DeviceSpec spec = input_device(d.uid, d.transport);
    // The marker value is still passed as the transport; listing the property as unreadable makes
    // its query fail, so the value is never seen.
    if (d.transport == kUnreadable) spec.unreadable = {ca::kAudioDevicePropertyTransportType};
    // Output-only: no input buffers and two output channels, so the device must not count as a
    // substitute microphone.
    if (d.transport == kOutputOnly) {
      spec.input_buffers.clear();
      spec.output_channels = 2;
    }
    // Only the virtual microphone gets this display name; the others keep the default name from
    // input_device.
    if (d.uid == kVmic) spec.name = "Tolvex Microphone";
    ASSERT_TRUE(ctl::add_device(spec)) << d.uid;
  }
}

// Reads the device UID for comparisons and messages; "?" on a failed read, so a failed read never
// equals an expected UID.
std::string uid_of(AudioObjectID id) { return get_cf_string(id, ca::kAudioDevicePropertyDeviceUID).value_or("?"); }

// One row of the choice table: default_uid empty means no default is set, and wanted is the UID
// the caller asks for. want holds the chosen UID when is_error is false and the exact error text
// otherwise. warnings is the full ordered list of Warn messages expected under the input target.
struct ChoiceCase {
  const char* what;
  std::vector<Dev> devices;
  std::optional<std::string> default_uid;
  std::optional<std::string> wanted;
  bool log;
  std::string want;  // the chosen UID, or the error text
  bool is_error;
  std::vector<std::string> warnings;
};

// Fixture joining the simulated HAL set-up with the ChoiceCase parameter.
class Choice : public SimHal, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choice, FollowsTheRules) {
  const auto& c = GetParam();
  install(c.devices);
  if (c.default_uid) {
    ASSERT_TRUE(ctl::set_default_input(*c.default_uid));
  }
  // The capture starts after installation, so only messages from choose_input_device are compared.
  log::Capture capture;
  auto chosen = choose_input_device(c.wanted, c.log);
  if (c.is_error) {
    // The streamed message is evaluated only when the assertion fails, that is when chosen holds a
    // device, so the dereference is reached only then.
    ASSERT_FALSE(chosen) << uid_of(*chosen);
    EXPECT_EQ(chosen.error(), c.want);
  } else {
    // Likewise error() is only evaluated when chosen holds an error.
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(uid_of(*chosen), c.want);
    // Every success case also checks that the virtual microphone itself is never returned, even
    // when it was the wanted UID.
    EXPECT_NE(uid_of(*chosen), kVmic);
  }
  // Compared as a whole list, so extra, missing or reordered warnings all fail; with log false the
  // list must be empty.
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::audio::coreaudio::input"), c.warnings);
}

// Prefix of the substitution warning; cases append the UID and closing text, e.g. kSubst + "usb\"
// instead".
const std::string kSubst = "the Mac's input is Tolvex Microphone; capturing \"";
// When the virtual microphone is both wanted and the default, this warning comes first and the
// substitution warning follows.
const std::string kWantedVmic = "the chosen microphone is Tolvex Microphone; capturing the default input instead";

INSTANTIATE_TEST_SUITE_P(
    InputDevice, Choice,
    ::testing::Values(
        ChoiceCase{"built-in beats USB and aggregate",
                   {{kVmic, kVirtual}, {"usb", kUsb}, {"agg", kAggregate}, {"builtin", kBuiltIn}},
                   kVmic, std::nullopt, true, "builtin", false, {kSubst + "builtin\" instead"}},
        ChoiceCase{"USB beats aggregate", {{"agg", kAggregate}, {kVmic, kVirtual}, {"usb", kUsb}}, kVmic,
                   std::nullopt, true, "usb", false, {kSubst + "usb\" instead"}},
        ChoiceCase{"first of a class wins", {{kVmic, kVirtual}, {"usb-a", kUsb}, {"usb-b", kUsb}}, kVmic,
                   std::nullopt, true, "usb-a", false, {kSubst + "usb-a\" instead"}},
        ChoiceCase{"unreadable transport beats virtual and aggregate",
                   {{kVmic, kVirtual}, {"auto", kAutoAggregate}, {"other-virtual", kVirtual}, {"odd", kUnreadable},
                    {"bt", kBluetooth}},
                   kVmic, std::nullopt, false, "odd", false, {}},
        ChoiceCase{"output-only devices are no substitute", {{kVmic, kVirtual}, {"speakers", kOutputOnly}}, kVmic,
                   std::nullopt, true, kNoOther, true, {}},
        ChoiceCase{"nothing but the virtual microphone", {{kVmic, kVirtual}}, kVmic, std::nullopt, true, kNoOther,
                   true, {}},
        ChoiceCase{"no default at all", {{"usb", kUsb}}, std::nullopt, std::nullopt, true, "no default input device",
                   true, {}},
        ChoiceCase{"an ordinary default is taken as is", {{"usb", kUsb}, {"builtin", kBuiltIn}}, "usb", std::nullopt,
                   true, "usb", false, {}},
        ChoiceCase{"the wanted device wins over the default", {{"usb", kUsb}, {"builtin", kBuiltIn}}, "builtin",
                   "usb", true, "usb", false, {}},
        ChoiceCase{"wanting the virtual microphone captures the default",
                   {{kVmic, kVirtual}, {"builtin", kBuiltIn}}, "builtin", kVmic, true, "builtin", false,
                   {kWantedVmic}},
        ChoiceCase{"wanting the virtual microphone while it is the default",
                   {{"usb", kUsb}, {kVmic, kVirtual}}, kVmic, kVmic, true, "usb", false,
                   {kWantedVmic, kSubst + "usb\" instead"}},
        ChoiceCase{"no warnings without log", {{"usb", kUsb}, {kVmic, kVirtual}}, kVmic, kVmic, false, "usb", false,
                   {}},
        ChoiceCase{"a missing wanted device is not replaced by the default", {{"usb", kUsb}}, "usb",
                   std::string("ghost"), true, "input device \"ghost\" not found", true, {}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and '_', so every other character is replaced:
      // "USB beats aggregate" becomes "USB_beats_aggregate".
      std::string name = info.param.what;
      // The cast to unsigned char keeps isalnum defined for bytes above 127.
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The default's UID cannot be read, so it is compared with the device ID rather than with uid_of,
// which would give "?". The default is still returned as the chosen device.
TEST_F(SimHal, ChoiceWithoutDefaultDeviceWhenTheDefaultUidIsUnreadable) {
  auto spec = input_device("mystery", kUsb);
  spec.unreadable = {ca::kAudioDevicePropertyDeviceUID};
  auto id = ctl::add_device(spec);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ctl::set_default_input("mystery"));
  auto chosen = choose_input_device(std::nullopt, true);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, *id);
}

// The count is the channel count of the first input buffer only: {2, 6} gives 2, {1, 1} gives 1.
// An empty layout gives 0 rather than an error.
TEST_F(SimHal, ChannelCountIsTheFirstInputBuffers) {
  struct Case {
    std::vector<std::uint32_t> layout;
    std::uint32_t channels;
  } cases[] = {{{1}, 1}, {{2}, 2}, {{4}, 4}, {{1, 1}, 1}, {{2, 6}, 2}, {{}, 0}};
  int n = 0;
  for (auto& c : cases) {
    // Devices are not reset between cases, so each case gets its own UID dev0, dev1 and so on.
    auto id = ctl::add_device(input_device("dev" + std::to_string(n++), kUsb, c.layout));
    ASSERT_TRUE(id);
    auto count = input_channel_count(*id);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, c.channels);
  }
  auto id = ctl::add_device(input_device("failing", kUsb));
  // The injected -50 for the stream-configuration read appears as the number in the error text.
  ctl::fail_call(ctl::Call::GetPropertyData, -50, 1, ca::kAudioDevicePropertyStreamConfiguration);
  EXPECT_EQ(input_channel_count(*id).error(), "stream configuration query failed: -50");
  // An ID that no device holds fails with the HAL's bad-object status, in the same message form.
  EXPECT_EQ(input_channel_count(4242).error(),
            "stream configuration query failed: " + std::to_string(ca::kAudioHardwareBadObjectError));
}

// Candidates keep install order and include the virtual microphone. The output-only device and the
// device with an unreadable UID are dropped. An unreadable transport is reported as 0 rather than
// dropping the device.
TEST_F(SimHal, CandidatesAreInputDevicesWithReadableUids) {
  install({{"builtin", kBuiltIn}, {"speakers", kOutputOnly}, {"odd", kUnreadable}, {kVmic, kVirtual}});
  auto spec = input_device("nameless", kUsb);
  spec.unreadable = {ca::kAudioDevicePropertyDeviceUID};
  ASSERT_TRUE(ctl::add_device(spec));
  EXPECT_EQ(input_candidates(),
            (std::vector<InputCandidate>{{"builtin", kBuiltIn}, {"odd", 0}, {kVmic, kVirtual}}));
}

// Unlike choose_input_device, which errors on a missing wanted UID, capture_available is true when
// a missing UID can fall back to a usable default. The virtual microphone counts only when a
// substitute exists, and no case may log a warning.
TEST_F(SimHal, CaptureAvailableCountsTheFallBackToTheDefault) {
  struct Case {
    const char* what;
    std::vector<Dev> devices;
    std::optional<std::string> default_uid;
    std::optional<std::string> uid;
    bool want;
  } cases[] = {
      {"present device", {{"usb", kUsb}}, std::nullopt, "usb", true},
      {"missing device, usable default", {{"usb", kUsb}}, "usb", "ghost", true},
      {"missing device, no default", {{"usb", kUsb}}, std::nullopt, "ghost", false},
      {"device without inputs, no default", {{"spk", kOutputOnly}}, std::nullopt, "spk", false},
      {"virtual microphone, substitute exists", {{kVmic, kVirtual}, {"usb", kUsb}}, kVmic, kVmic, true},
      {"virtual microphone only", {{kVmic, kVirtual}}, kVmic, kVmic, false},
      {"no uid, default", {{"builtin", kBuiltIn}}, "builtin", std::nullopt, true},
      {"no uid, no default", {{"builtin", kBuiltIn}}, std::nullopt, std::nullopt, false},
  };
  for (auto& c : cases) {
    // The simulated HAL is reset per case, since devices and the default would otherwise carry
    // over from the previous row.
    ctl::reset();
    install(c.devices);
    if (c.default_uid) {
      ASSERT_TRUE(ctl::set_default_input(*c.default_uid));
    }
    log::Capture capture;
    EXPECT_EQ(capture_available(c.uid), c.want) << c.what;
    EXPECT_TRUE(capture.messages(log::Level::Warn).empty()) << c.what;
  }
}

// After the reset only builtin is added, yet setting the virtual microphone as default succeeds,
// so that device comes from the DriverHome set-up; it is still passed over.
TEST_F(SimHal, TheInstalledDriversMicrophoneIsNeverChosen) {
  sim_test::DriverHome home(std::string("0.1.0"));
  ctl::reset();
  ASSERT_TRUE(ctl::add_device(input_device("builtin", kBuiltIn)));
  ASSERT_TRUE(ctl::set_default_input(kVmic));
  auto chosen = choose_input_device(std::nullopt, false);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(uid_of(*chosen), "builtin");
}

// ---- the sample queue between an I/O procedure and its reader ----

std::vector<float> drained(SampleQueue& q) {
  // drain_into moves everything queued into out; the empty() check after a drain below relies on
  // this leaving the queue empty.
  std::vector<float> out;
  q.drain_into(out);
  return out;
}

// Trace: with 3 channels and capacity 10, f1 plus f2 fill 9 samples; pushing f3 drops the oldest
// whole frame (11, 12, 13). The block of 14 samples holds four whole frames, 0 to 11, plus 12 and
// 13. The partial frame is cut, and the newest three frames that fit are 3 to 11.
TEST(SampleQueue, OverflowDropsWholeOldestFramesSoChannelsStayInPlace) {
  // Three channels, room for 10 samples: three whole frames fit, the tenth sample is never used.
  SampleQueue q(10);
  const std::vector<float> f1{11, 12, 13}, f2{21, 22, 23, 31, 32, 33}, f3{41, 42, 43};
  q.push(f1.data(), f1.size(), 3);
  q.push(f2.data(), f2.size(), 3);
  q.push(f3.data(), f3.size(), 3);
  EXPECT_EQ(drained(q), (std::vector<float>{21, 22, 23, 31, 32, 33, 41, 42, 43}));

  // Wrapping around the end of the buffer keeps the order.
  for (float base : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) {
    std::vector<float> frame{base, base + 0.1f, base + 0.2f};
    q.push(frame.data(), frame.size(), 3);
  }
  EXPECT_EQ(drained(q), (std::vector<float>{3, 3.1f, 3.2f, 4, 4.1f, 4.2f, 5, 5.1f, 5.2f}));
  EXPECT_TRUE(q.empty());

  // A block larger than the queue keeps its newest whole frames; a trailing partial frame is not kept.
  std::vector<float> big;
  for (int i = 0; i < 14; ++i) big.push_back(static_cast<float>(i));
  q.push(big.data(), big.size(), 3);
  EXPECT_EQ(drained(q), (std::vector<float>{3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // Swapping hands the samples over whole.
  SampleQueue other(10);
  q.push(f1.data(), f1.size(), 3);
  // The swap leaves q with the empty contents of other, and other with f1's frame.
  q.swap(other);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(drained(other), f1);
}

// ---- the one-shot source ----

// Time for one-shot sources: a wait that finds no samples either lets the device deliver (the next entry of
// `script` is true: two 10 ms cycles run, with the queue's lock released as a real wait would) or times out.
class ScriptClock final : public Clock {
 public:
  // Time starts one hour after the Instant epoch and moves only through sleep_until and
  // wait_until.
  Instant now() const override { return t_; }
  // Wall time is a fixed millisecond offset plus the steady time, so captured_at_ms moves in step
  // with now().
  WallTime wall_now() const override {
    return WallTime(std::chrono::milliseconds(1'700'000'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(t_ - Instant{});
  }
  // Sleeping jumps straight to the deadline and never moves time backwards.
  void sleep_until(Instant deadline) override { t_ = std::max(t_, deadline); }
  // The predicate is checked first, so a wait whose samples are already queued costs no time and
  // uses no script entry. Otherwise the next script entry, or forever once the script is empty,
  // decides between delivering and timing out. In both branches the predicate is checked again
  // before returning.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any&, Instant deadline,
                  const std::function<bool()>& pred) override {
    if (pred()) return true;
    bool deliver = script.empty() ? forever : script.front();
    if (!script.empty()) script.pop_front();
    if (deliver) {
      // The lock is released around the cycles, as in a real wait, so the I/O procedure can push
      // into the queue guarded by that lock.
      lock.unlock();
      for (int i = 0; i < cycles; ++i) ctl::run_io_cycle(device);
      lock.lock();
      t_ += std::chrono::milliseconds(20);
    } else {
      ++timeouts;
      // A timeout counts and jumps to the caller's deadline, so elapsed time adds up one read wait
      // per empty read.
      t_ = std::max(t_, deadline);
    }
    return pred();
  }

  // Device whose I/O cycles a delivering wait runs; each test sets it after adding the device.
  AudioObjectID device = 0;
  std::deque<bool> script;
  bool forever = true;  // what a wait does once the script has run out
  // I/O cycles per delivering wait.
  int cycles = 2;
  // Number of waits that ended without delivery.
  int timeouts = 0;

 private:
  Instant t_ = Instant(std::chrono::hours(1));
};

// Writes values[c] into channel c of every frame; values needs at least as many entries as the
// device has channels.
ctl::FeedFn constants(std::vector<float> values) {
  return [values](float* data, std::uint32_t frames, std::uint32_t channels) {
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < channels; ++c) data[f * channels + c] = values[c];
  };
}

TEST_F(SimHal, OneShotFramesCarryTheFirstTwoChannelsAt48kHz) {
  struct Case {
    const char* what;
    std::uint32_t channels;
    double rate;
    std::vector<float> values;
    sources::StereoPair want;
  } cases[] = {
      {"mono 48 kHz", 1, 48000, {0.5f}, {0.5f, 0.5f}},
      {"4-channel interface", 4, 48000, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f}},
      {"stereo 44.1 kHz", 2, 44100, {0.25f, -0.25f}, {0.25f, -0.25f}},
  };
  for (auto& c : cases) {
    ctl::reset();
    auto spec = input_device("mic", kUsb, {c.channels}, c.rate);
    // One buffer is 10 ms at the device rate: 480 frames at 48 kHz, 441 at 44.1 kHz.
    spec.buffer_frames = static_cast<std::uint32_t>(c.rate / 100);
    auto id = ctl::add_device(spec);
    ASSERT_TRUE(id && ctl::feed_callback("mic", constants(c.values)));
    ScriptClock clock;
    clock.device = *id;
    auto source = OneShotInputSource::open("mic", clock);
    ASSERT_TRUE(source) << source.error();
    for (std::uint32_t i = 0; i < 50; ++i) {
      auto frame = source->next_frame();
      ASSERT_TRUE(frame && *frame) << c.what;
      ASSERT_EQ((*frame)->seq, i) << c.what;
      ASSERT_EQ((*frame)->samples.size(), sources::kFramePairs) << c.what;
      if (i == 49) {
        EXPECT_NEAR((*frame)->samples.back()[0], c.want[0], 1e-4f) << c.what;
        EXPECT_NEAR((*frame)->samples.back()[1], c.want[1], 1e-4f) << c.what;
        // The frame's timestamp is the clock's wall time at the moment it was returned.
        EXPECT_EQ((*frame)->captured_at_ms, clock.epoch_ms()) << c.what;
      }
    }
    // No timeouts means every wait that found too few samples was met by a delivery.
    EXPECT_EQ(clock.timeouts, 0) << c.what;
  }
}

// 384,000 samples are no whole number of 18-channel frames: dropping single samples would shift the channels.
TEST_F(SimHal, AnOverflowingWideInterfaceKeepsItsChannelsInPlace) {
  // Channel c carries (c + 1) / 100, so channel 0 is 0.01 and channel 1 is 0.02; a shift by any
  // number of samples short of a whole 18-channel frame puts other values in the pair.
  std::vector<float> values;
  for (int c = 0; c < 18; ++c) values.push_back(static_cast<float>(c + 1) / 100.0f);
  auto id = ctl::add_device(input_device("wide", kUsb, {18}));
  ASSERT_TRUE(id && ctl::feed_callback("wide", constants(values)));
  ScriptClock clock;
  clock.device = *id;
  auto source = OneShotInputSource::open("wide", clock);
  ASSERT_TRUE(source) << source.error();
  // The cycles run directly rather than through the clock, so the queue has overflowed before the
  // first read.
  for (int i = 0; i < 100; ++i) ctl::run_io_cycle(*id);  // 51,200 frames, far more than the queue holds
  for (int i = 0; i < 30; ++i) {
    auto frame = source->next_frame();
    ASSERT_TRUE(frame && *frame);
    for (auto& pair : (*frame)->samples) ASSERT_EQ(pair, (sources::StereoPair{0.01f, 0.02f})) << "frame " << i;
  }
}

TEST_F(SimHal, OneShotSitsThroughShortGapsAndEndsAfterFiveEmptyReads) {
  auto id = ctl::add_device(input_device("mic", kUsb, {1}));
  ASSERT_TRUE(id && ctl::feed_callback("mic", constants({0.5f})));

  // A 480-frame buffer with one cycle per delivery makes each delivery half an output frame.
  std::uint32_t frames = 480;
  ca::AudioObjectPropertyAddress fsiz{ca::kAudioDevicePropertyBufferFrameSize, ca::kAudioObjectPropertyScopeGlobal,
                                      ca::kAudioObjectPropertyElementMain};
  ASSERT_EQ(ca::AudioObjectSetPropertyData(*id, &fsiz, 0, nullptr, 4, &frames), 0);
  ScriptClock clock;
  clock.device = *id;
  clock.cycles = 1;  // half a frame per delivery
  // Four empty reads, half a frame, four empty reads again (the count started afresh), the other half.
  clock.script = {false, false, false, false, true, false, false, false, false, true};
  clock.forever = false;
  auto source = OneShotInputSource::open("mic", clock);
  ASSERT_TRUE(source) << source.error();
  // end_reason already reads "capture stalled" right after open, and still does after the source
  // has ended.
  EXPECT_EQ(source->end_reason(), "capture stalled");

  auto first = source->next_frame();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->seq, 0u);
  // Eight timeouts before the first frame: each delivery started the empty-read count afresh, so
  // it never reached five.
  EXPECT_EQ(clock.timeouts, 8);

  const auto before = clock.now();
  auto pulled = source->pull_frame(std::chrono::milliseconds(1));
  EXPECT_EQ(pulled.kind, sources::PullOutcome::Kind::Ended);
  // With the script used up and forever false, five more reads time out (8 to 13) and the source
  // ends.
  EXPECT_EQ(clock.timeouts, 13);
  // Elapsed time is five read waits, not the 1 ms passed to pull_frame.
  EXPECT_EQ(clock.now() - before, 5 * kReadWait);
  EXPECT_EQ(source->end_reason(), "capture stalled");
}

// Opening by UID accepts the virtual microphone, and the open source keeps one I/O procedure
// running until it is destroyed at the end of the block. A converter failure on a 44.1 kHz device
// is returned as the error and leaves every live count at zero.
TEST_F(SimHal, OneShotOpensAnyDeviceByUidAndLeavesNothingWhenItFails) {
  sim_test::DriverHome home(std::string("0.2.0"), "one_shot_driver");
  ctl::reset();
  ScriptClock clock;
  auto missing = OneShotInputSource::open("nope", clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "input device \"nope\" not found");
  {
    auto vmic = OneShotInputSource::open(kVmic, clock);
    ASSERT_TRUE(vmic) << "the virtual microphone is refused by the capture engine only";
    EXPECT_EQ(ctl::live_counts().running_io_procs, 1u);
  }
  EXPECT_EQ(ctl::live_counts().io_procs, 0u);

  ASSERT_TRUE(ctl::add_device(input_device("slow", kUsb, {2}, 44100)));
  ctl::fail_call(ctl::Call::ConverterNew, -50, 1);
  auto refused = OneShotInputSource::open("slow", clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "AudioConverterNew failed: -50");
  EXPECT_EQ(ctl::live_counts(), ctl::LiveCounts{});
}

}  // namespace
}  // namespace tolvex::audio::coreaudio::input
