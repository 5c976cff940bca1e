/*
 * Tests ManualClock, whose time moves only through advance and set_wall. Sleepers and timed waits
 * end when the clock reaches their deadline, or, for waits, when the predicate holds after a
 * notify. wait_for_sleepers lets the test advance time only once a thread is blocked on the clock.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvex {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock;
  auto start = clock.now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_until(start + 5s);
    woke = true;
  });
  clock.wait_for_sleepers(1);
  // 4999ms leaves the sleeper 1ms short of its deadline, so it must still be asleep. The next 1ms
  // reaches the deadline exactly.
  clock.advance(4999ms);
  EXPECT_FALSE(woke.load());
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now() - start, 5s);
}

TEST(ManualClock, TimedWaitEndsByPredicateOrDeadline) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable_any cv;
  bool flag = false;

  std::thread waiter([&] {
    std::unique_lock lock(m);
    // The flag stays false, so only reaching the deadline ends this wait, and wait_until then
    // returns false.
    EXPECT_FALSE(clock.wait_until(lock, cv, clock.now() + 10s, [&] { return flag; }));
  });
  clock.wait_for_sleepers(1);
  clock.advance(10s);
  waiter.join();

  std::thread waiter2([&] {
    std::unique_lock lock(m);
    // Here the predicate becomes true after a notify and before any advance, so the wait returns
    // true with the clock unchanged.
    EXPECT_TRUE(clock.wait_until(lock, cv, clock.now() + 10s, [&] { return flag; }));
  });
  clock.wait_for_sleepers(1);
  {
    std::lock_guard lock(m);
    flag = true;
  }
  cv.notify_all();
  waiter2.join();
}

TEST(Clock, EpochMillisecondsFollowTheWallClockAndClampBefore1970) {
  ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1234)));
  EXPECT_EQ(clock.epoch_ms(), 1234u);
  clock.advance(6ms);
  EXPECT_EQ(clock.epoch_ms(), 1240u);
  // A wall time 5s before the epoch clamps to 0 instead of wrapping around in the unsigned result.
  clock.set_wall(Clock::WallTime(-5s));
  EXPECT_EQ(clock.epoch_ms(), 0u);
}

}  // namespace
}  // namespace tolvex
