#include "audio/coreaudio/input.hpp"

#include <gtest/gtest.h>

#include "audio/coreaudio/virtual_mic.hpp"
#include "common/log.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::audio::coreaudio::input {
namespace {

using sim_test::input_device;
using sim_test::SimHal;
namespace ctl = platform::coreaudio::control;

constexpr std::uint32_t kBuiltIn = ca::kAudioDeviceTransportTypeBuiltIn;
constexpr std::uint32_t kUsb = ca::kAudioDeviceTransportTypeUSB;
constexpr std::uint32_t kBluetooth = ca::kAudioDeviceTransportTypeBluetooth;
constexpr std::uint32_t kAggregate = ca::kAudioDeviceTransportTypeAggregate;
constexpr std::uint32_t kAutoAggregate = ca::kAudioDeviceTransportTypeAutoAggregate;
constexpr std::uint32_t kVirtual = ca::kAudioDeviceTransportTypeVirtual;
constexpr std::uint32_t kUnreadable = 1;  // marker: the transport property cannot be read
constexpr std::uint32_t kOutputOnly = 2;  // marker: no input streams

const std::string kVmic(kVirtualMicUid);
const std::string kNoOther =
    "the Mac's input is Tolvex Microphone and no other microphone is available; pick your microphone in System "
    "Settings";

struct Dev {
  std::string uid;
  std::uint32_t transport;
};

void install(const std::vector<Dev>& devs) {
  for (auto& d : devs) {
    ctl::DeviceSpec spec = input_device(d.uid, d.transport);
    if (d.transport == kUnreadable) spec.unreadable = {ca::kAudioDevicePropertyTransportType};
    if (d.transport == kOutputOnly) {
      spec.input_buffers.clear();
      spec.output_channels = 2;
    }
    if (d.uid == kVmic) spec.name = "Tolvex Microphone";
    ASSERT_TRUE(ctl::add_device(spec)) << d.uid;
  }
}

std::string uid_of(AudioObjectID id) { return get_cf_string(id, ca::kAudioDevicePropertyDeviceUID).value_or("?"); }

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

class Choice : public SimHal, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choice, FollowsTheRules) {
  const auto& c = GetParam();
  install(c.devices);
  if (c.default_uid) {
    ASSERT_TRUE(ctl::set_default_input(*c.default_uid));
  }
  log::Capture capture;
  auto chosen = choose_input_device(c.wanted, c.log);
  if (c.is_error) {
    ASSERT_FALSE(chosen) << uid_of(*chosen);
    EXPECT_EQ(chosen.error(), c.want);
  } else {
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(uid_of(*chosen), c.want);
    EXPECT_NE(uid_of(*chosen), kVmic);
  }
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::audio::coreaudio::input"), c.warnings);
}

const std::string kSubst = "the Mac's input is Tolvex Microphone; capturing \"";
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
      std::string name = info.param.what;
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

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

TEST_F(SimHal, ChannelCountIsTheFirstInputBuffers) {
  struct Case {
    std::vector<std::uint32_t> layout;
    std::uint32_t channels;
  } cases[] = {{{1}, 1}, {{2}, 2}, {{4}, 4}, {{1, 1}, 1}, {{2, 6}, 2}, {{}, 0}};
  int n = 0;
  for (auto& c : cases) {
    auto id = ctl::add_device(input_device("dev" + std::to_string(n++), kUsb, c.layout));
    ASSERT_TRUE(id);
    auto count = input_channel_count(*id);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, c.channels);
  }
  auto id = ctl::add_device(input_device("failing", kUsb));
  ctl::fail_call(ctl::Call::GetPropertyData, -50, 1, ca::kAudioDevicePropertyStreamConfiguration);
  EXPECT_EQ(input_channel_count(*id).error(), "stream configuration query failed: -50");
  EXPECT_EQ(input_channel_count(4242).error(),
            "stream configuration query failed: " + std::to_string(ca::kAudioHardwareBadObjectError));
}

TEST_F(SimHal, CandidatesAreInputDevicesWithReadableUids) {
  install({{"builtin", kBuiltIn}, {"speakers", kOutputOnly}, {"odd", kUnreadable}, {kVmic, kVirtual}});
  auto spec = input_device("nameless", kUsb);
  spec.unreadable = {ca::kAudioDevicePropertyDeviceUID};
  ASSERT_TRUE(ctl::add_device(spec));
  EXPECT_EQ(input_candidates(),
            (std::vector<InputCandidate>{{"builtin", kBuiltIn}, {"odd", 0}, {kVmic, kVirtual}}));
}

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

TEST_F(SimHal, TheInstalledDriversMicrophoneIsNeverChosen) {
  sim_test::DriverHome home(std::string("0.1.0"));
  ctl::reset();
  ASSERT_TRUE(ctl::add_device(input_device("builtin", kBuiltIn)));
  ASSERT_TRUE(ctl::set_default_input(kVmic));
  auto chosen = choose_input_device(std::nullopt, false);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(uid_of(*chosen), "builtin");
}

}  // namespace
}  // namespace tolvex::audio::coreaudio::input
