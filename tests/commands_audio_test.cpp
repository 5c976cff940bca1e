// The audio commands: the microphone check's counting and verdict, the self-introduction recordings (the shipped
// ones and wrongly formatted ones), playing a recording out to a sink, the loopback test without the driver on
// the simulated HAL, and the self-introduction handed to the playback thread.
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "audio/playback.hpp"
#include "commands.hpp"
#include "passthrough.hpp"
#include "platform/coreaudio/control.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"
#include "run/inner.hpp"
#include "state.hpp"
#include "audio/jump_clock.hpp"

namespace tolvex::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::output::SinkError;
using audio::output::SinkResult;
using audio::sources::StereoPair;
using platform::webview::App;
using platform::webview::AppHandle;
using platform::webview::InvokeAnswer;
using platform::webview::Invocation;
using platform::webview::Paths;
using platform::webview::Resolver;

// One 20 ms frame at 48 kHz by default: 960 identical stereo pairs.
std::vector<StereoPair> frame_of(float left, float right, std::size_t n = 960) {
  return std::vector<StereoPair>(n, StereoPair{left, right});
}

TEST(MicCheckMeter, VerdictsFromVoicedFramesAndClipping) {
  struct Case {
    const char* name;
    int frames;
    float left, right;
    const char* verdict;
    std::optional<float> db;
  } cases[] = {
      {"74 voiced frames are not enough", 74, 0.5f, 0.5f, "noSpeech", std::nullopt},
      {"75 voiced frames give a verdict", 75, 0.5f, 0.5f, "ok", 20.0f * std::log10(0.5f)},
      {"just above -26 dB is ok", 100, 0.05012f, 0.05012f, "ok", -26.0f},
      {"below -26 dB is quiet", 100, 0.02f, 0.02f, "quiet", 20.0f * std::log10(0.02f)},
      {"clipping on a raw channel is loud even when quiet", 100, 0.99f, -0.9f, "loud", std::nullopt},
      {"unvoiced frames count for nothing", 200, 0.009f, 0.009f, "noSpeech", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MicCheckMeter meter;
    for (int i = 0; i < c.frames; ++i) meter.add(frame_of(c.left, c.right));
    auto result = meter.result();
    EXPECT_EQ(result.verdict, c.verdict);
    if (std::string_view(c.verdict) == "noSpeech") {
      EXPECT_FALSE(result.voiced_rms_db);
    } else {
      ASSERT_TRUE(result.voiced_rms_db);
      // The loud case has no expected dB, so only the presence of a value is checked.
      if (c.db) EXPECT_NEAR(*result.voiced_rms_db, *c.db, 1e-3);
    }
  }
  MicCheckMeter counted;
  for (int i = 0; i < 75; ++i) counted.add(frame_of(0.2f, 0.2f));
  // Each voiced frame counts 20 ms of speech, so 75 frames give 1500 ms.
  EXPECT_EQ(counted.result().speech_ms, 1500u);
  // Fields the meter leaves empty serialise as null, including the OS volume and mute state.
  EXPECT_EQ(json::dump(to_json(MicCheckResult{std::nullopt, 0, "noSpeech"})),
            R"({"voicedRmsDb":null,"speechMs":0,"verdict":"noSpeech","osVolumePercent":null,"muted":null})");
}

// The first block is frames 1 to 5: the empty frame still counts toward the five, 3.0 is clamped
// to 1.0, and the NaN does not reach the level. The second block, frames 6 to 10, reports its own
// 0.2 instead of carrying the earlier peak over.
TEST(MicCheckMeter, MeterReportsTheClampedPeakOfEveryFifthFrame) {
  MicCheckMeter meter;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::vector<StereoPair>> frames = {
      frame_of(0.1f, 0.1f), {}, frame_of(3.0f, 3.0f), {{nan, 0.0f}, {0.2f, 0.2f}}, frame_of(0.0f, 0.0f),
      frame_of(0.2f, 0.2f), frame_of(0, 0), frame_of(0, 0), frame_of(0, 0), frame_of(0, 0),
  };
  std::vector<float> levels;
  for (auto& f : frames)
    if (auto level = meter.add(f)) levels.push_back(*level);
  EXPECT_EQ(levels, (std::vector<float>{1.0f, 0.2f}));  // clamped to 1; the next block starts from zero
}

// A sink that takes at most `per_write` samples and plays `per_poll` of what is queued at each poll.
class ScriptedSink final : public audio::output::OutputSink {
 public:
  // Each poll first plays per_poll samples from the queue, then returns what is left. Once writes
  // reaches gone_after_writes, every poll reports the device gone, and the write after that one
  // fails too.
  SinkResult<std::size_t> queued_frames() override {
    if (gone_after_writes && writes >= *gone_after_writes) return std::unexpected(SinkError::device_gone());
    queued -= std::min(queued, per_poll);
    return queued;
  }
  SinkResult<std::size_t> writable_frames() override { return per_write; }
  SinkResult<std::size_t> write(std::span<const std::int16_t> pcm) override {
    ++writes;
    if (gone_after_writes && writes > *gone_after_writes) return std::unexpected(SinkError::device_gone());
    std::size_t n = std::min(pcm.size(), per_write);
    taken += n;
    queued += n;
    return n;
  }
  SinkResult<std::size_t> write_f32_stereo(std::span<const float>) override { return 0; }
  SinkResult<std::uint32_t> prime_silence(std::uint32_t) override { return 0; }
  SinkResult<void> discard_queued() override { return {}; }
  std::string device_name() const override { return "scripted"; }

  std::size_t per_write = 1000;
  std::size_t per_poll = 500;
  std::size_t queued = 0;
  std::size_t taken = 0;
  std::size_t writes = 0;
  std::optional<std::size_t> gone_after_writes;
};

// 2500 samples at 1000 per write need three writes, and the sink plays 500 per poll, so play_out
// must keep polling until the queue is empty.
TEST(PlayOut, PlaysEverythingOutAndStopsOnAGoneOrStalledDevice) {
  std::vector<std::int16_t> pcm(2500, 7);
  {
    test_clock::JumpClock clock;
    ScriptedSink sink;
    EXPECT_TRUE(play_out(sink, pcm, clock));
    EXPECT_EQ(sink.taken, 2500u);
    EXPECT_EQ(sink.queued, 0u);
  }
  {
    test_clock::JumpClock clock;
    ScriptedSink sink;
    EXPECT_TRUE(play_out(sink, {}, clock));  // an empty recording: nothing written, nothing queued
    EXPECT_EQ(sink.writes, 0u);
  }
  {
    test_clock::JumpClock clock;
    ScriptedSink sink;
    // One write succeeds, then the next poll reports the device gone, and play_out returns that
    // error's message.
    sink.gone_after_writes = 1;
    EXPECT_EQ(play_out(sink, pcm, clock).error(), "render device invalidated");
  }
  {
    test_clock::JumpClock clock;
    ScriptedSink sink;
    sink.per_poll = 0;  // present, but never plays what it holds
    // Everything is written but the queue never shrinks, and play_out ends with a stall error.
    EXPECT_EQ(play_out(sink, pcm, clock).error(), "the monitor output stopped playing");
    EXPECT_EQ(sink.taken, 2500u);
  }
}

class AudioCommands : public ::testing::Test {
 protected:
  // Each test gets its own directory under the test temp dir, named after the test, with an empty
  // res/resources tree for written recordings. It also gets a fresh app with the real invoke
  // handler and app state. The simulated Core Audio control is reset, so devices added by other
  // tests are gone.
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("commands-audio-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "res" / "resources");
    app_ = App::create({}, Paths{root_ / "data", root_ / "logs"});
    app_->set_command_handler(run::inner::invoke_handler);
    app_->manage(std::make_shared<state::AppState>());
    platform::coreaudio::control::reset();
  }
  void TearDown() override {
    ::unsetenv("TOLVEX_RESOURCE_DIR");
    platform::coreaudio::control::reset();
    fs::remove_all(root_);
  }

  // Sends one command through the app's dispatcher and blocks until the resolver answers. It
  // prefixes error: or value: to the answer text, so one string shows both the outcome and the
  // content.
  std::string call(const std::string& cmd, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    app_->invoke(Invocation{app_, cmd, *json::parse(args), "main", Resolver([promise](InvokeAnswer a) {
                              promise->set_value((a.kind == InvokeAnswer::Kind::Error ? "error:" : "value:") + a.text);
                            })});
    return answer.get();
  }

  // Writes the named file into res/resources with the given channel count, rate and subtype; every
  // sample is 1000, and the file has 480 frames unless told otherwise.
  void write_wav(const std::string& name, int channels, int rate, int subtype, sf_count_t frames = 480) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* f = sf_open((root_ / "res" / "resources" / name).c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<std::size_t>(frames * channels), 1000);
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
  }
  // Points the resource lookup at root_/res, so recordings are read from root_/res/resources.
  void use_test_resources() { ::setenv("TOLVEX_RESOURCE_DIR", (root_ / "res").c_str(), 1); }

  fs::path root_;
  AppHandle app_;
};

