// The framework's start-at-login service: a per-user launch agent whose property list starts the program at
// login. The entry lives in "Library/LaunchAgents/{product}.plist" of the user's home folder (TOLVEX_HOME when
// set, else HOME). Any thread; each call reads or writes the file once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::platform::webview {

class AutoLaunch {
 public:
  // `executable`: the program the entry starts, with no extra arguments.
  AutoLaunch(std::string name, std::filesystem::path executable);

  // Writes (or rewrites) the entry for `executable`.
  Status enable() const;
  // Removes the entry; a missing entry is not an error.
  Status disable() const;
  Result<bool> is_enabled() const;

  std::filesystem::path entry_path() const;

  // Test hook: every later call fails with `error` (none restores normal behaviour).
  static void fail_calls_for_testing(std::optional<std::string> error);

 private:
  std::string name_;
  std::filesystem::path executable_;
};

// The service for the running executable of `app`; the error is the system's text when the executable's
// path cannot be determined.
Result<AutoLaunch> autolaunch(const App& app);

// The property list text the service writes for `executable`.
std::string launch_agent_plist(std::string_view label, const std::filesystem::path& executable);

}  // namespace tolvex::platform::webview
