// The tone probe: end to end through the virtual-microphone driver of the simulated HAL (played into its sink,
// heard back on the virtual microphone), and its counting rules against a scripted source and sink.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>

#include "audio/coreaudio/input.hpp"
#include "audio/coreaudio/output.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "commands/tone_probe.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::commands {
namespace {

using namespace std::chrono_literals;
namespace ca = platform::coreaudio;
namespace ctl = platform::coreaudio::control;
using audio::output::SinkError;
using audio::output::SinkResult;
using audio::sources::CapturedAudioFrame;

// probe_tone is one second of a 440 Hz sine at 48000 samples per second. It is computed in float
// with 2π as 6.2831855f, scaled by 0.4 of 32767 and truncated toward zero. The test repeats that
// single-precision arithmetic at a few indices, so the samples must come from the same steps.
TEST(ProbeTone, SamplesInSinglePrecision) {
  auto tone = probe_tone();
  ASSERT_EQ(tone.size(), 48000u);
  EXPECT_EQ(tone[0], 0);
  for (std::size_t i : {1u, 27u, 100u, 47999u}) {
    const float x = (static_cast<float>(i) * 440.0f) / 48000.0f * 6.2831855f;
    EXPECT_EQ(tone[i], static_cast<std::int16_t>(std::trunc(std::sin(x) * 0.4f * 32767.0f))) << i;
  }
  // trunc(0.4 * 32767) = trunc(13106.8) = 13106.
  EXPECT_EQ(*std::max_element(tone.begin(), tone.end()), 13106);  // 0.4 of full scale
}

// Whenever the source waits for audio, 20 ms pass: both devices run two 10 ms cycles, sink first.
class LoopClock final : public Clock {
 public:
  Instant now() const override { return t_; }
  // Wall time is a fixed epoch offset plus the elapsed steady time, so the two clocks move
  // together.
  WallTime wall_now() const override {
    return WallTime(std::chrono::milliseconds(1'700'000'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(t_ - Instant{});
  }
  // Sleeping never moves the clock backwards; an earlier deadline leaves it unchanged.
  void sleep_until(Instant deadline) override { t_ = std::max(t_, deadline); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any&, Instant,
                  const std::function<bool()>& pred) override {
    // If the predicate already holds, the call returns without running the devices or advancing
    // time.
    if (pred()) return true;
    // The caller's lock is released while the simulated HAL runs two sink cycles and two
    // microphone cycles, which is 20 ms of audio with 10 ms buffers. It is retaken before the
    // predicate is checked again, as a condition wait would do.
    lock.unlock();
    for (int i = 0; i < 2; ++i) {
      ctl::run_io_cycle(sink);
      ctl::run_io_cycle(mic);
    }
    lock.lock();
    t_ += 20ms;
    return pred();
  }

  // Device ids for the I/O cycles; the test fills them in after opening the devices, and they are
  // 0 until then.
  ca::AudioObjectID sink = 0;
  ca::AudioObjectID mic = 0;

 private:
  Instant t_ = Instant(std::chrono::hours(1));
};

class ThroughTheDriver : public sim_test::SimHal {
 protected:
  // Looks the device up by uid and sets its buffer to 480 frames, 10 ms at 48 kHz, so each
  // run_io_cycle of the LoopClock moves 10 ms of audio.
  ca::AudioObjectID with_10ms_cycles(std::string_view uid) {
    auto id = ctl::device_id(uid);
    EXPECT_TRUE(id);
    std::uint32_t frames = 480;
    ca::AudioObjectPropertyAddress fsiz{ca::kAudioDevicePropertyBufferFrameSize, ca::kAudioObjectPropertyScopeGlobal,
                                        ca::kAudioObjectPropertyElementMain};
    EXPECT_EQ(ca::AudioObjectSetPropertyData(*id, &fsiz, 0, nullptr, sizeof frames, &frames), 0);
    return *id;
  }

  sim_test::DriverHome home{std::string("1.0.0"), "tone_probe_driver"};
  audio::coreaudio::output::CoreAudioEngine engine;
  LoopClock clock;
  std::vector<float> levels;
};

TEST_F(ThroughTheDriver, ToneComesBackOnTheVirtualMicrophone) {
  // The sink is the virtual microphone's render side and the source listens on the virtual
  // microphone's own uid, so only the driver's loop carries the tone from one to the other.
  auto sink = engine.open(audio::output::OutputTarget::VirtualMic, false);
  ASSERT_TRUE(sink) << sink.error();
  clock.sink = with_10ms_cycles(audio::coreaudio::kVirtualMicSinkUid);
  clock.mic = with_10ms_cycles(audio::coreaudio::kVirtualMicUid);
  auto source = audio::coreaudio::input::OneShotInputSource::open(std::string(audio::coreaudio::kVirtualMicUid), clock);
  ASSERT_TRUE(source) << source.error();

  auto heard = run_tone_probe(**sink, *source, [&](float peak) { levels.push_back(peak); }, clock);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_TRUE(*heard);
  // There are at least ten level reports, the last being the closing 0.0, and the loudest is near
  // the tone's 0.4 amplitude.
  ASSERT_GE(levels.size(), 10u);
  EXPECT_EQ(levels.back(), 0.0f);
  EXPECT_NEAR(*std::max_element(levels.begin(), levels.end()), 0.4f, 0.01f);
  EXPECT_EQ((**sink).queued_frames().value(), 0u) << "the whole tone was played";
}

TEST_F(ThroughTheDriver, SilentPathAnswersFalseWithZeroLevels) {
  // A USB input fed with silence becomes the source while the tone still goes into the
  // virtual-microphone sink, so nothing can be heard.
  ASSERT_TRUE(ctl::add_device(sim_test::input_device("mic", ca::kAudioDeviceTransportTypeUSB, {1})));
  ASSERT_TRUE(ctl::feed_silence("mic"));
  auto sink = engine.open(audio::output::OutputTarget::VirtualMic, false);
  ASSERT_TRUE(sink) << sink.error();
  clock.sink = with_10ms_cycles(audio::coreaudio::kVirtualMicSinkUid);
  clock.mic = with_10ms_cycles("mic");
  auto source = audio::coreaudio::input::OneShotInputSource::open("mic", clock);
  ASSERT_TRUE(source) << source.error();
  // Elapsed time is measured from here; the probe plays the full second and stops once the sink
  // drains, before the three-second limit.
  const auto start = clock.now();

  auto heard = run_tone_probe(**sink, *source, [&](float peak) { levels.push_back(peak); }, clock);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_FALSE(*heard);
  EXPECT_EQ(levels, std::vector<float>(levels.size(), 0.0f));
  EXPECT_GE(clock.now() - start, 1s) << "played the whole second";
  EXPECT_LT(clock.now() - start, 3s) << "ended when the sink had drained";
}

// ---- counting rules ----

// Time moves 20 ms per frame the scripted source hands out.
class FrameClock final : public Clock {
 public:
  Instant now() const override { return t; }
  WallTime wall_now() const override { return WallTime{}; }
  void sleep_until(Instant deadline) override { t = std::max(t, deadline); }
  // Waiting never runs anything or advances time; only frames handed out by the scripted source
  // and sleeps move the clock.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, Instant,
                  const std::function<bool()>& pred) override {
    return pred();
  }
  Instant t = Instant(std::chrono::hours(1));
};

// Frames whose loudest sample (on the right channel) follows a script, then the end or an error.
class ScriptedSource final : public audio::sources::AudioSource {
 public:
  ScriptedSource(FrameClock& clock, std::vector<float> peaks, std::optional<std::string> error = {})
      : clock_(clock), peaks_(std::move(peaks)), error_(std::move(error)) {}
  Result<std::optional<CapturedAudioFrame>> next_frame() override {
    // Once the script is used up, each call returns the given error, or else the empty optional
    // that ends the stream.
    if (next_ == peaks_.size()) {
      if (error_) return fail(*error_);
      return std::optional<CapturedAudioFrame>();
    }
    clock_.t += 20ms;
    ++read;
    CapturedAudioFrame frame;
    // Each frame is 960 stereo pairs, 20 ms at 48 kHz. The peak is negated on the right channel,
    // so the probe must use magnitude, and the NaN on the left must not reach the reported levels.
    frame.samples.assign(960, {0.0f, 0.0f});
    frame.samples[100][1] = -peaks_[next_++];
    frame.samples[200][0] = std::nanf("");
    return std::optional<CapturedAudioFrame>(std::move(frame));
  }
  int read = 0;

