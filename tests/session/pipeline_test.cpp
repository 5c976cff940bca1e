// The audio pipeline with real sources (the capture bus, WAV files, the test tone, the process tap on the simulated
// HAL), the real noise suppressor and the real libopus, whose packets are decoded again. Most runs happen on the
// test thread: the sources pace themselves on a jump clock, so a run of seconds of audio takes a moment and every
// message is waiting in the queue afterwards. A scripted source stands in only for outcomes no real source gives
// on demand (a capture error, an end with a reason, a notice, empty pulls).
#include "session/pipeline.hpp"

#include <gtest/gtest.h>
#include <opus.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numbers>
#include <thread>

#include "audio/capture_bus.hpp"
#include "audio/coreaudio/input.hpp"
#include "audio/coreaudio/tap.hpp"
#include "audio/jump_clock.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/coreaudio/sim_fixture.hpp"
#include "session/record_env.hpp"
#include "session/trace.hpp"
#include "session/ws.hpp"

namespace tolvex::session::pipeline {
namespace {

using audio::sources::CapturedAudioFrame;
using audio::sources::PullOutcome;
using audio::sources::StereoPair;
using testing_records::fresh_dir;
using testing_records::ScopedCwd;
using testing_records::ScopedEnv;
namespace fs = std::filesystem;

// Base capture timestamp in ms for built frames. Frame i in a run is stamped kT0 + 20 * i.
constexpr std::uint64_t kT0 = 1'700'000'000'000;

// Every pair in the frame is set to the same left and right values. `pairs` defaults to the
// source's usual frame length.
CapturedAudioFrame frame_of(std::uint32_t seq, std::uint64_t ms, float left, float right,
                            std::size_t pairs = audio::sources::kFramePairs) {
  CapturedAudioFrame f;
  f.seq = seq;
  f.captured_at_ms = ms;
  f.samples.assign(pairs, StereoPair{left, right});
  return f;
}

// A continuous tone, frame after frame.
struct Tone {
  double hz;
  float amplitude;
  std::uint64_t n = 0;
  CapturedAudioFrame next(std::uint32_t seq, std::uint64_t ms) {
    CapturedAudioFrame f = frame_of(seq, ms, 0, 0);
    for (auto& p : f.samples) {
      float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(n++) / 48000));
      p = {v, v};
    }
    return f;
  }
};

// What a wrapped source saw: how often it was pulled and on which thread.
struct Observed {
  std::uint32_t pulls = 0;
  std::string thread;
};

// Wraps a source; `before_pull(n)` runs before the n-th pull (from 0), so a test can flip flags mid-run.
class ObservedSource final : public audio::sources::AudioSource {
 public:
  ObservedSource(std::unique_ptr<AudioSource> inner, std::shared_ptr<Observed> seen,
                 std::function<void(std::uint32_t)> before_pull)
      : inner_(std::move(inner)), seen_(std::move(seen)), before_(std::move(before_pull)) {}
  Result<std::optional<CapturedAudioFrame>> next_frame() override { return inner_->next_frame(); }
  // The hook receives the count before it is incremented, so the first pull sees 0. The thread
  // name is taken from the thread that calls pull_frame.
  PullOutcome pull_frame(Clock::Duration limit) override {
    seen_->thread = current_thread_name();
    if (before_) before_(seen_->pulls);
    ++seen_->pulls;
    return inner_->pull_frame(limit);
  }
  std::optional<std::string> end_reason() override { return inner_->end_reason(); }
  std::optional<std::string_view> take_notice() override { return inner_->take_notice(); }

 private:
  std::unique_ptr<AudioSource> inner_;
  std::shared_ptr<Observed> seen_;
  std::function<void(std::uint32_t)> before_;
};

// Outcomes in order, then the end with `reason`; `notices[i]` is offered before the i-th pull.
class ScriptSource final : public audio::sources::AudioSource {
 public:
  ScriptSource(std::vector<PullOutcome> steps, std::optional<std::string> reason = std::nullopt,
               std::map<std::size_t, std::string> notices = {})
      : steps_(std::move(steps)), reason_(std::move(reason)), notices_(std::move(notices)) {}
  Result<std::optional<CapturedAudioFrame>> next_frame() override { return fail("unused"); }
  // Once the steps run out, every pull returns ended, and end_reason() then reports `reason`.
  PullOutcome pull_frame(Clock::Duration) override {
    if (next_ >= steps_.size()) return PullOutcome::ended();
    return steps_[next_++];
  }
  std::optional<std::string> end_reason() override { return reason_; }
  // Notices are keyed by the index of the next pull. `given_` stores that index plus one, so 0
  // means none given yet and each notice is handed out once. For example, with {3: "x"}, the first
  // call after three pulls returns "x" and a second call returns nothing.
  std::optional<std::string_view> take_notice() override {
    auto it = notices_.find(next_);
    if (it == notices_.end() || given_ == next_ + 1) return std::nullopt;
    given_ = next_ + 1;
    return it->second;
  }

 private:
  std::vector<PullOutcome> steps_;
  std::optional<std::string> reason_;
  std::map<std::size_t, std::string> notices_;
  std::size_t next_ = 0;
  std::size_t given_ = 0;
};

struct DiagCall {
  std::string kind;
  std::string session_id;
  json::Json data;
};

