// The two devices of the program's virtual-microphone driver, as the audio engine finds them: the sink it
// plays into and the microphone that meeting applications read, which carries what the sink was given.
// The sink's output stream is one channel of 32-bit floats at 48 kHz; the program copies samples into it as is.
#pragma once

#include <string_view>

namespace tolvex::audio::coreaudio {

inline constexpr std::string_view kVirtualMicUid = "im.tolvex.virtualmic.device";
inline constexpr std::string_view kVirtualMicName = "Tolvex Microphone";
inline constexpr std::string_view kVirtualMicSinkUid = "im.tolvex.virtualmic.sink";
inline constexpr unsigned kVirtualMicSinkRate = 48000;
inline constexpr unsigned kVirtualMicSinkChannels = 1;

}  // namespace tolvex::audio::coreaudio
