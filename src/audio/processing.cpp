/*
 * Holds the level helpers for float audio: normalize_limiter copies a block and scales all of it
 * by one gain; saturate_i16 converts one float sample to int16.
 */
#include "audio/processing.hpp"

#include <algorithm>
#include <cmath>

namespace tolvex::audio::processing {

std::vector<float> normalize_limiter(std::span<const float> samples, float target_peak) {
  std::vector<float> out(samples.begin(), samples.end());
  if (out.empty()) return out;
  float peak = 0.0f;
  for (float s : samples) peak = std::fmax(peak, std::fabs(s));  // fmax drops a NaN operand
  if (peak <= kSilentPeak) return out;
  // The gain is never above 1. Example: a peak of 0.5 with target 0.9 passes unscaled, while a
  // peak of 1.8 is scaled by 0.5.
  const float gain = std::min(target_peak / peak, 1.0f);
  for (float& s : out) s = std::clamp(s * gain, -1.0f, 1.0f);
  return out;
}

std::int16_t saturate_i16(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

}  // namespace tolvex::audio::processing