// One lane as its starter would set it up; `run` runs the pipeline on the calling thread.
struct Lane {
  // A main lane gets the audio level to write into, and any other lane gets the lane-mode state.
  // This choice is what separates the two lane kinds in these tests.
  explicit Lane(bool main = true, std::size_t capacity = 100'000) : queue(pipeline_queue(capacity)) {
    auto [rtx, rrx] = ready_channel();
    args.ready = std::move(rtx);
    ready = std::move(rrx);
    args.label = "sess-1";
    args.stop = stop;
    args.stats = stats;
    if (main)
      args.audio_level = level;
    else
      args.lane_mode = lane_mode;
    args.hooks.clock = &clock;
    // The diag hook captures `this`, so a Lane must stay where it was constructed for as long as
    // the pipeline may call the hook.
    args.hooks.diag = [this](std::string_view kind, const std::string& id, json::Json data) {
      diag.push_back({std::string(kind), id, std::move(data)});
    };
    args.messages = std::move(queue.sender);
  }

  // Every source the lane opens is wrapped so that the test sees its pulls.
  void observe(std::function<void(std::uint32_t)> before_pull = {}) {
    // The source setting is copied at this point, so args.source must be set before observe(). The
    // subscription is moved into a shared optional so that the copyable lambda can hand it to a
    // BusSource.
    auto seen_ptr = seen;
    auto setting = args.source;
    auto subscription = std::make_shared<std::optional<audio::capture_bus::BusSubscription>>(
        std::move(args.subscription));
    Clock* c = &clock;
    auto inner = std::move(args.hooks.open_source);
    args.hooks.open_source = [=]() -> Result<std::unique_ptr<audio::sources::AudioSource>> {
      Result<std::unique_ptr<audio::sources::AudioSource>> made;
      // An open_source hook installed earlier, such as by script(), is wrapped rather than
      // replaced. Only when no hook exists does the source get built from the setting.
      if (inner) {
        made = inner();
      } else if (std::holds_alternative<Mock>(setting)) {
        made = std::make_unique<audio::sources::MockSineSource>(*c);
      } else if (const auto* wav = std::get_if<Wav>(&setting)) {
        auto src = audio::sources::WavSource::open(wav->path, *c);
        if (!src) return fail(src.error());
        made = std::make_unique<audio::sources::WavSource>(std::move(*src));
      } else {
        // Any other setting reads from the bus subscription. That subscription must hold a value
        // here, and it can be consumed only once.
        made = std::make_unique<audio::capture_bus::BusSource>(std::move(**subscription));
      }
      if (!made) return made;
      return std::make_unique<ObservedSource>(std::move(*made), seen_ptr, before_pull);
    };
  }
  void script(std::vector<PullOutcome> steps, std::optional<std::string> reason = std::nullopt,
              std::map<std::size_t, std::string> notices = {}) {
    auto shared = std::make_shared<ScriptSource>(std::move(steps), std::move(reason), std::move(notices));
    // The lambda moves the scripted steps out of the shared ScriptSource when the source is
    // opened.
    args.hooks.open_source = [shared]() -> Result<std::unique_ptr<audio::sources::AudioSource>> {
      return std::make_unique<ScriptSource>(std::move(*shared));
    };
  }
  // The stop flag rises once `frames` pulls have happened.
  void stop_after(std::uint32_t pulls, std::function<void(std::uint32_t)> also = {}) {
    auto flag = stop;
    observe([=](std::uint32_t n) {
      if (also) also(n);
      if (n + 1 >= pulls) flag->store(true);
    });
  }

  // The args are moved into the pipeline, so each Lane can run only once.
  void run() { run_pipeline(std::move(args)); }

  // Collects the messages waiting at this moment without blocking. Since run() is synchronous,
  // this is everything the pipeline queued.
  std::vector<PipelineMsg> drain() {
    std::vector<PipelineMsg> out;
    while (auto m = queue.receiver.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<std::vector<std::uint8_t>> audio(const std::vector<PipelineMsg>& msgs) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& m : msgs)
      if (auto* a = std::get_if<Audio>(&m)) out.push_back(a->frame);
    return out;
  }
  std::vector<std::string> warnings(const std::vector<PipelineMsg>& msgs) {
    std::vector<std::string> out;
    for (auto& m : msgs)
      if (auto* w = std::get_if<Warning>(&m)) out.push_back(w->text);
    return out;
  }
  std::vector<std::string> infos() const { return logs.messages(log::Level::Info, kTarget); }
  std::vector<std::string> errors() const { return logs.messages(log::Level::Error, kTarget); }
  // True only if nothing is waiting and a receive with an immediate deadline reports that the
  // sender side has closed.
  bool closed() {
    return queue.receiver.try_recv() == std::nullopt &&
           queue.receiver.recv_until(system_clock(), system_clock().now()).closed();
  }

  log::Capture logs;
  test_clock::JumpClock clock;
  PipelineQueue queue;
  Receiver<Status> ready;
  PipelineArgs args;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  std::shared_ptr<AudioLevel> level = std::make_shared<AudioLevel>(0);
  std::shared_ptr<audio::LaneModeState> lane_mode = audio::LaneModeState::create();
  std::shared_ptr<Observed> seen = std::make_shared<Observed>();
  std::vector<DiagCall> diag;
};

struct Header {
  std::uint32_t seq;
  std::uint64_t ms;
};
// Decodes the frame header in little-endian order: seq from bytes 0–3 and ms from bytes 4–11. For
// example, a first byte of 0x64 with zeros after it gives seq 100.
Header header_of(const std::vector<std::uint8_t>& f) {
  Header h{0, 0};
  for (int i = 3; i >= 0; --i) h.seq = (h.seq << 8) | f[static_cast<std::size_t>(i)];
  for (int i = 11; i >= 4; --i) h.ms = (h.ms << 8) | f[static_cast<std::size_t>(i)];
  return h;
}
// Reads little-endian 16-bit samples after the header, and a trailing odd byte is ignored. The
// bytes 0x00, 0x80 wrap to -32768 through the int16 cast.
std::vector<std::int16_t> pcm_of(const std::vector<std::uint8_t>& f) {
  std::vector<std::int16_t> out;
  for (std::size_t i = ws::kAudioHeaderBytes; i + 1 < f.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(f[i] | (f[i + 1] << 8)));
  return out;
}

