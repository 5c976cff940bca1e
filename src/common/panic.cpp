/*
 * Keeps one global panic hook behind a mutex. The default hook prints the current thread's name
 * and the panic description on standard error. panic() reports through the hook and then throws
 * PanicError. catch_panic and the terminate handler report other exceptions themselves, and skip
 * PanicError because its hook already ran. panic_message pulls text out of whatever was thrown.
 */
#include "common/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/thread.hpp"

namespace tolvex {
namespace {

void default_hook(const PanicInfo& info) {
  std::string name = current_thread_name();
  std::fprintf(stderr, "thread '%s' %s\n", name.empty() ? "<unnamed>" : name.c_str(), info.description().c_str());
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  // Allocated once and never freed, so the slot stays usable while static destructors run at exit.
  static PanicHook* hook = new PanicHook(default_hook);
  return *hook;
}

PanicInfo info_from(std::exception_ptr error) {
  PanicInfo info;
  // Exceptions caught outside panic() carry no source location, so line and column stay 0.
  info.file = "<unknown>";
  info.message = panic_message(error);
  // A payload without text gets no message, and description then prints only the location.
  if (*info.message == "unknown panic") info.message.reset();
  return info;
}

}  // namespace

std::string PanicInfo::location() const { return file + ":" + std::to_string(line) + ":" + std::to_string(column); }

std::string PanicInfo::description() const {
  std::string out = "panicked at " + location();
  if (message) out += ":\n" + *message;
  return out;
}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  hook_slot() = default_hook;
  // An empty slot is answered with the default, so the caller always receives a callable hook.
  return previous ? previous : PanicHook(default_hook);
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  // Passing an empty hook reinstalls the default instead of silencing reports.
  hook_slot() = hook ? std::move(hook) : PanicHook(default_hook);
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  // The hook runs without the lock, so a hook may itself take or set hooks.
  if (hook) hook(info);
}

void panic(std::string message, std::source_location where) {
  PanicInfo info{std::move(message), where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column())};
  report_panic(info);
  // The hook runs before the throw, on the panicking thread, while its stack is still intact.
  throw PanicError(std::move(info));
}

std::string panic_message(std::exception_ptr error) {
  if (!error) return "unknown panic";
  try {
    std::rethrow_exception(error);
  } catch (const PanicError& e) {
    return e.info().message ? *e.info().message : "unknown panic";
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A null char pointer counts as no text.
    return s ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

bool catch_panic(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const PanicError&) {
    return false;  // the hooks already ran inside panic()
  } catch (...) {
    report_panic(info_from(std::current_exception()));
    return false;
  }
}

void install_terminate_handler() {
  std::set_terminate([] {
    // Terminate can be reached with no active exception; then nothing is reported before aborting.
    if (auto error = std::current_exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const PanicError&) {
        // already reported by panic()
      } catch (...) {
        report_panic(info_from(error));
      }
    }
    std::abort();
  });
}

}  // namespace tolvex
