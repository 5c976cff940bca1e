/*
 * Implements noise cleanup. create_noise_suppressor returns either a plain copy or a
 * DeepFilterNet3Suppressor. That suppressor asks the factory for an engine with default settings,
 * checks its rate and hop, and then feeds each call's samples through the engine one hop at a time
 * using reused buffers. The built-in engine wraps SpeexDSP's preprocessor: it converts each
 * 480-sample float hop to 16-bit PCM, denoises it in place and converts it back.
 */
#include "audio/noise.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/processing.hpp"

namespace tolvex::audio::noise {

namespace {

constexpr std::size_t kEngineHop = 480;  // 10 ms at 48 kHz

// The built-in engine runs SpeexDSP's spectral preprocessor with denoising only. The attenuation limit maps onto
// its suppression ceiling; the post filter is off and the SNR thresholds and mask reduction have no counterpart
// in it, so they keep its own defaults. Its voice detection stays off (its default; setting it only prints a
// warning). Samples cross into it as 16-bit PCM.
class SpeexEngine final : public NoiseEngine {
 public:
  static Result<std::unique_ptr<NoiseEngine>> create(const EngineSettings& settings) {
    if (settings.channels != 1) return fail(fmt::format("{} channels requested, the engine runs mono", settings.channels));
    SpeexPreprocessState* state =
        speex_preprocess_state_init(static_cast<int>(kEngineHop), static_cast<int>(kPipelineRate));
    if (!state) return fail("the preprocessor state could not be created");
    int on = 1;
    int off = 0;
    // The suppression level is passed to Speex as a negative dB value, so the default limit of
    // 12.0 becomes -12.
    int suppress_db = -static_cast<int>(std::lround(settings.atten_limit_db));
    // The && chain stops at the first control call that returns nonzero. Since no engine owns the
    // state yet, it is destroyed here before the error returns.
    bool set = speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on) == 0 &&
               speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress_db) == 0 &&
               speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off) == 0 &&
               speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off) == 0;
    if (!set) {
      speex_preprocess_state_destroy(state);
      return fail("the preprocessor refused its settings");
    }
    return std::unique_ptr<NoiseEngine>(new SpeexEngine(state));
  }

  ~SpeexEngine() override { speex_preprocess_state_destroy(state_); }
  SpeexEngine(const SpeexEngine&) = delete;
  SpeexEngine& operator=(const SpeexEngine&) = delete;

  std::uint32_t sample_rate() const override { return kPipelineRate; }
  std::size_t hop_size() const override { return kEngineHop; }

  Status process_hop(std::span<const float> in, std::span<float> out) override {
    if (in.size() != kEngineHop || out.size() != kEngineHop)
      return fail(fmt::format("hop of {} samples, the engine takes {}", in.size(), kEngineHop));
    // Input is scaled by 32768 and output divided by the same factor, so an untouched sample keeps
    // its scale. For example, 0.5 becomes 16384 and comes back as 0.5.
    for (std::size_t i = 0; i < kEngineHop; ++i) pcm_[i] = processing::saturate_i16(in[i] * 32768.0f);
    speex_preprocess_run(state_, pcm_);
    for (std::size_t i = 0; i < kEngineHop; ++i) out[i] = static_cast<float>(pcm_[i]) / 32768.0f;
    return ok();
  }

 private:
  explicit SpeexEngine(SpeexPreprocessState* state) : state_(state) {}

  SpeexPreprocessState* state_;
  // speex_preprocess_run reads and overwrites this buffer in place; keeping it in the object means
  // a hop allocates nothing.
  spx_int16_t pcm_[kEngineHop] = {};
};

}  // namespace

Result<std::vector<float>> PassthroughNoiseSuppressor::process_48k_mono(std::span<const float> samples) {
  return std::vector<float>(samples.begin(), samples.end());
}

Result<std::unique_ptr<NoiseEngine>> create_default_engine(const EngineSettings& settings) {
  return SpeexEngine::create(settings);
}

DeepFilterNet3Suppressor::DeepFilterNet3Suppressor(std::unique_ptr<NoiseEngine> engine, std::size_t hop_size)
    : engine_(std::move(engine)), hop_size_(hop_size), input_hop_(hop_size, 0.0f), output_hop_(hop_size, 0.0f) {}

Result<std::unique_ptr<DeepFilterNet3Suppressor>> DeepFilterNet3Suppressor::create(const EngineFactory& factory) {
  auto engine = factory(EngineSettings{});
  if (!engine) return fail(fmt::format("DeepFilterNet3 init failed: {}", engine.error()));
  const std::uint32_t rate = (*engine)->sample_rate();
  if (rate != kPipelineRate) return fail(fmt::format("DeepFilterNet3 model expects {}Hz, pipeline is 48000Hz", rate));
  const std::size_t hop = (*engine)->hop_size();
  // A hop of 0 would make the modulo in process_48k_mono divide by zero and its loop never
  // advance.
  if (hop == 0) return fail("DeepFilterNet3 init failed: the model reports a hop size of 0");
  return std::unique_ptr<DeepFilterNet3Suppressor>(new DeepFilterNet3Suppressor(std::move(*engine), hop));
}

Result<std::vector<float>> DeepFilterNet3Suppressor::process_48k_mono(std::span<const float> samples) {
  // With a hop of 480, 960 samples run two hops and 1000 samples fail. An empty input passes and
  // returns an empty vector without touching the engine.
  if (samples.size() % hop_size_ != 0)
    return fail(fmt::format("frame of {} samples is not a multiple of the DFN3 hop size {}", samples.size(), hop_size_));
  std::vector<float> out;
  out.reserve(samples.size());
  for (std::size_t start = 0; start < samples.size(); start += hop_size_) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), hop_size_, input_hop_.begin());
    // When a hop fails, the output gathered so far is dropped, yet the earlier hops have already
    // advanced the engine's streaming state.
    if (auto st = engine_->process_hop(input_hop_, output_hop_); !st)
      return fail(fmt::format("DeepFilterNet3 process failed: {}", st.error()));
    out.insert(out.end(), output_hop_.begin(), output_hop_.end());
  }
  return out;
}

Result<std::unique_ptr<NoiseSuppressor>> create_noise_suppressor(bool noise_cleanup, const EngineFactory& factory) {
  if (!noise_cleanup) return std::unique_ptr<NoiseSuppressor>(new PassthroughNoiseSuppressor());
  auto model = DeepFilterNet3Suppressor::create(factory);
  if (!model) return fail(model.error());
  return std::unique_ptr<NoiseSuppressor>(std::move(*model));
}

}  // namespace tolvex::audio::noise