// The samples come back interleaved across channels. The result is an empty vector if the file
// cannot be opened, and `info_out` is written only on success.
std::vector<std::int16_t> read_wav(const fs::path& path, SF_INFO* info_out = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<std::int16_t> s(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(f, s.data(), static_cast<sf_count_t>(s.size()));
  sf_close(f);
  if (info_out) *info_out = info;
  return s;
}

// A 48 kHz stereo 16-bit file of `frames` 20 ms frames of a tone.
fs::path tone_wav(const std::string& name, int frames, double hz, double amplitude) {
  auto path = fresh_dir(name) / "in.wav";
  std::vector<short> samples;
  for (int i = 0; i < frames * 960; ++i) {
    auto v = static_cast<short>(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * i / 48000)));
    samples.push_back(v);
    samples.push_back(v);
  }
  sim_test::write_wav(path, 2, 48000, SF_FORMAT_PCM_16, samples);
  return path;
}

// Power of `hz` in a 16 kHz signal (Goertzel), as a share of the signal's whole power.
double tone_share(std::span<const float> x, double hz) {
  const double w = 2 * std::numbers::pi * hz / 16000;
  double s1 = 0, s2 = 0, energy = 0;
  for (float v : x) {
    double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += static_cast<double>(v) * v;
  }
  double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return energy == 0 ? 0 : 2 * power / (static_cast<double>(x.size()) * energy);
}

// ---------------------------------------------------------------------------------------------------------------

TEST(Pipeline, MicrophonePcm16SendsEachFrameAsItsOwn652ByteFrame) {
  Lane lane;
  auto bus = std::make_unique<audio::capture_bus::CaptureBus>();
  lane.args.source = Microphone{};
  lane.args.subscription = bus->subscribe();
  Tone tone{440, 0.25f};
  for (std::uint32_t i = 0; i < 10; ++i) bus->publish(tone.next(100 + i, kT0 + 20 * i));
  bus.reset();  // the bus going away ends its source with a reason, after the frames already queued
  lane.run();

  // The ready channel carries exactly one successful status and nothing after it.
  auto ready = lane.ready.try_recv();
  ASSERT_TRUE(ready && ready->has_value());
  EXPECT_FALSE(lane.ready.try_recv());
  auto msgs = lane.drain();
  auto frames = lane.audio(msgs);
  ASSERT_EQ(frames.size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(frames[i].size(), 652u);
    EXPECT_EQ(header_of(frames[i]).seq, 100 + i);
    EXPECT_EQ(header_of(frames[i]).ms, kT0 + 20 * i);
  }
  // The end message comes after every audio frame, and it carries the reason set by the bus.
  ASSERT_TRUE(std::holds_alternative<SourceEnded>(msgs.back()));
  EXPECT_EQ(std::get<SourceEnded>(msgs.back()).text, "capture bus closed");
  EXPECT_TRUE(lane.closed());

  EXPECT_EQ(lane.stats->frames_sent.load(), 10u);
  EXPECT_EQ(lane.stats->frames_dropped.load(), 0u);
  EXPECT_EQ(lane.stats->queue_depth_peak.load(), 10u);
  ASSERT_TRUE(lane.stats->capture_path.get());
  EXPECT_EQ(*lane.stats->capture_path.get(), "microphone-bus");
  // The stored level of this constant-amplitude tone reads back as the tone's 0.25 amplitude.
  EXPECT_NEAR(read_level(lane.level->load()), 0.25f, 1e-3f);
  EXPECT_EQ(lane.stats->voiced_frames.load(), 10u);

  ASSERT_EQ(lane.diag.size(), 1u);
  EXPECT_EQ(lane.diag[0].kind, "first_audio_frame");
  EXPECT_EQ(lane.diag[0].session_id, "sess-1");
  EXPECT_EQ(lane.diag[0].data.dump(), R"({"source":"microphone"})");

  EXPECT_EQ(lane.infos(), (std::vector<std::string>{
                              "pipeline sess-1: starting, initializing COM",
                              "pipeline sess-1: creating microphone audio source",
                              "pipeline sess-1: audio source ready, creating noise suppressor",
                              "pipeline sess-1: noise suppressor ready (active: false)",
                              "pipeline sess-1: ready, capturing",
                              "pipeline sess-1: first frame captured (seq 100)",
                              "pipeline sess-1: source ended: capture bus closed",
                              "pipeline sess-1: capture loop exited",
                          }));
}

TEST(Pipeline, SamplesAreMixedClampedLimitedAndRoundedToPcm16) {
  struct Case {
    float left, right;
    std::int16_t expected;
  } cases[] = {
      {2.0f, 2.0f, 31129},     // clamped to 1.0, limited to 0.95, 0.95 x 32767 rounded
      {-2.0f, -2.0f, -31129},  //
      {0.5f, 0.5f, 16384},     // under the target: untouched; 16383.5 rounds away from zero
      {-0.5f, -0.5f, -16384},  //
      {0.3f, -0.3f, 0},        // channels that cancel mix to silence
      {0.4f, 0.0f, 6553},      // the mix halves a one-sided signal
  };
  // Each case gets a fresh lane and bus carrying a single frame. All 320 samples of the resulting
  // relay frame must equal the expected value.
  for (const auto& c : cases) {
    Lane lane;
    auto bus = std::make_unique<audio::capture_bus::CaptureBus>();
    lane.args.source = Microphone{};
    lane.args.subscription = bus->subscribe();
    bus->publish(frame_of(0, kT0, c.left, c.right));
    bus.reset();
    lane.run();
    auto frames = lane.audio(lane.drain());
    ASSERT_EQ(frames.size(), 1u);
    auto pcm = pcm_of(frames[0]);
    ASSERT_EQ(pcm.size(), 320u);
    for (auto s : pcm) ASSERT_EQ(s, c.expected) << c.left << "/" << c.right;
  }
}

