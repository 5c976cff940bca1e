// The capture engine on the simulated HAL. Time is a settle clock: every step moves it 10 ms, lets the worker
// react, then runs one I/O cycle of every device and lets the worker react again, so each scenario unfolds the
// same way every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/coreaudio/input.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "audio/settle_clock.hpp"
#include "common/log.hpp"
#include "platform/coreaudio/sim_fixture.hpp"
#include "platform/webview/event_recorder.hpp"

namespace tolvex::audio::coreaudio::input {
namespace {

namespace ctl = platform::coreaudio::control;
namespace webview = platform::webview;
using capture_bus::BusSubscription;
using capture_bus::RecvOutcome;
using sources::CapturedAudioFrame;
using std::chrono::milliseconds;

// Only log lines under this target are counted by exits(), warnings() and infos().
constexpr std::string_view kInputTarget = "tolvex_lib::audio::coreaudio::input";
// The worker logs this once each time it ends, so counting these lines tells how many workers have
// ended.
const std::string kExited = "mic capture worker exited (no subscribers)";

// values[c] is the constant that channel c carries, so the last pair a reader receives shows which
// device is being captured and which of its channels became the stereo pair.
struct Mic {
  std::string uid;
  std::string name;
  std::uint32_t transport;
  std::uint32_t channels;
  double rate;
  std::vector<float> values;  // the constant each channel carries
};

// The three devices cover mono 48 kHz, stereo 44.1 kHz (which needs the rate converter) and
// four-channel 48 kHz.
const Mic kBuiltIn{"builtin", "Built-in Microphone", ca::kAudioDeviceTransportTypeBuiltIn, 1, 48000, {0.5f}};
const Mic kUsb{"usb", "USB Microphone", ca::kAudioDeviceTransportTypeUSB, 2, 44100, {0.25f, -0.25f}};
const Mic kInterface{"interface", "Audio Interface", ca::kAudioDeviceTransportTypeUSB, 4, 48000,
                     {0.1f, 0.2f, 0.3f, 0.4f}};

struct Reader {
  std::optional<BusSubscription> sub;
  std::vector<CapturedAudioFrame> frames;

  void drain() {
    for (;;) {
      auto r = sub->recv_timeout(milliseconds(0));
      if (r.kind != RecvOutcome::Kind::Frame) return;
      frames.push_back(std::move(r.frame));
    }
  }
  // Every frame holds 960 pairs and follows its predecessor's sequence number.
  void expect_continuous(const char* who) const {
    ASSERT_FALSE(frames.empty()) << who;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].samples.size(), sources::kFramePairs) << who << " frame " << i;
      // Sequence numbers must rise by exactly one from the first frame, so no frame was lost or
      // repeated across device changes and reopens.
      ASSERT_EQ(frames[i].seq, frames.front().seq + i) << who << " frame " << i;
    }
  }
  sources::StereoPair last_pair() const { return frames.back().samples.back(); }
};

class Engine : public sim_test::SimHal {
 protected:
  void SetUp() override {
    SimHal::SetUp();
    // The engine is built after the simulated HAL is set up, with this fixture's app and clock, so
    // its events reach recorder and its waits follow the settle clock.
    engine.emplace(app, clock);
  }

