// Named threads: real-time and writer threads carry the names the system gives them ("mic-capture", ...),
// so they can be told apart in a debugger and in the logs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"

namespace tolvex {

// Starts `body` on a new thread named `name` (the kernel keeps at most 15 bytes of it). The error is the
// system's reason when the thread cannot be created.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);

// Runs `body` on a thread of its own with a stack of `stack_bytes` and waits for it to end; fails when the
// thread cannot be created or the body panicked.
Status run_with_stack(std::size_t stack_bytes, std::function<void()> body);

void set_current_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace tolvex