TEST(Pipeline, OpusPacketsDecodeToThe1kHzToneIn60MillisecondPackets) {
  Lane lane;
  // 151 frames at three frames per packet: 150 frames make 50 packets, and one frame is left over.
  lane.args.source = Wav{tone_wav("opus_tone", 151, 1000, 0.5).string()};
  lane.args.opus = true;
  lane.run();

  auto msgs = lane.drain();
  auto packets = lane.audio(msgs);
  ASSERT_EQ(packets.size(), 50u);  // the 151st frame stays pending and is dropped at the end
  EXPECT_EQ(msgs.size(), packets.size()) << "a WAV file ends without a reason";
  EXPECT_TRUE(lane.closed());
  // The seventh info line is the end notice, without any reason text.
  EXPECT_EQ(lane.infos().at(6), "pipeline sess-1: source ended");

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> decoded;
  const std::uint64_t first_ms = header_of(packets[0]).ms;
  for (std::size_t k = 0; k < packets.size(); ++k) {
    auto h = header_of(packets[k]);
    // Packet seq numbers count packets from 0, not frames, while each packet's ms advances by
    // three 20 ms frames.
    EXPECT_EQ(h.seq, k);
    EXPECT_EQ(h.ms, first_ms + 60 * k) << "the time of the packet's first frame";
    const auto* payload = packets[k].data() + ws::kAudioHeaderBytes;
    auto bytes = static_cast<opus_int32>(packets[k].size() - ws::kAudioHeaderBytes);
    ASSERT_LE(bytes, 4000);
    // 960 samples at 16 kHz is 60 ms, which is three 20 ms frames in one mono packet.
    EXPECT_EQ(opus_packet_get_nb_samples(payload, bytes, 16000), 960);
    EXPECT_EQ(opus_packet_get_nb_channels(payload), 1);
    std::vector<float> pcm(960);
    ASSERT_EQ(opus_decode_float(decoder, payload, bytes, pcm.data(), 960, 0), 960);
    decoded.insert(decoded.end(), pcm.begin(), pcm.end());
  }
  opus_decoder_destroy(decoder);
  EXPECT_EQ(lane.stats->frames_sent.load(), 50u);

  // 32 kbit/s: 50 packets of 3 s should average about 240 bytes each.
  std::size_t total = 0;
  for (auto& p : packets) total += p.size() - ws::kAudioHeaderBytes;
  EXPECT_GT(total / packets.size(), 150u);
  EXPECT_LT(total / packets.size(), 330u);

  // Skips the first 4800 decoded samples, which is 0.3 s at 16 kHz.
  std::span<const float> steady(decoded.begin() + 4800, decoded.end());  // past the encoder's start
  EXPECT_GT(tone_share(steady, 1000), 0.9);
  double energy = 0;
  for (float v : steady) energy += static_cast<double>(v) * v;
  // A sine with peak 0.5 has an RMS of 0.5/√2 ≈ 0.354, and the check allows ±0.06 around that.
  EXPECT_NEAR(std::sqrt(energy / static_cast<double>(steady.size())), 0.5 / std::sqrt(2.0), 0.06);
}

TEST(Pipeline, OpusMakesItsFirstPacketOnTheThirdFrameWithTheFirstFramesTime) {
  Lane lane;
  lane.args.source = Wav{tone_wav("opus_four", 4, 440, 0.2).string()};
  lane.args.opus = true;
  lane.run();
  auto packets = lane.audio(lane.drain());
  // Four frames give one packet from the first three. The fourth frame is still pending when the
  // file ends, so it is never sent.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(header_of(packets[0]).seq, 0u);
  EXPECT_EQ(header_of(packets[0]).ms, kT0 + 3'600'000 + 20) << "the first frame is paced 20 ms after the open";
  EXPECT_EQ(*lane.stats->capture_path.get(), "wav");
  EXPECT_TRUE(lane.logs.contains(log::Level::Info, "pipeline sess-1: source ended"));
}

// Each start-up failure comes back as an error on the ready channel and as a single error log
// line. The queue closes empty and the capture loop never starts.
TEST(Pipeline, StartUpFailuresGoBackOnTheReadyChannelOnly) {
  struct Case {
    const char* what;
    AudioSourceSetting source;
    bool noise;
    audio::noise::EngineFactory engine;
    std::string error;
    std::string log;
  } cases[] = {
      {"no subscription", Microphone{}, false, {}, "microphone lane started without a bus subscription",
       "pipeline sess-1: audio source init failed: microphone lane started without a bus subscription"},
      {"missing wav", Wav{"/nonexistent/x.wav"}, false, {},
       audio::sources::WavSource::open("/nonexistent/x.wav").error(),
       "pipeline sess-1: audio source init failed: " + audio::sources::WavSource::open("/nonexistent/x.wav").error()},
      {"no noise model", Mock{}, true,
       [](const audio::noise::EngineSettings&) -> Result<std::unique_ptr<audio::noise::NoiseEngine>> {
         return fail("model missing");
       },
       "DeepFilterNet3 init failed: model missing",
       "pipeline sess-1: noise suppressor init failed: DeepFilterNet3 init failed: model missing"},
  };
  for (auto& c : cases) {
    Lane lane;
    lane.args.source = c.source;
    lane.args.noise_cleanup = c.noise;
    lane.args.hooks.noise_engine = c.engine;
    lane.run();
    auto ready = lane.ready.try_recv();
    ASSERT_TRUE(ready) << c.what;
    ASSERT_FALSE(ready->has_value()) << c.what;
    EXPECT_EQ(ready->error(), c.error) << c.what;
    EXPECT_EQ(lane.errors(), std::vector<std::string>{c.log}) << c.what;
    EXPECT_TRUE(lane.drain().empty()) << c.what;
    EXPECT_TRUE(lane.closed()) << c.what;
    EXPECT_FALSE(lane.logs.contains(log::Level::Info, "pipeline sess-1: capture loop exited")) << c.what;
  }
}

