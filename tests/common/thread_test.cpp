/*
 * Tests thread helpers. spawn_named gives a thread a name that reads back cut to the kernel's
 * length, and run_with_stack runs its body on a thread with at least the requested stack and
 * returns false if the body panics. OnceCell keeps the first value set and ignores later set and
 * get_or_init values.
 */
#include "common/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include "common/once.hpp"
#include "common/panic.hpp"

namespace tolvex {
namespace {

TEST(Thread, SpawnedThreadCarriesItsName) {
  std::string seen;
  auto t = spawn_named("voice-passthrough", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen, "voice-passthrou");  // the kernel keeps 15 bytes
}

TEST(Thread, RunWithStackGivesTheRequestedStack) {
  std::size_t stack = 0;
  ASSERT_TRUE(run_with_stack(8 << 20, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_GE(stack, std::size_t(8) << 20);
}

TEST(Thread, RunWithStackReportsAPanickedBody) {
  auto saved = take_panic_hook();
  // An empty hook keeps the expected panic away from whatever hook was installed before; the saved
  // one is put back right after.
  set_panic_hook([](const PanicInfo&) {});
  auto result = run_with_stack(1 << 20, [] { panic("context creation failed"); });
  set_panic_hook(saved);
  EXPECT_FALSE(result);
}

TEST(OnceCell, SetsOnceAndReadsAfterwards) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(cell.get_or_init([] { return std::string("ignored"); }), "first");
}

}  // namespace
}  // namespace tolvex
