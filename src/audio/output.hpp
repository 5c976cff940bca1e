// Everything the program plays goes through an output sink: a 200 ms ring that its owner fills and a real-time
// callback drains. The engine makes sinks for the two targets. A sink belongs to one owner thread at a time; its
// operations never block, and writes are partial (they take what fits and return the count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"

namespace tolvex::audio::output {

inline constexpr std::size_t kRingSamples = 9600;  // 200 ms at 48 kHz, both sinks

enum class OutputTarget { VirtualMic, Monitor };

inline constexpr std::string_view kDeviceGoneText = "render device invalidated";

struct SinkError {
  enum class Kind { DeviceGone, Failed };
  Kind kind = Kind::DeviceGone;
  std::string message;  // for Failed

  static SinkError device_gone() { return {Kind::DeviceGone, {}}; }
  static SinkError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool gone() const { return kind == Kind::DeviceGone; }
  // What callers show: "render device invalidated", or the message of a failure.
  std::string text() const { return gone() ? std::string(kDeviceGoneText) : message; }
};

template <class T>
using SinkResult = std::expected<T, SinkError>;

// A frame here is one mono sample.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual SinkResult<std::size_t> queued_frames() = 0;
  virtual SinkResult<std::size_t> writable_frames() = 0;
  // Each sample becomes s / 32768.
  virtual SinkResult<std::size_t> write(std::span<const std::int16_t> pcm) = 0;
  // Interleaved pairs; each becomes (left + right) * 0.5. Returns the pairs taken.
  virtual SinkResult<std::size_t> write_f32_stereo(std::span<const float> interleaved) = 0;
  virtual SinkResult<std::uint32_t> prime_silence(std::uint32_t count) = 0;
  // Everything queued is skipped; the room comes back when the device next reads.
  virtual SinkResult<void> discard_queued() = 0;
  // Never fails, also for a device that went away.
  virtual std::string device_name() const = 0;
};

class OutputEngine {
 public:
  virtual ~OutputEngine() = default;
  // `stereo`: the caller will write interleaved stereo floats.
  virtual Result<std::unique_ptr<OutputSink>> open(OutputTarget target, bool stereo) = 0;
  // Whether an idle monitor sink is kept open instead of being closed.
  virtual bool keep_monitor_open() = 0;
};

// The shared state object through which everyone reaches the program's engine.
struct OutputEngineHandle {
  std::shared_ptr<OutputEngine> engine;
};

}  // namespace tolvex::audio::output
