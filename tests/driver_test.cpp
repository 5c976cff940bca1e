/*
 * Tests installing and removing the virtual microphone driver. It covers the outcome's JSON form,
 * reading the installed bundle's version from its Info.plist, and the completion check that looks
 * at the installed version and at work entries left in the plugin directory. It also covers
 * run_osascript, which runs the install script behind an administrator prompt and maps its exit
 * status and stderr to Installed, Cancelled or Failed. A step clock drives the prompt time-out and
 * the completion checks without real waiting, a busy flag allows one operation at a time, and
 * tests that need the privileged run are skipped unless running as root.
 */
#include "driver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "platform/coreaudio/control.hpp"
#include "platform/coreaudio/virtual_mic_driver.hpp"
#include "platform/osascript/osascript.hpp"
#include "platform/webview/path_service.hpp"
#include "session/record_env.hpp"

namespace tolvex::driver {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace osascript = platform::osascript;
namespace webview = platform::webview;
namespace ca = platform::coreaudio;
using log::Level;
using Status = DriverInstallOutcome::Status;
using testing_records::fresh_dir;
using testing_records::put;
using testing_records::ScopedEnv;

const DriverInstallOutcome kInstalled{Status::Installed, {}};
const DriverInstallOutcome kCancelled{Status::Cancelled, {}};

// An async runtime for the test: one worker thread running an io_context.
class Runtime {
 public:
  // The work guard keeps io_.run() from returning while no task is queued; the destructor drops
  // the guard so run returns once the queue drains, then joins.
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    thread_.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // The future holds either the coroutine's result or the exception it threw.
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

 private:
  // Declared first, so it is built before the guard and thread that use it and destroyed after
  // them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Sleeping moves time to the deadline at once; the hook sees each sleep, so a test can change the world at a
// chosen point of the waiting.
class StepClock final : public Clock {
 public:
  Instant now() const override { return t_; }
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  // Time only moves forward: a deadline already past leaves it unchanged, and the hook gets the
  // deadline's offset from start_, not the current time.
  void sleep_until(Instant deadline) override {
    if (deadline > t_) t_ = deadline;
    if (on_sleep) on_sleep(deadline - start_);
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, Instant deadline,
                  const std::function<bool()>& pred) override {
    // Nothing ever blocks: the wait jumps to the deadline and reports the predicate as it stands
    // then, so any change must come from on_sleep.
    sleep_until(deadline);
    return pred();
  }
  // Called after each sleep with the time since the clock was made.
  std::function<void(Duration)> on_sleep;

 private:
  const Instant start_ = Instant(std::chrono::hours(1));
  Instant t_ = start_;
};

bool is_root() { return ::geteuid() == 0; }

fs::path hal_dir() { return webview::system_path(kHalPluginDir); }
fs::path installed_bundle() { return webview::system_path(kInstalledBundle); }

void write_bundle(const fs::path& bundle, std::string_view version) {
  // An Info.plist with only the CFBundleVersion entry is enough for the version reader and the
  // completion check.
  fs::create_directories(bundle / "Contents");
  put(bundle / "Contents" / "Info.plist",
      "<plist><dict><key>CFBundleVersion</key><string>" + std::string(version) + "</string></dict></plist>");
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fresh_dir("driver");
    // The variable points at the fresh directory for the whole test, and both control fakes are
    // reset before and after, so a prompt answer or spawn failure set in one test does not carry
    // over.
    home_env_.emplace("TOLVEX_HOME", home_.string());
    app_ = webview::App::create({}, webview::Paths{home_ / "data", home_ / "logs"});
    osascript::control::reset();
    ca::control::reset();
  }
  void TearDown() override {
    osascript::control::reset();
    ca::control::reset();
  }

