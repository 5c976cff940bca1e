/*
 * Implements the default output audio unit on top of HAL device I/O procedures. FindNext yields
 * one static component, and InstanceNew allocates a unit with a mono 48 kHz default format and
 * render buffers allocated up front. Properties may be set only before AudioUnitInitialize, which
 * finds the default output device and registers an I/O block that runs render_cycle. Start and
 * Stop start and stop that device. Dispose uninitialises on its own. A process-wide Registry holds
 * the availability flag, armed failures and the live count, which the control functions set and
 * read.
 */
#include "platform/audiotoolbox/output_unit.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/coreaudio/control.hpp"
#include "platform/coreaudio/hal.hpp"

namespace tolvex::platform::audiotoolbox {

namespace ca = coreaudio;

// Carries no data; only the address of g_default_output identifies the component.
struct OpaqueAudioComponent {};

// Owner calls are serialised by `mutex`; the I/O block reads only what stays fixed while the unit is initialised.
struct OpaqueAudioComponentInstance {
  std::mutex mutex;
  // Starts as mono 48 kHz float and changes only through SetProperty while uninitialised.
  AudioStreamBasicDescription format{};
  AURenderCallbackStruct callback{};
  bool initialized = false;
  bool started = false;
  ca::AudioObjectID device = ca::kAudioObjectUnknown;
  ca::AudioDeviceIOProcID proc = 0;
  // Both buffers are sized in InstanceNew, so render_cycle never allocates on the I/O thread.
  std::vector<float> mono;                 // one render of up to kMaxBufferFrames frames
  // Stored as 64-bit words so the list gets 8-byte-aligned storage. The byte size is rounded up to
  // whole words.
  std::vector<std::uint64_t> list_words;   // a one-buffer AudioBufferList
};

namespace {

// A property of 0 matches every property. remaining counts the failing calls still to come.
struct FailRule {
  control::UnitCall call;
  AudioUnitPropertyID property;
  OSStatus status;
  int remaining;
};

struct Registry {
  std::mutex mutex;
  bool available = true;
  std::vector<FailRule> failures;
  std::size_t live = 0;
};

Registry& registry() {
  // Allocated and never deleted, so the registry stays usable while other static objects are
  // destroyed at exit.
  static Registry* instance = new Registry();
  return *instance;
}

OpaqueAudioComponent g_default_output;

// The first matching rule, in arming order, wins and loses one use; it is erased at zero. After
// fail_unit_call(Start, s, 2), two Starts return s and the third proceeds.
std::optional<OSStatus> take_failure(control::UnitCall call, AudioUnitPropertyID property = 0) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.failures.begin(); it != r.failures.end(); ++it) {
    if (it->call != call || (it->property != 0 && it->property != property)) continue;
    OSStatus status = it->status;
    if (--it->remaining <= 0) r.failures.erase(it);
    return status;
  }
  return std::nullopt;
}

// A wanted value of 0 acts as a wildcard.
bool matches(std::uint32_t want, std::uint32_t have) { return want == 0 || want == have; }

AudioStreamBasicDescription mono_float_48k() {
  AudioStreamBasicDescription d;
  d.sample_rate = 48000;
  d.format_id = ca::kAudioFormatLinearPCM;
  d.format_flags = ca::kAudioFormatFlagIsFloat | ca::kAudioFormatFlagIsPacked;
  d.bytes_per_packet = 4;
  d.frames_per_packet = 1;
  d.bytes_per_frame = 4;
  d.channels_per_frame = 1;
  d.bits_per_channel = 32;
  return d;
}

// Only mono float passes, so a stereo format makes SetProperty return
// kAudioUnitErr_FormatNotSupported.
bool supported(const AudioStreamBasicDescription& d) {
  return d.format_id == ca::kAudioFormatLinearPCM && (d.format_flags & ca::kAudioFormatFlagIsFloat) != 0 &&
         d.bits_per_channel == 32 && d.channels_per_frame == 1 && d.bytes_per_frame == 4 &&
         d.bytes_per_packet == 4 && d.frames_per_packet == 1 && d.sample_rate > 0;
}

