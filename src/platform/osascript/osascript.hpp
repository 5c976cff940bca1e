// "/usr/bin/osascript" as the program uses it: the privileged shell run of the driver install script (the
// system's administrator prompt first) and the quit alert. On Linux the two scripts are recognised by their
// exact text and their arguments travel as arguments, as AppleScript's argv would carry them: the privileged
// run executes `/bin/bash SCRIPT ARG` directly when this process is root and otherwise behaves as a refused
// prompt; the alert is answered by a handler that the control API or a test installs. Any other script fails
// as a script error. A privileged run that succeeds restarts the audio service, as the install script's own
// restart of the audio daemon does on a Mac. Processes are real: pipes, exit statuses, kill and reaping behave as for any child.
// Any thread may call these.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tolvex::platform::osascript {

inline constexpr std::string_view kProgram = "/usr/bin/osascript";

// The AppleScript lines of the two scripts this system runs.
inline constexpr std::string_view kOnRun = "on run argv";
inline constexpr std::string_view kEndRun = "end run";
inline constexpr std::string_view kPrivilegedShellLine =
    "do shell script \"/bin/bash \" & quoted form of item 1 of argv & \" \" & quoted form of item 2 of argv "
    "with administrator privileges";
inline constexpr std::string_view kQuitAlertLine =
    "display alert (item 1 of argv) message (item 2 of argv) buttons {item 3 of argv, item 4 of argv} "
    "default button 2 cancel button 1";

// What osascript prints on standard error when the user dismisses the administrator prompt.
inline constexpr std::string_view kUserCanceledText = "0:185: execution error: User canceled. (-128)";

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A started osascript process; standard input inherited, standard output and error as pipes.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // closes the pipe ends still held; does not kill or reap

  pid_t id() const { return pid_; }
  // The read ends of the pipes, handed over once (-1 afterwards); the caller closes them.
  int take_stdout();
  int take_stderr();

  // Without blocking: the exit status once the process has ended, none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  Status kill();

 private:
  friend Result<Child> spawn(const std::vector<std::string>& args);
  Child(pid_t pid, int out, int err, bool privileged) : pid_(pid), out_(out), err_(err), privileged_(privileged) {}
  void exited(const ExitStatus& status);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool privileged_ = false;
  std::optional<ExitStatus> reaped_;
};

// Starts osascript with `args` (the arguments after the program name). The error is the system's text.
Result<Child> spawn(const std::vector<std::string>& args);
// Runs osascript with `args` to its end with every stream inherited.
Result<ExitStatus> status(const std::vector<std::string>& args);

namespace control {

enum class PromptAnswer {
  Automatic,  // the rights are granted when this process is root; otherwise the prompt is refused
  Cancel,     // the user dismisses the prompt
  LeaveOpen,  // nobody answers: the process runs until it is killed
};
void set_admin_prompt(PromptAnswer answer);

struct Alert {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::size_t default_button = 0;  // 1-based, as AppleScript counts
  std::size_t cancel_button = 0;
};
// Returns the 1-based button the user chose. Without a handler the default button is chosen (Return).
using AlertHandler = std::function<std::size_t(const Alert&)>;
void set_alert_handler(AlertHandler handler);
std::vector<Alert> alerts_shown();

// While set, starting osascript fails with `error`.
void fail_spawn(std::optional<std::string> error);

// Restores the defaults: automatic prompt, no alert handler, no alerts recorded, spawning works.
void reset();

}  // namespace control

}  // namespace tolvex::platform::osascript
