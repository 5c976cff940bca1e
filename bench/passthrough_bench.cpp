// The raw-voice lane's work for one 20 ms microphone frame: the two gate readings, the write rule and the sink
// calls into the virtual-microphone sink of the simulated driver. "audio_s_per_s" is seconds of microphone audio
// handled per second of this thread's time: the lane keeps up while it stays far above 1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "audio/coreaudio/output.hpp"
#include "audio/lane_mode.hpp"
#include "audio/occupancy.hpp"
#include "audio/sources.hpp"
#include "common/clock.hpp"
#include "platform/coreaudio/control.hpp"
#include "platform/coreaudio/virtual_mic_driver.hpp"

namespace {

using namespace tolvex;
namespace ctl = platform::coreaudio::control;
using audio::occupancy::GateView;
using audio::occupancy::MicGateState;
using audio::occupancy::Occupancy;

// The simulated HAL with the virtual-microphone driver installed under a private TOLVEX_HOME, stepped I/O.
void install_driver() {
  static bool done = false;
  if (done) return;
  done = true;
  auto home = std::filesystem::temp_directory_path() / ("tolvex_passthrough_bench_" + std::to_string(::getpid()));
  ::setenv("TOLVEX_HOME", home.c_str(), 1);
  auto contents = platform::coreaudio::driver::hal_plugin_dir() / "Tolvex.driver" / "Contents";
  std::filesystem::create_directories(contents);
  std::ofstream(contents / "Info.plist") << "<plist><dict><key>CFBundleVersion</key><string>1.0.0</string></dict></plist>";
  ctl::use_stepped_io();
  ctl::reset();
}

void set_rate(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.020, benchmark::Counter::kIsRate);
}

void BM_GateReadings(benchmark::State& state) {
  Clock& clock = system_clock();
  auto occupancy = Occupancy::create(clock);
  occupancy->store_state(MicGateState::Reader);
  GateView gate{occupancy, {}, false};
  for (auto _ : state) {
    occupancy->heartbeat.fetch_add(1, std::memory_order_release);
    benchmark::DoNotOptimize(gate.link_open(clock.now()));
    benchmark::DoNotOptimize(gate.writes(clock.now()));
  }
  set_rate(state);
}
BENCHMARK(BM_GateReadings);

// One frame written the way the lane writes it (readings, rule, backlog check, 960 stereo pairs), then the two
// 10 ms cycles in which the simulated device plays it, so the ring never fills and every write is whole.
void BM_LaneFrameIntoVirtualMic(benchmark::State& state) {
  install_driver();
  audio::coreaudio::output::CoreAudioEngine engine;
  auto sink = engine.open(audio::output::OutputTarget::VirtualMic, true);
  if (!sink) {
    state.SkipWithError(sink.error().c_str());
    return;
  }
  Clock& clock = system_clock();
  auto occupancy = Occupancy::create(clock);
  occupancy->store_state(MicGateState::Reader);
  GateView gate{occupancy, {}, false};
  auto lane = audio::LaneModeState::create();
  const auto device = ctl::device_id(platform::coreaudio::driver::kSinkUid);
  std::vector<audio::sources::StereoPair> pairs(audio::sources::kFramePairs, {0.25f, -0.125f});
  std::span<const float> interleaved(reinterpret_cast<const float*>(pairs.data()), pairs.size() * 2);
  for (auto _ : state) {
    occupancy->heartbeat.fetch_add(1, std::memory_order_release);
    if (gate.link_open(clock.now()) && gate.writes(clock.now()) && audio::raw_voice_may_write(*lane, false)) {
      auto queued = (*sink)->queued_frames();
      if (queued && *queued == 0) (void)(*sink)->prime_silence(1920);
      auto wrote = (*sink)->write_f32_stereo(interleaved);
      if (!wrote || *wrote != pairs.size()) state.SkipWithError("the sink did not take the whole frame");
    }
    ctl::run_io_cycle(*device);
    ctl::run_io_cycle(*device);
  }
  set_rate(state);
}
BENCHMARK(BM_LaneFrameIntoVirtualMic);

}  // namespace

BENCHMARK_MAIN();