  AudioObjectID plug(const Mic& mic) {
    auto spec = sim_test::input_device(mic.uid, mic.transport, {mic.channels}, mic.rate, mic.name);
    // 480 frames at 48 kHz and 441 at 44.1 kHz, so one run_io_cycle delivers exactly the 10 ms
    // that one step advances.
    spec.buffer_frames = static_cast<std::uint32_t>(mic.rate / 100);  // 10 ms cycles
    auto id = ctl::add_device(spec);
    EXPECT_TRUE(id) << id.error();
    auto values = mic.values;
    // The callback fills the interleaved buffer (frame f, channel c at f * channels + c) with each
    // channel's constant.
    EXPECT_TRUE(ctl::feed_callback(mic.uid, [values](float* data, std::uint32_t frames, std::uint32_t channels) {
      for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c) data[f * channels + c] = values[c];
    }));
    // step() runs one I/O cycle for each uid listed here.
    uids.push_back(mic.uid);
    return *id;
  }

  // The worker is idle on the clock, or it has ended since the last finish().
  void settle() {
    // The predicate also ends the settle when a new worker exit appears; exits_known_ only moves
    // in finish(), so exits from earlier scenarios do not count.
    clock.settle(1, [&] { return exits() > exits_known_; });
  }
  // After the test changed the HAL: its listeners have run before the worker looks again.
  void changed() {
    // Pending HAL property-listener callbacks are delivered first, then the worker is woken, so it
    // sees the change the test just made.
    ctl::flush_notifications();
    clock.poke();
    settle();
  }
  // Each step is 10 ms: the clock moves, the worker reacts, every device still present runs one
  // I/O cycle (removed uids have no id and are skipped), the worker reacts again and all readers
  // drain. A hundred steps make one second.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock.advance(milliseconds(10));
      settle();
      for (auto& uid : uids)
        if (auto id = ctl::device_id(uid)) ctl::run_io_cycle(*id);
      clock.poke();
      settle();
      for (auto* r : readers) r->drain();
    }
  }
  Reader& reader(std::optional<std::string> wanted) {
    // Readers sit in unique_ptrs, so the returned reference and the pointers in readers stay valid
    // while owned grows.
    auto& r = owned.emplace_back(std::make_unique<Reader>());
    r->sub.emplace(engine->subscribe(std::move(wanted)));
    readers.push_back(r.get());
    return *r;
  }
  void leave(Reader& r) {
    // Draining before the subscription is dropped keeps the frames already queued for it.
    r.drain();
    r.sub.reset();
    std::erase(readers, &r);
  }
  std::size_t exits() const {
    auto lines = logs.messages(log::Level::Info, kInputTarget);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), kExited));
  }
  // With every reader gone: time passes until the worker has ended.
  void finish(std::size_t expected_exits = 1) {
    // Resetting every subscription leaves the worker without subscribers, so it ends. Time then
    // moves 10 ms at a time until the expected number of exits has been logged.
    for (auto* r : readers) r->sub.reset();
    readers.clear();
    auto done = [&] { return exits() >= expected_exits; };
    while (!done()) {
      clock.advance(milliseconds(10));
      clock.settle(1, done);
    }
    // Later settles stop only on exits newer than this count.
    exits_known_ = exits();
  }
  std::vector<std::string> warnings() const { return logs.messages(log::Level::Warn, kInputTarget); }
  std::vector<std::string> infos() const { return logs.messages(log::Level::Info, kInputTarget); }
  std::string opened(const std::string& uid, const Mic& mic) const {
    // The expected open message for a device, with the uid turned into its current HAL object id.
    return fmt::format("mic capture open: device {} ({} ch @ {} Hz)", *ctl::device_id(uid), mic.channels, mic.rate);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : recorder.events()) {
      // Every event the engine emits must go to the main window.
      EXPECT_EQ(e.target, "main") << e.name;
      out.emplace_back(e.name, e.payload);
    }
    return out;
  }

  test_clock::SettleClock clock;
  log::Capture logs;
  webview::AppHandle app = webview::App::create();
  webview::EventRecorder recorder{app};
  std::optional<CaptureEngine> engine;
  std::vector<std::string> uids;
  std::vector<std::unique_ptr<Reader>> owned;
  std::vector<Reader*> readers;
  std::size_t exits_known_ = 0;
};

std::string fallback_json(const char* kind, std::optional<std::string> id, std::optional<std::string> name) {
  // The payload is rendered through to_json and dump, so tests compare exact event strings, key
  // order included.
  return json::dump(to_json(CaptureFallback{kind, std::move(id), std::move(name)}));
}

