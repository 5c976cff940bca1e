// How much faster than real time the audio pipeline turns captured frames into relay frames: PCM16 and Opus,
// with and without noise cleanup. The source hands out 5 s of a prepared tone without pacing; the counter
// "x_realtime" is seconds of audio processed per second of wall time (1.0 would be just keeping up).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "common/log.hpp"
#include "session/pipeline.hpp"

namespace {

using namespace tolvex;
using namespace tolvex::session;
using audio::sources::CapturedAudioFrame;

constexpr std::size_t kFrames = 250;  // 5 s

std::vector<CapturedAudioFrame> tone_frames() {
  std::vector<CapturedAudioFrame> frames(kFrames);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kFrames; ++i) {
    frames[i].seq = static_cast<std::uint32_t>(i);
    frames[i].captured_at_ms = 1'700'000'000'000ULL + 20 * i;
    frames[i].samples.resize(audio::sources::kFramePairs);
    for (auto& p : frames[i].samples) {
      auto t = static_cast<double>(n++) / 48000;
      float v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                   0.05 * std::sin(2 * std::numbers::pi * 3100 * t));
      p = {v, v};
    }
  }
  return frames;
}

// Hands out the prepared frames as fast as they are asked for, then ends.
class ReplaySource final : public audio::sources::AudioSource {
 public:
  explicit ReplaySource(const std::vector<CapturedAudioFrame>& frames) : frames_(&frames) {}
  Result<std::optional<CapturedAudioFrame>> next_frame() override {
    if (next_ >= frames_->size()) return std::optional<CapturedAudioFrame>();
    return std::optional<CapturedAudioFrame>((*frames_)[next_++]);
  }

 private:
  const std::vector<CapturedAudioFrame>* frames_;
  std::size_t next_ = 0;
};

void BM_Pipeline(benchmark::State& state) {
  const bool opus = state.range(0) != 0;
  const bool noise = state.range(1) != 0;
  static const auto frames = tone_frames();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto queue = session::pipeline::pipeline_queue(kFrames + 8);
    auto [ready, ready_rx] = session::pipeline::ready_channel();
    pipeline::PipelineArgs args;
    args.label = "bench";
    args.source = Mock{};
    args.noise_cleanup = noise;
    args.opus = opus;
    args.ready = std::move(ready);
    args.messages = std::move(queue.sender);
    args.stop = std::make_shared<std::atomic<bool>>(false);
    args.stats = std::make_shared<SessionStats>();
    args.audio_level = std::make_shared<pipeline::AudioLevel>(0);
    args.hooks.open_source = []() -> Result<std::unique_ptr<audio::sources::AudioSource>> {
      return std::make_unique<ReplaySource>(frames);
    };
    args.hooks.diag = [](std::string_view, const std::string&, json::Json) {};
    pipeline::run_pipeline(std::move(args));
    while (auto m = queue.receiver.try_recv())
      if (auto* a = std::get_if<Audio>(&*m)) bytes += a->frame.size();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 0.020, benchmark::Counter::kIsRate);
  state.counters["bytes_per_s_audio"] =
      static_cast<double>(bytes) / (static_cast<double>(state.iterations()) * kFrames * 0.020);
}
BENCHMARK(BM_Pipeline)
    ->ArgNames({"opus", "noise"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tolvex::log::set_stdout_enabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
