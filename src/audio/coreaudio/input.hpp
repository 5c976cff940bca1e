// Microphone capture. Choosing the device (never the virtual microphone; a substitute by transport when the
// system input is the virtual microphone), one open input device with its sample queue, the capture engine
// that fans the chosen microphone out to every subscriber, and the one-shot source of a single device.
// The choice functions are synchronous on any thread; the engine may be shared and subscribed from any thread;
// an `InputCapture` and a `OneShotInputSource` belong to one thread, apart from their I/O procedures.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_bus.hpp"
#include "audio/coreaudio/mod.hpp"
#include "audio/coreaudio/sample_queue.hpp"
#include "audio/sources.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::audio::coreaudio::input {

// Channels of the device's first input stream buffer; the error is "stream configuration query failed: {}".
Result<std::uint32_t> input_channel_count(AudioObjectID device);

struct InputCandidate {
  std::string uid;
  std::uint32_t transport = 0;  // 0 when unreadable
  bool operator==(const InputCandidate&) const = default;
};
// Every input-capable device with a readable UID, in device order.
std::vector<InputCandidate> input_candidates();

// Preference of a substitute microphone: built-in 0, virtual and aggregate 2, everything else 1.
int transport_class(std::uint32_t transport);

// The device microphone capture should open. `wanted` none follows the system default; `log` enables the
// warnings about the choice.
Result<AudioObjectID> choose_input_device(const std::optional<std::string>& wanted, bool log);

// Whether a capture for this UID could open a device now, counting the fall-back to the default input.
bool capture_available(const std::optional<std::string>& uid);

// ---- one open input device ----

inline constexpr std::size_t kRawQueueSamples = 384000;
inline constexpr auto kReadWait = std::chrono::milliseconds(200);

// The queue between a device's I/O procedure and its reader; signalled after every push.
struct RawShared {
  std::mutex mutex;
  std::condition_variable_any ready;
  SampleQueue queue{kRawQueueSamples};
};

// One started input device feeding a `RawShared`. Dropping it stops and destroys the I/O procedure first.
class InputCapture {
 public:
  // Reads the nominal rate and the input channels, then creates and starts the I/O procedure.
  static Result<InputCapture> open(AudioObjectID device, Clock& clock = system_clock());

  InputCapture(InputCapture&& other) noexcept;
  InputCapture& operator=(InputCapture&& other) noexcept;
  InputCapture(const InputCapture&) = delete;
  InputCapture& operator=(const InputCapture&) = delete;
  ~InputCapture();

  // Waits up to 200 ms for samples, then takes everything queued (interleaved); empty when nothing came.
  // The view lasts until the next read.
  std::span<const float> read();

  double rate() const { return rate_; }
  std::uint32_t channels() const { return channels_; }
  AudioObjectID device() const { return device_; }

 private:
  InputCapture(std::shared_ptr<RawShared> shared, ca::AudioDeviceIOBlock block, ca::AudioDeviceIOProcID proc_id,
               double rate, std::uint32_t channels, AudioObjectID device, Clock& clock);
  void close();

  SampleQueue scratch_{kRawQueueSamples};  // swapped with the shared queue at every read
  std::shared_ptr<RawShared> shared_;
  ca::AudioDeviceIOBlock block_;
  ca::AudioDeviceIOProcID proc_id_ = 0;
  double rate_ = 0;
  std::uint32_t channels_ = 0;
  AudioObjectID device_ = 0;
  Clock* clock_ = nullptr;
  std::vector<float> drained_;
};

// Appends interleaved samples as stereo pairs: one channel doubled, the first two of wider devices; a trailing
// incomplete frame is dropped.
void map_to_stereo(std::span<const float> samples, std::uint32_t channels, std::vector<sources::StereoPair>& out);
// Takes the first 960 pairs of the accumulator (which must hold them) as a frame.
sources::CapturedAudioFrame cut_frame(std::vector<sources::StereoPair>& accumulator, sources::u128 captured_at_ms,
                                      std::uint32_t seq);

// ---- the capture engine ----

// What the capture events carry: kind "switched", "fallback" or "restored", the wanted UID the event is about,
// and the display name of the device now captured.
struct CaptureFallback {
  std::string kind;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  bool operator==(const CaptureFallback&) const = default;
};
// {"kind", "deviceId", "deviceName"} in this order; an absent string is null.
json::OrderedJson to_json(const CaptureFallback& event);

using CaptureNotifier = std::function<void(const CaptureFallback&)>;

struct EngineShared;

// The program's one microphone capture. Copies share the engine. A "mic-capture" worker runs while anybody is
// subscribed: it opens the wanted microphone (or the default input), falls back to the default input when the
// wanted one stays unavailable, returns to it when it is back, and publishes 20 ms frames on the bus.
class CaptureEngine {
 public:
  // Emits "mic-capture-fallback" ("switched", "fallback") and "mic-capture-restored" to the window "main".
  explicit CaptureEngine(platform::webview::AppHandle app, Clock& clock = system_clock());
  explicit CaptureEngine(CaptureNotifier notify, Clock& clock = system_clock());

  // Subscribes to the bus, for the microphone `wanted` (none: the system default input); the latest
  // subscriber's wish holds for everybody. Starts the worker when none runs.
  capture_bus::BusSubscription subscribe(std::optional<std::string> wanted) const;

 private:
  std::shared_ptr<EngineShared> shared_;
};

// ---- the one-shot source ----

// One input device, named by UID, for a single consumer: no bus, no device choice (the virtual microphone is
// accepted), no fallback. Ends when the device stops delivering for about a second.
class OneShotInputSource final : public sources::AudioSource {
 public:
  static Result<OneShotInputSource> open(const std::string& uid, Clock& clock = system_clock());

  OneShotInputSource(OneShotInputSource&&) noexcept = default;
  OneShotInputSource& operator=(OneShotInputSource&&) noexcept = default;

  Result<std::optional<sources::CapturedAudioFrame>> next_frame() override;
  std::optional<std::string> end_reason() override { return std::string("capture stalled"); }

 private:
  OneShotInputSource(InputCapture capture, std::optional<RateConverter> converter, Clock& clock);

  // Declared so that the capture goes first, then the converter, then the accumulator.
  std::vector<sources::StereoPair> stereo_;
  std::vector<float> converted_;
  std::optional<RateConverter> converter_;
  InputCapture capture_;
  std::uint32_t seq_ = 0;
  Clock* clock_;
};

}  // namespace tolvex::audio::coreaudio::input
