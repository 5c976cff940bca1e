// The short tone signals played to the user on the monitor output: the failure signal and the rising and falling
// two-tone signals of the lane-mode switch. Mono 16-bit PCM at 48 kHz; pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvex::audio::earcon {

inline constexpr float kSampleRate = 48000.0f;
inline constexpr std::size_t kFadeSamples = 480;         // 10 ms
inline constexpr std::size_t kTwoToneSegment = 2880;     // 60 ms
inline constexpr std::size_t kFailureFirstSamples = 3840;   // 80 ms at 440 Hz
inline constexpr std::size_t kFailureSecondSamples = 4800;  // 100 ms at 330 Hz
inline constexpr float kAmplitude = 0.126f;              // of full scale

// One tone of `n` samples with a linear fade-in and fade-out of `fade` samples; its phase starts at 0.
std::vector<std::int16_t> tone_segment(float frequency_hz, std::size_t n, std::size_t fade);
// 440 Hz for 80 ms, then 330 Hz for 100 ms.
std::vector<std::int16_t> failure_tone();
// Two tones of 60 ms each, without a gap.
std::vector<std::int16_t> two_tone(float first_hz, float second_hz);

}  // namespace tolvex::audio::earcon
