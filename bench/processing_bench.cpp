// The pipeline's per-frame cleaning: the block limiter and the noise suppressor on 20 ms frames (960 samples at
// 48 kHz). "rt_fraction" is the share of real time one frame costs (0.01 = 1 % of its 20 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/noise.hpp"
#include "audio/processing.hpp"

namespace {

using namespace tolvex::audio;

constexpr std::size_t kFrame = 960;
constexpr double kFrameSeconds = 0.020;

// Speech-like test signal: a tone under steady noise, loud enough that the limiter has to scale it.
std::vector<float> frame_signal(std::uint32_t& seed, std::size_t offset) {
  std::vector<float> v(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) {
    seed = seed * 1664525u + 1013904223u;
    float noise = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    v[i] = 1.2f * std::sin(static_cast<float>(offset + i) * 0.0576f) + 0.2f * noise;
  }
  return v;
}

void set_rt_fraction(benchmark::State& state) {
  // Seconds of work per second of audio.
  state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Limiter(benchmark::State& state) {
  std::uint32_t seed = 1;
  auto in = frame_signal(seed, 0);
  for (auto _ : state) {
    auto out = processing::normalize_limiter(in, 0.95f);
    benchmark::DoNotOptimize(out.data());
  }
  set_rt_fraction(state);
}
BENCHMARK(BM_Limiter);

// noise cleanup off (0) or on (1), then the limiter, as the pipeline runs them.
void BM_SuppressAndLimit(benchmark::State& state) {
  auto suppressor = noise::create_noise_suppressor(state.range(0) != 0);
  if (!suppressor) {
    state.SkipWithError(suppressor.error().c_str());
    return;
  }
  std::uint32_t seed = 7;
  std::vector<std::vector<float>> frames;
  for (std::size_t f = 0; f < 50; ++f) frames.push_back(frame_signal(seed, f * kFrame));
  std::size_t next = 0;
  for (auto _ : state) {
    auto cleaned = (*suppressor)->process_48k_mono(frames[next++ % frames.size()]);
    auto out = processing::normalize_limiter(*cleaned, 0.95f);
    benchmark::DoNotOptimize(out.data());
  }
  set_rt_fraction(state);
}
BENCHMARK(BM_SuppressAndLimit)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
