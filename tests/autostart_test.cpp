/*
 * Tests refresh_login_item, which reads the launch agent plist under HOME and repoints it at the
 * running executable when it names another file in the same folder. Each fixture test gets a fresh
 * HOME and TOLVEX_HOME, an entry path under Library/LaunchAgents, and an App, and log records are
 * checked by level under the autostart target. Entries naming the current executable, another
 * folder or an empty path are left alone with no log line, and problems are reported as warnings.
 * The last test writes an entry through the AutoLaunch service and reads it back with
 * registered_executable.
 */
#include "autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "platform/webview/autostart.hpp"
#include "platform/webview/path_service.hpp"
#include "session/record_env.hpp"

namespace tolvex::autostart {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using log::Level;
using testing_records::fresh_dir;
using testing_records::put;
using testing_records::ScopedEnv;
using testing_records::slurp;

constexpr std::string_view kTarget = "tolvex_lib::autostart";

// Builds the plist text the launch agent service writes for an executable, used here to seed
// entries.
std::string entry_naming(const std::string& executable) {
  return webview::launch_agent_plist("Tolvex", executable);
}

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fresh_dir("login_item");
    home_env_.emplace("HOME", home_.string());
    tolvex_home_env_.emplace("TOLVEX_HOME", home_.string());
    entry_ = home_ / "Library" / "LaunchAgents" / "Tolvex.plist";
    fs::create_directories(entry_.parent_path());
    running_ = *webview::current_exe();
    // The App's data and log paths sit inside the fresh home, so tests do not share files.
    app_ = webview::App::create({}, webview::Paths{home_ / "data", home_ / "logs"});
  }
  // Clears any forced service failure so it cannot carry into the next test.
  void TearDown() override { webview::AutoLaunch::fail_calls_for_testing(std::nullopt); }

  fs::path home_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> tolvex_home_env_;
  fs::path entry_;
  fs::path running_;
  webview::AppHandle app_;
  log::Capture capture_;
};

TEST_F(LoginItemTest, EntryForAnotherExecutableOfThisFolderIsRepointed) {
  // Tolvex-old sits in the running executable's own folder, which is the case that triggers a
  // rewrite.
  put(entry_, entry_naming((running_.parent_path() / "Tolvex-old").string()));
  refresh_login_item(app_);
  EXPECT_EQ(registered_executable(slurp(entry_)), running_.string());
  EXPECT_EQ(capture_.messages(Level::Info, kTarget),
            std::vector<std::string>{"autostart: repointed the login entry at this executable"});
  EXPECT_TRUE(capture_.messages(Level::Warn, kTarget).empty());
}

TEST_F(LoginItemTest, EntriesLeftAloneWithoutALine) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no entry file
  };
  const Case cases[] = {
      {"no entry", std::nullopt},
      {"current", entry_naming(running_.string())},
      {"other folder", entry_naming("/opt/elsewhere/Tolvex")},
      {"no parent", "<key>ProgramArguments</key><array><string></string></array>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(entry_);
    if (c.text) put(entry_, *c.text);
    capture_.clear();
    refresh_login_item(app_);
    // Not even an info line is logged in these cases.
    EXPECT_TRUE(capture_.records().empty());
    if (c.text) {
      EXPECT_EQ(slurp(entry_), *c.text);
    } else {
      EXPECT_FALSE(fs::exists(entry_));
    }
  }
}

TEST_F(LoginItemTest, ReasonsAreWarnings) {
  const std::string entry = entry_.string();
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  // A missing key, an empty array and an unclosed string all count as no ProgramArguments,
  // reported with the full entry path.
  const Case cases[] = {
      {"no key", "<plist><dict><key>Label</key><string>Tolvex</string></dict></plist>",
       entry + " has no ProgramArguments"},
      {"no string", "<key>ProgramArguments</key><array></array>", entry + " has no ProgramArguments"},
      {"no closing", "<key>ProgramArguments</key><array><string>/x/y", entry + " has no ProgramArguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(entry_, c.text);
    capture_.clear();
    refresh_login_item(app_);
    EXPECT_EQ(capture_.messages(Level::Warn, kTarget),
              std::vector<std::string>{"autostart: login entry not refreshed: " + c.reason});
  }
}

TEST_F(LoginItemTest, UnsetHomeUnreadableEntryAndServiceFailure) {
  {
    // An unset HOME is reported before any file is read.
    ScopedEnv no_home("HOME", std::nullopt);
    refresh_login_item(app_);
  }
  fs::create_directories(entry_);  // a folder where the file should be cannot be read as text
  refresh_login_item(app_);
  fs::remove(entry_);

  put(entry_, entry_naming((running_.parent_path() / "Tolvex-old").string()));
  // With the service forced to fail, the refresh warns and the entry still names Tolvex-old, as
  // the last check confirms.
  webview::AutoLaunch::fail_calls_for_testing("launch agent refused");
  refresh_login_item(app_);

  EXPECT_EQ(capture_.messages(Level::Warn, kTarget),
            (std::vector<std::string>{
                "autostart: login entry not refreshed: HOME is unset",
                "autostart: login entry not refreshed: reading " + entry_.string() + ": Is a directory (os error 21)",
                "autostart: login entry not refreshed: launch agent refused",
            }));
  EXPECT_EQ(registered_executable(slurp(entry_)), (running_.parent_path() / "Tolvex-old").string());
}

// enable writes the entry under TOLVEX_HOME and is_enabled follows it, and disable succeeds even
// when nothing is left to remove.
TEST(LaunchAgentEntry, ServiceWritesAnEntryTheRefreshReads) {
  auto home = fresh_dir("launch_agent");
  ScopedEnv env("TOLVEX_HOME", home.string());
  webview::AutoLaunch service("Tolvex", "/Applications/Tolvex & Co.app/Contents/MacOS/Tolvex");
  EXPECT_EQ(service.is_enabled(), false);
  ASSERT_TRUE(service.enable());
  EXPECT_EQ(service.entry_path(), home / "Library" / "LaunchAgents" / "Tolvex.plist");
  EXPECT_EQ(service.is_enabled(), true);
  // The entry is XML, so the refresh's unescaped reading sees the escaped text.
  EXPECT_EQ(registered_executable(slurp(service.entry_path())),
            "/Applications/Tolvex &amp; Co.app/Contents/MacOS/Tolvex");
  ASSERT_TRUE(service.disable());
  EXPECT_EQ(service.is_enabled(), false);
  // A second disable, with no entry left, still reports success.
  EXPECT_TRUE(service.disable());
}

}  // namespace
}  // namespace tolvex::autostart