  // A resource folder of the test's own, with `script` as the install script.
  fs::path own_resources(std::optional<std::string> script, bool with_bundle = true) {
    fs::path dir = home_ / "app";
    fs::create_directories(dir / "resources" / "macos");
    // Leaving out the bundle or the script makes the matching resource missing, which
    // ResourceAndStartFailures relies on.
    if (with_bundle) write_bundle(dir / kBundleResource, "0.1.0");
    if (script) put(dir / kScriptResource, *script);
    return dir;
  }

  fs::path home_;
  std::optional<ScopedEnv> home_env_;
  webview::AppHandle app_;
  // Alive for the whole fixture, so every log line of the test is collected.
  log::Capture capture_;
};

TEST(DriverInstallOutcomeJson, Shapes) {
  EXPECT_EQ(to_json(kInstalled), R"({"status":"installed"})");
  EXPECT_EQ(to_json(kCancelled), R"({"status":"cancelled"})");
  // Only Failed carries the script's stderr, escaped like any JSON string.
  EXPECT_EQ(to_json({Status::Failed, "cp: \"x\"\n"}), R"({"status":"failed","stderr":"cp: \"x\"\n"})");
}

TEST_F(DriverTest, InstalledVersionReadsTheBundlesPlist) {
  struct Case {
    const char* name;
    std::optional<std::string> plist;  // none: no file
    std::optional<std::string> version;
  };
  // The text between <string> and </string> after the key is trimmed, and an empty value is still
  // a version. A missing file, key or string element, a closing tag before the opening one, or a
  // value that is not valid UTF-8 gives none.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"plain", "<key>CFBundleVersion</key><string>0.1.0</string>", "0.1.0"},
      {"trimmed", "<key>CFBundleVersion</key>\n\t<string> 0.1.0\n</string>", "0.1.0"},
      {"empty", "<key>CFBundleVersion</key><string></string>", ""},
      {"no key", "<key>CFBundleShortVersionString</key><string>0.1.0</string>", std::nullopt},
      {"no string", "<key>CFBundleVersion</key><integer>1</integer>", std::nullopt},
      {"close first", "<key>CFBundleVersion</key></string><string>0.1.0", std::nullopt},
      {"not utf-8", "<key>CFBundleVersion</key><string>0.1.0\xff</string>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no installed bundle, so the missing case really has no file.
    fs::remove_all(installed_bundle());
    if (c.plist) {
      fs::create_directories(installed_bundle() / "Contents");
      put(installed_bundle() / "Contents" / "Info.plist", *c.plist);
    }
    EXPECT_EQ(installed_driver_version(), c.version);
  }
}

TEST_F(DriverTest, CompletionCheck) {
  // Removal counts as done when no bundle is installed at all. An install counts as done when the
  // installed version is 0.1.0 (0.0.9 is not enough) and no .tolvex.install. work entry remains in
  // the plugin directory; other dot entries do not count.
  EXPECT_TRUE(macos::operation_finished(kUninstallArgument));
  EXPECT_FALSE(macos::operation_finished("/app/Tolvex.driver"));
  write_bundle(installed_bundle(), "0.0.9");
  EXPECT_FALSE(macos::operation_finished("/app/Tolvex.driver"));
  EXPECT_FALSE(macos::operation_finished(kUninstallArgument));
  write_bundle(installed_bundle(), "0.1.0");
  EXPECT_TRUE(macos::operation_finished("/app/Tolvex.driver"));
  fs::create_directories(hal_dir() / ".tolvex.install.Ab12Cd");
  EXPECT_FALSE(macos::operation_finished("/app/Tolvex.driver"));
  fs::remove(hal_dir() / ".tolvex.install.Ab12Cd");
  put(hal_dir() / ".tolvex.other", "");
  EXPECT_TRUE(macos::operation_finished("/app/Tolvex.driver"));
}

