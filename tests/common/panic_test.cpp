/*
 * Tests the panic path. panic runs the installed hook, here a chain of two, and then throws
 * PanicError carrying the message and its source location. PanicInfo renders as "panicked at
 * file:line:col", with ":\n" and the message added when there is one. panic_message turns a caught
 * exception into text, and a panic on a named thread or an exception escaping catch_panic reaches
 * the hooks without ending the process.
 */
#include "common/panic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/thread.hpp"

namespace tolvex {
namespace {

// Installs a recording hook in front of the current one, as the shell and diagnostics do, and restores it.
struct HookChain {
  std::vector<std::string> seen;
  PanicHook saved;
  HookChain() {
    saved = take_panic_hook();
    set_panic_hook([this](const PanicInfo& info) { seen.push_back("inner: " + info.description()); });
    // take_panic_hook hands back the recording hook just set, and the outer lambda captures it by
    // value and calls it after recording "outer", so each panic adds "outer" and then the inner
    // entry.
    auto inner = take_panic_hook();
    set_panic_hook([this, inner](const PanicInfo& info) {
      seen.push_back("outer");
      inner(info);
    });
  }
  // Puts back the hook that was in place before, so later code never calls a lambda that captured
  // this destroyed object.
  ~HookChain() { set_panic_hook(saved); }
};

TEST(Panic, RunsTheHookChainOutsideInThenThrows) {
  HookChain chain;
  int line = 0;
  try {
    // panic is called on the next line, so the line it reports is one past this one.
    line = __LINE__ + 1;
    panic("boom");
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_EQ(e.info().line, static_cast<unsigned>(line));
  }
  ASSERT_EQ(chain.seen.size(), 2u);
  EXPECT_EQ(chain.seen[0], "outer");
  EXPECT_TRUE(chain.seen[1].starts_with("inner: panicked at ")) << chain.seen[1];
  EXPECT_NE(chain.seen[1].find("panic_test.cpp:" + std::to_string(line) + ":"), std::string::npos) << chain.seen[1];
  EXPECT_TRUE(chain.seen[1].ends_with(":\nboom")) << chain.seen[1];
}

TEST(Panic, DescriptionWithoutMessage) {
  // With no message, the description is only the location, with no trailing colon.
  PanicInfo info{std::nullopt, "src/x.cpp", 3, 9};
  EXPECT_EQ(info.description(), "panicked at src/x.cpp:3:9");
}

TEST(Panic, MessageOfCaughtFaults) {
  auto message_of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // A thrown std::exception gives its what(), a std::string gives itself, and anything else
      // gives the fixed text checked below.
      return panic_message(std::current_exception());
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(message_of([] { throw std::runtime_error("bad"); }), "bad");
  EXPECT_EQ(message_of([] { throw 42; }), "unknown panic");
  EXPECT_EQ(message_of([] { throw std::string("text"); }), "text");
  // A null exception pointer gets the same fallback as an unknown thrown type.
  EXPECT_EQ(panic_message(nullptr), "unknown panic");
}

TEST(Panic, PanicOnANamedThreadEndsOnlyThatThread) {
  HookChain chain;
  auto worker = spawn_named("trace-writer", [] { panic("writer failed"); });
  ASSERT_TRUE(worker);
  worker->join();
  ASSERT_EQ(chain.seen.size(), 2u);
  EXPECT_TRUE(chain.seen[1].ends_with("writer failed"));
}

TEST(Panic, EscapedExceptionReachesTheHooks) {
  HookChain chain;
  EXPECT_FALSE(catch_panic([] { throw std::logic_error("escaped"); }));
  ASSERT_EQ(chain.seen.size(), 2u);
  // An exception thrown outside panic has no site, so the location reads <unknown>:0:0 and the
  // message is its what().
  EXPECT_EQ(chain.seen[1], "inner: panicked at <unknown>:0:0:\nescaped");
}

}  // namespace
}  // namespace tolvex
