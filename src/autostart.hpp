// The login item's refresh: when the launch agent entry starts another executable of the running one's own
// folder (an older copy left by an update), it is rewritten for the running executable. Runs once at start-up
// on the main thread; it never creates an entry, never fails, and logs what it did or why it could not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/app.hpp"

namespace tolvex::autostart {

void refresh_login_item(platform::webview::AppHandle app);

// The executable that an entry's text starts: the first <string> after the first
// <key>ProgramArguments</key>, as written (no XML unescaping); none when a marker is missing.
std::optional<std::string> registered_executable(std::string_view plist_text);

}  // namespace tolvex::autostart
