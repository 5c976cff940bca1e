// Level handling of mono 48 kHz float audio: the block peak limiter of the session pipeline and the one
// float-to-int16 rule every conversion shares. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolvex::audio::processing {

// Below this peak a block counts as silent and passes untouched (2^-23).
inline constexpr float kSilentPeak = 1.1920929e-7f;

// A copy of `samples` scaled as a whole so that its peak is at most `target_peak`, clamped to [-1, 1]. NaN
// samples do not count towards the peak. Each call stands alone: there is no smoothing between blocks.
std::vector<float> normalize_limiter(std::span<const float> samples, float target_peak);

// `v` truncated toward zero and saturated to the int16 range; NaN gives 0.
std::int16_t saturate_i16(float v);

}  // namespace tolvex::audio::processing