// Scripted outcomes feed the loop, and audio messages are filtered out. What remains must be
// exactly the expected final message, compared by variant and text, or nothing at all.
TEST(Pipeline, FatalErrorsAndTheSourcesEndReachTheRelayLoop) {
  struct Case {
    const char* what;
    std::vector<PullOutcome> steps;
    std::optional<std::string> reason;
    bool noise, opus;
    std::optional<PipelineMsg> last;
    std::string log;  // the line that tells why the loop ended
    log::Level level;
  } cases[] = {
      {"capture error", {PullOutcome::of_frame(frame_of(0, kT0, 0.1f, 0.1f)), PullOutcome::of_error("device vanished")},
       {}, false, false, Fatal{"device vanished"}, "pipeline sess-1: capture error: device vanished", log::Level::Error},
      {"end with a reason", {}, "tap destroyed", false, false, SourceEnded{"tap destroyed"},
       "pipeline sess-1: source ended: tap destroyed", log::Level::Info},
      {"end without one", {}, {}, false, false, std::nullopt, "pipeline sess-1: source ended", log::Level::Info},
      {"suppressor refuses a frame", {PullOutcome::of_frame(frame_of(0, kT0, 0.1f, 0.1f, 1000))}, {}, true, false,
       Fatal{"frame of 1000 samples is not a multiple of the DFN3 hop size 480"},
       "pipeline sess-1: frame processing failed: frame of 1000 samples is not a multiple of the DFN3 hop size 480",
       log::Level::Error},
      // Three frames of 333 samples at 16 kHz: 999 samples is no Opus frame size.
      {"opus refuses the packet",
       {PullOutcome::of_frame(frame_of(0, kT0, 0.1f, 0.1f, 999)), PullOutcome::of_frame(frame_of(1, kT0, 0.1f, 0.1f, 999)),
        PullOutcome::of_frame(frame_of(2, kT0, 0.1f, 0.1f, 999))},
       {}, false, true, Fatal{"opus encode failed: invalid argument"},
       "pipeline sess-1: opus encode failed: invalid argument", log::Level::Error},
  };
  for (auto& c : cases) {
    Lane lane;
    lane.args.source = Mock{};
    lane.args.noise_cleanup = c.noise;
    lane.args.opus = c.opus;
    lane.script(c.steps, c.reason, {});
    lane.run();
    auto msgs = lane.drain();
    std::erase_if(msgs, [](const PipelineMsg& m) { return std::holds_alternative<Audio>(m); });
    if (c.last) {
      ASSERT_EQ(msgs.size(), 1u) << c.what;
      EXPECT_EQ(msgs[0].index(), c.last->index()) << c.what;
      // Gets the `text` member of whichever alternative holds one, and an empty string for
      // alternatives that have none.
      auto text = [](const PipelineMsg& m) {
        return std::visit([](auto& v) -> std::string {
          if constexpr (requires { v.text; }) return v.text;
          return {};
        }, m);
      };
      EXPECT_EQ(text(msgs[0]), text(*c.last)) << c.what;
    } else {
      EXPECT_TRUE(msgs.empty()) << c.what;
    }
    EXPECT_TRUE(lane.closed()) << c.what;
    EXPECT_TRUE(lane.logs.contains(c.level, c.log)) << c.what;
    // Every way the loop ends, including errors, still logs the exit line last.
    EXPECT_EQ(lane.infos().back(), "pipeline sess-1: capture loop exited") << c.what;
  }
}

TEST(Pipeline, AFullQueueDropsPacketsAndAClosedOneEndsThePipeline) {
  {
    // The relay loop reads nothing: the 250 places fill, the rest are dropped.
    Lane lane(true, kQueueCapacity);
    lane.args.source = Mock{};
    // 300 frames against a queue with no reader: the first 250 fill it, and the remaining 50 are
    // counted as dropped.
    lane.stop_after(300);
    lane.run();
    EXPECT_EQ(lane.stats->frames_sent.load(), 250u);
    EXPECT_EQ(lane.stats->frames_dropped.load(), 50u);
    EXPECT_EQ(lane.stats->queue_depth_peak.load(), 250u);
    EXPECT_EQ(lane.audio(lane.drain()).size(), 250u);
  }
  struct Case {
    bool opus;
    std::uint32_t pulls;  // the relay loop has gone: the first packet ends the pipeline
  } cases[] = {{false, 1}, {true, 3}};
  for (auto& c : cases) {
    Lane lane;
    lane.args.source = Mock{};
    lane.args.opus = c.opus;
    lane.stop_after(1000);
    // The receiver is closed before the run. Plain PCM stops after its first frame, while Opus
    // needs three frames to make its first packet. A send into a closed queue counts as neither
    // sent nor dropped.
    lane.queue.receiver.close();
    lane.run();
    EXPECT_EQ(lane.seen->pulls, c.pulls);
    EXPECT_EQ(lane.stats->frames_sent.load(), 0u);
    EXPECT_EQ(lane.stats->frames_dropped.load(), 0u);
    EXPECT_EQ(lane.infos().back(), "pipeline sess-1: capture loop exited");
  }
}

