// The virtual-microphone driver's installer: the install and removal commands, one operation at a time, each
// running the carried install script with administrator rights through osascript and reporting how it ended.
// The commands run on the async runtime and block one thread of the installer's pool while the script runs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::driver {

inline constexpr std::string_view kShippedVersion = "0.1.0";
inline constexpr std::string_view kBundleResource = "resources/macos/Tolvex.driver";
inline constexpr std::string_view kScriptResource = "resources/macos/install-virtual-mic.sh";
inline constexpr std::string_view kHalPluginDir = "/Library/Audio/Plug-Ins/HAL";
inline constexpr std::string_view kInstalledBundle = "/Library/Audio/Plug-Ins/HAL/Tolvex.driver";
inline constexpr std::string_view kWorkEntryPrefix = ".tolvex.install.";
inline constexpr std::string_view kUninstallArgument = "--uninstall";

struct DriverInstallOutcome {
  enum class Status { Installed, Cancelled, Failed };
  Status status = Status::Installed;
  std::string stderr_text;  // with Failed: the script's error output
  bool operator==(const DriverInstallOutcome&) const = default;
};
// {"status":"installed"}, {"status":"cancelled"} or {"status":"failed","stderr":...}
std::string to_json(const DriverInstallOutcome& outcome);

// CFBundleVersion of the installed bundle's Contents/Info.plist, trimmed; none when the file cannot be read as
// UTF-8 text or lacks the key or its string element.
std::optional<std::string> installed_driver_version();

// --- the pages' commands. `clock` paces the polling and the checks after a time-out.
boost::asio::awaitable<Result<DriverInstallOutcome>> install_virtual_mic(platform::webview::AppHandle app,
                                                                         Clock& clock = system_clock());
boost::asio::awaitable<Result<DriverInstallOutcome>> uninstall_virtual_mic(platform::webview::AppHandle app,
                                                                           Clock& clock = system_clock());

namespace macos {

inline constexpr auto kPollInterval = std::chrono::milliseconds(200);
inline constexpr auto kPromptTimeout = std::chrono::seconds(120);
inline constexpr int kCompletionChecks = 16;
inline constexpr auto kCompletionCheckGap = std::chrono::seconds(2);

// True while an install or removal runs; shared by both commands.
extern std::atomic<bool> INSTALL_BUSY;

// `relative` in the program's resources, or "resolve {}: {}" with the path service's reason.
Result<std::filesystem::path> resource_path(const platform::webview::App& app, std::string_view relative);

// Runs `/bin/bash SCRIPT SECOND` with administrator rights through osascript and waits for it (at most
// kPromptTimeout, then up to kCompletionChecks checks). Blocks the calling thread.
Result<DriverInstallOutcome> run_osascript(std::string_view script_path, std::string_view second_argument,
                                           Clock& clock = system_clock());

// Whether the operation that `second_argument` asked for is done, judged from the installed files.
bool operation_finished(std::string_view second_argument);

std::string timeout_text();

}  // namespace macos

}  // namespace tolvex::driver