// Real-time: one render of the unit's mono stream, copied into every channel of the device's output.
void render_cycle(OpaqueAudioComponentInstance& unit, const AudioTimeStamp* now, AudioBufferList* out) {
  if (!out || out->number_buffers == 0) return;
  ca::AudioBuffer* target = ca::audio_buffer_at(out, 0);
  const std::uint32_t channels = std::max<std::uint32_t>(target->number_channels, 1);
  // Frames come from the first buffer's bytes and its channel count, capped at the mono buffer. A
  // stereo buffer of 4096 bytes gives 512 frames.
  auto frames = static_cast<std::uint32_t>(target->data_byte_size / (4 * channels));
  frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(unit.mono.size()));
  if (frames == 0 || !unit.callback.input_proc) return;
  auto* list = reinterpret_cast<AudioBufferList*>(unit.list_words.data());
  list->number_buffers = 1;
  list->buffers[0] = ca::AudioBuffer{1, frames * 4, unit.mono.data()};
  // Zeroed first, so frames the callback leaves untouched play as silence.
  std::fill_n(unit.mono.begin(), frames, 0.0f);
  AudioUnitRenderActionFlags flags = 0;
  // On a non-zero status the device buffer is left as the device handed it over.
  if (unit.callback.input_proc(unit.callback.input_proc_ref_con, &flags, now, 0, frames, list) != 0) return;
  auto* data = static_cast<float*>(target->data);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c) data[static_cast<std::size_t>(f) * channels + c] = unit.mono[f];
}

// The caller must hold unit.mutex. The device is stopped before the proc is destroyed, device
// statuses are ignored, and an uninitialised unit is a no-op.
OSStatus uninitialize_locked(OpaqueAudioComponentInstance& unit) {
  if (!unit.initialized) return 0;
  if (unit.started) {
    (void)ca::AudioDeviceStop(unit.device, unit.proc);
    unit.started = false;
  }
  (void)ca::AudioDeviceDestroyIOProcID(unit.device, unit.proc);
  unit.proc = 0;
  unit.device = ca::kAudioObjectUnknown;
  unit.initialized = false;
  return 0;
}

}  // namespace

