// The default output audio unit: an output unit that pulls mono 32-bit float audio from a render callback and
// plays it on the system's default output device, bound when the unit is initialised. The render callback runs on
// the device's I/O thread and must neither block nor allocate; every other call belongs to the unit's owner.
// This stand-in copies frames one to one into every channel of the device; it does not convert the rate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/coreaudio/types.hpp"

namespace tolvex::platform::audiotoolbox {

using coreaudio::AudioBufferList;
using coreaudio::AudioStreamBasicDescription;
using coreaudio::AudioTimeStamp;
using coreaudio::OSStatus;

struct AudioComponentDescription {
  std::uint32_t component_type = 0;
  std::uint32_t component_sub_type = 0;
  std::uint32_t component_manufacturer = 0;
  std::uint32_t component_flags = 0;
  std::uint32_t component_flags_mask = 0;
};

struct OpaqueAudioComponent;
using AudioComponent = OpaqueAudioComponent*;
struct OpaqueAudioComponentInstance;
using AudioComponentInstance = OpaqueAudioComponentInstance*;
using AudioUnit = AudioComponentInstance;

using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;
using AudioUnitRenderActionFlags = std::uint32_t;

inline constexpr std::uint32_t kAudioUnitType_Output = coreaudio::fourcc("auou");
inline constexpr std::uint32_t kAudioUnitSubType_DefaultOutput = coreaudio::fourcc("def ");
inline constexpr std::uint32_t kAudioUnitManufacturer_Apple = coreaudio::fourcc("appl");

inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_Initialized = -10849;

// Fills in_number_frames frames into every buffer of io_data; a non-zero status leaves the cycle silent.
using AURenderCallback = OSStatus (*)(void* in_ref_con, AudioUnitRenderActionFlags* io_action_flags,
                                      const AudioTimeStamp* in_time_stamp, std::uint32_t in_bus_number,
                                      std::uint32_t in_number_frames, AudioBufferList* io_data);

struct AURenderCallbackStruct {
  AURenderCallback input_proc = nullptr;
  void* input_proc_ref_con = nullptr;
};

// The next component after `in_component` (null: the first) matching the description's non-zero fields.
AudioComponent AudioComponentFindNext(AudioComponent in_component, const AudioComponentDescription* description);
OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* out_instance);
// Stops and uninitialises the unit first when needed.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance);

// Stream format (input scope, element 0): linear PCM, 32-bit float, packed, one channel. Render callback (input
// scope, element 0): an AURenderCallbackStruct. Both only while the unit is not initialised.
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, std::uint32_t data_size);
// Binds the unit to the current default output device.
OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
// Once Stop returns, the render callback is not running.
OSStatus AudioOutputUnitStart(AudioUnit unit);
OSStatus AudioOutputUnitStop(AudioUnit unit);

namespace control {

// Whether the system offers a default output unit at all (it does unless a test says otherwise).
void set_default_output_available(bool available);

enum class UnitCall { InstanceNew, SetProperty, Initialize, Start };
// The next `times` calls of `call` (SetProperty: only those of `property` unless it is 0) return `status`.
void fail_unit_call(UnitCall call, OSStatus status, int times = 1, AudioUnitPropertyID property = 0);

// Units not yet disposed.
std::size_t live_units();

// Available again, no failures armed.
void reset_units();

}  // namespace control

}  // namespace tolvex::platform::audiotoolbox
