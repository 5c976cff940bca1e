// The framework's path service beyond the data and log folders of `Paths`: the program's resource folder, its
// local data folder, and where the system's own folders ("/Library/...") lie for this process (under
// TOLVEX_HOME when it is set, so a test or a local run never writes outside it). Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::platform::webview {

// The folder the program's carried resources are resolved against: TOLVEX_RESOURCE_DIR when non-empty,
// otherwise the nearest folder at or above the running executable's that holds "resources".
Result<std::filesystem::path> resource_dir(const App& app);
// `relative` (for example "resources/macos/Tolvex.driver") inside the resource folder; nothing needs to exist.
Result<std::filesystem::path> resolve_resource(const App& app, std::string_view relative);

// The per-application local data folder (the same folder as the data folder on this desktop).
Result<std::filesystem::path> app_local_data_dir(const App& app);

// A system path such as "/Library/Audio/Plug-Ins/HAL", moved under TOLVEX_HOME when that is set.
std::filesystem::path system_path(std::string_view absolute);

// The running executable, canonical; the error is the system's text.
Result<std::filesystem::path> current_exe();

}  // namespace tolvex::platform::webview
