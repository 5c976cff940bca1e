// The Core Audio hardware abstraction layer: objects addressed by id, their properties by selector, scope and
// element, property listeners, device I/O procedures, process taps and aggregate devices built around them.
// Every function may be called from any thread.
// Listener blocks run on the HAL's one notification thread; I/O blocks run on the I/O thread of their device
// (one per running device) and must neither block nor allocate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/coreaudio/cf.hpp"
#include "platform/coreaudio/types.hpp"

namespace tolvex::platform::coreaudio {

// Only the null queue is supported: blocks then run on the HAL's own threads.
struct DispatchQueue;

using AudioObjectPropertyListenerFn =
    std::function<void(std::uint32_t address_count, const AudioObjectPropertyAddress* addresses)>;
// A block is identified by its address: removal must pass the same block that was added.
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListenerFn>;

using AudioDeviceIOFn = std::function<void(const AudioTimeStamp* now, const AudioBufferList* input_data,
                                           const AudioTimeStamp* input_time, AudioBufferList* output_data,
                                           const AudioTimeStamp* output_time)>;
using AudioDeviceIOBlock = std::shared_ptr<const AudioDeviceIOFn>;
// Non-zero for a live procedure.
using AudioDeviceIOProcID = std::uint64_t;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifier_size, const void* qualifier,
                                        std::uint32_t* out_data_size);

// Reads at most *io_data_size bytes into out_data and stores the size written. String values are handed out
// retained: the caller releases them.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier,
                                    std::uint32_t* io_data_size, void* out_data);

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier, std::uint32_t data_size,
                                    const void* data);

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock block);

// Once this returns, the block is not running and will not run again for this registration.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                DispatchQueue* queue, AudioObjectPropertyListenerBlock block);

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* out_proc_id, AudioObjectID device,
                                            DispatchQueue* queue, AudioDeviceIOBlock block);
// Once Stop or Destroy returns (on a thread other than the device's I/O thread), the block is not running.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id);

// What a process tap hears: every process except the listed process objects (a global tap), mixed to mono.
// A private tap is visible to this process only.
class CATapDescription {
 public:
  static CATapDescription initMonoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);
  void setPrivate(bool on) { private_ = on; }

  // The processes left out.
  const std::vector<AudioObjectID>& processes() const { return processes_; }
  bool is_private() const { return private_; }

 private:
  std::vector<AudioObjectID> processes_;
  bool private_ = false;
};

// The tap's object answers kAudioTapPropertyUID and kAudioTapPropertyFormat.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* out_tap);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);

// Keys of an aggregate device's description dictionary, and of each entry of its tap list.
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubTapUIDKey = "uid";

// An input device whose one stream carries what its tap hears, in the tap's format at creation. A private
// aggregate device is left out of the device list. The description is only read, never retained.
OSStatus AudioHardwareCreateAggregateDevice(cf::CFDictionaryRef description, AudioObjectID* out_device);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);

}  // namespace tolvex::platform::coreaudio
