/*
 * Tests the simulated osascript through its control hooks, which reset before and after each test.
 * Alerts run through a fixed three-line script, and a handler picks the button that sets the exit
 * code, with every alert shown recorded. Spawn failures, admin prompts and unknown scripts are
 * also checked.
 */
#include "platform/osascript/osascript.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolvex::platform::osascript {
namespace {

std::vector<std::string> alert_args(std::string title, std::string body) {
  // The three script lines come first, then the run arguments title, message and button names,
  // which the alert records as buttons Cancel (1) and Quit (2).
  return {"-e", std::string(kOnRun), "-e", std::string(kQuitAlertLine), "-e", std::string(kEndRun),
          std::move(title), std::move(body), "Cancel", "Quit"};
}

// Reads until end of file or a read error, then closes the descriptor, so each taken pipe is read
// only once.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

class OsascriptTest : public ::testing::Test {
 protected:
  void SetUp() override { control::reset(); }
  void TearDown() override { control::reset(); }
};

TEST_F(OsascriptTest, QuitAlertIsAnsweredByTheHandler) {
  // Without a handler the default button (Quit) is chosen.
  EXPECT_EQ(status(alert_args("Quit Tolvex?", "Body"))->code, 0);
  control::set_alert_handler([](const control::Alert& alert) { return alert.cancel_button; });
  // Quotes, an ampersand, braces and the text "end run" must reach the alert unchanged as data.
  EXPECT_EQ(status(alert_args("It's \"quoted\" & {braced}", "end run"))->code, 1);
  control::set_alert_handler([](const control::Alert&) { return std::size_t{2}; });
  EXPECT_EQ(status(alert_args("t", "b"))->code, 0);

  auto shown = control::alerts_shown();
  // Three alerts, counting the first one answered by default with no handler.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].title, "It's \"quoted\" & {braced}");
  EXPECT_EQ(shown[1].message, "end run");
  EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{"Cancel", "Quit"}));
  EXPECT_EQ(shown[1].default_button, 2u);
  EXPECT_EQ(shown[1].cancel_button, 1u);

  control::fail_spawn("No such file or directory (os error 2)");
  // After fail_spawn, status returns the given message as its error instead of an exit code.
  EXPECT_EQ(status(alert_args("t", "b")).error(), "No such file or directory (os error 2)");
}

TEST_F(OsascriptTest, OtherScriptsFailAsScriptErrors) {
  // A script matching none of the known lines writes "script error" to stderr and exits with code
  // 1.
  auto child = spawn({"-e", "do shell script \"id\" with administrator privileges"});
  ASSERT_TRUE(child) << child.error();
  std::string err = read_all(child->take_stderr());
  EXPECT_NE(err.find("script error"), std::string::npos) << err;
  EXPECT_EQ(child->wait()->code, 1);
}

TEST_F(OsascriptTest, RefusedPromptPrintsTheCancelError) {
  control::set_admin_prompt(control::PromptAnswer::Cancel);
  auto child = spawn({"-e", std::string(kOnRun), "-e", std::string(kPrivilegedShellLine), "-e",
                      std::string(kEndRun), "/tmp/script.sh", "--uninstall"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->take_stderr()), std::string(kUserCanceledText) + "\n");
  EXPECT_EQ(read_all(child->take_stdout()), "");
  auto done = child->wait();
  EXPECT_EQ(done->code, 1);
  // After wait has reaped the child, try_wait reports the same finished status.
  EXPECT_EQ(child->try_wait().value(), done.value());
}

}  // namespace
}  // namespace tolvex::platform::osascript
