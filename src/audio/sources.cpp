/*
 * Produces captured audio frames of 960 stereo pairs for consumers: a generated tone, and frames
 * decoded up front from a 16-bit WAV file. Both sources pace themselves with pace_to_20ms_deadline
 * on a deadline they own, so the first frame is due one period after construction and each later
 * one 20 ms after the previous. pull_frame wraps any source's blocking next_frame into a
 * PullOutcome.
 */
#include "audio/sources.hpp"

#include <sndfile.h>

#include <cmath>

namespace tolvex::audio::sources {

namespace {

constexpr float kSineAmplitude = 0.18f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kSinePhaseStep = 440.0f / 48000.0f;  // 0.009166666 in single precision
constexpr int kWavChannels = 2;
constexpr int kWavRate = 48000;
constexpr float kPcm16Scale = 32767.0f;

}  // namespace

// The limit is ignored, so this never yields Timeout: an error maps to Error, an empty optional to
// Ended, and a frame to Frame.
PullOutcome AudioSource::pull_frame(Clock::Duration) {
  auto next = next_frame();
  if (!next) return PullOutcome::of_error(std::move(next.error()));
  if (!*next) return PullOutcome::ended();
  return PullOutcome::of_frame(std::move(**next));
}

// Example: deadline 100 ms and now 330 ms gives no sleep, and the deadline moves to 120; since 120
// + 200 < 330, it resets to 350 instead of handing out eleven frames back to back.
void pace_to_20ms_deadline(Clock::Instant& deadline, Clock& clock) {
  if (clock.now() < deadline) clock.sleep_until(deadline);
  deadline += kFramePeriod;
  if (deadline + kPacerCatchUpLimit < clock.now()) deadline = clock.now() + kFramePeriod;
}

u128 wall_ms(const Clock& clock) { return static_cast<u128>(clock.epoch_ms()); }

// The first deadline is one period ahead, so the first next_frame call sleeps about 20 ms.
MockSineSource::MockSineSource(Clock& clock) : clock_(&clock), deadline_(clock.now() + kFramePeriod) {}

Result<std::optional<CapturedAudioFrame>> MockSineSource::next_frame() {
  pace_to_20ms_deadline(deadline_, *clock_);
  CapturedAudioFrame frame;
  frame.samples.resize(kFramePairs);
  for (auto& pair : frame.samples) {
    float value = std::sin(kTwoPi * phase_) * kSineAmplitude;
    pair = {value, value};
    // Subtracting floor keeps the phase in [0, 1) so float precision does not drift as it grows.
    // At 960 samples per frame the phase advances about 8.8 cycles, ending near 0.8.
    float next = phase_ + kSinePhaseStep;
    phase_ = next - std::floor(next);
  }
  frame.captured_at_ms = wall_ms(*clock_);
  frame.seq = seq_++;
  return frame;
}

WavSource::WavSource(std::vector<std::vector<StereoPair>> frames, Clock& clock)
    : frames_(std::move(frames)), clock_(&clock), deadline_(clock.now() + kFramePeriod) {}

Result<WavSource> WavSource::open(const std::filesystem::path& path, Clock& clock) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return fail(sf_strerror(nullptr));
  if (info.channels != kWavChannels || info.samplerate != kWavRate ||
      (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    sf_close(file);
    return fail("WAV source expects PCM16 stereo at 48 kHz");
  }
  std::vector<short> samples(static_cast<std::size_t>(info.frames) * kWavChannels);
  sf_count_t got = sf_readf_short(file, samples.data(), info.frames);
  // A short read without a libsndfile error is accepted, and only the frames actually read are
  // kept.
  if (got < info.frames && sf_error(file) != SF_ERR_NO_ERROR) {
    std::string error = sf_strerror(file);
    sf_close(file);
    return fail(std::move(error));
  }
  sf_close(file);
  // A negative count is clamped to zero, leaving an empty source.
  samples.resize(static_cast<std::size_t>(got < 0 ? 0 : got) * kWavChannels);

  std::vector<std::vector<StereoPair>> frames;
  std::size_t pairs = samples.size() / kWavChannels;
  // Example: 100000 pairs make 104 frames (99840 pairs), and the last 160 pairs are dropped.
  frames.reserve(pairs / kFramePairs);
  // Only whole 20 ms frames are kept; a shorter tail is never played.
  for (std::size_t start = 0; start + kFramePairs <= pairs; start += kFramePairs) {
    std::vector<StereoPair> frame(kFramePairs);
    for (std::size_t i = 0; i < kFramePairs; ++i) {
      std::size_t at = (start + i) * kWavChannels;
      // Dividing by 32767 maps 32767 to 1.0 and -32768 to about -1.00003.
      frame[i] = {static_cast<float>(samples[at]) / kPcm16Scale, static_cast<float>(samples[at + 1]) / kPcm16Scale};
    }
    frames.push_back(std::move(frame));
  }
  return WavSource(std::move(frames), clock);
}

Result<std::optional<CapturedAudioFrame>> WavSource::next_frame() {
  // At the end this returns immediately without pacing, and every later call also returns none.
  if (index_ >= frames_.size()) return std::optional<CapturedAudioFrame>();
  CapturedAudioFrame frame;
  frame.samples = frames_[index_];
  pace_to_20ms_deadline(deadline_, *clock_);
  frame.captured_at_ms = wall_ms(*clock_);
  // seq is the frame's index in the file, so it starts at 0 like the mock's counter.
  frame.seq = index_;
  ++index_;
  return frame;
}

}  // namespace tolvex::audio::sources
