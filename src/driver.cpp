#include "driver.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"
#include "platform/osascript/osascript.hpp"
#include "platform/webview/path_service.hpp"

namespace tolvex::driver {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace osascript = platform::osascript;
namespace webview = platform::webview;
using Outcome = DriverInstallOutcome;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::driver::macos";

// The installer's blocking work: a script run can hold a thread for about 150 s, so it never runs on an
// async worker. One operation runs at a time; the second thread serves a job abandoned by a stopped runtime.
asio::thread_pool& installer_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(2);  // lives for the process
  return *pool;
}

// One step of UTF-8 decoding at s[i]: the bytes of a valid sequence, or the maximal broken prefix (at least
// one byte) that stands for one U+FFFD.
struct Utf8Step {
  std::size_t len;
  bool valid;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {k, false};
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false};
  }
  return {need, true};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto step = utf8_step(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.len;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Reads a pipe to its end on a thread of its own, so a chatty script never blocks on a full pipe. Output that
// is not valid UTF-8 reads as empty text, as does a reader that could not start.
class PipeReader {
 public:
  PipeReader(int fd, std::string thread_name) : text_(std::make_shared<std::string>()) {
    auto thread = spawn_named(std::move(thread_name), [fd, text = text_] {
      std::string data;
      char buf[4096];
      bool failed = false;
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (!failed && valid_utf8(data)) *text = std::move(data);
    });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      ::close(fd);
    }
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // A reader nobody waited for finishes alone; it owns its share of the text.
  ~PipeReader() {
    if (thread_.joinable()) thread_.detach();
  }

  // Waits for the end of the pipe.
  std::string take() {
    if (thread_.joinable()) thread_.join();
    return std::move(*text_);
  }

 private:
  std::shared_ptr<std::string> text_;
  std::thread thread_;
};

template <class T>
asio::awaitable<T> run_job(std::function<T()> job) {
  co_return job();  // the job lives in this frame, never in a lambda's captures
}

// Runs `job` on the installer pool and hands its result back to the awaiting coroutine; an exception thrown by
// the job reaches the awaiter.
template <class T>
asio::awaitable<T> on_installer_pool(std::function<T()> job) {
  auto work = run_job<T>(std::move(job));
  T result = co_await asio::co_spawn(installer_pool().get_executor(), std::move(work), asio::use_awaitable);
  co_return result;
}

// Clears the busy flag on every path past the swap, also when the awaiting coroutine is destroyed.
struct BusyRelease {
  ~BusyRelease() { macos::INSTALL_BUSY.store(false, std::memory_order_release); }
};

asio::awaitable<Result<Outcome>> run_operation(webview::AppHandle app, std::string second_argument, Clock& clock) {
  if (macos::INSTALL_BUSY.exchange(true, std::memory_order_acq_rel))
    co_return fail("a driver install operation is already running");
  BusyRelease release;
  Result<fs::path> script = macos::resource_path(*app, kScriptResource);
  Result<Outcome> result = fail("");
  // Named before the co_await: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
  std::function<Result<Outcome>()> job = [script, second_argument, &clock]() -> Result<Outcome> {
    if (!script) return fail(script.error());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*script, ec))) return fail("the install script is missing from app resources");
    return macos::run_osascript(lossy_utf8(script->native()), second_argument, clock);
  };
  try {
    result = co_await on_installer_pool<Result<Outcome>>(std::move(job));
  } catch (...) {
    result = fail("driver install task failed: " + panic_message(std::current_exception()));
  }
  co_return result;
}

}  // namespace

std::string to_json(const Outcome& outcome) {
  json::OrderedJson o;
  switch (outcome.status) {
    case Outcome::Status::Installed: o["status"] = "installed"; break;
    case Outcome::Status::Cancelled: o["status"] = "cancelled"; break;
    case Outcome::Status::Failed:
      o["status"] = "failed";
      o["stderr"] = outcome.stderr_text;
      break;
  }
  return json::dump(o);
}

