// Injectable time: monotonic and wall clocks plus sleeping and timed waits. The program uses `system_clock()`;
// tests hand a `ManualClock` to time-based code and advance it by hand, so nothing waits for real seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tolvex {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual void sleep_until(Instant deadline) = 0;

  // Waits on `cv` until `pred` holds (true) or the deadline passes (false), as condition_variable_any would.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                          const std::function<bool()>& pred) = 0;

  void sleep_for(Duration d) { sleep_until(now() + d); }
  // Milliseconds since the UNIX epoch; a wall clock set before 1970 gives 0.
  std::uint64_t epoch_ms() const;
};

Clock& system_clock();

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                  const std::function<bool()>& pred) override;
};

// Time moves only when a test calls advance(); sleepers and timed waiters wake when their deadline is reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::milliseconds(1'700'000'000'000)));

  Instant now() const override;
  WallTime wall_now() const override;
  void sleep_until(Instant deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                  const std::function<bool()>& pred) override;

  void advance(Duration d);
  void set_wall(WallTime t);
  // Number of threads blocked in sleep_until or wait_until right now; lets a test advance once a worker waits.
  int sleepers() const { return sleepers_.load(); }
  // Blocks (in real time) until at least `n` threads sleep on this clock.
  void wait_for_sleepers(int n) const;

 private:
  void register_cv(std::condition_variable_any* cv);
  void unregister_cv(std::condition_variable_any* cv);

  mutable std::mutex mutex_;
  std::condition_variable_any tick_;
  Duration offset_{};
  WallTime wall_;
  std::vector<std::condition_variable_any*> waiting_;
  std::atomic<int> sleepers_{0};
};

}  // namespace tolvex
