/*
 * Names threads through pthreads and starts them with their bodies wrapped in catch_panic, so a
 * panic ends only that thread. run_with_stack creates a raw pthread with a chosen stack size and
 * blocks until it ends.
 */
#include "common/thread.hpp"

#include "common/panic.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <system_error>

namespace tolvex {

void set_current_thread_name(std::string_view name) {
  // Linux refuses names over 15 bytes plus the terminator, so the name is cut instead of rejected.
  std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_current_thread_name(name);
      // A panic ends this thread only, as the hooks have reported it.
      catch_panic(body);
    });
  } catch (const std::system_error& e) {
    // std::thread reports a failed creation as system_error, and its text becomes the error.
    return fail(e.what());
  }
}

Status run_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return fail(std::strerror(rc));
  }
  bool completed = false;
  // Captures body and completed by reference; that holds because this function joins the thread
  // before returning.
  auto boxed = std::make_unique<std::function<void()>>([&] { completed = catch_panic(body); });
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      boxed.get());
  // The attributes are only read at creation, so they are destroyed whether or not creation
  // succeeded.
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  pthread_join(tid, nullptr);
  // completed stays false when catch_panic reported a panic.
  if (!completed) return fail("the thread panicked");
  return ok();
}

}  // namespace tolvex
