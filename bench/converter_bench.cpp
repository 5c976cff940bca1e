// Converting captured audio to 48 kHz in 10 ms blocks, as the capture worker does; "x_realtime" is how many
// seconds of audio one second of conversion handles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/coreaudio/mod.hpp"

namespace {

using tolvex::audio::coreaudio::RateConverter;

void BM_ConvertTo48k(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto channels = static_cast<std::uint32_t>(state.range(1));
  const auto frames = static_cast<std::size_t>(rate / 100);  // 10 ms
  auto conv = RateConverter::create(channels, rate);
  if (!conv || !*conv) {
    state.SkipWithError("no converter");
    return;
  }
  std::vector<float> in(frames * channels);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  std::vector<float> out;
  out.reserve(2048 * channels);
  for (auto _ : state) {
    out.clear();
    (*conv)->convert(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertTo48k)->Args({44100, 2})->Args({44100, 1})->Args({16000, 1})->Args({96000, 2});

}  // namespace

BENCHMARK_MAIN();
