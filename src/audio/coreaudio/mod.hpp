// The thin layer over the Core Audio HAL that every device user shares: property reads, enumeration, lookup by
// UID, the input device list, property listeners that remove themselves, and conversion to 48 kHz. Everything
// runs on the caller's thread, except listener handlers, which run on the HAL's notification thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/audiotoolbox/converter.hpp"
#include "platform/coreaudio/hal.hpp"

namespace tolvex::audio::coreaudio {

namespace ca = platform::coreaudio;
using ca::AudioObjectID;
using ca::AudioObjectPropertySelector;
using ca::OSStatus;

inline constexpr double kCaptureRate = 48000.0;

// Every device id the system reports, in its order; empty on any failure.
std::vector<AudioObjectID> all_devices();
// A CFString property as UTF-8; none on failure.
std::optional<std::string> get_cf_string(AudioObjectID object, AudioObjectPropertySelector selector);
// None unless the read succeeds with exactly 4 bytes.
std::optional<std::uint32_t> get_u32(AudioObjectID object, AudioObjectPropertySelector selector);
// None when the lookup fails or finds nothing.
std::optional<AudioObjectID> translate_uid_to_device(std::string_view uid);

// One input device of the list the user picks from.
struct CaptureDeviceInfo {
  std::string id;  // the device UID
  std::string name;
  bool is_default = false;
  bool operator==(const CaptureDeviceInfo&) const = default;
};
json::OrderedJson to_json(const CaptureDeviceInfo& info);

// Every input device but the virtual microphone, in device order, marked where it is the default input.
std::vector<CaptureDeviceInfo> input_devices();

// What a listener does when the HAL reports a change. Runs on the notification thread: it may only store into
// atomics or send on a queue, never lock or block.
using ListenerHandler = std::function<void()>;
ListenerHandler raise_flag(std::shared_ptr<std::atomic<bool>> flag);
ListenerHandler lower_flag(std::shared_ptr<std::atomic<bool>> flag);

// One registered listener; dropping it removes the registration, after which the handler never runs again.
class PropertyListener {
 public:
  PropertyListener(PropertyListener&& other) noexcept;
  PropertyListener& operator=(PropertyListener&& other) noexcept;
  PropertyListener(const PropertyListener&) = delete;
  PropertyListener& operator=(const PropertyListener&) = delete;
  ~PropertyListener();

  AudioObjectID object() const { return object_; }
  const ca::AudioObjectPropertyAddress& address() const { return address_; }

 private:
  friend std::expected<PropertyListener, OSStatus> add_listener(AudioObjectID, AudioObjectPropertySelector,
                                                                ListenerHandler);
  PropertyListener(ca::AudioObjectPropertyListenerBlock block, AudioObjectID object,
                   ca::AudioObjectPropertyAddress address);
  void remove();

  ca::AudioObjectPropertyListenerBlock block_;
  AudioObjectID object_ = 0;
  ca::AudioObjectPropertyAddress address_;
};

// Listens to {selector, global scope, main element} of the object; the error is the HAL's status.
std::expected<PropertyListener, OSStatus> add_listener(AudioObjectID object, AudioObjectPropertySelector selector,
                                                       ListenerHandler handler);

// Converts interleaved f32 audio of one channel count from a source rate to 48 kHz. One converter serves a
// whole capture and is never reset between blocks. Used by one thread at a time.
class RateConverter {
 public:
  // None when the rate is already 48 kHz; the error is "AudioConverterNew failed: {}".
  static Result<std::optional<RateConverter>> create(std::uint32_t channels, double rate);

  RateConverter(RateConverter&& other) noexcept;
  RateConverter& operator=(RateConverter&& other) noexcept;
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;
  ~RateConverter();

  // Appends the converted samples of `input` to `out`; a converter failure drops this block after a warning.
  void convert(std::span<const float> input, std::vector<float>& out);

  std::uint32_t channels() const { return channels_; }
  double rate() const { return rate_; }

 private:
  RateConverter(platform::audiotoolbox::AudioConverterRef converter, std::uint32_t channels, double rate);
  static OSStatus input_proc(platform::audiotoolbox::AudioConverterRef, std::uint32_t* io_packets,
                             ca::AudioBufferList* io_data, ca::AudioStreamPacketDescription**, void* user);

  std::vector<float> pending_;
  platform::audiotoolbox::AudioConverterRef converter_ = nullptr;
  std::uint32_t channels_ = 0;
  double rate_ = 0;
  bool consumed_ = false;
};

// The status the input procedure gives once its block is handed over; no HAL or converter error uses it.
inline constexpr OSStatus kInputExhausted = static_cast<OSStatus>(ca::fourcc("arun"));

}  // namespace tolvex::audio::coreaudio
