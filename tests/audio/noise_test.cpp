/*
 * Tests the noise suppressor. With cleanup off it copies its input. Through the factory hook, the
 * DeepFilterNet3Suppressor is driven by a scripted engine that records each hop, negates it and
 * can fail on a chosen hop. The tests check creation errors, the fixed engine settings, the
 * in-order split of blocks into 480-sample hops, empty and odd-sized blocks, and hop failures. The
 * last two tests use the built-in engine to check frame sizes, the achieved noise reduction and
 * the clamping of wild input.
 */
#include "audio/noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvex::audio::noise {
namespace {

// Deterministic white noise in [-amplitude, amplitude].
std::vector<float> white_noise(std::size_t n, float amplitude, std::uint32_t seed = 12345) {
  // Every call with the same length and seed returns the same samples, so two calls with the
  // default seed give identical noise.
  std::vector<float> out(n);
  for (auto& s : out) {
    // A linear congruential step; unsigned arithmetic wraps modulo 2^32.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 give a value in [0, 1), which is mapped to [-1, 1) and then
    // scaled by amplitude.
    s = amplitude * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
  }
  return out;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  // Root mean square over the half-open range [from, to).
  return std::sqrt(sum / static_cast<double>(to - from));
}

// An engine that records what it is asked to do.
struct Script {
  std::uint32_t rate = 48000;
  std::size_t hop = 480;
  int fail_on_hop = -1;  // this hop (counted from 0) fails
  // One entry per successful hop across all blocks, so its size is also the index of the next hop.
  std::vector<std::vector<float>> hops_seen;
  // Filled by the factory with the settings the suppressor asked for.
  EngineSettings settings;
};

class ScriptedEngine final : public NoiseEngine {
 public:
  explicit ScriptedEngine(Script& script) : script_(script) {}
  std::uint32_t sample_rate() const override { return script_.rate; }
  std::size_t hop_size() const override { return script_.hop; }
  Status process_hop(std::span<const float> in, std::span<float> out) override {
    // A failing hop returns before it is recorded, so hops_seen keeps its size and a later call
    // would fail again at the same index.
    if (static_cast<int>(script_.hops_seen.size()) == script_.fail_on_hop) return fail("tensor shape mismatch");
    script_.hops_seen.emplace_back(in.begin(), in.end());
    // Negation lets a test tell the engine's output apart from a plain copy of the input.
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = -in[i];
    return ok();
  }

