/*
 * Implements the shared Core Audio helpers. Every property read and listener here is addressed
 * through `global`, and the readers turn any nonzero status into an empty result rather than an
 * error. `input_devices` builds the pick list from four things: enumeration, the input module's
 * channel count, UID and name reads, and the default-input id. `add_listener` wraps a handler in a
 * listener block and hands it to a `PropertyListener`, which removes that same block when dropped
 * or overwritten. `RateConverter` feeds each input block to an AudioToolbox converter through a
 * static input procedure, which hands the block over once and then reports `kInputExhausted`.
 */
#include "audio/coreaudio/mod.hpp"

#include <cmath>
#include <utility>

#include "audio/coreaudio/input.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "common/log.hpp"
#include "platform/coreaudio/cf.hpp"

namespace tolvex::audio::coreaudio {

namespace at = platform::audiotoolbox;
namespace cf = platform::cf;

namespace {

// Log target for the converter warning below.
constexpr std::string_view kTarget = "tolvex_lib::audio::coreaudio";
// Room beyond the exact output length, for the resampler's rounding.
constexpr std::uint64_t kConvertSlackFrames = 64;

// Builds the {selector, global scope, main element} address used by every read, lookup and
// listener in this file.
ca::AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
}

// Describes packed, interleaved 32-bit float PCM where a frame holds one 4-byte sample per
// channel, so stereo gives 8 bytes per frame and per packet.
ca::AudioStreamBasicDescription float_pcm(double rate, std::uint32_t channels) {
  ca::AudioStreamBasicDescription d;
  d.sample_rate = rate;
  d.format_id = ca::kAudioFormatLinearPCM;
  d.format_flags = ca::kAudioFormatFlagIsFloat | ca::kAudioFormatFlagIsPacked;
  d.bytes_per_packet = 4 * channels;
  d.frames_per_packet = 1;
  d.bytes_per_frame = 4 * channels;
  d.channels_per_frame = channels;
  d.bits_per_channel = 32;
  return d;
}

}  // namespace

// Asks for the byte size first and sizes the id vector from it, at 4 bytes per id, so 32 bytes
// give 8 ids. The second read reports how many bytes it wrote, and the vector is cut to that
// count, never grown past the first size.
std::vector<AudioObjectID> all_devices() {
  auto address = global(ca::kAudioHardwarePropertyDevices);
  std::uint32_t size = 0;
  if (ca::AudioObjectGetPropertyDataSize(ca::kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0 ||
      size == 0)
    return {};
  std::vector<AudioObjectID> ids(size / 4);
  std::uint32_t io_size = static_cast<std::uint32_t>(ids.size() * 4);
  if (ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &address, 0, nullptr, &io_size, ids.data()) != 0)
    return {};
  ids.resize(std::min<std::size_t>(io_size / 4, ids.size()));
  return ids;
}

// The fetched CFString is released after the copy, whether or not the conversion succeeds.
std::optional<std::string> get_cf_string(AudioObjectID object, AudioObjectPropertySelector selector) {
  auto address = global(selector);
  cf::CFStringRef value = nullptr;
  std::uint32_t size = sizeof value;
  if (ca::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0 || !value)
    return std::nullopt;
  std::string text;
  // Capacity is the worst-case UTF-8 byte count plus one for the terminating NUL, so the copy
  // cannot be cut short. The result is taken up to the first NUL.
  cf::CFIndex capacity = cf::CFStringGetMaximumSizeForEncoding(cf::CFStringGetLength(value), cf::kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(capacity));
  bool converted = cf::CFStringGetCString(value, buffer.data(), capacity, cf::kCFStringEncodingUTF8);
  cf::CFRelease(value);
  if (!converted) return std::nullopt;
  return std::string(buffer.data());
}

std::optional<std::uint32_t> get_u32(AudioObjectID object, AudioObjectPropertySelector selector) {
  auto address = global(selector);
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  // A property of another width is treated as unreadable rather than reinterpreted.
  if (ca::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0 || size != 4)
    return std::nullopt;
  return value;
}

