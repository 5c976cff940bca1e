/*
 * Emulates the osascript program on Linux for the two scripts the program uses. spawn checks the
 * shared settings, picks a Plan from the exact script text, starts that plan with posix_spawn with
 * standard output and error piped, and wraps the process in a Child. A Child reaps the process
 * once and, after a successful privileged run, restarts the simulated audio service. status
 * answers the quit alert in-process through the installed handler, and for anything else it spawns
 * and waits. All tuning lives in one process-wide ControlState behind a mutex; the control
 * functions set it, and spawn and status read it under that lock first.
 */
#include "platform/osascript/osascript.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/coreaudio/control.hpp"

// The current environment, handed unchanged to the spawned process.
extern char** environ;

namespace tolvex::platform::osascript {

namespace {

// Settings read by plan_for, spawn and status, and changed by the control functions; every field
// is touched only while holding mutex.
struct ControlState {
  std::mutex mutex;
  // Decides which plan the privileged install script gets.
  control::PromptAnswer prompt = control::PromptAnswer::Automatic;
  control::AlertHandler alert_handler;
  // Every alert that status has answered, in order, including those answered with the default
  // button.
  std::vector<control::Alert> alerts;
  // While set, spawn and status return this text without starting or recording anything.
  std::optional<std::string> spawn_failure;
};

// Allocated once and never deleted, so no destructor runs at exit and any thread can still reach
// it late in shutdown.
ControlState& control_state() {
  static ControlState* s = new ControlState();
  return *s;
}

// For example, ENOENT gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// An exact match of the six script arguments around one line, followed by exactly items more; the
// privileged script with SCRIPT and ARG has 8 entries, so items is 2. Any change in spacing or
// count fails the match.
bool is_script(const std::vector<std::string>& args, std::string_view line, std::size_t items) {
  return args.size() == 6 + items && args[0] == "-e" && args[1] == kOnRun && args[2] == "-e" && args[3] == line &&
         args[4] == "-e" && args[5] == kEndRun;
}

// A normal exit sets code and a fatal signal sets signal, so success() is false for a process that
// was killed.
ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

// What the process started for an osascript call runs, as argv.
struct Plan {
  std::vector<std::string> argv;
  // True only for the root bash run; the Child uses it to decide whether to restart the audio
  // service.
  bool privileged = false;
};

// The prompt is copied under the lock and the lock is released before deciding, so building the
// plan never holds the mutex.
Plan plan_for(const std::vector<std::string>& args) {
  if (is_script(args, kPrivilegedShellLine, 2)) {
    control::PromptAnswer answer;
    {
      auto& s = control_state();
      std::lock_guard lock(s.mutex);
      answer = s.prompt;
    }
    // Uses the effective user, so a set-uid root process counts as root.
    bool root = ::geteuid() == 0;
    switch (answer) {
      case control::PromptAnswer::Automatic:
        // args[6] and args[7] go to bash as separate argv entries, never through a shell string,
        // so their content needs no quoting.
        if (root) return {{"/bin/bash", args[6], args[7]}, true};
        // A non-root process under Automatic gets the same refusal as Cancel.
        [[fallthrough]];
      case control::PromptAnswer::Cancel:
        // The fixed text goes to standard error; nothing of the arguments reaches a shell.
        return {{"/bin/sh", "-c", "printf '%s\\n' \"$0\" >&2; exit 1", std::string(kUserCanceledText)}, false};
      // The sleep runs until someone kills it, which stands in for a prompt nobody answers.
      case control::PromptAnswer::LeaveOpen:
        return {{"/bin/sleep", "infinity"}, false};
    }
  }
  // Any other script, including the privileged or alert line with the wrong argument count, gets
  // this fixed script error; the text reaches printf only as $0.
  return {{"/bin/sh", "-c", "printf '%s\\n' \"$0\" >&2; exit 1",
           "0:0: script error: this system runs only the installer and quit-alert scripts. (-2741)"},
          false};
}

}  // namespace

// ------------------------------------------------------------------------------------------------------ child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      privileged_(other.privileged_),
      reaped_(std::move(other.reaped_)) {}

// Only descriptors not yet taken are closed; the process itself is left running and unreaped.
Child::~Child() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// A second call returns -1, and the caller then owns and closes the descriptor.
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

// The stored status lets later try_wait or wait return at once instead of calling waitpid on an
// already reaped pid; that early return also keeps the restart to a single run.
void Child::exited(const ExitStatus& status) {
  reaped_ = status;
  // The install script's last step on a Mac restarts the audio service so that it loads the new driver; the
  // simulated service lives in this process, so the system restarts it here once the script has succeeded.
  if (privileged_ && status.success()) coreaudio::control::restart_audio_service();
}

// The waitpid call is retried on EINTR. A return of 0 means the process is still running and
// yields an empty optional.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_) return reaped_;
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  exited(decode(wstatus));
  return reaped_;
}

