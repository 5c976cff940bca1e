// The output ring between a sink's owner and the render callback: samples per second through write and read in
// the sizes the program uses (20 ms writes, 10 ms device buffers), on one thread and across two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/output.hpp"
#include "audio/ring.hpp"

namespace {

using namespace tolvex::audio;

void BM_RingWriteThenRead(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  auto [producer, consumer] = ring::ring(output::kRingSamples);
  std::vector<float> in(chunk, 0.25f), out(chunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(producer.write(in.data(), in.size()));
    benchmark::DoNotOptimize(consumer.read_into(out.data(), out.size()));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_RingWriteThenRead)->Arg(480)->Arg(960);

// A 16-bit write as the playback thread makes it (each sample scaled by 1/32768).
void BM_RingWriteI16(benchmark::State& state) {
  auto [producer, consumer] = ring::ring(output::kRingSamples);
  std::vector<std::int16_t> pcm(960, 1234);
  std::vector<float> out(960);
  for (auto _ : state) {
    const std::int16_t* data = pcm.data();
    benchmark::DoNotOptimize(
        producer.write_with(pcm.size(), [data](std::size_t i) { return data[i] * (1.0f / 32768.0f); }));
    consumer.read_into(out.data(), out.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_RingWriteI16);

// The producer writes 960-sample frames while another thread drains 480-sample buffers as fast as it can.
void BM_RingAcrossThreads(benchmark::State& state) {
  auto [producer, consumer] = ring::ring(output::kRingSamples);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> drained{0};
  std::thread reader([&consumer = consumer, &stop, &drained] {
    std::vector<float> out(480);
    while (!stop.load(std::memory_order_relaxed)) drained += consumer.read_into(out.data(), out.size());
  });
  std::vector<float> in(960, 0.5f);
  std::uint64_t written = 0;
  for (auto _ : state) written += producer.write(in.data(), in.size());
  stop = true;
  reader.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(written));
  state.counters["drained"] = static_cast<double>(drained.load());
}
BENCHMARK(BM_RingAcrossThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
