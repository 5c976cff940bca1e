// The control API: the user's hands on this simulated desktop (tray clicks, closing windows, shortcut presses,
// displays, audio devices, the microphone prompt, the quit alert), for the local run and the page tests. Each
// request is one JSON text frame {"id":N,"op":NAME,...}; each answer {"id":N,"ok":true,"value":V} or
// {"id":N,"ok":false,"error":TEXT}. Any thread; actions on windows and the tray are posted to the main thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/webview/app.hpp"

namespace tolvex::platform::webview::control {

// Answers one request frame.
std::string handle(const AppHandle& app, std::string_view request);

}  // namespace tolvex::platform::webview::control
