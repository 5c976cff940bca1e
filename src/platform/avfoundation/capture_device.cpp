/*
 * Keeps one process-wide microphone permission record behind a mutex and settles access requests
 * against it. A request while the status is not determined settles at once from the answer preset
 * by control::set_prompt_answer, or else parks its handler until control::answer_prompt or
 * drop_prompts. Handlers are moved out of the record and called only after the mutex is released.
 */
#include "platform/avfoundation/capture_device.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tolvex::platform::avfoundation {

namespace {

struct PermissionState {
  std::mutex mutex;
  AVAuthorizationStatus status = AVAuthorizationStatus::NotDetermined;
  // A preset answer that settles later requests at once; without one they wait in `waiting`.
  std::optional<bool> answer;
  std::vector<std::function<void(bool)>> waiting;
};

PermissionState& state() {
  static PermissionState s;
  return s;
}

}  // namespace

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType) {
  std::lock_guard lock(state().mutex);
  return state().status;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType, std::function<void(bool)> completion_handler) {
  bool granted = false;
  {
    std::lock_guard lock(state().mutex);
    auto& s = state();
    if (s.status == AVAuthorizationStatus::NotDetermined) {
      if (!s.answer) {
        s.waiting.push_back(std::move(completion_handler));
        return;
      }
      // The preset answer becomes the lasting status, so later requests read the status and skip
      // the answer.
      s.status = *s.answer ? AVAuthorizationStatus::Authorized : AVAuthorizationStatus::Denied;
    }
    // Restricted and Denied both report false.
    granted = s.status == AVAuthorizationStatus::Authorized;
  }
  // Handlers never run under the lock: they may ask for the state again.
  if (completion_handler) completion_handler(granted);
}

void control::set_authorization_status(AVAuthorizationStatus status) {
  std::lock_guard lock(state().mutex);
  state().status = status;
}

void control::set_prompt_answer(std::optional<bool> granted) {
  std::lock_guard lock(state().mutex);
  state().answer = granted;
}

void control::answer_prompt(bool granted) {
  std::vector<std::function<void(bool)>> handlers;
  {
    std::lock_guard lock(state().mutex);
    handlers = std::exchange(state().waiting, {});
    // With no open prompt the status stays as it was.
    if (!handlers.empty())
      state().status = granted ? AVAuthorizationStatus::Authorized : AVAuthorizationStatus::Denied;
  }
  for (auto& h : handlers)
    if (h) h(granted);
}

void control::drop_prompts() {
  std::vector<std::function<void(bool)>> handlers;
  {
    std::lock_guard lock(state().mutex);
    // The swapped-out handlers are destroyed when `handlers` leaves scope, after the lock is
    // released, so whatever they capture is freed outside it.
    handlers = std::exchange(state().waiting, {});
  }
}

std::size_t control::open_prompts() {
  std::lock_guard lock(state().mutex);
  return state().waiting.size();
}

void control::reset() {
  // Called before taking the lock, since drop_prompts takes the same non-recursive mutex itself.
  drop_prompts();
  std::lock_guard lock(state().mutex);
  state().status = AVAuthorizationStatus::NotDetermined;
  state().answer.reset();
}

}  // namespace tolvex::platform::avfoundation
