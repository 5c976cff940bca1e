// Panics: unrecoverable faults. `panic` runs the installed hook chain on the panicking thread and then throws
// `PanicError`, which unwinds that thread only (threads started by spawn_named end quietly; tasks that catch
// panics turn them into error texts). Exceptions nobody catches reach the hooks through std::terminate.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace tolvex {

struct PanicInfo {
  std::optional<std::string> message;  // absent when the payload was not text
  std::string file;
  unsigned line = 0;
  unsigned column = 0;

  // "panicked at FILE:LINE:COLUMN", then ":\n" and the message when there is one.
  std::string description() const;
  std::string location() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Returns the hook installed now and puts the default hook (a line on standard error) in its place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

class PanicError : public std::exception {
 public:
  explicit PanicError(PanicInfo info) : info_(std::move(info)) {}
  const char* what() const noexcept override { return info_.message ? info_.message->c_str() : "unknown panic"; }
  const PanicInfo& info() const { return info_; }

 private:
  PanicInfo info_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Runs the hook chain for a fault that did not come through panic() (an escaped exception).
void report_panic(const PanicInfo& info);

// The message of a caught panic or exception; "unknown panic" when it carries no text.
std::string panic_message(std::exception_ptr error);

// Routes std::terminate (an exception that escaped everything) through the hook chain before aborting.
void install_terminate_handler();

// Runs `body`, turning a panic or an escaped exception into the hook chain's report instead of terminating;
// what threads and detached tasks wrap their body in. Returns false when the body panicked.
bool catch_panic(const std::function<void()>& body);

}  // namespace tolvex