// Blocks until the process ends, with the same EINTR retry and the same one-time recording as
// try_wait.
Result<ExitStatus> Child::wait() {
  if (reaped_) return *reaped_;
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  exited(decode(wstatus));
  return *reaped_;
}

// Once reaped, the pid may already belong to another process, so no signal is sent and the result
// is the ESRCH text ("No such process (os error 3)"). A successful kill does not reap; wait is
// still needed.
Status Child::kill() {
  if (reaped_) return fail(os_error_text(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
  return ok();
}

// ------------------------------------------------------------------------------------------------------ spawn

Result<Child> spawn(const std::vector<std::string>& args) {
  {
    // The injected failure is checked before any plan or pipe is made, so nothing needs undoing.
    auto& s = control_state();
    std::lock_guard lock(s.mutex);
    if (s.spawn_failure) return fail(*s.spawn_failure);
  }
  Plan plan = plan_for(args);

  // -1 marks an end not yet opened, so close_all skips it.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  // O_CLOEXEC keeps both pipe pairs from leaking into the child; the dup2 actions create fresh
  // descriptors 1 and 2 without that flag, so the child keeps only those. If the second pipe2
  // fails, close_all closes the first pair, and errno is saved first because close may change it.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return fail(os_error_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The pointers refer into plan.argv's strings, which outlive the posix_spawn call.
  std::vector<char*> argv;
  for (auto& a : plan.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is an absolute path, since posix_spawn does not search PATH. It returns an error
  // number instead of setting errno, hence os_error_text(rc).
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent drops its write ends so that reading the pipes reaches end of file when the child
  // exits. Marking them -1 keeps close_all from closing them a second time.
  out[1] = err[1] = -1;
  if (rc != 0) {
    close_all();
    return fail(os_error_text(rc));
  }
  return Child(pid, out[0], err[0], plan.privileged);
}

// The quit alert never starts a process; any other arguments go through spawn and a blocking wait.
Result<ExitStatus> status(const std::vector<std::string>& args) {
  if (!is_script(args, kQuitAlertLine, 4)) {
    auto child = spawn(args);
    if (!child) return fail(child.error());
    return child->wait();
  }
  control::AlertHandler handler;
  // Title, message and the two buttons come from argv items 1 to 4, with default button 2 and
  // cancel button 1 as written in kQuitAlertLine.
  control::Alert alert{args[6], args[7], {args[8], args[9]}, 2, 1};
  {
    auto& s = control_state();
    std::lock_guard lock(s.mutex);
    // An injected spawn failure applies to alerts too, and the alert is then not recorded.
    if (s.spawn_failure) return fail(*s.spawn_failure);
    s.alerts.push_back(alert);
    // The handler is copied out so that it runs without the lock and may call the control
    // functions itself.
    handler = s.alert_handler;
  }
  // With no handler the default button 2 is chosen, which gives exit code 0.
  std::size_t chosen = handler ? handler(alert) : alert.default_button;
  // The cancel button makes AppleScript raise "User canceled." (-128), and osascript then exits with 1.
  ExitStatus result;
  // A handler returning 2 gives 0, and returning 1 gives 1. Returning 0 or 3, outside the two
  // buttons, also gives 1. No signal is ever set.
  result.code = chosen == alert.cancel_button || chosen == 0 || chosen > alert.buttons.size() ? 1 : 0;
  return result;
}

// ---------------------------------------------------------------------------------------------------- control

namespace control {

void set_admin_prompt(PromptAnswer answer) {
  auto& s = control_state();
  std::lock_guard lock(s.mutex);
  s.prompt = answer;
}

void set_alert_handler(AlertHandler handler) {
  auto& s = control_state();
  std::lock_guard lock(s.mutex);
  s.alert_handler = std::move(handler);
}

// Returns a copy, so callers can inspect it while alerts keep arriving.
std::vector<Alert> alerts_shown() {
  auto& s = control_state();
  std::lock_guard lock(s.mutex);
  return s.alerts;
}

// Passing nullopt lets spawning work again.
void fail_spawn(std::optional<std::string> error) {
  auto& s = control_state();
  std::lock_guard lock(s.mutex);
  s.spawn_failure = std::move(error);
}

void reset() {
  auto& s = control_state();
  std::lock_guard lock(s.mutex);
  s.prompt = PromptAnswer::Automatic;
  s.alert_handler = nullptr;
  s.alerts.clear();
  s.spawn_failure.reset();
}

}  // namespace control

}  // namespace tolvex::platform::osascript