TEST(CaptureFallback, SerialisesItsThreeKeysInOrder) {
  EXPECT_EQ(fallback_json("fallback", "usb", "Built-in Microphone"),
            R"({"kind":"fallback","deviceId":"usb","deviceName":"Built-in Microphone"})");
  // Missing id and name are written as null, not left out.
  EXPECT_EQ(fallback_json("switched", std::nullopt, std::nullopt),
            R"({"kind":"switched","deviceId":null,"deviceName":null})");
}

TEST_F(Engine, SubscribersKeepOneContinuousStreamThroughLossFallbackRestoreAndSwitches) {
  plug(kBuiltIn);
  plug(kUsb);
  plug(kInterface);
  ASSERT_TRUE(ctl::set_default_input("builtin"));

  // Both readers want usb, so a single open serves them both.
  Reader& a = reader("usb");
  Reader& b = reader("usb");
  settle();
  step(100);
  // Exactly one open is logged: usb at its own rate and channel count.
  EXPECT_EQ(infos(), std::vector<std::string>{opened("usb", kUsb)});
  EXPECT_NEAR(a.last_pair()[0], 0.25f, 1e-3f) << "44.1 kHz stereo arrives through the converter";
  EXPECT_NEAR(a.last_pair()[1], -0.25f, 1e-3f);
  // One second of 44.1 kHz audio is close to fifty 48 kHz frames (less the converter's delay).
  EXPECT_GE(a.frames.size(), 48u);
  EXPECT_LE(a.frames.size(), 50u);
  EXPECT_TRUE(events().empty()) << "the first open of a worker announces nothing";

  // Unplugged: the capture fails twice, one second apart, then falls back to the default input.
  ASSERT_TRUE(ctl::remove_device("usb"));
  changed();
  // After 20 steps only the first failure has been logged; the retry comes one second after it.
  step(20);
  const std::string not_found = "mic capture open failed: input device \"usb\" not found";
  EXPECT_EQ(warnings(), std::vector<std::string>{not_found});
  step(100);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            not_found, not_found, "input \"usb\" stays unavailable; falling back to default input"}));
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"mic-capture-fallback", fallback_json("fallback", "usb", "Built-in Microphone")}}));
  step(50);
  EXPECT_EQ(a.last_pair(), (sources::StereoPair{0.5f, 0.5f})) << "a mono microphone gives equal sides";

  // Plugged back in: the device list tells the worker at once.
  plug(kUsb);
  // plug pushed "usb" a second time, but uids already holds it from the first plug; removing the
  // duplicate keeps usb at one I/O cycle per step.
  uids.pop_back();
  changed();
  step(1);
  // The open is logged just before the message saying the device is back.
  EXPECT_EQ(infos().end()[-2], opened("usb", kUsb));
  EXPECT_EQ(infos().back(), "input \"usb\" is back; capturing it again");
  EXPECT_EQ(events().back(),
            (std::pair<std::string, std::string>{"mic-capture-restored",
                                                 fallback_json("restored", "usb", "USB Microphone")}));
  step(100);
  EXPECT_NEAR(b.last_pair()[1], -0.25f, 1e-3f);

  // A new subscriber that follows the default input wins for everybody.
  Reader& c = reader(std::nullopt);
  step(50);
  EXPECT_EQ(events().back(), (std::pair<std::string, std::string>{
                                 "mic-capture-fallback", fallback_json("switched", std::nullopt, "Built-in Microphone")}));
  // a asked for usb, yet it now receives the built-in values, because c's later wish applies to
  // every subscriber.
  EXPECT_EQ(a.last_pair(), (sources::StereoPair{0.5f, 0.5f}));

  // The default input changes while the capture follows it.
  ASSERT_TRUE(ctl::set_default_input("interface"));
  changed();
  step(50);
  EXPECT_EQ(events().back(), (std::pair<std::string, std::string>{
                                 "mic-capture-fallback", fallback_json("switched", std::nullopt, "Audio Interface")}));
  EXPECT_EQ(c.last_pair(), (sources::StereoPair{0.1f, 0.2f})) << "a 4-channel interface gives its first two";
  // Four events so far: fallback, restored and two switches.
  EXPECT_EQ(events().size(), 4u);

  // A steady stretch, then a change of the interface's rate, which reopens it at the new rate.
  step(3000);
  ASSERT_TRUE(ctl::set_nominal_rate("interface", 44100));
  changed();
  step(100);
  EXPECT_EQ(infos().back(), "mic capture open: device " + std::to_string(*ctl::device_id("interface")) +
                                " (4 ch @ 44100 Hz)");
  EXPECT_NEAR(c.last_pair()[1], 0.2f, 1e-3f);
  // Reopening the same device at a new rate adds no event.
  EXPECT_EQ(events().size(), 4u) << "the same device again is no switch";

  for (auto* r : {&a, &b, &c}) r->drain();
  a.expect_continuous("a");
  b.expect_continuous("b");
  c.expect_continuous("c");
  EXPECT_EQ(a.frames.front().seq, 0u);
  // b and c end on a's sequence number because all subscribers share one stream.
  EXPECT_EQ(b.frames.back().seq, a.frames.back().seq);
  EXPECT_EQ(c.frames.back().seq, a.frames.back().seq);
  // The run has 3571 steps of 10 ms, about 35.7 s or roughly 1785 frames at fifty a second, so
  // more than 1700 means frames flowed for nearly the whole run.
  EXPECT_GT(a.frames.size(), 1700u);

  // The last subscriber leaving ends the worker, which leaves nothing behind.
  leave(a);
  leave(b);
  step(5);
  // c still subscribes, so the worker keeps running after a and b leave.
  EXPECT_EQ(exits(), 0u);
  leave(c);
  step(1);
  EXPECT_EQ(exits(), 1u);
  finish();
  ctl::flush_notifications();
  // After the worker ends and notifications are flushed, the control layer's live counts must
  // equal a default-constructed LiveCounts.
  EXPECT_EQ(ctl::live_counts(), ctl::LiveCounts{});
}

