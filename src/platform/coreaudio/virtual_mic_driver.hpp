// The virtual-microphone driver as the HAL sees it: while a Tolvex.driver bundle with a readable version sits in
// the HAL plug-in folder, the HAL publishes the driver's two devices, and what is played into the sink device
// comes out of the virtual microphone. The folder is scanned when the HAL starts, on reset and when the audio
// service restarts, as the real service loads its plug-ins only then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coreaudio/control.hpp"

namespace tolvex::platform::coreaudio::driver {

inline constexpr std::string_view kSinkUid = "im.tolvex.virtualmic.sink";
inline constexpr std::string_view kMicUid = "im.tolvex.virtualmic.device";
inline constexpr std::string_view kMicName = "Tolvex Microphone";
inline constexpr std::string_view kSinkName = "Tolvex Microphone Sink";
inline constexpr std::string_view kBundleName = "Tolvex.driver";
// Audio written to the sink waits here for the microphone; older audio is dropped past this much.
inline constexpr std::uint32_t kLoopbackSamples = 9600;

// "/Library/Audio/Plug-Ins/HAL", under TOLVEX_HOME when it is set.
std::filesystem::path hal_plugin_dir();
// CFBundleVersion of the installed bundle's Contents/Info.plist; none when missing or unreadable.
std::optional<std::string> installed_version();

// Sink: one output channel of 32-bit floats at 48 kHz. Microphone: one input channel at 48 kHz.
control::DeviceSpec sink_spec();
control::DeviceSpec mic_spec();

}  // namespace tolvex::platform::coreaudio::driver