TEST(Pipeline, PushToTalkHoldsTheNewest15PacketsAndSendsThemFirstOnRelease) {
  Lane lane(false);
  lane.args.source = Mock{};
  lane.args.opus = true;
  auto ptt = lane.lane_mode->ptt_held;
  // Frames 30..128 (two seconds) are pulled with the key held: packets 10..42 are made while it is held.
  lane.stop_after(150, [ptt](std::uint32_t n) { ptt->store(n >= 30 && n < 129); });
  lane.run();
  auto msgs = lane.drain();
  auto packets = lane.audio(msgs);
  std::vector<std::uint32_t> seqs;
  for (auto& p : packets) seqs.push_back(header_of(p).seq);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t s = 0; s < 10; ++s) expected.push_back(s);
  for (std::uint32_t s = 43 - 15; s < 50; ++s) expected.push_back(s);  // the newest 15 held, then the new ones
  EXPECT_EQ(seqs, expected);
  // Of the 33 held packets, the newest 15 are released and the other 18 are counted as gated. That
  // 18 matches the exit log line.
  EXPECT_EQ(lane.stats->frames_gated.load(), 33u - 15u);
  EXPECT_EQ(lane.stats->frames_sent.load(), expected.size());
  // Voiced frames count only while the gate is open; the tone is voiced throughout.
  EXPECT_EQ(lane.stats->voiced_frames.load(), 150u - 99u);
  // The last voiced time equals the clock's epoch ms after the run, which is where the final
  // gate-open frame was stamped.
  EXPECT_EQ(lane.stats->last_voiced_ms.load(), lane.clock.epoch_ms());
  EXPECT_TRUE(lane.diag.empty()) << "the first-frame event is the main lane's";
  EXPECT_EQ(lane.infos().back(), "pipeline sess-1: capture loop exited (18 frames held by mic gate)");
}

// 300 frames make 100 packets, and all of them are held. The 15 still held at the end are never
// sent, which leaves 85 counted as gated. No frame is voiced because the gate never opens.
TEST(Pipeline, DirectModeSendsNothingAndCountsEveryPacketTheHoldQueueLetsGo) {
  Lane lane(false);
  lane.args.source = Mock{};
  lane.args.opus = true;
  lane.lane_mode->direct = true;
  lane.stop_after(300);
  lane.run();
  EXPECT_TRUE(lane.drain().empty());
  EXPECT_EQ(lane.stats->frames_gated.load(), 100u - 15u);
  EXPECT_EQ(lane.stats->voiced_frames.load(), 0u);
  EXPECT_EQ(lane.infos().back(), "pipeline sess-1: capture loop exited (85 frames held by mic gate)");
}

