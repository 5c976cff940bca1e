/*
 * Builds the feedback tones as 16-bit sample vectors: tone_segment renders one sine burst with a
 * linear fade at each end, and failure_tone and two_tone each render two bursts and join them end
 * to end in one buffer, with no gap between them.
 */
#include "audio/earcon.hpp"

#include <cmath>

#include "audio/processing.hpp"

namespace tolvex::audio::earcon {

namespace {

constexpr float kTwoPi = 6.2831855f;  // 2 pi in single precision

void append(std::vector<std::int16_t>& out, const std::vector<std::int16_t>& segment) {
  out.insert(out.end(), segment.begin(), segment.end());
}

}  // namespace

std::vector<std::int16_t> tone_segment(float frequency_hz, std::size_t n, std::size_t fade) {
  std::vector<std::int16_t> out(n);
  const auto f = static_cast<float>(fade);
  const auto len = static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<float>(i);
    // Every step in single precision, in this order, so that the samples come out the same everywhere.
    float envelope = 1.0f;
    // The first fade branch wins when the fades overlap. For example, with n 2880 and fade 480,
    // sample 240 gets 0.5 and samples from 2400 on fall as (2880 - i) / 480. The first sample is
    // silent but the last is 1/480, not 0.
    if (i < fade)
      envelope = x / f;
    else if (i + fade >= n)
      envelope = (len - x) / f;
    // Phase comes from the sample index rather than a running sum, so each segment restarts at
    // phase 0 at the join.
    const float phase = ((frequency_hz * x) * kTwoPi) / kSampleRate;
    const float v = ((envelope * std::sin(phase)) * kAmplitude) * 32767.0f;
    out[i] = processing::saturate_i16(v);
  }
  return out;
}

std::vector<std::int16_t> failure_tone() {
  auto out = tone_segment(440.0f, kFailureFirstSamples, kFadeSamples);
  append(out, tone_segment(330.0f, kFailureSecondSamples, kFadeSamples));
  return out;
}

std::vector<std::int16_t> two_tone(float first_hz, float second_hz) {
  auto out = tone_segment(first_hz, kTwoToneSegment, kFadeSamples);
  append(out, tone_segment(second_hz, kTwoToneSegment, kFadeSamples));
  return out;
}

}  // namespace tolvex::audio::earcon
