// The mic gate's probe on Core Audio: whether the virtual microphone runs somewhere, read from the device that
// carries the driver's UID now (its id changes when the audio service restarts or the driver reloads). Used on
// the watcher thread only; its listeners run on the HAL's notification thread and only send wake commands.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "audio/coreaudio/mod.hpp"
#include "audio/occupancy.hpp"

namespace tolvex::audio::coreaudio::occupancy {

using audio::occupancy::CommandSender;
using audio::occupancy::Observation;

inline constexpr std::string_view kNotPublishedText = "Tolvex Microphone is not published";

class CoreAudioProbe final : public audio::occupancy::Probe {
 public:
  // Listens for audio-service restarts and device-list changes; never fails (a listener that cannot be
  // registered is logged and left out, and the watcher polls instead).
  CoreAudioProbe(std::string uid, CommandSender commands);

  Observation observe() override;
  bool has_wake_listener() const override;

  std::optional<AudioObjectID> bound_device() const { return device_; }

 private:
  void unbind();

  std::string uid_;
  CommandSender commands_;
  std::shared_ptr<std::atomic<bool>> restarted_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<PropertyListener> restart_listener_;
  std::optional<PropertyListener> devices_listener_;
  std::optional<AudioObjectID> device_;
  std::optional<PropertyListener> running_listener_;
  std::optional<PropertyListener> alive_listener_;
};

}  // namespace tolvex::audio::coreaudio::occupancy