std::optional<std::string> installed_driver_version() {
  fs::path plist = webview::system_path(kInstalledBundle) / "Contents" / "Info.plist";
  std::ifstream in(plist, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (!valid_utf8(text)) return std::nullopt;
  constexpr std::string_view kKey = "<key>CFBundleVersion</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  auto key = text.find(kKey);
  if (key == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(key);
  auto open = rest.find(kOpen);
  auto close = rest.find(kClose);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  auto start = open + kOpen.size();
  if (close < start) return std::nullopt;
  return std::string(trim_space(rest.substr(start, close - start)));
}

asio::awaitable<Result<Outcome>> install_virtual_mic(webview::AppHandle app, Clock& clock) {
  auto bundle = macos::resource_path(*app, kBundleResource);
  if (!bundle) co_return fail(bundle.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*bundle, ec))) co_return fail("the driver bundle is missing from app resources");
  std::string second_argument = lossy_utf8(bundle->native());
  auto outcome = co_await run_operation(app, std::move(second_argument), clock);
  co_return outcome;
}

asio::awaitable<Result<Outcome>> uninstall_virtual_mic(webview::AppHandle app, Clock& clock) {
  std::string second_argument(kUninstallArgument);
  auto outcome = co_await run_operation(app, std::move(second_argument), clock);
  co_return outcome;
}

namespace macos {

std::atomic<bool> INSTALL_BUSY{false};

std::string timeout_text() {
  return fmt::format(
      "driver install timed out after {}s; the privileged installer may still be finishing in the background — "
      "check the driver status before retrying",
      kPromptTimeout.count());
}

Result<fs::path> resource_path(const webview::App& app, std::string_view relative) {
  auto path = webview::resolve_resource(app, relative);
  if (!path) return fail(fmt::format("resolve {}: {}", relative, path.error()));
  return path;
}

bool operation_finished(std::string_view second_argument) {
  std::error_code ec;
  if (second_argument == kUninstallArgument)
    return !fs::exists(fs::symlink_status(webview::system_path(kInstalledBundle), ec));
  if (installed_driver_version() != kShippedVersion) return false;
  fs::directory_iterator it(webview::system_path(kHalPluginDir), ec);
  if (ec) return true;  // an unlistable folder leaves the version as the only witness
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (lossy_utf8(it->path().filename().native()).starts_with(kWorkEntryPrefix)) return false;
  }
  return true;
}

Result<Outcome> run_osascript(std::string_view script_path, std::string_view second_argument, Clock& clock) {
  // The paths travel as osascript's argv and reach the shell only through AppleScript's quoted form.
  std::vector<std::string> args = {"-e",
                                   std::string(osascript::kOnRun),
                                   "-e",
                                   std::string(osascript::kPrivilegedShellLine),
                                   "-e",
                                   std::string(osascript::kEndRun),
                                   std::string(script_path),
                                   std::string(second_argument)};
  auto child = osascript::spawn(args);
  if (!child) return fail("failed to spawn osascript: " + child.error());
  PipeReader out(child->take_stdout(), "driver-stdout");  // never read; drained so the script cannot block
  PipeReader err(child->take_stderr(), "driver-stderr");

  const Clock::Instant started = clock.now();
  while (true) {
    auto exited = child->try_wait();
    if (!exited) return fail("osascript wait failed: " + exited.error());
    if (!*exited) {
      if (clock.now() - started <= kPromptTimeout) {
        clock.sleep_for(kPollInterval);
        continue;
      }
      (void)child->kill();
      (void)child->wait();
      // The privileged script may outlive the prompt process; its work decides the answer.
      for (int check = 0; check < kCompletionChecks; ++check) {
        if (check > 0) clock.sleep_for(kCompletionCheckGap);
        if (operation_finished(second_argument)) return Outcome{Outcome::Status::Installed, {}};
      }
      return fail(timeout_text());
    }
    if ((*exited)->success()) return Outcome{Outcome::Status::Installed, {}};
    std::string text = err.take();
    if (text.find("-128") != std::string::npos || ascii_lower(text).find("user cancel") != std::string::npos)
      return Outcome{Outcome::Status::Cancelled, {}};
    log::warn(kTarget, "driver install failed: {}", text);
    return Outcome{Outcome::Status::Failed, std::move(text)};
  }
}

}  // namespace macos

}  // namespace tolvex::driver
