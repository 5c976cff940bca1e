/*
 * Repoints the macOS login item at the running executable when it was registered from the same
 * directory under a different file name. It reads the LaunchAgents plist named after the product,
 * takes the first ProgramArguments string as the registered path, and compares it with current_exe
 * as plain strings. Only a different path in the same parent directory triggers
 * webview::autolaunch(...).enable(). Every other case stops, either silently or with a reason that
 * refresh_login_item logs as a warning.
 */
#include "autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/result.hpp"
#include "platform/webview/autostart.hpp"
#include "platform/webview/path_service.hpp"

namespace tolvex::autostart {

namespace fs = std::filesystem;
namespace webview = platform::webview;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::autostart";

// Outcomes that end the refresh: a reason to log, or silence.
struct Silent {};
using Stop = std::variant<Silent, std::string>;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Nothing: the entry was repointed. Otherwise why it stopped.
std::optional<Stop> refresh(const webview::App& app) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return Stop{std::string("HOME is unset")};
  fs::path entry = fs::path(home) / "Library" / "LaunchAgents" / fmt::format("{}.plist", app.config().product_name);

  std::string text;
  int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing plist means autostart was never enabled, which is not worth a warning.
    if (errno == ENOENT) return Stop{Silent{}};
    return Stop{fmt::format("reading {}: {}", entry.string(), os_error_text(errno))};
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return Stop{fmt::format("reading {}: {}", entry.string(), os_error_text(err))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  auto registered = registered_executable(text);
  if (!registered) return Stop{fmt::format("{} has no ProgramArguments", entry.string())};

  auto running = webview::current_exe();
  if (!running) return Stop{running.error()};

  fs::path registered_path(*registered);
  if (!registered_path.has_parent_path() || !running->has_parent_path()) return Stop{Silent{}};
  if (registered_path.string() == running->string()) return Stop{Silent{}};
  // Example: registered /opt/a/old and running /opt/a/new share a parent, so the entry is
  // re-enabled; a binary in /opt/b is left alone.
  if (registered_path.parent_path().string() != running->parent_path().string()) return Stop{Silent{}};

  auto service = webview::autolaunch(app);
  if (!service) return Stop{service.error()};
  if (auto enabled = service->enable(); !enabled) return Stop{enabled.error()};
  return std::nullopt;
}

}  // namespace

// A plain text search: the first <string> after the key is taken even if it is not inside the
// array, and entities are not decoded. An empty <string></string> yields "", which refresh treats
// as having no parent.
std::optional<std::string> registered_executable(std::string_view text) {
  constexpr std::string_view kKey = "<key>ProgramArguments</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  auto key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  auto open = text.find(kOpen, key + kKey.size());
  if (open == std::string_view::npos) return std::nullopt;
  auto start = open + kOpen.size();
  auto close = text.find(kClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, close - start));
}

void refresh_login_item(webview::AppHandle app) {
  auto stop = refresh(*app);
  if (!stop) {
    log::info(kTarget, "autostart: repointed the login entry at this executable");
    return;
  }
  // A Silent stop logs nothing.
  if (auto* reason = std::get_if<std::string>(&*stop))
    log::warn(kTarget, "autostart: login entry not refreshed: {}", *reason);
}

}  // namespace tolvex::autostart
