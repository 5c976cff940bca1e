/*
 * Works out where the program finds its files on this desktop. The resource folder comes from
 * TOLVEX_RESOURCE_DIR, or else from searching upward from the running executable's folder. The
 * local data folder is the App's data folder. Absolute system paths are re-rooted under
 * TOLVEX_HOME when that variable is set.
 */
#include "platform/webview/path_service.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace tolvex::platform::webview {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

Result<fs::path> current_exe() {
  std::error_code ec;
  // The proc link to the running executable is resolved to a real absolute path; the error text
  // comes from the system.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec));
  return exe;
}

Result<fs::path> resource_dir(const App&) {
  if (const char* dir = std::getenv("TOLVEX_RESOURCE_DIR"); dir && *dir) return fs::path(dir);
  auto exe = current_exe();
  if (!exe) return fail(exe.error());
  // Walks upward one folder at a time. For /opt/x/bin/app it checks /opt/x/bin, then /opt/x, then
  // /opt, then /, and returns the first folder holding "resources", not "resources" itself. An
  // error from is_directory counts as absent.
  for (fs::path dir = exe->parent_path();; dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(dir / "resources", ec)) return dir;
    if (dir == dir.root_path() || dir.empty()) break;
  }
  return fail(fmt::format("no resources folder at or above {}", exe->parent_path().string()));
}

Result<fs::path> resolve_resource(const App& app, std::string_view relative) {
  auto dir = resource_dir(app);
  if (!dir) return fail(dir.error());
  return *dir / fs::path(relative);
}

Result<fs::path> app_local_data_dir(const App& app) {
  const fs::path& dir = app.paths().data_dir;
  if (dir.empty()) return fail("the data folder is unknown");
  return dir;
}

fs::path system_path(std::string_view absolute) {
  fs::path path(absolute);
  // relative_path drops the leading "/": with TOLVEX_HOME=/tmp/h, "/Library/Audio" becomes
  // /tmp/h/Library/Audio.
  if (const char* home = std::getenv("TOLVEX_HOME"); home && *home) return fs::path(home) / path.relative_path();
  return path;
}

}  // namespace tolvex::platform::webview
