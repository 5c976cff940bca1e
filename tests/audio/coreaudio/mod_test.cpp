/*
 * Tests the shared CoreAudio helpers on the simulated HAL: property reads that turn HAL failures
 * into empty results, the list of input devices a user may pick, move-only property listener
 * guards and RateConverter, which resamples to 48 kHz. Failures are injected with ctl::fail_call,
 * and leaks are checked through ctl::live_counts for strings, listeners and converters. The
 * measure helper turns converter output into a frequency and an RMS level, so resampling is judged
 * by what is heard.
 */
#include "audio/coreaudio/mod.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/coreaudio/virtual_mic.hpp"
#include "common/log.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::audio::coreaudio {
namespace {

using sim_test::input_device;
using sim_test::output_device;
using sim_test::SimHal;
namespace ctl = platform::coreaudio::control;

// all_devices lists IDs in add order; a failed size query or a failed data query gives an empty
// list rather than an error.
TEST_F(SimHal, ReadsAbsorbFailures) {
  auto mic = ctl::add_device(input_device("mic", ca::kAudioDeviceTransportTypeUSB));
  auto spk = ctl::add_device(output_device("spk"));
  ASSERT_TRUE(mic && spk);
  EXPECT_EQ(all_devices(), (std::vector<AudioObjectID>{*mic, *spk}));
  ctl::fail_call(ctl::Call::GetPropertyDataSize, -50);
  EXPECT_TRUE(all_devices().empty());
  ctl::fail_call(ctl::Call::GetPropertyData, -50, 1, ca::kAudioHardwarePropertyDevices);
  EXPECT_TRUE(all_devices().empty());

  EXPECT_EQ(get_cf_string(*mic, ca::kAudioObjectPropertyName), "mic name");
  EXPECT_EQ(get_cf_string(4242, ca::kAudioObjectPropertyName), std::nullopt);
  EXPECT_EQ(get_u32(*mic, ca::kAudioDevicePropertyTransportType), ca::kAudioDeviceTransportTypeUSB);
  // The nominal rate is stored as an 8-byte double, so reading it as a 4-byte value yields nullopt
  // instead of truncating it.
  EXPECT_EQ(get_u32(*mic, ca::kAudioDevicePropertyNominalSampleRate), std::nullopt) << "8 bytes are not a u32";
  ctl::fail_call(ctl::Call::GetPropertyData, ca::kAudioHardwareUnspecifiedError, 1, ca::kAudioDevicePropertyDeviceIsAlive);
  EXPECT_EQ(get_u32(*mic, ca::kAudioDevicePropertyDeviceIsAlive), std::nullopt);

  EXPECT_EQ(translate_uid_to_device("spk"), *spk);
  EXPECT_EQ(translate_uid_to_device("ghost"), std::nullopt);
  // A UID holding a byte that is not valid UTF-8 also yields nullopt.
  EXPECT_EQ(translate_uid_to_device("bad \xff"), std::nullopt);
  ctl::fail_call(ctl::Call::GetPropertyData, -50, 1, ca::kAudioHardwarePropertyTranslateUIDToDevice);
  EXPECT_EQ(translate_uid_to_device("spk"), std::nullopt);
  // Zero live strings shows that every string read or made above was released, including those on
  // failure paths.
  EXPECT_EQ(ctl::live_counts().cf_strings, 0u) << "every string read or made was released";
}

// The list keeps only input devices with readable UIDs, without the virtual microphone. A device
// with no name is shown under its UID.
TEST_F(SimHal, InputDevicesListsWhatTheUserMayPick) {
  ASSERT_TRUE(ctl::add_device(input_device("usb", ca::kAudioDeviceTransportTypeUSB)));
  ASSERT_TRUE(ctl::add_device(output_device("speakers")));
  auto vmic = input_device(std::string(kVirtualMicUid), ca::kAudioDeviceTransportTypeVirtual, {1});
  ASSERT_TRUE(ctl::add_device(vmic));
  auto nameless = input_device("nameless", ca::kAudioDeviceTransportTypeBuiltIn);
  nameless.name.reset();
  ASSERT_TRUE(ctl::add_device(nameless));
  auto hidden = input_device("hidden", ca::kAudioDeviceTransportTypeUSB);
  hidden.unreadable = {ca::kAudioDevicePropertyDeviceUID};
  ASSERT_TRUE(ctl::add_device(hidden));

  EXPECT_EQ(input_devices(), (std::vector<CaptureDeviceInfo>{{"usb", "usb name", false}, {"nameless", "nameless", false}}));
  ASSERT_TRUE(ctl::set_default_input("nameless"));
  auto list = input_devices();
  ASSERT_EQ(list.size(), 2u);
  // JSON keys are id, name and isDefault; only the default device has the flag set.
  EXPECT_EQ(json::dump(to_json(list[1])), R"({"id":"nameless","name":"nameless","isDefault":true})");
  EXPECT_FALSE(list[0].is_default);
  ASSERT_TRUE(ctl::set_default_input(std::string(kVirtualMicUid)));
  // While the virtual microphone is the default, no listed device is marked as default.
  for (auto& d : input_devices()) EXPECT_FALSE(d.is_default) << d.id;

  ctl::reset();
  EXPECT_TRUE(input_devices().empty());
}

// Notifications reach the flags only on flush_notifications. Each guard removes its registration
// when destroyed, and the closures release their shared flags with it.
TEST_F(SimHal, ListenerGuardsLeaveNothingRegistered) {
  auto mic = ctl::add_device(input_device("mic", ca::kAudioDeviceTransportTypeUSB));
  ASSERT_TRUE(mic);
  auto reopen = std::make_shared<std::atomic<bool>>(false);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  {
    auto rate = add_listener(*mic, ca::kAudioDevicePropertyNominalSampleRate, raise_flag(reopen));
    auto gone = add_listener(*mic, ca::kAudioDevicePropertyDeviceIsAlive, lower_flag(alive));
    ASSERT_TRUE(rate && gone);
    EXPECT_EQ(rate->address().scope, ca::kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(ctl::live_counts().listeners, 2u);

    ASSERT_TRUE(ctl::set_nominal_rate("mic", 44100));
    ctl::flush_notifications();
    EXPECT_TRUE(reopen->load());
    EXPECT_TRUE(alive->load());
    ASSERT_TRUE(ctl::set_alive("mic", false));
    ctl::flush_notifications();
    EXPECT_FALSE(alive->load());

    // Moving a guard moves the registration; only the last holder removes it.
    PropertyListener moved = std::move(*rate);
    // Assigning over a moved-from guard drops nothing, so both registrations survive until the
    // block ends.
    rate = std::move(gone);
    EXPECT_EQ(ctl::live_counts().listeners, 2u);
  }
  EXPECT_EQ(ctl::live_counts().listeners, 0u);
  // use_count 1 means the only owner left is the test itself.
  EXPECT_EQ(reopen.use_count(), 1) << "the blocks released the shared flags";
  reopen->store(false);
  ASSERT_TRUE(ctl::set_nominal_rate("mic", 48000));
  ctl::flush_notifications();
  EXPECT_FALSE(reopen->load());

  // A failed registration returns the HAL status as the error, leaves no listener behind and does
  // not keep the flag.
  ctl::fail_call(ctl::Call::AddPropertyListener, -50);
  auto failed = add_listener(*mic, ca::kAudioDevicePropertyNominalSampleRate, raise_flag(reopen));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), -50);
  auto unknown = add_listener(4242, ca::kAudioDevicePropertyDeviceIsAlive, raise_flag(reopen));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ca::kAudioHardwareBadObjectError);
  EXPECT_EQ(ctl::live_counts().listeners, 0u);
  EXPECT_EQ(reopen.use_count(), 1);
}