// The translation property takes the UID CFString as its qualifier: the size of the reference and
// a pointer to it. The string is released whether or not the lookup succeeds.
std::optional<AudioObjectID> translate_uid_to_device(std::string_view uid) {
  cf::CFStringRef text =
      cf::CFStringCreateWithBytes(uid.data(), static_cast<cf::CFIndex>(uid.size()), cf::kCFStringEncodingUTF8);
  if (!text) return std::nullopt;
  auto address = global(ca::kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID id = ca::kAudioObjectUnknown;
  std::uint32_t size = sizeof id;
  OSStatus status =
      ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &address, sizeof text, &text, &size, &id);
  cf::CFRelease(text);
  // A successful status that returns the unknown id means no device carries this UID.
  if (status != 0 || id == ca::kAudioObjectUnknown) return std::nullopt;
  return id;
}

// Keys come out in the order id, name, isDefault.
json::OrderedJson to_json(const CaptureDeviceInfo& info) {
  json::OrderedJson j;
  j["id"] = info.id;
  j["name"] = info.name;
  j["isDefault"] = info.is_default;
  return j;
}

std::vector<CaptureDeviceInfo> input_devices() {
  // An unreadable default and the unknown id both leave `default_input` empty, so no device gets
  // marked as default.
  auto default_input = get_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice);
  if (default_input == ca::kAudioObjectUnknown) default_input.reset();
  std::vector<CaptureDeviceInfo> out;
  for (AudioObjectID id : all_devices()) {
    auto channels = input::input_channel_count(id);
    // Devices whose input channel count is unreadable or zero are skipped.
    if (!channels || *channels == 0) continue;
    auto uid = get_cf_string(id, ca::kAudioDevicePropertyDeviceUID);
    // Devices without a readable UID, and the virtual microphone, are left out. A missing name
    // falls back to the UID.
    if (!uid || *uid == kVirtualMicUid) continue;
    auto name = get_cf_string(id, ca::kAudioObjectPropertyName);
    out.push_back({*uid, name ? std::move(*name) : *uid, default_input && *default_input == id});
  }
  return out;
}

// The handler owns a shared pointer to the flag, keeping it alive as long as the registration. The
// release store pairs with acquire loads by the flag's readers.
ListenerHandler raise_flag(std::shared_ptr<std::atomic<bool>> flag) {
  return [flag = std::move(flag)] { flag->store(true, std::memory_order_release); };
}

ListenerHandler lower_flag(std::shared_ptr<std::atomic<bool>> flag) {
  return [flag = std::move(flag)] { flag->store(false, std::memory_order_release); };
}

PropertyListener::PropertyListener(ca::AudioObjectPropertyListenerBlock block, AudioObjectID object,
                                   ca::AudioObjectPropertyAddress address)
    : block_(std::move(block)), object_(object), address_(address) {}

PropertyListener::PropertyListener(PropertyListener&& other) noexcept
    : block_(std::move(other.block_)), object_(other.object_), address_(other.address_) {}

// Removes this object's own registration before taking the other's, so overwriting a listener
// never leaves the old handler registered.
PropertyListener& PropertyListener::operator=(PropertyListener&& other) noexcept {
  if (this != &other) {
    remove();
    block_ = std::move(other.block_);
    object_ = other.object_;
    address_ = other.address_;
  }
  return *this;
}

PropertyListener::~PropertyListener() { remove(); }

// Removal passes the same block object that was registered. The status is ignored and the block
// dropped, so a second call does nothing.
void PropertyListener::remove() {
  if (!block_) return;
  (void)ca::AudioObjectRemovePropertyListenerBlock(object_, &address_, nullptr, block_);
  block_.reset();
}

std::expected<PropertyListener, OSStatus> add_listener(AudioObjectID object, AudioObjectPropertySelector selector,
                                                       ListenerHandler handler) {
  // The HAL passes a count and the changed addresses. Both are ignored, so the handler only learns
  // that something changed.
  auto block = std::make_shared<const ca::AudioObjectPropertyListenerFn>(
      [handler = std::move(handler)](std::uint32_t, const ca::AudioObjectPropertyAddress*) { handler(); });
  auto address = global(selector);
  OSStatus status = ca::AudioObjectAddPropertyListenerBlock(object, &address, nullptr, block);
  // On failure the block is dropped here, and no listener object exists that could later remove
  // anything.
  if (status != 0) return std::unexpected(status);
  return PropertyListener(std::move(block), object, address);
}

RateConverter::RateConverter(at::AudioConverterRef converter, std::uint32_t channels, double rate)
    : converter_(converter), channels_(channels), rate_(rate) {}

