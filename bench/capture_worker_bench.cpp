// The microphone capture worker's work for one 20 ms frame of a 44.1 kHz stereo device, with the worker's own
// steps in its order: swap the I/O queue out, convert to 48 kHz, map to stereo, cut 960-pair frames and publish
// them to three subscribers. The simulated device's I/O cycles and the subscribers' reads run untimed.
// "rt_fraction" is the worker's time per frame as a fraction of the frame's 20 ms.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/capture_bus.hpp"
#include "audio/coreaudio/input.hpp"
#include "platform/coreaudio/control.hpp"

namespace {

namespace ca = tolvex::platform::coreaudio;
namespace ctl = tolvex::platform::coreaudio::control;
namespace input = tolvex::audio::coreaudio::input;
using tolvex::audio::capture_bus::CaptureBus;
using tolvex::audio::capture_bus::RecvOutcome;

void BM_CaptureWorkerFrame(benchmark::State& state) {
  const auto subscribers = static_cast<int>(state.range(0));
  ctl::use_stepped_io();
  ctl::reset();
  ctl::DeviceSpec spec;
  spec.uid = "bench-mic";
  spec.name = "Bench Microphone";
  spec.nominal_rate = 44100;
  spec.input_buffers = {2};
  spec.buffer_frames = 441;  // 10 ms
  auto device = ctl::add_device(spec);
  if (!device || !ctl::feed_sine("bench-mic", 440, 0.3f)) {
    state.SkipWithError("no simulated device");
    return;
  }
  {
    auto capture = input::InputCapture::open(*device);
    auto converter = tolvex::audio::coreaudio::RateConverter::create(2, 44100);
    if (!capture || !converter || !*converter) {
      state.SkipWithError("no capture");
      return;
    }
    CaptureBus bus;
    std::vector<tolvex::audio::capture_bus::BusSubscription> subs;
    for (int i = 0; i < subscribers; ++i) subs.push_back(bus.subscribe());
    std::vector<tolvex::audio::sources::StereoPair> accumulator;
    accumulator.reserve(1920);
    std::vector<float> converted;
    std::uint32_t seq = 0;
    std::size_t frames = 0;

    for (auto _ : state) {
      state.PauseTiming();
      ctl::run_io_cycle(*device);
      ctl::run_io_cycle(*device);
      for (auto& s : subs)
        while (s.recv_timeout(std::chrono::milliseconds(0)).kind == RecvOutcome::Kind::Frame) {
        }
      state.ResumeTiming();

      auto samples = capture->read();
      converted.clear();
      (*converter)->convert(samples, converted);
      input::map_to_stereo(converted, 2, accumulator);
      while (accumulator.size() >= tolvex::audio::sources::kFramePairs) {
        bus.publish(input::cut_frame(accumulator, 0, seq++));
        ++frames;
      }
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.020,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  ctl::reset();
}
BENCHMARK(BM_CaptureWorkerFrame)->Arg(1)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