// At 48 kHz no converter is needed and create succeeds with an empty result; any other rate gets
// one, and a move does not add a second.
TEST(RateConverter, OnlyOtherRatesGetAConverter) {
  auto none = RateConverter::create(2, 48000.0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(ctl::live_counts().converters, 0u);
  {
    auto some = RateConverter::create(2, 44100.0);
    ASSERT_TRUE(some && *some);
    EXPECT_EQ(ctl::live_counts().converters, 1u);
    RateConverter moved = std::move(**some);
    EXPECT_EQ(ctl::live_counts().converters, 1u);
  }
  EXPECT_EQ(ctl::live_counts().converters, 0u);
  ctl::fail_call(ctl::Call::ConverterNew, -50);
  auto failed = RateConverter::create(1, 16000.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "AudioConverterNew failed: -50");
}

// Frequency from interpolated zero crossings of one channel, and its RMS level.
struct ToneMeasure {
  double hz;
  double rms;
};
// Rising zero crossings are placed by linear interpolation: x[i-1] = -0.1 and x[i] = 0.3 give t =
// i - 1 + 0.25. The frequency is rising - 1 periods over (last - first) / rate seconds, so at
// least two crossings are needed. RMS covers x[1] onward.
ToneMeasure measure(const std::vector<float>& interleaved, std::uint32_t channels, double rate, std::size_t skip) {
  std::vector<double> x;
  for (std::size_t i = skip * channels; i < interleaved.size(); i += channels) x.push_back(interleaved[i]);
  double first = -1, last = -1, sum = 0;
  int rising = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    sum += x[i] * x[i];
    if (x[i - 1] < 0 && x[i] >= 0) {
      double t = static_cast<double>(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++rising;
    }
  }
  return {(rising - 1) / ((last - first) / rate), std::sqrt(sum / static_cast<double>(x.size() - 1))};
}

// Two seconds of a 1 kHz tone in 441-frame blocks should give 96,000 frames at 48 kHz. The right
// channel is the left negated, so channel order and sample pairing stay exact through conversion.
TEST(RateConverter, A441kHzSineKeepsItsFrequencyAndLevelAt48kHz) {
  // Tolerances: frequency within 0.05 %, level within 0.1 dB.
  constexpr double kTone = 1000.0, kAmplitude = 0.5, kIn = 44100.0;
  auto conv = RateConverter::create(2, kIn);
  ASSERT_TRUE(conv && *conv);
  std::vector<float> out;
  double phase = 0;
  std::size_t max_block = 0;
  for (int block = 0; block < 200; ++block) {  // 2 s in 10 ms blocks
    std::vector<float> in;
    for (int i = 0; i < 441; ++i) {
      auto v = static_cast<float>(kAmplitude * std::sin(phase));
      phase += 2 * std::numbers::pi * kTone / kIn;
      in.push_back(v);
      in.push_back(-v);
    }
    std::size_t before = out.size();
    (*conv)->convert(in, out);
    max_block = std::max(max_block, (out.size() - before) / 2);
  }
  EXPECT_LE(max_block, 544u) << "a 441-frame block has room for floor(441 x 48000 / 44100) + 64 frames";
  std::size_t frames = out.size() / 2;
  EXPECT_LE(frames, 96000u);
  EXPECT_GE(frames, 96000u - 200) << "only the filter's delay is held back";
  for (std::size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], -out[i + 1]);

  // The first 4800 frames, 0.1 s, are skipped so the filter's start-up does not affect the
  // measurement.
  auto m = measure(out, 2, 48000.0, 4800);
  EXPECT_NEAR(m.hz, kTone, kTone * 0.0005);
  // The reference is amplitude / sqrt(2), the RMS of a sine wave of that amplitude.
  double level_db = 20 * std::log10(m.rms / (kAmplitude / std::sqrt(2.0)));
  EXPECT_NEAR(level_db, 0.0, 0.1);
}

// A failed fill drops its block, logs one warning and leaves out empty. The next three 160-sample
// blocks at 16 kHz should each give up to 480 samples, less the filter's delay.
TEST(RateConverter, AFailedBlockIsDroppedAndTheNextConverts) {
  auto conv = RateConverter::create(1, 16000.0);
  ASSERT_TRUE(conv && *conv);
  std::vector<float> in(160, 0.25f), out;
  log::Capture capture;
  ctl::fail_call(ctl::Call::ConverterFillComplexBuffer, -50);
  (*conv)->convert(in, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::audio::coreaudio"),
            std::vector<std::string>{"audio converter returned -50"});
  for (int i = 0; i < 3; ++i) (*conv)->convert(in, out);
  EXPECT_GT(out.size(), 3 * 480u - 200);
  EXPECT_NEAR(out.back(), 0.25f, 0.01f);
}

}  // namespace
}  // namespace tolvex::audio::coreaudio
