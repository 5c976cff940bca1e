/*
 * Runs the push-to-talk watcher as a detached polling thread whose only tie to its handle is a
 * shared stop flag, and scans key codes for the binding capture. Until the stop flag is set, the
 * thread stores false into the shared held flag on every poll. The capture returns the first key
 * found down, or none on cancel or timeout.
 */
#include "session/input_watch.hpp"

#include <utility>

#include "common/thread.hpp"
#include "platform/keyboard/key_state.hpp"

namespace tolvex::session::input_watch {

namespace {

constexpr std::string_view kThreadName = "ptt-watch";

// Key codes a binding may use: everything but the mouse buttons (1-3) and the unassigned 7 and 8.
bool capturable(std::uint32_t vk) { return (vk >= 4 && vk <= 6) || (vk >= 9 && vk <= 254); }

// Scans codes 4 to 254 upward and returns the first one down, so with two keys held the lower code
// wins; code 120, for example, is named "VK 120".
std::optional<CapturedKey> pressed_key() {
  for (std::uint32_t vk = 4; vk <= 254; ++vk)
    if (capturable(vk) && platform::keyboard::key_down(vk)) return CapturedKey{vk, "VK " + std::to_string(vk)};
  return std::nullopt;
}

}  // namespace

Result<InputWatcher> InputWatcher::spawn(KeySpec key, std::shared_ptr<std::atomic<bool>> held,
                                         HeldCallback on_change, WatchHooks hooks) {
  return spawn_inner(key, std::move(held), std::make_shared<HeldCallback>(std::move(on_change)), std::move(hooks));
}

Result<InputWatcher> InputWatcher::spawn_inner(KeySpec /*key*/, std::shared_ptr<std::atomic<bool>> held,
                                               std::shared_ptr<HeldCallback> on_change, WatchHooks hooks) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Clock* clock = hooks.clock ? hooks.clock : &system_clock();
  auto body = [stop, held, on_change, clock, on_exit = hooks.on_exit]() mutable {
    // No key state can be read here: the key never counts as held.
    while (!stop->load(std::memory_order_acquire)) {
      held->store(false, std::memory_order_release);
      clock->sleep_for(kPollInterval);
    }
    held->store(false, std::memory_order_release);
    // The thread drops its shares of the flags and callback before on_exit, so that last call runs
    // with none of them held by the thread.
    on_change.reset();
    held.reset();
    stop.reset();
    if (on_exit) on_exit();
  };
  auto thread = hooks.spawn ? hooks.spawn(std::string(kThreadName), std::move(body))
                            : spawn_named(std::string(kThreadName), std::move(body));
  if (!thread) return fail("failed to spawn ptt watch thread: " + thread.error());
  thread->detach();
  return InputWatcher(std::move(stop));
}

// Stops the watcher this handle owned before taking the other's flag; the self-check keeps a
// self-move from stopping its own thread.
InputWatcher& InputWatcher::operator=(InputWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
  }
  return *this;
}

InputWatcher::~InputWatcher() { stop(); }

void InputWatcher::stop() {
  if (stop_) stop_->store(true, std::memory_order_release);
  stop_.reset();
}

json::OrderedJson to_json(const CapturedKey& key) {
  json::OrderedJson out;
  out["vk"] = key.vk;
  out["name"] = key.name;
  return out;
}

// The deadline is fixed on entry, and both it and cancel are checked before each scan, so a cancel
// already set returns none at once; with 8 ms pauses, the 30 seconds allow about 3750 scans.
std::optional<CapturedKey> capture_next_key(const std::atomic<bool>& cancel, Clock& clock) {
  const auto deadline = clock.now() + kCaptureTimeout;
  for (;;) {
    if (clock.now() >= deadline || cancel.load(std::memory_order_acquire)) return std::nullopt;
    if (auto key = pressed_key()) return key;
    clock.sleep_for(kPollInterval);
  }
}

}  // namespace tolvex::session::input_watch