TEST_F(DriverTest, InstallAndRemoveWithTheCarriedScript) {
  if (!is_root()) GTEST_SKIP() << "the privileged run needs root here";
  EXPECT_FALSE(ca::control::device_id(ca::driver::kMicUid));
  Runtime rt;
  auto installed = rt.spawn(install_virtual_mic(app_)).get();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, kInstalled);
  EXPECT_EQ(installed_driver_version(), "0.1.0");
  // The install leaves no work entry behind in the plugin directory.
  for (const auto& entry : fs::directory_iterator(hal_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(kWorkEntryPrefix)) << entry.path();
  // The audio service restarted and loaded the driver.
  EXPECT_TRUE(ca::control::device_id(ca::driver::kMicUid));
  EXPECT_TRUE(ca::control::device_id(ca::driver::kSinkUid));

  // A second install replaces the first.
  EXPECT_EQ(rt.spawn(install_virtual_mic(app_)).get(), kInstalled);

  auto removed = rt.spawn(uninstall_virtual_mic(app_)).get();
  // A successful removal also reports Installed, the status used for any run that succeeds.
  EXPECT_EQ(removed, kInstalled);
  EXPECT_FALSE(fs::exists(installed_bundle()));
  EXPECT_FALSE(ca::control::device_id(ca::driver::kMicUid));
  // The busy flag is released once the operation ends.
  EXPECT_FALSE(macos::INSTALL_BUSY.load());
}

TEST_F(DriverTest, RefusedPromptIsCancelled) {
  // Refusing the prompt makes the install Cancelled, not Failed, and installs nothing.
  osascript::control::set_admin_prompt(osascript::control::PromptAnswer::Cancel);
  Runtime rt;
  EXPECT_EQ(rt.spawn(install_virtual_mic(app_)).get(), kCancelled);
  EXPECT_FALSE(fs::exists(installed_bundle()));
  EXPECT_FALSE(macos::INSTALL_BUSY.load());
}

TEST_F(DriverTest, ScriptEndingsDecideTheOutcome) {
  if (!is_root()) GTEST_SKIP() << "the privileged run needs root here";
  struct Case {
    const char* name;
    std::string script;
    Result<DriverInstallOutcome> outcome;
  };
  // This writes 300,000 bytes of x to stdout; it is used on both streams, so the output must be
  // drained while the script runs or it would stall.
  const std::string big = "head -c 300000 /dev/zero | tr '\\0' x";
  // Exit 0 is Installed whatever stderr says. A nonzero exit is Cancelled when stderr holds the
  // (-128) code or the word cancelled in any case; otherwise it is Failed, with stderr as the
  // text, or empty text when stderr is not UTF-8.
  const Case cases[] = {
      {"success with stderr", "echo warming up >&2; exit 0", kInstalled},
      {"failure", "echo 'cp: no space left' >&2; exit 3",
       DriverInstallOutcome{Status::Failed, "cp: no space left\n"}},
      {"failure without text", "exit 1", DriverInstallOutcome{Status::Failed, ""}},
      {"cancel number", "echo 'execution error: (-128)' >&2; exit 1", kCancelled},
      {"cancel words", "echo 'USER Cancelled the operation' >&2; exit 1", kCancelled},
      {"not utf-8 stderr", "printf 'bad \\377 byte' >&2; exit 2", DriverInstallOutcome{Status::Failed, ""}},
      // Far more output than a pipe holds, on both streams.
      {"chatty", big + "; " + big + " >&2; exit 0", kInstalled},
  };
  fs::path script = home_ / "script.sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(script, c.script);
    // Cleared for each case so the log checks see only this run's warnings.
    capture_.clear();
    auto outcome = macos::run_osascript(script.string(), "--uninstall");
    EXPECT_EQ(outcome, c.outcome);
    // A Failed outcome logs exactly one warning with the stderr text; the other outcomes log no
    // warning.
    if (outcome && outcome->status == Status::Failed) {
      EXPECT_EQ(capture_.messages(Level::Warn, "tolvex_lib::driver::macos"),
                std::vector<std::string>{"driver install failed: " + outcome->stderr_text});
    } else {
      EXPECT_TRUE(capture_.messages(Level::Warn).empty());
    }
  }
}