 private:
  Script& script_;
};

EngineFactory scripted(Script& script) {
  // Captures script by reference; the Script must outlive every engine the factory creates.
  return [&script](const EngineSettings& settings) -> Result<std::unique_ptr<NoiseEngine>> {
    script.settings = settings;
    return std::unique_ptr<NoiseEngine>(new ScriptedEngine(script));
  };
}

TEST(NoiseSuppressor, CleanupOffCopiesSampleForSample) {
  auto suppressor = create_noise_suppressor(false);
  ASSERT_TRUE(suppressor) << suppressor.error();
  auto in = white_noise(1000, 0.7f);  // any length: the pass-through has no hop
  auto out = (*suppressor)->process_48k_mono(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
}

TEST(NoiseSuppressor, CreationErrorsCarryTheEngineText) {
  auto refusing = [](const EngineSettings&) -> Result<std::unique_ptr<NoiseEngine>> { return fail("no model"); };
  auto made = create_noise_suppressor(true, refusing);
  ASSERT_FALSE(made);
  // The suppressor prefixes the engine's own error text.
  EXPECT_EQ(made.error(), "DeepFilterNet3 init failed: no model");

  Script script;
  script.rate = 44100;
  auto wrong_rate = DeepFilterNet3Suppressor::create(scripted(script));
  ASSERT_FALSE(wrong_rate);
  // The engine's rate is checked against the fixed 48 kHz pipeline at creation, before any block
  // runs.
  EXPECT_EQ(wrong_rate.error(), "DeepFilterNet3 model expects 44100Hz, pipeline is 48000Hz");
}

TEST(NoiseSuppressor, EngineGetsTheFixedSettings) {
  Script script;
  ASSERT_TRUE(DeepFilterNet3Suppressor::create(scripted(script)));
  const EngineSettings& s = script.settings;
  EXPECT_EQ(s.channels, 1u);
  EXPECT_FALSE(s.post_filter);
  EXPECT_FLOAT_EQ(s.post_filter_beta, 0.02f);
  EXPECT_FLOAT_EQ(s.atten_limit_db, 12.0f);
  EXPECT_FLOAT_EQ(s.min_db_thresh, -10.0f);
  EXPECT_FLOAT_EQ(s.max_db_erb_thresh, 30.0f);
  EXPECT_FLOAT_EQ(s.max_db_df_thresh, 20.0f);
  EXPECT_EQ(s.reduce_mask, MaskReduction::Mean);
}

TEST(NoiseSuppressor, BlocksRunHopByHopInOrder) {
  Script script;
  auto suppressor = DeepFilterNet3Suppressor::create(scripted(script));
  ASSERT_TRUE(suppressor);
  auto in = white_noise(960, 0.5f);
  auto out = (*suppressor)->process_48k_mono(in);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 960u);
  // 960 samples split into exactly two 480-sample hops, passed in input order.
  ASSERT_EQ(script.hops_seen.size(), 2u);
  EXPECT_EQ(script.hops_seen[0], std::vector<float>(in.begin(), in.begin() + 480));
  EXPECT_EQ(script.hops_seen[1], std::vector<float>(in.begin() + 480, in.end()));
  // The output is the engine's negated hops joined back together.
  for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ((*out)[i], -in[i]);

  auto empty = (*suppressor)->process_48k_mono({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(script.hops_seen.size(), 2u) << "an empty block never reaches the engine";

  auto odd = (*suppressor)->process_48k_mono(white_noise(1000, 0.5f));
  ASSERT_FALSE(odd);
  // 1000 is not a multiple of 480, so the whole block is refused before any hop runs.
  EXPECT_EQ(odd.error(), "frame of 1000 samples is not a multiple of the DFN3 hop size 480");
  EXPECT_EQ(script.hops_seen.size(), 2u) << "nothing of a refused block is processed";
}

TEST(NoiseSuppressor, HopFailureEndsTheBlock) {
  Script script;
  // Hops are counted across blocks: the first 960-sample block uses hops 0 and 1, so hop 3, the
  // second hop of the second block, fails.
  script.fail_on_hop = 3;
  auto suppressor = DeepFilterNet3Suppressor::create(scripted(script));
  ASSERT_TRUE(suppressor);
  ASSERT_TRUE((*suppressor)->process_48k_mono(white_noise(960, 0.1f)));
  auto failed = (*suppressor)->process_48k_mono(white_noise(960, 0.1f));
  ASSERT_FALSE(failed);
  // The hop's error text is wrapped with a process-failure prefix, and the block yields no output.
  EXPECT_EQ(failed.error(), "DeepFilterNet3 process failed: tensor shape mismatch");
}

TEST(NoiseSuppressor, BuiltInEngineTakesTwentyMillisecondFrames) {
  auto suppressor = create_noise_suppressor(true);
  ASSERT_TRUE(suppressor) << suppressor.error();
  // 960 samples is 20 ms at 48 kHz, or two hops.
  auto out = (*suppressor)->process_48k_mono(white_noise(960, 0.1f));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), 960u);
  auto odd = (*suppressor)->process_48k_mono(white_noise(1000, 0.1f));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "frame of 1000 samples is not a multiple of the DFN3 hop size 480");
}

TEST(NoiseSuppressor, BuiltInEngineReducesSteadyNoiseByAtMostItsLimit) {
  auto suppressor = create_noise_suppressor(true);
  ASSERT_TRUE(suppressor);
  // Three seconds of steady noise, frame by frame, as the pipeline feeds it; the engine learns the noise floor.
  auto in = white_noise(48000 * 3, 0.1f);
  std::vector<float> out;
  // 144000 samples is exactly 150 frames of 960, so no subspan runs past the end.
  for (std::size_t at = 0; at < in.size(); at += 960) {
    auto block = (*suppressor)->process_48k_mono(std::span<const float>(in).subspan(at, 960));
    ASSERT_TRUE(block);
    out.insert(out.end(), block->begin(), block->end());
  }
  // Measured over the third second only (samples 96000 to 144000), after the engine has had two
  // seconds to learn the noise.
  const double reduction_db = 20.0 * std::log10(rms(in, 96000, 144000) / rms(out, 96000, 144000));
  EXPECT_GT(reduction_db, 6.0);
  // The upper bound is the configured 12 dB attenuation limit plus 1.5 dB of margin.
  EXPECT_LT(reduction_db, 12.0 + 1.5);

  // NaN and out-of-range input saturate on the way in instead of corrupting the engine.
  std::vector<float> wild(960, 0.0f);
  wild[0] = std::nanf("");
  wild[1] = 50.0f;
  wild[2] = -50.0f;
  auto cleaned = (*suppressor)->process_48k_mono(wild);
  ASSERT_TRUE(cleaned);
  // Every output sample must be finite and within full scale.
  for (float s : *cleaned) ASSERT_TRUE(std::isfinite(s) && std::fabs(s) <= 1.0f);
}

}  // namespace
}  // namespace tolvex::audio::noise