AudioComponent AudioComponentFindNext(AudioComponent in_component, const AudioComponentDescription* description) {
  // Only a lookup with null in_component can match, so a second FindNext always returns null and
  // there is exactly one component.
  if (!description || in_component) return nullptr;
  {
    std::lock_guard lock(registry().mutex);
    if (!registry().available) return nullptr;
  }
  if (!matches(description->component_type, kAudioUnitType_Output) ||
      !matches(description->component_sub_type, kAudioUnitSubType_DefaultOutput) ||
      !matches(description->component_manufacturer, kAudioUnitManufacturer_Apple))
    return nullptr;
  return &g_default_output;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* out_instance) {
  // The component must be the address FindNext returned.
  if (component != &g_default_output || !out_instance) return ca::kAudio_ParamError;
  if (auto st = take_failure(control::UnitCall::InstanceNew)) return *st;
  auto unit = std::make_unique<OpaqueAudioComponentInstance>();
  unit->format = mono_float_48k();
  unit->mono.assign(ca::control::kMaxBufferFrames, 0.0f);
  unit->list_words.assign((ca::audio_buffer_list_size(1) + 7) / 8, 0);
  {
    std::lock_guard lock(registry().mutex);
    ++registry().live;
  }
  *out_instance = unit.release();
  return 0;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance) {
  if (!instance) return ca::kAudio_ParamError;
  {
    // The lock is released before the delete, and the live count drops only after the unit is
    // gone.
    std::lock_guard lock(instance->mutex);
    uninitialize_locked(*instance);
  }
  delete instance;
  std::lock_guard lock(registry().mutex);
  --registry().live;
  return 0;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, std::uint32_t data_size) {
  if (!unit) return ca::kAudio_ParamError;
  // An armed failure is consumed before the lock and before any validation. A rule armed for
  // property 8 fails only stream-format sets.
  if (auto st = take_failure(control::UnitCall::SetProperty, property)) return *st;
  std::lock_guard lock(unit->mutex);
  // Checks run in this order: property, scope, element 0, then uninitialised, so the first
  // mismatch decides the error.
  if (property != kAudioUnitProperty_StreamFormat && property != kAudioUnitProperty_SetRenderCallback)
    return kAudioUnitErr_InvalidProperty;
  if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
  if (element != 0) return kAudioUnitErr_InvalidElement;
  if (unit->initialized) return kAudioUnitErr_Initialized;
  if (property == kAudioUnitProperty_StreamFormat) {
    if (!data || data_size != sizeof(AudioStreamBasicDescription)) return ca::kAudio_ParamError;
    AudioStreamBasicDescription format;
    std::memcpy(&format, data, sizeof format);
    if (!supported(format)) return kAudioUnitErr_FormatNotSupported;
    unit->format = format;
    return 0;
  }
  if (!data || data_size != sizeof(AURenderCallbackStruct)) return ca::kAudio_ParamError;
  // The callback and its ref_con are copied as plain values; nothing they point to is kept alive.
  std::memcpy(&unit->callback, data, sizeof unit->callback);
  return 0;
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (!unit) return ca::kAudio_ParamError;
  if (auto st = take_failure(control::UnitCall::Initialize)) return *st;
  std::lock_guard lock(unit->mutex);
  // A second Initialize returns 0, but an armed failure above has already been used up by then.
  if (unit->initialized) return 0;
  ca::AudioObjectPropertyAddress address{ca::kAudioHardwarePropertyDefaultOutputDevice,
                                         ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
  ca::AudioObjectID device = ca::kAudioObjectUnknown;
  std::uint32_t size = sizeof device;
  OSStatus status = ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);
  if (status != 0) return status;
  if (device == ca::kAudioObjectUnknown) return ca::kAudioHardwareBadDeviceError;
  // The block captures the raw unit pointer and reads its fields without the mutex. The unit must
  // therefore stay alive until uninitialize_locked destroys the proc.
  OpaqueAudioComponentInstance* self = unit;
  auto block = std::make_shared<const ca::AudioDeviceIOFn>(
      [self](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
             const AudioTimeStamp*) { render_cycle(*self, now, out); });
  ca::AudioDeviceIOProcID proc = 0;
  status = ca::AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr, std::move(block));
  if (status != 0) return status;
  // Fields are set only after the proc is registered, so any earlier failure leaves the unit
  // uninitialised.
  unit->device = device;
  unit->proc = proc;
  unit->initialized = true;
  return 0;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (!unit) return ca::kAudio_ParamError;
  std::lock_guard lock(unit->mutex);
  return uninitialize_locked(*unit);
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (!unit) return ca::kAudio_ParamError;
  if (auto st = take_failure(control::UnitCall::Start)) return *st;
  std::lock_guard lock(unit->mutex);
  // Start needs Initialize first; a second Start returns 0 without touching the device.
  if (!unit->initialized) return kAudioUnitErr_Uninitialized;
  if (unit->started) return 0;
  OSStatus status = ca::AudioDeviceStart(unit->device, unit->proc);
  if (status != 0) return status;
  unit->started = true;
  return 0;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (!unit) return ca::kAudio_ParamError;
  std::lock_guard lock(unit->mutex);
  if (!unit->started) return 0;
  // started is cleared before the device call, so Stop marks the unit stopped even when the device
  // returns an error, which is then passed on.
  unit->started = false;
  return ca::AudioDeviceStop(unit->device, unit->proc);
}

namespace control {

void set_default_output_available(bool available) {
  std::lock_guard lock(registry().mutex);
  registry().available = available;
}

void fail_unit_call(UnitCall call, OSStatus status, int times, AudioUnitPropertyID property) {
  // A count of zero or less arms nothing. Otherwise rules are appended and matched in that order.
  if (times <= 0) return;
  std::lock_guard lock(registry().mutex);
  registry().failures.push_back({call, property, status, times});
}

std::size_t live_units() {
  std::lock_guard lock(registry().mutex);
  return registry().live;
}

// The live count is left alone, so units still alive keep counting.
void reset_units() {
  std::lock_guard lock(registry().mutex);
  registry().available = true;
  registry().failures.clear();
}

}  // namespace control

}  // namespace tolvex::platform::audiotoolbox