 private:
  FrameClock& clock_;
  std::vector<float> peaks_;
  std::optional<std::string> error_;
  std::size_t next_ = 0;
};

// A ring of `capacity` samples that its "device" drains by 960 samples per 20 ms of the clock, unless stuck.
class ScriptedSink final : public audio::output::OutputSink {
 public:
  // drained_at_ starts at the clock's time of construction, so only time passing after that drains
  // the ring.
  explicit ScriptedSink(FrameClock& clock) : clock_(clock), drained_at_(clock.t) {}
  SinkResult<std::size_t> queued_frames() override {
    if (fail_queued) return std::unexpected(*fail_queued);
    drain();
    return queued_;
  }
  // This reads the queue without draining it first, so it can report less room than a write would
  // find.
  SinkResult<std::size_t> writable_frames() override { return capacity - queued_; }
  SinkResult<std::size_t> write(std::span<const std::int16_t> pcm) override {
    if (fail_write) return std::unexpected(*fail_write);
    drain();
    // A write takes only what fits under capacity and returns that count; taken adds up every
    // accepted sample.
    const std::size_t n = std::min(pcm.size(), capacity - queued_);
    queued_ += n;
    taken += n;
    return n;
  }
  SinkResult<std::size_t> write_f32_stereo(std::span<const float>) override { return 0u; }
  SinkResult<std::uint32_t> prime_silence(std::uint32_t) override { return 0u; }
  SinkResult<void> discard_queued() override { return {}; }
  std::string device_name() const override { return "scripted"; }

