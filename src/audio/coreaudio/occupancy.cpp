/*
 * Implements the mic gate's probe. Listeners registered once in the constructor, for audio-service
 * restarts and device-list changes, send wake commands to the watcher. Each `observe` resolves the
 * UID to its current device again. When the device id changes, or after a restart, it re-registers
 * the running and alive listeners on the new id. It then reads the running-somewhere flag and
 * reports Running, NotRunning or Error.
 */
#include "audio/coreaudio/occupancy.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"

namespace tolvex::audio::coreaudio::occupancy {

namespace {

constexpr std::string_view kTarget = "tolvex_lib::audio::coreaudio::occupancy";
using audio::occupancy::WatcherCommand;

// Runs on the notification thread: only sends.
ListenerHandler wake(CommandSender commands) {
  return [commands]() mutable { (void)commands.try_send(WatcherCommand::Wake); };
}

// A failed registration is logged and yields none, which `has_wake_listener` then reports as a
// missing listener.
std::optional<PropertyListener> listen(AudioObjectID object, AudioObjectPropertySelector selector,
                                       ListenerHandler handler) {
  auto listener = add_listener(object, selector, std::move(handler));
  if (!listener) {
    log::warn(kTarget, "mic gate: listener {:#x} failed: {}", selector, listener.error());
    return std::nullopt;
  }
  return std::move(*listener);
}

}  // namespace

CoreAudioProbe::CoreAudioProbe(std::string uid, CommandSender commands)
    : uid_(std::move(uid)), commands_(std::move(commands)) {
  // The restart handler captures copies of the flag pointer and the sender, never the probe
  // itself.
  auto restarted = restarted_;
  auto sender = commands_;
  auto restart = add_listener(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyServiceRestarted,
                              [restarted, sender]() mutable {
                                restarted->store(true, std::memory_order_release);
                                (void)sender.try_send(WatcherCommand::Wake);
                              });
  if (restart)
    restart_listener_.emplace(std::move(*restart));
  else
    log::warn(kTarget, "mic gate: restart listener failed: {}", restart.error());
  devices_listener_ = listen(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDevices, wake(commands_));
}

bool CoreAudioProbe::has_wake_listener() const {
  // While bound to a device, wakes come from its running listener; before that, they come from the
  // device-list listener.
  return device_ ? running_listener_.has_value() : devices_listener_.has_value();
}

void CoreAudioProbe::unbind() {
  // Dropping the listeners removes their registrations before the device id is forgotten.
  running_listener_.reset();
  alive_listener_.reset();
  device_.reset();
}

Observation CoreAudioProbe::observe() {
  // The restart gave every device a new id; the old listeners listen to nothing.
  if (restarted_->exchange(false, std::memory_order_acq_rel)) unbind();
  // Resolved on every observation, since the UID may now map to another id or to none.
  auto found = translate_uid_to_device(uid_);
  if (!found) {
    unbind();
    return {Observation::Kind::Error, std::string(kNotPublishedText)};
  }
  if (device_ != *found) {
    // The new registrations come first, so no change slips between dropping the old ones and adding these.
    auto running = listen(*found, ca::kAudioDevicePropertyDeviceIsRunningSomewhere, wake(commands_));
    auto alive = listen(*found, ca::kAudioDevicePropertyDeviceIsAlive, wake(commands_));
    running_listener_ = std::move(running);
    alive_listener_ = std::move(alive);
    device_ = *found;
  }

  ca::AudioObjectPropertyAddress address{ca::kAudioDevicePropertyDeviceIsRunningSomewhere,
                                         ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  OSStatus status = ca::AudioObjectGetPropertyData(*device_, &address, 0, nullptr, &size, &value);
  // A failed read, or a value of another width, gives an Error observation, and the listeners stay
  // bound.
  if (status != 0 || size != sizeof value)
    return {Observation::Kind::Error, fmt::format("device {}: running flag unreadable", *device_)};
  return {value != 0 ? Observation::Kind::Running : Observation::Kind::NotRunning,
          fmt::format("device {} running somewhere: {}", *device_, value)};
}

}  // namespace tolvex::audio::coreaudio::occupancy