// Without the override, the shipped recordings must load and be longer than one second of 48 kHz
// audio.
TEST_F(AudioCommands, ShippedRecordingsArePcm16Mono48k) {
  for (const char* voice : {"male", "female"}) {
    auto pcm = load_intro_pcm(app_, std::string(voice));
    ASSERT_TRUE(pcm) << pcm.error();
    EXPECT_GT(pcm->size(), 48000u) << voice;
  }
}

TEST_F(AudioCommands, VoiceChoosesTheFileAndTheFormatIsChecked) {
  use_test_resources();
  write_wav("self-intro-female.wav", 1, 48000, SF_FORMAT_PCM_16, 10);
  write_wav("self-intro-male.wav", 1, 48000, SF_FORMAT_PCM_16, 20);
  struct Voice {
    std::optional<std::string> voice;
    std::size_t samples;
  } voices[] = {{"female", 10}, {"male", 20}, {std::nullopt, 20}, {"Female", 20}, {"robot", 20}};
  // Only the exact string female picks the female file. No voice, a different case and an unknown
  // voice all fall back to male, which the 10 and 20 sample counts tell apart.
  for (auto& v : voices) {
    auto pcm = load_intro_pcm(app_, v.voice);
    ASSERT_TRUE(pcm) << pcm.error();
    EXPECT_EQ(pcm->size(), v.samples) << v.voice.value_or("(none)");
  }

  struct Format {
    int channels, rate, subtype;
  } wrong[] = {{2, 48000, SF_FORMAT_PCM_16}, {1, 44100, SF_FORMAT_PCM_16}, {1, 48000, SF_FORMAT_PCM_24},
               {1, 48000, SF_FORMAT_FLOAT}};
  // Stereo, 44.1 kHz, 24-bit and float files are each rejected with the same message naming the
  // file.
  for (auto& w : wrong) {
    write_wav("self-intro-female.wav", w.channels, w.rate, w.subtype);
    EXPECT_EQ(load_intro_pcm(app_, "female").error(), "self-intro-female.wav is not pcm16 mono 48k");
  }
  fs::remove(root_ / "res" / "resources" / "self-intro-male.wav");
  // With no voice the male file is opened, so its absence shows up as an open error whose prefix
  // names that file.
  auto missing = load_intro_pcm(app_, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("open self-intro-male.wav: ", 0), 0u) << missing.error();
}

