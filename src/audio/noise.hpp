// Noise cleanup of mono 48 kHz float audio before it is encoded: the suppressor interface, its pass-through and
// model-backed implementations, and the engine the model-backed one drives hop by hop. A suppressor is made by
// and used on one pipeline thread only; it carries the engine's streaming state from call to call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace tolvex::audio::noise {

inline constexpr std::uint32_t kPipelineRate = 48000;

class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;
  // Consecutive calls must carry consecutive audio of one stream. Allocates only the returned samples.
  virtual Result<std::vector<float>> process_48k_mono(std::span<const float> samples) = 0;
};

// Noise cleanup off: a copy of the input, never an error.
class PassthroughNoiseSuppressor final : public NoiseSuppressor {
 public:
  Result<std::vector<float>> process_48k_mono(std::span<const float> samples) override;
};

enum class MaskReduction { Mean };

// What the program fixes when it creates the engine.
struct EngineSettings {
  std::uint32_t channels = 1;
  bool post_filter = false;
  float post_filter_beta = 0.02f;  // unused while the post filter is off
  float atten_limit_db = 12.0f;    // noise is reduced by at most this much
  float min_db_thresh = -10.0f;
  float max_db_erb_thresh = 30.0f;
  float max_db_df_thresh = 20.0f;
  MaskReduction reduce_mask = MaskReduction::Mean;
};

// The suppression engine: reports its rate and hop, and turns one hop of input into one hop of suppressed output,
// advancing its streaming state. Error texts are the engine's own.
class NoiseEngine {
 public:
  virtual ~NoiseEngine() = default;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::size_t hop_size() const = 0;
  virtual Status process_hop(std::span<const float> in, std::span<float> out) = 0;
};

using EngineFactory = std::function<Result<std::unique_ptr<NoiseEngine>>(const EngineSettings&)>;

// The built-in engine: a spectral noise suppressor at 48 kHz with a hop of 480 samples.
Result<std::unique_ptr<NoiseEngine>> create_default_engine(const EngineSettings& settings);

class DeepFilterNet3Suppressor final : public NoiseSuppressor {
 public:
  // Errors: "DeepFilterNet3 init failed: {}", "DeepFilterNet3 model expects {}Hz, pipeline is 48000Hz".
  static Result<std::unique_ptr<DeepFilterNet3Suppressor>> create(const EngineFactory& factory = create_default_engine);

  // Errors: "frame of {} samples is not a multiple of the DFN3 hop size {}", "DeepFilterNet3 process failed: {}".
  Result<std::vector<float>> process_48k_mono(std::span<const float> samples) override;

  std::size_t hop_size() const { return hop_size_; }

 private:
  DeepFilterNet3Suppressor(std::unique_ptr<NoiseEngine> engine, std::size_t hop_size);

  std::unique_ptr<NoiseEngine> engine_;
  std::size_t hop_size_;
  std::vector<float> input_hop_;   // 1 x hop, reused for every hop
  std::vector<float> output_hop_;  // 1 x hop, reused for every hop
};

// Noise cleanup off gives the pass-through; on gives the model suppressor (its error text unchanged).
Result<std::unique_ptr<NoiseSuppressor>> create_noise_suppressor(bool noise_cleanup,
                                                                 const EngineFactory& factory = create_default_engine);

}  // namespace tolvex::audio::noise