TEST_F(Engine, AMissingMicrophoneFailsTwiceOneSecondApartThenFallsBack) {
  plug(kBuiltIn);
  ASSERT_TRUE(ctl::set_default_input("builtin"));
  // Without a device-list listener the return is only found by the check every five seconds.
  ctl::fail_call(ctl::Call::AddPropertyListener, ca::kAudioHardwareUnspecifiedError, 1,
                 ca::kAudioHardwarePropertyDevices);
  Reader& r = reader("usb");
  settle();
  const std::string not_found = "mic capture open failed: input device \"usb\" not found";
  // settle alone is enough for the first open attempt and its failure.
  EXPECT_EQ(warnings(), std::vector<std::string>{not_found});
  step(99);
  // The retry comes one second (100 steps) after the first failure, so 99 steps add nothing.
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(r.frames.empty());
  step(1);
  // The 100th step brings the second failure and the fallback. The device-list listener failure is
  // logged after the fallback message.
  EXPECT_EQ(warnings(), (std::vector<std::string>{not_found, not_found,
                                                  "input \"usb\" stays unavailable; falling back to default input",
                                                  fmt::format("device-list listener failed: {}",
                                                              ca::kAudioHardwareUnspecifiedError)}));
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"mic-capture-fallback", fallback_json("fallback", "usb", "Built-in Microphone")}}));

  plug(kUsb);
  changed();
  // Without the device-list listener nothing happens until the five-second check: 498 steps after
  // the plug give no event, and two more (500 steps, 5 s) restore usb.
  step(498);
  EXPECT_EQ(events().size(), 1u);
  step(2);
  EXPECT_EQ(events().back().first, "mic-capture-restored");
  r.expect_continuous("r");
  // The stream starts at seq 0 even though the first open failed, because the fallback produced
  // the first frame.
  EXPECT_EQ(r.frames.front().seq, 0u);
  finish();
}

