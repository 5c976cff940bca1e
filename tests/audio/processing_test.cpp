/*
 * Checks normalize_limiter and saturate_i16 against tables of inputs. The limiter tests expect
 * attenuation only. A block whose peak exceeds the target is scaled as a whole so the peak lands
 * on the target, and quieter blocks pass unchanged. NaN is kept out of the peak search, and output
 * is clamped to full scale. The saturation test expects truncation toward zero, saturation at the
 * int16 limits and NaN mapped to 0.
 */
#include "audio/processing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tolvex::audio::processing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct LimiterCase {
  const char* name;
  std::vector<float> in;
  std::vector<float> want;
};

// Gain is target over peak. For peak 1.9 and target 0.95 that is 0.5, so -0.95 becomes -0.475. For
// peak 2.0 it is 0.475, so 0.1 becomes 0.0475.
TEST(NormalizeLimiter, OnlyAttenuatesAndScalesTheWholeBlock) {
  const LimiterCase cases[] = {
      {"empty", {}, {}},
      {"peak 0.5 passes", {0.5f, -0.25f, 0.1f}, {0.5f, -0.25f, 0.1f}},
      {"peak at the target passes", {-0.95f, 0.3f}, {-0.95f, 0.3f}},
      {"peak 1.9 is halved", {1.9f, -0.95f, 0.4f}, {0.95f, -0.475f, 0.2f}},
      {"one loud sample scales the rest", {2.0f, 0.1f, 0.1f, -0.1f}, {0.95f, 0.0475f, 0.0475f, -0.0475f}},
      {"all zero", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {"peak 1e-8 untouched", {1e-8f, -1e-8f}, {1e-8f, -1e-8f}},
  };
  for (const auto& c : cases) {
    auto out = normalize_limiter(c.in, 0.95f);
    ASSERT_EQ(out.size(), c.want.size()) << c.name;
    // EXPECT_FLOAT_EQ allows a few ULPs, so products such as 0.1 × 0.475 match despite float
    // rounding.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.want[i]) << c.name << " at " << i;
  }
}

TEST(NormalizeLimiter, NaNDoesNotSteerTheGain) {
  // With the NaN skipped the peak is 1.9 and the gain is 0.5, so -0.38 becomes -0.19 and the NaN
  // sample stays NaN.
  auto out = normalize_limiter(std::vector<float>{kNaN, 1.9f, -0.38f}, 0.95f);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_FLOAT_EQ(out[1], 0.95f);
  EXPECT_FLOAT_EQ(out[2], -0.19f);
  // A NaN in front of a quiet block does not make it look loud either.
  auto quiet = normalize_limiter(std::vector<float>{kNaN, 0.2f}, 0.95f);
  EXPECT_FLOAT_EQ(quiet[1], 0.2f);
}

TEST(NormalizeLimiter, ClampsWhenTheTargetIsAboveFullScale) {
  // A peak of 1.5 is below the target 2.0 and is not scaled, yet it comes out as 1.0. The clamp to
  // ±1 applies separately from the gain.
  auto out = normalize_limiter(std::vector<float>{0.5f, 1.5f}, 2.0f);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
}

TEST(SaturateI16, TruncatesSaturatesAndZeroesNaN) {
  const struct {
    float in;
    std::int16_t want;
  } cases[] = {{0.0f, 0},          {1.9f, 1},           {-1.9f, -1},        {32767.0f, 32767}, {32767.9f, 32767},
               {40000.0f, 32767},  {-32768.0f, -32768}, {-40000.0f, -32768}, {kInf, 32767},     {-kInf, -32768},
               {kNaN, 0}};
  // 1.9 gives 1 and -1.9 gives -1, so conversion truncates rather than rounds. Streaming c.in
  // names the failing case.
  for (const auto& c : cases) EXPECT_EQ(saturate_i16(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvex::audio::processing
