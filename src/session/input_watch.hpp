// The two keyboard facilities of the core: the "ptt-watch" thread that keeps the push-to-talk held flag up to
// date for the raw-voice lane, and the wait for the next key press behind the key-binding capture. The desktop
// offers no key state here, so the flag stays false and the capture ends empty; both keep their interface.
// The watcher handle belongs to one owner; capture_next_key blocks its caller and may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tolvex::session::input_watch {

inline constexpr auto kPollInterval = std::chrono::milliseconds(8);
inline constexpr auto kCaptureTimeout = std::chrono::seconds(30);

// Kind 0: `code` is a virtual key code.
struct KeySpec {
  std::uint32_t kind = 0;
  std::uint32_t code = 0;
};

// Told the new held state when it changes.
using HeldCallback = std::function<void(bool held)>;

// Test seams of the watcher thread: its clock, how it is started, and a call as the very last thing it does.
struct WatchHooks {
  Clock* clock = nullptr;                                                         // none: the system clock
  std::function<Result<std::thread>(std::string, std::function<void()>)> spawn;  // none: spawn_named
  std::function<void()> on_exit;
};

// Owns the watcher's stop flag; dropping the handle stops the (detached) thread within one poll interval,
// which leaves the held flag false.
class InputWatcher {
 public:
  // The error is "failed to spawn ptt watch thread: {}"; then nothing keeps running.
  static Result<InputWatcher> spawn(KeySpec key, std::shared_ptr<std::atomic<bool>> held, HeldCallback on_change,
                                    WatchHooks hooks = {});
  static Result<InputWatcher> spawn_inner(KeySpec key, std::shared_ptr<std::atomic<bool>> held,
                                          std::shared_ptr<HeldCallback> on_change, WatchHooks hooks);

  InputWatcher(InputWatcher&& other) noexcept = default;
  InputWatcher& operator=(InputWatcher&& other) noexcept;
  InputWatcher(const InputWatcher&) = delete;
  InputWatcher& operator=(const InputWatcher&) = delete;
  ~InputWatcher();

 private:
  explicit InputWatcher(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  void stop();
  std::shared_ptr<std::atomic<bool>> stop_;
};

// A captured key binding: {"vk", "name"} in this order.
struct CapturedKey {
  std::uint32_t vk = 0;
  std::string name;
};
json::OrderedJson to_json(const CapturedKey& key);

// Waits for the user to press a key: none once `cancel` reads true or 30 seconds have passed.
std::optional<CapturedKey> capture_next_key(const std::atomic<bool>& cancel, Clock& clock = system_clock());

}  // namespace tolvex::session::input_watch
