// A manual clock for scenarios with worker threads: time moves only when the test advances it, and settle()
// waits (in real time) until the expected number of threads are blocked on the clock and each has looked at the
// world since the last stimulus (an advance, or a poke after the test changed something a waiter checks) and
// found nothing to do. A test that steps time, then settles, sees every reaction of the workers to that step.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace tolvex::test_clock {

class SettleClock final : public Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return kBase + offset_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return WallTime(std::chrono::milliseconds(1'700'000'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
  }

  void sleep_until(Instant deadline) override {
    std::unique_lock lock(mutex_);
    Waiter& me = enter_locked(&own_cv_);
    while (kBase + offset_ < deadline) {
      mark_idle_locked(me, epoch_);
      own_cv_.wait_for(lock, kRecheck);
      me.idle = false;
    }
    leave_locked();
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                  const std::function<bool()>& pred) override {
    {
      std::lock_guard guard(mutex_);
      enter_locked(&cv);
    }
    bool result = false;
    for (;;) {
      // The epoch is read before looking, so a stimulus after this read forces another look.
      std::uint64_t seen = epoch();
      if (pred()) {
        result = true;
        break;
      }
      if (now() >= deadline) break;
      {
        std::lock_guard guard(mutex_);
        mark_idle_locked(waiters_.at(std::this_thread::get_id()), seen);
      }
      cv.wait_for(lock, kRecheck);
      std::lock_guard guard(mutex_);
      waiters_.at(std::this_thread::get_id()).idle = false;
    }
    std::lock_guard guard(mutex_);
    leave_locked();
    return result;
  }

  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
    bump_locked();
  }
  // Tells waiters to look again: call after changing what a waiter's predicate reads.
  void poke() {
    std::lock_guard lock(mutex_);
    bump_locked();
  }

  // Blocks until exactly `threads` threads wait on the clock, all idle since the latest stimulus, or until
  // `done` holds (it is polled, so it may read anything).
  void settle(int threads, const std::function<bool()>& done = {}) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (static_cast<int>(waiters_.size()) == threads &&
          std::all_of(waiters_.begin(), waiters_.end(),
                      [&](auto& w) { return w.second.idle && w.second.idle_epoch == epoch_; }))
        return;
      if (done) {
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) return;
      }
      settled_.wait_for(lock, kRecheck);
    }
  }

  Duration elapsed() const {
    std::lock_guard lock(mutex_);
    return offset_;
  }

 private:
  struct Waiter {
    std::condition_variable_any* cv = nullptr;
    bool idle = false;
    std::uint64_t idle_epoch = 0;
  };
  // Far from zero, so that subtracting durations never underflows.
  static constexpr Instant kBase = Instant(std::chrono::hours(24 * 365));
  // A waiter looks again at least this often in real time, so a wake-up that raced a stimulus is not lost.
  static constexpr auto kRecheck = std::chrono::milliseconds(1);

  std::uint64_t epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }
  Waiter& enter_locked(std::condition_variable_any* cv) {
    Waiter& w = waiters_[std::this_thread::get_id()];
    w = Waiter{cv, false, 0};
    return w;
  }
  void leave_locked() {
    waiters_.erase(std::this_thread::get_id());
    settled_.notify_all();
  }
  void mark_idle_locked(Waiter& w, std::uint64_t seen) {
    w.idle = true;
    w.idle_epoch = seen;
    settled_.notify_all();
  }
  void bump_locked() {
    ++epoch_;
    // Under the lock: a waiter leaves (and its cv may go) only after taking it.
    for (auto& [id, w] : waiters_) w.cv->notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any own_cv_;
  std::condition_variable_any settled_;
  Duration offset_{};
  std::uint64_t epoch_ = 0;
  std::map<std::thread::id, Waiter> waiters_;
};

}  // namespace tolvex::test_clock