  std::size_t capacity = 9600;
  bool stuck = false;
  std::optional<SinkError> fail_write;
  std::optional<SinkError> fail_queued;
  std::size_t taken = 0;

 private:
  void drain() {
    // Only whole 20 ms periods drain: 50 ms since the last drain removes 2 * 960 samples and
    // leaves 10 ms for the next call. A stuck sink still consumes the periods but removes nothing.
    const auto periods = static_cast<std::size_t>((clock_.t - drained_at_) / 20ms);
    drained_at_ += periods * 20ms;
    if (!stuck) queued_ -= std::min(queued_, periods * 960);
  }
  FrameClock& clock_;
  Clock::Instant drained_at_;
  std::size_t queued_ = 0;
};

// A level is the peak of a block of five frames (100 ms). A trailing partial block is never
// reported, and each finished case ends with a 0.0 report. Heard needs some peak strictly above
// 0.05, so ten frames at exactly 0.05 give two block reports and false.
TEST(ToneProbeRules, ThresholdAndLevelReports) {
  const struct {
    const char* name;
    std::vector<float> peaks;
    bool heard;
    std::vector<float> levels;
  } cases[] = {
      {"exactly 0.05", std::vector<float>(10, 0.05f), false, {0.05f, 0.05f, 0.0f}},
      {"0.0501", {0, 0, 0.0501f, 0, 0}, true, {0.0501f, 0.0f}},
      {"loudest of five", {0.1f, 0.3f, 0.2f, 0, 0, 0.01f}, true, {0.3f, 0.0f}},
      {"ends after 3 frames", {0, 0.2f, 0}, true, {0.0f}},  // no report before the end: block peak alone
      {"ends at once", {}, false, {0.0f}},
  };
  for (const auto& c : cases) {
    FrameClock clock;
    ScriptedSource source(clock, c.peaks);
    ScriptedSink sink(clock);
    std::vector<float> levels;
    auto heard = run_tone_probe(sink, source, [&](float p) { levels.push_back(p); }, clock);
    ASSERT_TRUE(heard) << c.name << ": " << heard.error();
    EXPECT_EQ(*heard, c.heard) << c.name;
    EXPECT_EQ(levels, c.levels) << c.name;
  }
}

// With a draining sink, the whole 48000-sample tone is taken and the probe stops after 50 frames,
// one second at 20 ms each.
TEST(ToneProbeRules, StopsOnceTheSinkDrainedOrAfterThreeSeconds) {
  {
    FrameClock clock;
    ScriptedSource source(clock, std::vector<float>(1000, 0.0f));
    ScriptedSink sink(clock);
    ASSERT_TRUE(run_tone_probe(sink, source, [](float) {}, clock));
    EXPECT_EQ(sink.taken, 48000u);
    EXPECT_EQ(source.read, 50) << "one second of tone at the device's pace";
  }
  {
    FrameClock clock;
    ScriptedSource source(clock, std::vector<float>(1000, 0.0f));
    ScriptedSink sink(clock);
    sink.stuck = true;  // its device stopped: nothing ever drains
    ASSERT_TRUE(run_tone_probe(sink, source, [](float) {}, clock));
    // A stuck sink stays at its 9600-sample capacity, so the probe runs to the time limit: 150
    // frames is exactly 3 s and continues, so it stops after frame 151.
    EXPECT_EQ(source.read, 151) << "exactly 3 s still continues";
    EXPECT_EQ(sink.taken, 9600u);
  }
}

// Each error ends the probe with that message and without the closing 0.0 level, so the list is
// empty or ends in a nonzero block peak.
TEST(ToneProbeRules, ErrorsEndWithoutTheFinalReport) {
  const struct {
    const char* name;
    std::optional<SinkError> write;
    std::optional<SinkError> queued;
    std::optional<std::string> source;
    const char* error;
  } cases[] = {
      {"device gone on the first write", SinkError::device_gone(), {}, {}, "render device invalidated"},
      {"queue unreadable", {}, SinkError::failed("ring lost"), {}, "ring lost"},
      {"source failed", {}, {}, std::string("capture stalled badly"), "capture stalled badly"},
  };
  for (const auto& c : cases) {
    FrameClock clock;
    // The failing source delivers seven loud frames first, one full block of five, so its level
    // list holds 0.3 before the error arrives.
    ScriptedSource source(clock, c.source ? std::vector<float>(7, 0.3f) : std::vector<float>(1000, 0.3f), c.source);
    ScriptedSink sink(clock);
    sink.capacity = 48000;  // the whole tone at once, so the queue is read from the first frame on
    sink.fail_write = c.write;
    sink.fail_queued = c.queued;
    std::vector<float> levels;
    auto heard = run_tone_probe(sink, source, [&](float p) { levels.push_back(p); }, clock);
    ASSERT_FALSE(heard) << c.name;
    EXPECT_EQ(heard.error(), c.error) << c.name;
    EXPECT_TRUE(levels.empty() || levels.back() != 0.0f) << c.name;
  }
}

}  // namespace
}  // namespace tolvex::commands