// Every sample is set to `peak` on both channels. Seq numbers run from 0, and all frames share the
// kT0 stamp.
std::vector<PullOutcome> silent_frames(int n, float peak = 0.0f) {
  std::vector<PullOutcome> out;
  for (int i = 0; i < n; ++i) out.push_back(PullOutcome::of_frame(frame_of(i, kT0, peak, peak)));
  return out;
}
std::vector<PullOutcome> timeouts(int n) { return std::vector<PullOutcome>(n, PullOutcome::timeout()); }
std::vector<PullOutcome> cat(std::initializer_list<std::vector<PullOutcome>> parts) {
  std::vector<PullOutcome> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 400 silent 20 ms frames make 8 s. The cases also count each empty pull as 200 ms: 40 of them, or
// 10 after 300 frames, reach 8 s. A peak of 0.00009 still counts as silent, while 0.0002 is heard.
// Each change of state warns once.
TEST(Pipeline, ASilentMicrophoneWarnsOnceAfter8SecondsUntilItIsHeardAgain) {
  struct Case {
    const char* what;
    std::vector<PullOutcome> steps;
    std::vector<std::string> warnings;
  } cases[] = {
      {"399 silent frames", silent_frames(399), {}},
      {"400 silent frames, then more", silent_frames(600), {"mic_silent"}},
      {"40 empty pulls", timeouts(40), {"mic_silent"}},
      {"39 empty pulls", timeouts(39), {}},
      {"a mix reaching 8 s", cat({silent_frames(300), timeouts(10)}), {"mic_silent"}},
      {"a quiet frame under the threshold", cat({silent_frames(399), silent_frames(1, 0.00009f)}), {"mic_silent"}},
      {"heard, then silent again",
       cat({silent_frames(450), silent_frames(1, 0.0002f), silent_frames(399), timeouts(1), silent_frames(1, 0.5f)}),
       {"mic_silent", "mic_audible", "mic_silent", "mic_audible"}},
      {"heard before the warning", cat({silent_frames(399), silent_frames(1, 0.5f), silent_frames(399)}), {}},
  };
  for (auto& c : cases) {
    Lane lane;
    lane.args.source = Microphone{};
    lane.script(c.steps);
    lane.run();
    EXPECT_EQ(lane.warnings(lane.drain()), c.warnings) << c.what;
  }
}

// The notice is offered before the fourth pull. The main lane forwards it as a warning, and the
// voice lane only logs it. The tap on the main lane raises no mic_silent despite 500 silent
// frames, because only the main lane's microphone is watched.
TEST(Pipeline, OnlyTheMainLanesMicrophoneIsWatchedAndOnlyTheMainLaneForwardsNotices) {
  struct Case {
    const char* what;
    bool main;
    AudioSourceSetting source;
    std::vector<std::string> warnings;
    bool logged;
  } cases[] = {
      {"main lane, tap", true, SystemLoopback{}, {"system_audio_silent"}, false},
      {"voice lane, microphone", false, Microphone{}, {}, true},
  };
  for (auto& c : cases) {
    Lane lane(c.main);
    lane.args.source = c.source;
    lane.script(silent_frames(500), std::nullopt, {{3, "system_audio_silent"}});
    lane.run();
    EXPECT_EQ(lane.warnings(lane.drain()), c.warnings) << c.what;
    EXPECT_EQ(lane.logs.contains(log::Level::Info, "pipeline sess-1: lane warning system_audio_silent"), c.logged)
        << c.what;
  }
}

// With the tee on and stop set beforehand, nothing is pulled. The raw WAV is still closed as a
// valid 16 kHz file with no samples. No denoised file appears because noise cleanup is off.
TEST(Pipeline, AStopFlagSetBeforeTheFirstFramePullsNothingAndStillFinalizesTheTee) {
  auto dir = fresh_dir("pipeline_stop_first");
  ScopedEnv tee("TOLVEX_WAV_TEE", "1");
  ScopedEnv wav_dir("TOLVEX_WAV_DIR", dir.string());
  Lane lane;
  lane.args.source = Mock{};
  lane.observe();
  lane.stop->store(true);
  lane.run();
  EXPECT_EQ(lane.seen->pulls, 0u);
  ASSERT_TRUE(lane.ready.try_recv().value().has_value());
  EXPECT_TRUE(lane.drain().empty());
  EXPECT_EQ(lane.infos().back(), "pipeline sess-1: capture loop exited");
  SF_INFO info{};
  EXPECT_TRUE(read_wav(dir / "sess-1-raw.wav", &info).empty());
  EXPECT_EQ(info.samplerate, 16000) << "a finalized, valid WAV file with no samples";
  EXPECT_FALSE(fs::exists(dir / "sess-1-denoised.wav"));
}

TEST(Pipeline, TheTeeKeepsTheRawAndTheCleanedSignalAndTheCleanedOneIsSent) {
  auto dir = fresh_dir("pipeline_tee");
  ScopedEnv wav_dir("TOLVEX_WAV_DIR", dir.string());
  Tone noisy{700, 0.3f};
  std::vector<CapturedAudioFrame> frames;
  for (std::uint32_t i = 0; i < 20; ++i) {
    auto f = noisy.next(i, kT0 + 20 * i);
    for (std::size_t k = 0; k < f.samples.size(); ++k) {
      // A deterministic hiss of up to ±0.05 per sample, computed from the sample and frame
      // indexes. It is added to both channels.
      float hiss = 0.05f * static_cast<float>(((k * 7919 + i * 104729) % 2001) / 1000.0 - 1.0);
      f.samples[k][0] += hiss;
      f.samples[k][1] += hiss;
    }
    frames.push_back(std::move(f));
  }
  auto run = [&](bool noise, const char* on) {
    ScopedEnv tee("TOLVEX_WAV_TEE", on);
    Lane lane;
    auto bus = std::make_unique<audio::capture_bus::CaptureBus>();
    lane.args.source = Microphone{};
    lane.args.subscription = bus->subscribe();
    lane.args.noise_cleanup = noise;
    for (auto& f : frames) bus->publish(f);
    bus.reset();
    lane.run();
    std::vector<std::int16_t> sent;
    for (auto& p : lane.audio(lane.drain())) {
      auto pcm = pcm_of(p);
      sent.insert(sent.end(), pcm.begin(), pcm.end());
    }
    return sent;
  };

  // Tee values other than "1", such as "true" or "yes", leave the tee off, and no raw file is
  // written.
  for (const char* not_one : {"true", "yes"}) {
    run(false, not_one);
    EXPECT_FALSE(fs::exists(dir / "sess-1-raw.wav")) << not_one;
  }
  // The plain run has cleanup and the tee both off. The raw file written by the cleaned run must
  // match what the plain run sent, and the denoised file must match what the cleaned run sent.
  auto plain = run(false, "0");
  auto cleaned = run(true, "1");
  ASSERT_EQ(plain.size(), 20u * 320u);
  EXPECT_NE(cleaned, plain) << "noise cleanup changes what is sent";
  EXPECT_EQ(read_wav(dir / "sess-1-raw.wav"), plain);
  EXPECT_EQ(read_wav(dir / "sess-1-denoised.wav"), cleaned);
}

// The working directory is a fresh folder and TOLVEX_WAV_DIR is unset. Main and voice lanes each
// report the disabled tee once as a warning.
TEST(Pipeline, WithoutAFixturesFolderTheTeeWarnsOnEitherLane) {
  auto dir = fresh_dir("pipeline_no_fixtures");
  ScopedCwd cwd(dir);
  ScopedEnv tee("TOLVEX_WAV_TEE", "1");
  ScopedEnv wav_dir("TOLVEX_WAV_DIR", std::nullopt);
  for (bool main : {true, false}) {
    Lane lane(main);
    lane.args.source = Mock{};
    lane.stop->store(true);
    lane.run();
    EXPECT_EQ(lane.warnings(lane.drain()),
              std::vector<std::string>{"wav tee disabled: no fixtures/ directory found above cwd"});
  }
}

TEST(Pipeline, ATracedVoiceLaneWritesGateChangesAndItsTeeInTheTraceFolder) {
  auto dir = fresh_dir("pipeline_trace");
  ScopedEnv tee("TOLVEX_WAV_TEE", std::nullopt);
  // The finished future lets the test wait for the trace writer to flush events.jsonl before the
  // file is read.
  std::shared_future<void> done;
  {
    Lane lane(false);
    lane.args.source = Mock{};
    auto writer = trace::TraceWriter::spawn(dir, json::Json::object());
    ASSERT_TRUE(writer);
    done = writer->finished();
    lane.args.trace = LaneTrace{writer, "voice"};
    auto mode = lane.lane_mode;
    // Direct mode is on for pulls 2 and 3, so the gate opens at frame 0, closes at 2 and reopens
    // at 4.
    lane.stop_after(6, [mode](std::uint32_t n) { mode->direct = n >= 2 && n < 4; });
    lane.run();
  }
  done.wait();
  std::vector<std::string> gates;
  std::ifstream in(dir / "events.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = json::Json::parse(line);
    if (j.value("stage", "") != "gate") continue;
    EXPECT_EQ(j["lane"], "voice");
    EXPECT_EQ(j["data"]["gate"], "open_unless");
    EXPECT_GT(j["data"]["rms"].get<double>(), 0.1);
    gates.push_back(j["kind"].get<std::string>() + "@" + std::to_string(j["data"]["seq"].get<int>()));
  }
  EXPECT_EQ(gates, (std::vector<std::string>{"open@0", "close@2", "open@4"}));
  // The raw tee lands in the trace folder even though TOLVEX_WAV_TEE is unset, holding six frames
  // of 320 samples each.
  EXPECT_EQ(read_wav(dir / "sess-1-raw.wav").size(), 6u * 320u);
}

TEST(Pipeline, LanesRunOnThreadsNamedForThem) {
  struct Case {
    bool main;
    std::string name;  // as the kernel keeps it, 15 bytes at most
  } cases[] = {{true, "audio-pipeline"}, {false, "voice-audio-pip"}};
  for (auto& c : cases) {
    Lane lane(c.main);
    lane.args.source = Mock{};
    lane.stop_after(2);
    auto args = std::move(lane.args);
    auto thread = c.main ? spawn_main_pipeline(std::move(args)) : spawn_voice_pipeline(std::move(args));
    ASSERT_TRUE(thread);
    thread->join();
    // The thread name comes from the source's pull, so it names the thread that runs the loop.
    EXPECT_EQ(lane.seen->thread, c.name);
    EXPECT_TRUE(lane.ready.try_recv().value().has_value());
  }
}

class PipelineOnHal : public sim_test::SimHal {};

// The tap source runs on its own thread on the simulated HAL. The test reads five 652-byte frames,
// raises stop and joins. After that, no device with the tap's aggregate UID may remain.
TEST_F(PipelineOnHal, SystemAudioComesThroughTheTapThatLeavesTheProgramOut) {
  Lane lane;
  lane.args.source = SystemLoopback{};
  auto args = std::move(lane.args);
  std::thread thread([&] { run_pipeline(std::move(args)); });
  auto ready = lane.ready.recv();
  ASSERT_TRUE(ready && ready->has_value()) << (ready ? ready->error() : "no answer");
  for (int i = 0; i < 5; ++i) {
    auto m = lane.queue.receiver.recv();
    ASSERT_TRUE(m);
    ASSERT_TRUE(std::holds_alternative<Audio>(*m));
    EXPECT_EQ(std::get<Audio>(*m).frame.size(), 652u);
  }
  lane.stop->store(true);
  thread.join();
  EXPECT_EQ(*lane.stats->capture_path.get(), "catap-exclude-self");
  EXPECT_TRUE(lane.logs.contains(log::Level::Info, "pipeline sess-1: creating system-loopback audio source"));
  EXPECT_FALSE(platform::coreaudio::control::device_id(audio::coreaudio::tap::kAggregateUid))
      << "the tap is gone with the pipeline";
}

TEST_F(PipelineOnHal, TheMicrophoneLaneHearsTheCaptureEngineThroughItsSubscription) {
  namespace ctl = platform::coreaudio::control;
  // Device I/O is switched to the system clock for this test, and it is restored to stepped I/O at
  // the end.
  ctl::use_clocked_io(system_clock());
  auto spec = sim_test::input_device("mic", platform::coreaudio::kAudioDeviceTransportTypeBuiltIn, {1});
  spec.buffer_frames = 480;
  ASSERT_TRUE(ctl::add_device(spec));
  ASSERT_TRUE(ctl::feed_sine("mic", 1000, 0.5f));
  ASSERT_TRUE(ctl::set_default_input("mic"));
  {
    audio::coreaudio::input::CaptureEngine engine([](const audio::coreaudio::input::CaptureFallback&) {});
    // subscribe_source gives a subscription only for the Microphone setting. Each other setting
    // returns nothing.
    for (AudioSourceSetting other : {AudioSourceSetting{Mock{}}, AudioSourceSetting{SystemLoopback{}},
                                     AudioSourceSetting{Wav{"x.wav"}}})
      EXPECT_FALSE(subscribe_source(engine, other));
    Lane lane;
    lane.args.source = Microphone{};
    lane.args.subscription = subscribe_source(engine, lane.args.source);
    ASSERT_TRUE(lane.args.subscription);
    auto args = std::move(lane.args);
    std::thread thread([&] { run_pipeline(std::move(args)); });
    ASSERT_TRUE(lane.ready.recv().value().has_value());
    std::vector<std::int16_t> heard;
    // Collects at least ten frames' worth of samples (3200), skipping any non-audio messages,
    // before stopping the lane.
    while (heard.size() < 10u * 320u) {
      auto m = lane.queue.receiver.recv();
      ASSERT_TRUE(m);
      if (auto* a = std::get_if<Audio>(&*m)) {
        ASSERT_EQ(a->frame.size(), 652u);
        auto pcm = pcm_of(a->frame);
        heard.insert(heard.end(), pcm.begin(), pcm.end());
      }
    }
    lane.stop->store(true);
    thread.join();
    EXPECT_EQ(*lane.stats->capture_path.get(), "microphone-bus");
    // The PCM is scaled back to ±1 so that the Goertzel share is measured on floats.
    std::vector<float> signal(heard.begin(), heard.end());
    for (auto& v : signal) v /= 32767.0f;
    EXPECT_GT(tone_share(signal, 1000), 0.8) << "the microphone's tone reaches the relay frames";
  }
  ctl::use_stepped_io();
}

}  // namespace
}  // namespace tolvex::session::pipeline