TEST_F(Engine, AFailedReturnKeepsTheFallbackForFiveSeconds) {
  plug(kBuiltIn);
  ASSERT_TRUE(ctl::set_default_input("builtin"));
  Reader& r = reader("usb");
  settle();
  step(100);
  ASSERT_EQ(events().size(), 1u);
  const auto opens_before = infos().size();

  // The device comes back, but opening it fails once.
  ctl::fail_call(ctl::Call::CreateIOProc, ca::kAudioHardwareIllegalOperationError, 1);
  plug(kUsb);
  changed();
  // The restore attempt fails, so the worker reopens the default input. That adds one open line
  // but no event, since the device is unchanged.
  step(1);
  EXPECT_EQ(warnings().back(),
            fmt::format("mic capture open failed: input IOProc creation failed: {}",
                        ca::kAudioHardwareIllegalOperationError));
  EXPECT_EQ(infos().size(), opens_before + 1) << "the default input again";
  EXPECT_EQ(events().size(), 1u) << "no switch: it is the same device";
  step(498);
  EXPECT_EQ(events().size(), 1u);
  // The next try comes 500 steps (five seconds) later and succeeds.
  step(2);
  EXPECT_EQ(events().back().first, "mic-capture-restored");
  r.expect_continuous("r");
  finish();
}

TEST_F(Engine, TheVirtualMicrophoneIsNeverCaptured) {
  sim_test::DriverHome home(std::string("1.0.0"), "engine_driver");
  ctl::reset();
  plug(kBuiltIn);
  plug(kInterface);
  ASSERT_TRUE(ctl::set_default_input("builtin"));
  // Asking for the virtual microphone leads to the default input being captured instead, with a
  // single warning.
  Reader& r = reader(std::string(kVirtualMicUid));
  settle();
  step(20);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"the chosen microphone is Tolvex Microphone; capturing the default input instead"});
  EXPECT_EQ(r.last_pair(), (sources::StereoPair{0.5f, 0.5f}));

  // It follows the default input like a capture that wants none.
  ASSERT_TRUE(ctl::set_default_input("interface"));
  changed();
  step(30);
  EXPECT_EQ(infos().back(), opened("interface", kInterface));
  EXPECT_EQ(r.last_pair(), (sources::StereoPair{0.1f, 0.2f}));
  finish();
}

TEST_F(Engine, TheLatestWishHoldsForEverybodyWithOneReopen) {
  plug(kBuiltIn);
  plug(kInterface);
  ASSERT_TRUE(ctl::set_default_input("builtin"));
  Reader& a = reader("builtin");
  settle();
  step(10);
  // b's wish moves the capture to interface for everyone, a included; c asks for the same device,
  // so no third open follows.
  Reader& b = reader("interface");
  step(10);
  Reader& c = reader("interface");
  step(10);
  EXPECT_EQ(infos(), (std::vector<std::string>{opened("builtin", kBuiltIn), opened("interface", kInterface)}));
  EXPECT_EQ(a.last_pair(), b.last_pair());
  EXPECT_EQ(c.last_pair(), (sources::StereoPair{0.1f, 0.2f}));
  EXPECT_TRUE(events().empty()) << "a wanted device is no switch";
  finish();
}

