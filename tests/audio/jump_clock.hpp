// A clock for single-threaded timing tests: sleeping jumps time to the deadline at once and is recorded, so a
// test sees exactly when and for how long code under test chose to wait.
#pragma once

#include <chrono>
#include <vector>

#include "common/clock.hpp"

namespace tolvex::test_clock {

class JumpClock final : public Clock {
 public:
  Instant now() const override {
    ++reads;
    return t_;
  }
  WallTime wall_now() const override {
    return WallTime(std::chrono::milliseconds(1'700'000'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(t_ - Instant{});
  }
  void sleep_until(Instant deadline) override {
    sleeps.push_back(deadline - t_);
    if (deadline > t_) t_ = deadline;
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, Instant deadline,
                  const std::function<bool()>& pred) override {
    if (pred()) return true;
    sleeps.push_back(deadline - t_);
    if (deadline > t_) t_ = deadline;
    return pred();
  }

  // Time passing while the code under test does not run (a stalled consumer).
  void stall(Duration d) { t_ += d; }

  std::vector<Duration> sleeps;
  mutable int reads = 0;

 private:
  Instant t_ = Instant(std::chrono::hours(1));
};

}  // namespace tolvex::test_clock
