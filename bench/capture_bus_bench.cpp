// Publishing one 20 ms frame to 1, 4 and 16 subscribers: into full queues (stalled readers, the steady state of
// drop-oldest) and to readers that take every frame (one buffer per subscriber each time).
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/capture_bus.hpp"

namespace {

using namespace tolvex::audio;

capture_bus::CapturedAudioFrame test_frame() {
  capture_bus::CapturedAudioFrame f;
  f.samples.assign(sources::kFramePairs, {0.25f, -0.25f});
  return f;
}

void BM_PublishToStalledSubscribers(benchmark::State& state) {
  capture_bus::CaptureBus bus;
  std::vector<capture_bus::BusSubscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.subscribe());
  auto frame = test_frame();
  for (std::size_t i = 0; i < capture_bus::kQueueFrames; ++i) bus.publish(frame);
  for (auto _ : state) bus.publish(frame);
  state.SetItemsProcessed(state.iterations());
  // Seconds of captured audio published per second of work: the headroom over real time.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.020, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishToStalledSubscribers)->Arg(1)->Arg(4)->Arg(16);

void BM_PublishAndReceive(benchmark::State& state) {
  capture_bus::CaptureBus bus;
  std::vector<capture_bus::BusSubscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.subscribe());
  auto frame = test_frame();
  for (auto _ : state) {
    bus.publish(frame);
    for (auto& s : subs) benchmark::DoNotOptimize(s.recv_timeout(std::chrono::milliseconds(0)));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.020, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishAndReceive)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