TEST_F(Engine, AWorkerEndsWithItsLastSubscriberAndTheNextStartsAfresh) {
  plug(kBuiltIn);
  ASSERT_TRUE(ctl::set_default_input("builtin"));
  Reader& first = reader(std::nullopt);
  settle();
  step(20);
  // Twenty steps of 10 ms give ten 20 ms frames, seq 0..9.
  ASSERT_EQ(first.frames.size(), 10u);
  EXPECT_EQ(first.frames.back().seq, 9u);
  leave(first);
  // After the only subscriber leaves, one step is enough for the worker to end.
  step(1);
  EXPECT_EQ(exits(), 1u);
  finish(1);

  Reader& second = reader(std::nullopt);
  settle();
  step(4);
  ASSERT_EQ(second.frames.size(), 2u);
  // A new worker starts its sequence again at 0.
  EXPECT_EQ(second.frames.front().seq, 0u);
  EXPECT_NE(second.frames.front().captured_at_ms, 0u);
  finish(2);
}

// One fault case: what names the test, call and selector choose the HAL call that fails once,
// warning is the first warning expected and retry_steps is how long recovery takes.
struct OpenFault {
  const char* what;
  ctl::Call call;
  ca::AudioObjectPropertySelector selector;
  std::string warning;
  int retry_steps = 100;  // until the worker tries again
};

class EngineOpenFault : public Engine, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(EngineOpenFault, IsLoggedAndTheCaptureRecovers) {
  const auto& fault = GetParam();
  plug(kUsb);
  ASSERT_TRUE(ctl::set_default_input("usb"));
  // The chosen call fails only once, so a later attempt succeeds.
  ctl::fail_call(fault.call, ca::kAudioHardwareUnspecifiedError, 1, fault.selector);
  Reader& r = reader(std::nullopt);
  settle();
  step(99);
  EXPECT_EQ(warnings().front(), fault.warning);
  // Ten steps beyond the retry interval give the recovered open time to deliver frames.
  step(fault.retry_steps + 10);
  EXPECT_EQ(infos().back(), opened("usb", kUsb));
  EXPECT_NEAR(r.last_pair()[0], 0.25f, 1e-3f);
  finish();
}

// The error code as text, as it appears at the end of the warnings below.
const std::string kWhat = std::to_string(ca::kAudioHardwareUnspecifiedError);
// Listener failures are only logged, and the capture still ends up open on usb. The converter case
// needs 500 steps before the capture recovers, while the others use the default 100.
INSTANTIATE_TEST_SUITE_P(
    Faults, EngineOpenFault,
    ::testing::Values(
        OpenFault{"rate", ctl::Call::GetPropertyData, ca::kAudioDevicePropertyNominalSampleRate,
                  "mic capture open failed: input device has no nominal sample rate"},
        OpenFault{"layout", ctl::Call::GetPropertyData, ca::kAudioDevicePropertyStreamConfiguration,
                  "mic capture open failed: stream configuration query failed: " + kWhat},
        OpenFault{"proc", ctl::Call::CreateIOProc, 0, "mic capture open failed: input IOProc creation failed: " + kWhat},
        OpenFault{"start", ctl::Call::DeviceStart, 0,
                  "mic capture open failed: input AudioDeviceStart failed: " + kWhat},
        OpenFault{"default", ctl::Call::GetPropertyData, ca::kAudioHardwarePropertyDefaultInputDevice,
                  "mic capture open failed: no default input device"},
        OpenFault{"converter", ctl::Call::ConverterNew, 0, "mic rate converter failed: AudioConverterNew failed: " + kWhat,
                  500},
        OpenFault{"alive listener", ctl::Call::AddPropertyListener, ca::kAudioDevicePropertyDeviceIsAlive,
                  "DeviceIsAlive listener failed: " + kWhat},
        OpenFault{"rate listener", ctl::Call::AddPropertyListener, ca::kAudioDevicePropertyNominalSampleRate,
                  "nominal-rate listener failed: " + kWhat},
        OpenFault{"default listener", ctl::Call::AddPropertyListener, ca::kAudioHardwarePropertyDefaultInputDevice,
                  "default-input listener failed: " + kWhat}),
    [](const auto& info) {
      std::string name = info.param.what;
      // Parameter names in test names may not contain spaces, so "alive listener" becomes
      // alive_listener.
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace
}  // namespace tolvex::audio::coreaudio::input
