/*
 * Checks the earcon signals: the failure tone and the rising and falling two-tone signals have
 * fixed lengths, a peak near 0.126 of full scale, and halves that each equal a standalone
 * tone_segment at the expected pitch. Another test shows the rising and falling signals are the
 * same two segments in swapped order. The last test compares the linear fade-in and fade-out of
 * tone_segment against a direct sine. The helpers cut sub-ranges, take the absolute peak and
 * estimate pitch by counting zero crossings.
 */
#include "audio/earcon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tolvex::audio::earcon {
namespace {

std::vector<std::int16_t> slice(const std::vector<std::int16_t>& v, std::size_t from, std::size_t n) {
  // Requires from + n <= v.size(); the iterators are not bounds-checked.
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

int peak(const std::vector<std::int16_t>& v) {
  int p = 0;
  // Widening to int before std::abs keeps -32768 from overflowing, since its magnitude does not
  // fit in int16.
  for (auto s : v) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

// Sign changes over the steady middle of a tone, as an estimate of its frequency.
double frequency_of(const std::vector<std::int16_t>& tone) {
  std::size_t crossings = 0;
  // Skips the fade-in and fade-out so the ramped ends do not bias the count; the tone must be
  // longer than two fades or the unsigned subtraction wraps.
  const std::size_t from = kFadeSamples, to = tone.size() - kFadeSamples;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((tone[i - 1] < 0) != (tone[i] < 0)) ++crossings;
  // Two sign changes make one cycle. For a 2880-sample 440 Hz tone with 480-sample fades, the
  // 1920-sample window lasts 0.04 s and holds about 17.6 cycles, or about 35 crossings, which
  // gives roughly 440 Hz.
  return crossings / 2.0 / (static_cast<double>(to - from) / kSampleRate);
}

TEST(Earcon, SignalsHaveTheirLengthsTonesAndLevel) {
  const struct {
    const char* name;
    std::vector<std::int16_t> samples;
    std::size_t first_len;
    float first_hz;
    float second_hz;
  } cases[] = {
      {"failure", failure_tone(), kFailureFirstSamples, 440.0f, 330.0f},
      {"rising", two_tone(330.0f, 440.0f), kTwoToneSegment, 330.0f, 440.0f},
      {"falling", two_tone(440.0f, 330.0f), kTwoToneSegment, 440.0f, 330.0f},
  };
  for (const auto& c : cases) {
    const std::size_t second_len = c.samples.size() - c.first_len;
    // Only the failure tone differs in length: 8640 samples, against 5760 for either two-tone
    // signal.
    EXPECT_EQ(c.samples.size(), std::string(c.name) == "failure" ? 8640u : 5760u) << c.name;
    EXPECT_LE(peak(c.samples), 4128) << c.name;
    // 0.126 × 32767 is about 4128.6, so the window 4100..4128 checks that the steady amplitude is
    // reached but never overshot.
    EXPECT_GE(peak(c.samples), 4100) << c.name << ": the steady part reaches 0.126 of full scale";
    auto first = slice(c.samples, 0, c.first_len);
    auto second = slice(c.samples, c.first_len, second_len);
    EXPECT_EQ(first.front(), 0) << c.name;
    EXPECT_EQ(second.front(), 0) << c.name << ": each tone's phase and envelope start at 0";
    EXPECT_NEAR(frequency_of(first), c.first_hz, 15.0) << c.name;
    EXPECT_NEAR(frequency_of(second), c.second_hz, 15.0) << c.name;
    // Exact equality means each half is a fresh segment with its own fades, not a continuation of
    // the first tone's phase.
    EXPECT_EQ(first, tone_segment(c.first_hz, c.first_len, kFadeSamples)) << c.name;
    EXPECT_EQ(second, tone_segment(c.second_hz, second_len, kFadeSamples)) << c.name;
  }
}

TEST(Earcon, RisingAndFallingSwapTheToneOrderNotTime) {
  auto rising = two_tone(330.0f, 440.0f);
  auto falling = two_tone(440.0f, 330.0f);
  EXPECT_EQ(slice(rising, 0, kTwoToneSegment), slice(falling, kTwoToneSegment, kTwoToneSegment));
  EXPECT_EQ(slice(rising, kTwoToneSegment, kTwoToneSegment), slice(falling, 0, kTwoToneSegment));
  std::vector<std::int16_t> reversed(falling.rbegin(), falling.rend());
  // Guards against a falling signal built by reversing the rising one in time.
  EXPECT_NE(rising, reversed);
  EXPECT_EQ(rising.front(), 0);
  EXPECT_EQ(falling.front(), 0);
}

TEST(Earcon, EnvelopeRampsLinearlyInAndOut) {
  const std::size_t n = 2880;
  auto tone = tone_segment(440.0f, n, kFadeSamples);
  auto steady = [](std::size_t i) {
    return 0.126 * 32767.0 * std::sin(440.0 * static_cast<double>(i) * 2.0 * M_PI / 48000.0);
  };
  // Half the envelope at index 240, full at 480, 1/f at the last sample.
  EXPECT_NEAR(tone[240], 0.5 * steady(240), 1.01);
  // The 1.01 tolerance allows one step of int16 rounding.
  EXPECT_NEAR(tone[480], steady(480), 1.01);
  EXPECT_NEAR(tone[n - 1], steady(n - 1) / 480.0, 1.01);
  // Fade-out mirrors fade-in: 240 samples before the end, the envelope is again one half.
  EXPECT_NEAR(tone[n - 240], 0.5 * steady(n - 240), 1.01);
  // No fade at all keeps the envelope at 1 everywhere.
  auto plain = tone_segment(440.0f, 100, 0);
  // With a zero fade length, sample 50 of a 100-sample segment matches the pure sine.
  EXPECT_NEAR(plain[50], steady(50), 1.01);
}

}  // namespace
}  // namespace tolvex::audio::earcon
