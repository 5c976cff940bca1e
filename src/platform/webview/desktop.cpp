/*
 * Fills in a simulated desktop with whatever the program would otherwise lack: one display, a
 * default audio input and a default audio output. Displays are checked and set through the App.
 * Audio defaults are read from the system audio object and created through the coreaudio control
 * layer. Each of the three is only added when it is missing, so calling this on a desktop that
 * already has them changes nothing.
 */
#include "platform/webview/desktop.hpp"

#include "common/log.hpp"
#include "platform/coreaudio/control.hpp"
#include "platform/coreaudio/hal.hpp"

namespace tolvex::platform::webview {
namespace {

namespace ca = platform::coreaudio;
constexpr const char* kTarget = "tolvex_lib::desktop";

// True only when the property read succeeds (returns 0) and names a real device; a successful read
// of kAudioObjectUnknown still counts as having no default.
bool has_default(ca::AudioObjectPropertySelector selector) {
  ca::AudioObjectPropertyAddress address{selector, ca::kAudioObjectPropertyScopeGlobal,
                                         ca::kAudioObjectPropertyElementMain};
  ca::AudioObjectID device = ca::kAudioObjectUnknown;
  std::uint32_t size = sizeof(device);
  return ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) == 0 &&
         device != ca::kAudioObjectUnknown;
}

// Builds the built-in microphone (`input`) or speakers spec: one input buffer of 1 for the
// microphone, two output channels for the speakers.
void add_default(bool input) {
  ca::control::DeviceSpec spec;
  spec.uid = std::string(input ? kDefaultMicrophoneUid : kDefaultSpeakersUid);
  spec.name = input ? "Built-in Microphone" : "Built-in Speakers";
  spec.transport = ca::kAudioDeviceTransportTypeBuiltIn;
  if (input)
    spec.input_buffers = {1};
  else
    spec.output_channels = 2;
  // A device with this uid may already exist without being the default; then it is not added again
  // but is still made the default below.
  if (!ca::control::device_id(spec.uid)) {
    if (auto added = ca::control::add_device(spec); !added) {
      log::warn(kTarget, "simulated desktop: could not add {}: {}", *spec.name, added.error());
      return;
    }
    // Only a microphone added just now is fed silence, and a failure there is ignored; the device
    // stays and still becomes the default.
    if (input) (void)ca::control::feed_silence(spec.uid);
  }
  auto set = input ? ca::control::set_default_input(spec.uid) : ca::control::set_default_output(spec.uid);
  if (!set) {
    log::warn(kTarget, "simulated desktop: could not make {} the default: {}", *spec.name, set.error());
    return;
  }
  log::info(kTarget, "simulated desktop: no default {}, added \"{}\"", input ? "input" : "output", *spec.name);
}

}  // namespace

// Work area example: y 50 plus height 1750 ends at 1800, the display's full height, leaving a
// 50-pixel band at the top.
void provide_default_desktop(App& app) {
  if (app.displays().empty()) {
    Display display;
    display.name = "Built-in Retina Display";
    display.size = {2880, 1800};
    display.scale_factor = 2.0;
    display.primary = true;
    display.work_area = Rect{0, 50, 2880, 1750};
    app.set_displays({display});
    log::info(kTarget, "simulated desktop: no display, added \"{}\"", *display.name);
  }
  if (!has_default(ca::kAudioHardwarePropertyDefaultInputDevice)) add_default(true);
  if (!has_default(ca::kAudioHardwarePropertyDefaultOutputDevice)) add_default(false);
}

}  // namespace tolvex::platform::webview