TEST_F(AudioCommands, SelfIntroQueuesOneClipPerCallAndPreviewReportsTheLoadError) {
  use_test_resources();
  write_wav("self-intro-male.wav", 1, 48000, SF_FORMAT_PCM_16, 300);
  // The playback handle is managed over a channel whose receiver the test holds, so each queued
  // clip can be read back.
  auto [tx, rx] = unbounded_channel<audio::playback::PlaybackCmd>();
  app_->manage(std::make_shared<audio::playback::PlaybackHandle>(audio::playback::PlaybackHandle{std::move(tx)}));
  // An explicit null voice and a missing voice both load the 300-sample male file, and each call
  // queues one PlayClip.
  EXPECT_EQ(call("play_self_intro", R"({"voice":null})"), "value:null");
  EXPECT_EQ(call("play_self_intro"), "value:null");
  for (int i = 0; i < 2; ++i) {
    auto cmd = rx.try_recv();
    ASSERT_TRUE(cmd);
    auto* clip = std::get_if<audio::playback::PlayClip>(&*cmd);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->pcm.size(), 300u);
  }
  // A load failure answers with the error and queues nothing.
  EXPECT_EQ(call("play_self_intro", R"({"voice":"female"})").rfind("error:open self-intro-female.wav: ", 0), 0u);
  EXPECT_FALSE(rx.try_recv());

  // The preview's busy flag is cleared after a failed run: the next call fails again instead of answering null.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("play_voice_preview", R"({"voice":"female"})").rfind("error:open self-intro-female.wav: ", 0), 0u);
}

TEST_F(AudioCommands, LoopbackTestWithoutTheDriverNamesTheMicrophoneAndRestoresTheLane) {
  // Without a managed passthrough controller, the command fails at once.
  EXPECT_EQ(call("run_virtual_mic_loopback_test").substr(0, 6), "error:");  // no controller managed
  auto controller = std::make_shared<passthrough::PassthroughController>();
  app_->manage(controller);
  app_->manage(std::make_shared<audio::output::OutputEngineHandle>());
  for (int i = 0; i < 2; ++i) {  // the busy flag is free again after a failure
    // The reset HAL has no virtual microphone device, so the test fails naming its uid, and the
    // lane's busy flag is false again after each attempt.
    EXPECT_EQ(call("run_virtual_mic_loopback_test"), R"(error:input device "im.tolvex.virtualmic.device" not found)");
    EXPECT_FALSE(controller->lane()->busy.load());
  }
}

}  // namespace
}  // namespace tolvex::commands
