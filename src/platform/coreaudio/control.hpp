// The hands on the simulated audio hardware, for tests and the local run: plug and unplug devices, choose the
// defaults, feed what the microphones hear, read what the speakers played, break things on purpose and count
// what is still alive. Any thread may call these; none may be called from a listener or I/O block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "platform/coreaudio/types.hpp"

namespace tolvex::platform::coreaudio::control {

struct DeviceSpec {
  std::string uid;
  std::optional<std::string> name;  // none: the name property cannot be read
  std::uint32_t transport = kAudioDeviceTransportTypeUSB;
  double nominal_rate = 48000;
  std::vector<std::uint32_t> input_buffers;  // channels of each input stream buffer; empty: no input
  std::uint32_t output_channels = 0;         // one interleaved output buffer; 0: no output
  std::uint32_t buffer_frames = 512;
  std::vector<AudioObjectPropertySelector> unreadable;  // reads of these always fail with 'who?'
};

// The largest I/O buffer a device takes ('fsiz'); every device's buffers are reserved for it up front.
inline constexpr std::uint32_t kMaxBufferFrames = 4096;

// Back to an empty machine: no devices but the virtual-microphone driver's (when installed), no defaults,
// no feeds, no other applications, no taps, the first tap format, no failures armed, nothing registered,
// stepped-or-clocked choice kept.
void reset();

// Fails when a present device already has the UID.
Result<AudioObjectID> add_device(const DeviceSpec& spec);
// The device's alive flag drops (listeners told), then it leaves the device list.
Status remove_device(std::string_view uid);
// Dead devices stay listed, read as not alive and stop running their I/O procedures.
Status set_alive(std::string_view uid, bool alive);
Status set_nominal_rate(std::string_view uid, double rate);
// None clears the default.
Status set_default_input(std::optional<std::string_view> uid);
Status set_default_output(std::optional<std::string_view> uid);
std::optional<AudioObjectID> device_id(std::string_view uid);
// Other processes reading the device's input; drives 'gone' together with this process's own running procs.
Status set_other_readers(std::string_view uid, std::uint32_t readers);

// What the input streams of a device deliver, replacing the previous feed. Every channel gets the same signal,
// except a WAV file, whose channels go round-robin over the device's channels, at the device's rate as is.
Status feed_silence(std::string_view uid);
Status feed_sine(std::string_view uid, double frequency_hz, float amplitude);
Status feed_wav(std::string_view uid, const std::filesystem::path& path, bool loop = false);
// Runs on the device's I/O thread: fill `frames` interleaved frames of `channels` channels.
using FeedFn = std::function<void(float* interleaved, std::uint32_t frames, std::uint32_t channels)>;
Status feed_callback(std::string_view uid, FeedFn fill);

// Interleaved output the device played since the last call (the sum of its I/O procs); keeps the newest
// `kPlayedSeconds` seconds.
inline constexpr std::uint32_t kPlayedSeconds = 10;
std::vector<float> take_played(std::string_view uid);

// Other applications: processes that play audio which process taps hear, unless a tap excludes them. An
// application starts silent. This process's own output (to every output device except the virtual-microphone
// sink, whose audio goes to the virtual microphone only) is heard as that of its own process.
Result<std::int32_t> start_application(std::string_view name);  // its process id
Status stop_application(std::int32_t pid);
Status play_silence(std::int32_t pid);
Status play_sine(std::int32_t pid, double frequency_hz, float amplitude);
// Runs on the I/O thread of each aggregate device that hears the application, in its tap's format.
Status play_callback(std::int32_t pid, FeedFn fill);
// What 'tfmt' of every tap reports and what the aggregate devices of later taps deliver (48 kHz mono at
// first). A tap's aggregate device keeps the format it was made with.
Status set_tap_format(double rate, std::uint32_t channels);

// "The audio service restarted": every device and process gets a new id (the old ids stop answering), taps and
// aggregate devices are gone, the driver folder is scanned again, and listeners of 'srst' and 'dev#' are told.
void restart_audio_service();

// How running devices are driven. Clocked (the default, on the system clock): one thread per running device
// calls its procs every buffer period of `clock`. Stepped: nothing runs until run_io_cycle.
void use_clocked_io(Clock& clock);
void use_stepped_io();
// One I/O cycle of a running, alive device on the calling thread; false when it is not running.
bool run_io_cycle(AudioObjectID device);

// Waits until every notification queued so far has been delivered.
void flush_notifications();

enum class Call {
  GetPropertyDataSize,
  GetPropertyData,
  SetPropertyData,
  AddPropertyListener,
  RemovePropertyListener,
  CreateIOProc,
  DestroyIOProc,
  DeviceStart,
  DeviceStop,
  ConverterNew,
  ConverterFillComplexBuffer,
  CreateProcessTap,
  DestroyProcessTap,
  CreateAggregateDevice,
  DestroyAggregateDevice,
};
// The next `times` calls of `call` (property calls: only those of `selector` unless it is 0) return `status`
// and do nothing else.
void fail_call(Call call, OSStatus status, int times = 1, AudioObjectPropertySelector selector = 0);

struct LiveCounts {
  std::size_t listeners = 0;
  std::size_t io_procs = 0;
  std::size_t running_io_procs = 0;
  std::size_t cf_objects = 0;
  std::size_t cf_strings = 0;
  std::size_t converters = 0;
  std::size_t taps = 0;
  std::size_t aggregate_devices = 0;
  bool operator==(const LiveCounts&) const = default;
};
LiveCounts live_counts();

}  // namespace tolvex::platform::coreaudio::control
