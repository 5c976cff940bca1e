#include "common/clock.hpp"

#include <algorithm>
#include <thread>

namespace tolvex {

// Clamps a negative count to zero, so a wall clock reading 5000 ms before 1970 gives 0 rather than
// a huge unsigned value.
std::uint64_t Clock::epoch_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One SystemClock shared by every caller, built on first use as a function-local static.
Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void SystemClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

// Forwards to the standard timed wait, which re-checks `pred` after every wake-up and returns its
// final value at the deadline.
bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                             const std::function<bool()>& pred) {
  return cv.wait_until(lock, deadline, pred);
}

namespace {
// The base instant of every manual clock: far from zero so that subtracting durations never underflows.
const Clock::Instant kManualBase = Clock::Instant(std::chrono::hours(24 * 365));
// A waiter re-checks at least this often in real time, so a wake-up racing with advance() is never lost.
constexpr auto kManualRecheck = std::chrono::milliseconds(2);
}  // namespace

ManualClock::ManualClock(WallTime wall_start) : wall_(wall_start) {}

// Manual time is the fixed base plus the total of every advance(), so it stays put until a test
// moves it.
Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return kManualBase + offset_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  // Wall time moves in step with manual time: after advance(3s), wall_now() reads the starting
  // wall time plus 3 s.
  return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

void ManualClock::sleep_until(Instant deadline) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  // Woken by the notify_all on `tick_` in advance(); the predicate holds once the offset reaches
  // the deadline.
  tick_.wait(lock, [&] { return kManualBase + offset_ >= deadline; });
  --sleepers_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                             const std::function<bool()>& pred) {
  // Registering `cv` lets advance() notify it when time moves; the registration is removed on both
  // the satisfied and the timed-out path.
  register_cv(&cv);
  ++sleepers_;
  bool result = true;
  while (!pred()) {
    // The deadline is checked against manual time, so this wait reports a timeout only after
    // advance() has moved past it, however long it runs in real time.
    if (now() >= deadline) {
      result = false;
      break;
    }
    // Real-time wait of a few milliseconds on the caller's lock; the loop then re-checks both
    // `pred` and the manual deadline.
    cv.wait_for(lock, kManualRecheck);
  }
  --sleepers_;
  unregister_cv(&cv);
  return result;
}

void ManualClock::advance(Duration d) {
  std::vector<std::condition_variable_any*> waiting;
  {
    std::lock_guard lock(mutex_);
    offset_ += d;
    // Copies the registered waiters under the lock and notifies them after releasing it.
    waiting = waiting_;
  }
  tick_.notify_all();
  for (auto* cv : waiting) cv->notify_all();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  // Stores the start so that `wall_ + offset_` equals `t`: with offset_ 10 s, wall_ becomes t − 10
  // s and wall_now() returns t at once.
  wall_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

// Polls the atomic count every 200 µs of real time, since no signal marks a new sleeper.
void ManualClock::wait_for_sleepers(int n) const {
  while (sleepers_.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void ManualClock::register_cv(std::condition_variable_any* cv) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(cv);
}

void ManualClock::unregister_cv(std::condition_variable_any* cv) {
  std::lock_guard lock(mutex_);
  auto it = std::find(waiting_.begin(), waiting_.end(), cv);
  if (it != waiting_.end()) waiting_.erase(it);
}

}  // namespace tolvex
