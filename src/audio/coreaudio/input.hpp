// Choosing the microphone to capture: input channel counts, the input-capable devices, the choice itself
// (never the virtual microphone; a substitute by transport when the system input is the virtual microphone)
// and whether a capture could open now. Synchronous; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/coreaudio/mod.hpp"
#include "common/result.hpp"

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

}  // namespace tolvex::audio::coreaudio::input
