// What a fresh simulated desktop has before anyone plugs anything in: a display, and a default microphone and
// speakers. The local run starts with them so the program meets a machine it can work on; tests build their
// own desktop and do not call this. Main thread, before the application's set-up.
#pragma once

#include "platform/webview/app.hpp"

namespace tolvex::platform::webview {

inline constexpr std::string_view kDefaultMicrophoneUid = "BuiltInMicrophoneDevice";
inline constexpr std::string_view kDefaultSpeakersUid = "BuiltInSpeakerDevice";

// Adds each of the three only where the desktop has none, and logs what it added.
void provide_default_desktop(App& app);

}  // namespace tolvex::platform::webview
