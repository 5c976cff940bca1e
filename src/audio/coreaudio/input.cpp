#include "audio/coreaudio/input.hpp"

#include <algorithm>
#include <array>

#include "audio/coreaudio/virtual_mic.hpp"
#include "common/log.hpp"

namespace tolvex::audio::coreaudio::input {

namespace {

constexpr std::string_view kTarget = "tolvex_lib::audio::coreaudio::input";
constexpr std::size_t kStreamConfigBytes = 1024;

// The default input, valid only when the read succeeds with 4 bytes and names a device.
std::optional<AudioObjectID> default_input() {
  ca::AudioObjectPropertyAddress address{ca::kAudioHardwarePropertyDefaultInputDevice,
                                         ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
  AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  OSStatus status = ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &address, 0, nullptr, &size, &id);
  if (status != 0 || size != 4 || id == ca::kAudioObjectUnknown) return std::nullopt;
  return id;
}

}  // namespace

Result<std::uint32_t> input_channel_count(AudioObjectID device) {
  alignas(ca::AudioBufferList) std::array<unsigned char, kStreamConfigBytes> bytes{};
  ca::AudioObjectPropertyAddress address{ca::kAudioDevicePropertyStreamConfiguration,
                                         ca::kAudioObjectPropertyScopeInput, ca::kAudioObjectPropertyElementMain};
  auto size = static_cast<std::uint32_t>(bytes.size());
  OSStatus status = ca::AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bytes.data());
  if (status != 0) return fail(fmt::format("stream configuration query failed: {}", status));
  const auto* list = reinterpret_cast<const ca::AudioBufferList*>(bytes.data());
  if (list->number_buffers == 0) return 0u;
  // Only the first buffer counts: a non-interleaved device's further buffers are not captured.
  return list->buffers[0].number_channels;
}

std::vector<InputCandidate> input_candidates() {
  std::vector<InputCandidate> out;
  for (AudioObjectID id : all_devices()) {
    auto channels = input_channel_count(id);
    if (!channels || *channels == 0) continue;
    std::uint32_t transport = get_u32(id, ca::kAudioDevicePropertyTransportType).value_or(0);
    auto uid = get_cf_string(id, ca::kAudioDevicePropertyDeviceUID);
    if (!uid) continue;
    out.push_back({std::move(*uid), transport});
  }
  return out;
}

int transport_class(std::uint32_t transport) {
  switch (transport) {
    case ca::kAudioDeviceTransportTypeBuiltIn:
      return 0;
    case ca::kAudioDeviceTransportTypeVirtual:
    case ca::kAudioDeviceTransportTypeAggregate:
    case ca::kAudioDeviceTransportTypeAutoAggregate:
      return 2;
    default:
      return 1;
  }
}

Result<AudioObjectID> choose_input_device(const std::optional<std::string>& wanted_in, bool log) {
  std::optional<std::string> wanted = wanted_in;
  if (wanted && *wanted == kVirtualMicUid) {
    if (log) log::warn(kTarget, "the chosen microphone is Tolvex Microphone; capturing the default input instead");
    wanted.reset();
  }
  auto default_id = default_input();

  std::string uid;
  if (wanted) {
    uid = *wanted;
  } else {
    if (!default_id) return fail("no default input device");
    auto default_uid = get_cf_string(*default_id, ca::kAudioDevicePropertyDeviceUID);
    if (!default_uid || *default_uid != kVirtualMicUid) return *default_id;
    // The system input is our own virtual microphone: capturing it would loop our output back.
    auto candidates = input_candidates();
    std::erase_if(candidates, [](const InputCandidate& c) { return c.uid == kVirtualMicUid; });
    auto best = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      return transport_class(a.transport) < transport_class(b.transport);
    });
    if (best == candidates.end())
      return fail(
          "the Mac's input is Tolvex Microphone and no other microphone is available; pick your microphone in "
          "System Settings");
    uid = best->uid;
  }

  if (log && uid != wanted) log::warn(kTarget, "the Mac's input is Tolvex Microphone; capturing \"{}\" instead", uid);
  auto found = translate_uid_to_device(uid);
  if (!found) return fail(fmt::format("input device \"{}\" not found", uid));
  return *found;
}

bool capture_available(const std::optional<std::string>& uid) {
  if (uid && *uid != kVirtualMicUid) {
    if (auto id = translate_uid_to_device(*uid)) {
      auto channels = input_channel_count(*id);
      if (channels && *channels >= 1) return true;
    }
  }
  return choose_input_device(std::nullopt, false).has_value();
}

}  // namespace tolvex::audio::coreaudio::input