// The moved-from object is left with a null converter, so only one destructor disposes the
// AudioConverter.
RateConverter::RateConverter(RateConverter&& other) noexcept
    : pending_(std::move(other.pending_)),
      converter_(std::exchange(other.converter_, nullptr)),
      channels_(other.channels_),
      rate_(other.rate_),
      consumed_(other.consumed_) {}

RateConverter& RateConverter::operator=(RateConverter&& other) noexcept {
  if (this != &other) {
    // The current converter is disposed before the other's is taken, since each converter
    // reference belongs to one object.
    if (converter_) at::AudioConverterDispose(converter_);
    pending_ = std::move(other.pending_);
    converter_ = std::exchange(other.converter_, nullptr);
    channels_ = other.channels_;
    rate_ = other.rate_;
    consumed_ = other.consumed_;
  }
  return *this;
}

RateConverter::~RateConverter() {
  if (converter_) at::AudioConverterDispose(converter_);
}

Result<std::optional<RateConverter>> RateConverter::create(std::uint32_t channels, double rate) {
  // A rate within a tiny tolerance of 48 kHz needs no converter, so the caller gets none rather
  // than an error.
  if (std::abs(rate - kCaptureRate) < 2.220446049250313e-16) return std::optional<RateConverter>();
  auto source = float_pcm(rate, channels);
  auto destination = float_pcm(kCaptureRate, channels);
  at::AudioConverterRef converter = nullptr;
  OSStatus status = at::AudioConverterNew(&source, &destination, &converter);
  if (status != 0) return fail(fmt::format("AudioConverterNew failed: {}", status));
  return std::optional<RateConverter>(RateConverter(converter, channels, rate));
}

// Called by AudioConverterFillComplexBuffer when it needs input. It hands over the whole pending
// block once, counting packets as frames: 960 stereo floats give 480 frames. The buffer points
// into `pending_`, which stays untouched until the fill returns. The next call returns no packets
// and `kInputExhausted`, which ends this fill while the converter keeps its state for the next
// block.
OSStatus RateConverter::input_proc(at::AudioConverterRef, std::uint32_t* io_packets, ca::AudioBufferList* io_data,
                                   ca::AudioStreamPacketDescription**, void* user) {
  auto& self = *static_cast<RateConverter*>(user);
  if (!self.consumed_ && !self.pending_.empty()) {
    *io_packets = static_cast<std::uint32_t>(self.pending_.size() / self.channels_);
    io_data->buffers[0].number_channels = self.channels_;
    io_data->buffers[0].data_byte_size = static_cast<std::uint32_t>(self.pending_.size() * 4);
    io_data->buffers[0].data = self.pending_.data();
    self.consumed_ = true;
    return 0;
  }
  *io_packets = 0;
  return kInputExhausted;
}

void RateConverter::convert(std::span<const float> input, std::vector<float>& out) {
  pending_.assign(input.begin(), input.end());
  consumed_ = false;
  const std::uint64_t frames = input.size() / channels_;
  // Output room is the input frames scaled to 48 kHz, rounded down, plus 64 frames of slack. For
  // example, 441 frames at 44100 Hz give floor(480) + 64 = 544 frames.
  const auto capacity = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(std::floor(static_cast<double>(frames) * kCaptureRate / rate_)) + kConvertSlackFrames);
  std::vector<float> buffer(static_cast<std::size_t>(capacity) * channels_, 0.0f);
  ca::AudioBufferList list;
  list.number_buffers = 1;
  list.buffers[0] = {channels_, static_cast<std::uint32_t>(buffer.size() * 4), buffer.data()};
  // On entry this is the room in frames. On return it is the number of frames actually written,
  // which bounds the copy below.
  std::uint32_t packets = capacity;
  OSStatus status = at::AudioConverterFillComplexBuffer(converter_, &RateConverter::input_proc, this, &packets, &list,
                                                        nullptr);
  // `kInputExhausted` is the normal end of a fill that used up the block, not a failure. Any other
  // status drops the whole block and leaves `out` untouched.
  if (status != 0 && status != kInputExhausted) {
    log::warn(kTarget, "audio converter returned {}", status);
    return;
  }
  // Appends frames times channels samples, so a stereo fill of 480 frames adds 960 floats.
  out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(packets) * channels_);
}

}  // namespace tolvex::audio::coreaudio
