/*
 * Keeps the start-at-login entry as a launch agent property list: enable() builds the text with
 * launch_agent_plist and writes it to a temporary file that is renamed over entry_path(),
 * disable() unlinks that file, and is_enabled() checks that it exists. All three first consult one
 * process-wide armed failure guarded by a mutex, so the test hook affects every AutoLaunch object
 * at once. All three also resolve the home folder afresh on each call through user_home.
 */
#include "platform/webview/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/webview/path_service.hpp"

namespace tolvex::platform::webview {

namespace fs = std::filesystem;

namespace {

std::mutex g_failure_mutex;
std::optional<std::string> g_failure;

// Returns a copy taken under the lock, so a concurrent fail_calls_for_testing cannot change the
// text while a caller is using it.
std::optional<std::string> armed_failure() {
  std::lock_guard lock(g_failure_mutex);
  return g_failure;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Replaces the five characters XML reserves, so a name or path such as "A&B" lands in the plist as
// "A&amp;B" and cannot break the markup.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// An unset or empty variable falls through to the next one; an empty result makes enable and
// disable fail and makes is_enabled answer false.
fs::path user_home() {
  if (const char* home = std::getenv("TOLVEX_HOME"); home && *home) return home;
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return {};
}

}  // namespace

AutoLaunch::AutoLaunch(std::string name, fs::path executable)
    : name_(std::move(name)), executable_(std::move(executable)) {}

fs::path AutoLaunch::entry_path() const {
  return user_home() / "Library" / "LaunchAgents" / fmt::format("{}.plist", name_);
}

std::string launch_agent_plist(std::string_view label, const fs::path& executable) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n",
      xml_escape(label), xml_escape(executable.string()));
}

Status AutoLaunch::enable() const {
  if (auto failure = armed_failure()) return fail(*failure);
  if (user_home().empty()) return fail("no home folder (HOME is unset)");
  fs::path path = entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  // Written beside the entry and renamed over it, so a login never finds half an entry.
  fs::path temp = path;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text = launch_agent_plist(name_, executable_);
  std::string_view rest = text;
  // Loops because write may store fewer bytes than asked; an interrupted call is retried, and a
  // zero-byte write is reported as EIO so the loop cannot spin forever.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(os_error_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The close is checked before the rename, so a failed close never replaces the old entry; errno
  // belongs to whichever call failed, and the temporary file is removed either way.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  return ok();
}

Status AutoLaunch::disable() const {
  if (auto failure = armed_failure()) return fail(*failure);
  if (user_home().empty()) return fail("no home folder (HOME is unset)");
  fs::path path = entry_path();
  // ENOENT means the entry is already gone, which counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return ok();
}

Result<bool> AutoLaunch::is_enabled() const {
  if (auto failure = armed_failure()) return fail(*failure);
  if (user_home().empty()) return false;
  std::error_code ec;
  bool exists = fs::exists(entry_path(), ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return exists;
}

void AutoLaunch::fail_calls_for_testing(std::optional<std::string> error) {
  std::lock_guard lock(g_failure_mutex);
  g_failure = std::move(error);
}

Result<AutoLaunch> autolaunch(const App& app) {
  auto exe = current_exe();
  if (!exe) return fail(exe.error());
  return AutoLaunch(app.config().product_name, *exe);
}

}  // namespace tolvex::platform::webview
