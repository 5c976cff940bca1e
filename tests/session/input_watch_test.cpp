// The push-to-talk watch and the key capture. The watcher runs on a settle clock, so each of its 8 ms polls
// happens when the test moves time; the capture runs on the test thread with a clock that jumps on every sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "audio/settle_clock.hpp"
#include "session/input_watch.hpp"

namespace tolvex::session::input_watch {
namespace {

using namespace std::chrono_literals;

struct Exit {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void mark() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return done; });  // a safety net, never a measurement
  }
};

TEST(InputWatcher, HeldFlagStaysFalseAndDropEndsTheThread) {
  test_clock::SettleClock clock;
  Exit exit;
  auto held = std::make_shared<std::atomic<bool>>(true);
  int calls = 0;
  auto watcher = InputWatcher::spawn({0, 96}, held, [&](bool) { ++calls; },
                                     WatchHooks{&clock, {}, [&] { exit.mark(); }});
  ASSERT_TRUE(watcher) << watcher.error();
  clock.settle(1);
  EXPECT_FALSE(held->load()) << "the first pass clears it";
  for (int i = 0; i < 3; ++i) {
    held->store(true);  // whatever the user presses, the key never reads as held here
    clock.advance(kPollInterval);
    clock.settle(1);
    EXPECT_FALSE(held->load()) << "poll " << i;
  }
  held->store(true);
  { auto gone = std::move(*watcher); }
  clock.advance(kPollInterval);
  ASSERT_TRUE(exit.wait());
  EXPECT_FALSE(held->load()) << "left false at the end";
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(held.use_count(), 1) << "the thread let go of the flag";
}

TEST(InputWatcher, ThreadThatCannotStart) {
  auto held = std::make_shared<std::atomic<bool>>(false);
  WatchHooks hooks;
  hooks.spawn = [](std::string, std::function<void()>) -> Result<std::thread> {
    return fail("Resource temporarily unavailable");
  };
  auto watcher = InputWatcher::spawn({0, 96}, held, [](bool) {}, hooks);
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error(), "failed to spawn ptt watch thread: Resource temporarily unavailable");
  EXPECT_EQ(held.use_count(), 1);
}

// Jumps on every sleep, and raises the cancel flag once `cancel_after` has passed.
class CancellingClock final : public Clock {
 public:
  CancellingClock(std::atomic<bool>& flag, std::optional<Duration> cancel_after) : flag_(flag), after_(cancel_after) {}
  Instant now() const override { return t_; }
  WallTime wall_now() const override { return WallTime{}; }
  void sleep_until(Instant deadline) override {
    ++sleeps;
    if (deadline > t_) t_ = deadline;
    if (after_ && t_ - kStart >= *after_ && !flag_.load()) {
      flag_.store(true);
      raised_at = t_;
    }
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, Instant, const std::function<bool()>& pred) override {
    return pred();
  }
  Duration elapsed() const { return t_ - kStart; }

  int sleeps = 0;
  std::optional<Instant> raised_at;

 private:
  static constexpr Instant kStart = Instant(std::chrono::hours(1));
  std::atomic<bool>& flag_;
  std::optional<Duration> after_;
  Instant t_ = kStart;
};

TEST(CaptureNextKey, EndsEmptyOnCancelOrAfterThirtySeconds) {
  const struct {
    const char* name;
    bool preset;
    std::optional<Clock::Duration> cancel_after;
    Clock::Duration ends_at;
    int sleeps;
  } cases[] = {
      {"already cancelled", true, std::nullopt, 0ms, 0},
      {"never cancelled", false, std::nullopt, 30s, 3750},
      {"cancelled after 2 s", false, 2s, 2s, 250},
  };
  for (const auto& c : cases) {
    std::atomic<bool> cancel{c.preset};
    CancellingClock clock(cancel, c.cancel_after);
    EXPECT_FALSE(capture_next_key(cancel, clock)) << c.name;
    EXPECT_EQ(clock.elapsed(), c.ends_at) << c.name;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
  }
}

TEST(CaptureNextKey, CapturedKeyJsonOrder) {
  EXPECT_EQ(json::dump(to_json(CapturedKey{96, "Numpad 0"})), R"({"vk":96,"name":"Numpad 0"})");
}

}  // namespace
}  // namespace tolvex::session::input_watch