TEST_F(DriverTest, ArgumentsReachTheScriptUnchanged) {
  if (!is_root()) GTEST_SKIP() << "the privileged run needs root here";
  // The script path holds a single quote, double quotes and a command substitution, and the second
  // argument holds a semicolon, backticks and quotes; the script writes $0 and $1 to a file to
  // show both arrive as given.
  fs::path script = home_ / "it's a \"script\" $(x).sh";
  fs::path seen = home_ / "seen";
  put(script, "printf '%s|%s' \"$0\" \"$1\" > '" + seen.string() + "'");
  const std::string second = "--uninstall; rm -rf / `id` 'q'";
  EXPECT_EQ(macos::run_osascript(script.string(), second), kInstalled);
  EXPECT_EQ(testing_records::slurp(seen), script.string() + "|" + second);
}

TEST_F(DriverTest, PromptLeftOpenIsKilledAndTheWorkDecides) {
  osascript::control::set_admin_prompt(osascript::control::PromptAnswer::LeaveOpen);
  // The prompt is killed at the first poll after kPromptTimeout, so the completion checks begin at
  // this offset.
  const auto kill_time = macos::kPromptTimeout + macos::kPollInterval;
  struct Case {
    const char* name;
    std::string second;
    std::function<void()> before;                  // the state when the prompt is killed
    std::function<void(Clock::Duration)> during;  // runs after each sleep of the checks
    Result<DriverInstallOutcome> outcome;
    int checks_slept;  // sleeps after the kill
  };
  const fs::path work_entry = hal_dir() / ".tolvex.install.x1Y2z3";
  // The new bundle is installed but a work entry remains, so the completion check fails until the
  // entry is removed.
  auto install_half_done = [&] {
    write_bundle(installed_bundle(), "0.1.0");
    fs::create_directories(work_entry);
  };
  // A removal already done passes at the first check and needs no sleep. Work that never finishes
  // is checked kCompletionChecks times, with one fewer sleep than checks, and then fails with the
  // time-out text.
  const Case cases[] = {
      {"install finishes during the checks", "/app/Tolvex.driver", install_half_done,
       [&](Clock::Duration since) {
         // The entry goes at the third check gap after the kill, so three sleeps pass before a
         // check finds the install done.
         if (since >= kill_time + 3 * macos::kCompletionCheckGap) fs::remove_all(work_entry);
       },
       kInstalled, 3},
      {"removal already done", std::string(kUninstallArgument), [] {}, nullptr, kInstalled, 0},
      {"install never finishes", "/app/Tolvex.driver", install_half_done, nullptr, fail(macos::timeout_text()),
       macos::kCompletionChecks - 1},
      {"removal never finishes", std::string(kUninstallArgument), [] { write_bundle(installed_bundle(), "0.1.0"); },
       nullptr, fail(macos::timeout_text()), macos::kCompletionChecks - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty plugin directory per case means nothing an earlier case wrote remains.
    fs::remove_all(hal_dir());
    StepClock clock;
    int after_kill = 0;
    bool prepared = false;
    clock.on_sleep = [&](Clock::Duration since) {
      if (since < kill_time) return;
      if (!prepared) {
        prepared = true;  // the first sleep past the time-out is the poll that finds the prompt still open
        c.before();
        return;
      }
      ++after_kill;
      if (c.during) c.during(since);
    };
    // The script is never run, because the prompt stays open until it is killed; the work state
    // alone decides the outcome.
    EXPECT_EQ(macos::run_osascript("/unused/script.sh", c.second, clock), c.outcome);
    EXPECT_EQ(after_kill, c.checks_slept);
  }
  EXPECT_EQ(macos::timeout_text(),
            "driver install timed out after 120s; the privileged installer may still be finishing in the background "
            "— check the driver status before retrying");
}

TEST_F(DriverTest, OneOperationAtATime) {
  osascript::control::set_admin_prompt(osascript::control::PromptAnswer::LeaveOpen);
  write_bundle(installed_bundle(), "0.1.0");  // the first check after the kill finds the install done
  ManualClock clock;
  Runtime rt;
  // ManualClock holds the first install asleep in its prompt wait until advance is called, so the
  // busy flag stays set while the other two calls are tried.
  auto first = rt.spawn(install_virtual_mic(app_, clock));
  clock.wait_for_sleepers(1);
  EXPECT_TRUE(macos::INSTALL_BUSY.load());
  const Result<DriverInstallOutcome> busy = fail("a driver install operation is already running");
  // A second install and a removal are both turned away at once with the same error instead of
  // waiting for the first.
  EXPECT_EQ(rt.spawn(install_virtual_mic(app_)).get(), busy);
  EXPECT_EQ(rt.spawn(uninstall_virtual_mic(app_)).get(), busy);
  // Moving past the prompt time-out lets the first install kill the prompt and then find the work
  // done.
  clock.advance(macos::kPromptTimeout + std::chrono::seconds(1));
  EXPECT_EQ(first.get(), kInstalled);
  EXPECT_FALSE(macos::INSTALL_BUSY.load());
}

TEST_F(DriverTest, ResourceAndStartFailures) {
  const std::string no_script = "the install script is missing from app resources";
  const std::string no_spawn = "failed to spawn osascript: No such file or directory (os error 2)";
  struct Case {
    const char* name;
    std::optional<std::string> script;
    bool with_bundle;
    std::optional<std::string> spawn_failure;
    Result<DriverInstallOutcome> install;
    Result<DriverInstallOutcome> uninstall;
  };
  const Case cases[] = {
      // Removal never looks at the bundle in the resources.
      {"no bundle", "exit 0", false, std::nullopt, fail("the driver bundle is missing from app resources"),
       kCancelled},
      {"no script", std::nullopt, true, std::nullopt, fail(no_script), fail(no_script)},
      {"no osascript", "exit 0", true, "No such file or directory (os error 2)", fail(no_spawn), fail(no_spawn)},
  };
  // With Cancel as the prompt answer, any run that reaches the prompt ends Cancelled, which is
  // what removal does in the no-bundle case.
  osascript::control::set_admin_prompt(osascript::control::PromptAnswer::Cancel);
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "app");
    // Each case gets its own resource folder through TOLVEX_RESOURCE_DIR, restored when the
    // ScopedEnv ends with the iteration.
    ScopedEnv resources("TOLVEX_RESOURCE_DIR", own_resources(c.script, c.with_bundle).string());
    // A value makes starting osascript fail with that error text; nullopt lets it start.
    osascript::control::fail_spawn(c.spawn_failure);
    EXPECT_EQ(rt.spawn(install_virtual_mic(app_)).get(), c.install);
    // The busy flag is released after early failures too.
    EXPECT_FALSE(macos::INSTALL_BUSY.load());
    EXPECT_EQ(rt.spawn(uninstall_virtual_mic(app_)).get(), c.uninstall);
    EXPECT_FALSE(macos::INSTALL_BUSY.load());
  }
}

TEST_F(DriverTest, ResourcesResolveInsideTheResourceFolder) {
  ScopedEnv resources("TOLVEX_RESOURCE_DIR", (home_ / "app").string());
  // A resource name resolves relative to the folder named in the variable.
  EXPECT_EQ(macos::resource_path(*app_, kScriptResource), home_ / "app" / "resources/macos/install-virtual-mic.sh");
  ScopedEnv unset("TOLVEX_RESOURCE_DIR", std::nullopt);
  // Without the variable the program's own resources are found above its executable.
  auto bundle = macos::resource_path(*app_, kBundleResource);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_TRUE(fs::is_directory(*bundle));
  // In the program's own resources the install script sits beside the bundle.
  EXPECT_TRUE(fs::exists(bundle->parent_path() / "install-virtual-mic.sh"));
}

}  // namespace
}  // namespace tolvex::driver
