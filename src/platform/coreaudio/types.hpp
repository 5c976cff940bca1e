// Core Audio value types: object ids, four-char selectors and scopes, status codes, buffer lists, time stamps
// and stream descriptions. Plain data only; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvex::platform::coreaudio {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

// The four characters as one big-endian 32-bit code: fourcc("dev#") == 0x64657623.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// "'dev#'" for printable codes, the decimal value otherwise; for logs and test messages.
std::string fourcc_text(std::uint32_t code);

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector selector = 0;
  AudioObjectPropertyScope scope = 0;
  AudioObjectPropertyElement element = 0;
  bool operator==(const AudioObjectPropertyAddress&) const = default;
};

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourcc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourcc("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourcc("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = fourcc("****");

// System object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourcc("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourcc("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = fourcc("uidd");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyServiceRestarted = fourcc("srst");
// Qualifier: the 4-byte process id; value: its process object (0 when the HAL does not know the process).
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject = fourcc("id2p");

// Process taps.
inline constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourcc("tuid");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourcc("tfmt");

// Devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourcc("uid ");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourcc("lnam");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourcc("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourcc("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourcc("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourcc("fsiz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = fourcc("gone");

// Transport types.
inline constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;
inline constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourcc("bltn");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourcc("grup");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAutoAggregate = fourcc("fgrp");
inline constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourcc("virt");
inline constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourcc("usb ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourcc("blue");
inline constexpr std::uint32_t kAudioDeviceTransportTypeThunderbolt = fourcc("thun");

// Status codes: signed 32-bit; the HAL's own errors are four-char codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourcc("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourcc("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourcc("unop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(fourcc("!dat"));
inline constexpr OSStatus kAudio_ParamError = -50;

// One buffer of a buffer list: `data` holds `data_byte_size` bytes of `number_channels` interleaved channels.
struct AudioBuffer {
  std::uint32_t number_channels = 0;
  std::uint32_t data_byte_size = 0;
  void* data = nullptr;
};

// A counted list of buffers laid out back to back: `buffers` really holds `number_buffers` entries. Reach
// entries beyond the first through audio_buffer_at(), which does the address arithmetic.
struct AudioBufferList {
  std::uint32_t number_buffers = 0;
  AudioBuffer buffers[1];
};

// Bytes needed for a list of `count` buffers (at least the size of the struct itself).
constexpr std::size_t audio_buffer_list_size(std::uint32_t count) {
  std::size_t bytes = offsetof(AudioBufferList, buffers) + static_cast<std::size_t>(count) * sizeof(AudioBuffer);
  return bytes < sizeof(AudioBufferList) ? sizeof(AudioBufferList) : bytes;
}

inline AudioBuffer* audio_buffer_at(AudioBufferList* list, std::uint32_t index) {
  auto* base = reinterpret_cast<unsigned char*>(list) + offsetof(AudioBufferList, buffers);
  return reinterpret_cast<AudioBuffer*>(base + static_cast<std::size_t>(index) * sizeof(AudioBuffer));
}
inline const AudioBuffer* audio_buffer_at(const AudioBufferList* list, std::uint32_t index) {
  auto* base = reinterpret_cast<const unsigned char*>(list) + offsetof(AudioBufferList, buffers);
  return reinterpret_cast<const AudioBuffer*>(base + static_cast<std::size_t>(index) * sizeof(AudioBuffer));
}

struct AudioTimeStamp {
  double sample_time = 0;       // frames since the device started
  std::uint64_t host_time = 0;  // nanoseconds of the HAL's clock
};

// The 40-byte description of a linear PCM stream.
struct AudioStreamBasicDescription {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr std::uint32_t kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamPacketDescription {
  std::int64_t start_offset = 0;
  std::uint32_t variable_frames_in_packet = 0;
  std::uint32_t data_byte_size = 0;
};

}  // namespace tolvex::platform::coreaudio
