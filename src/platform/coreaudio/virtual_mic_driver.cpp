/*
 * Locates the HAL plug-in folder, reads the installed bundle's version out of its Info.plist, and
 * builds the device specs for the sink and the microphone. installed_version builds its path from
 * hal_plugin_dir and kBundleName, so setting TOLVEX_HOME moves where the version is read.
 */
#include "platform/coreaudio/virtual_mic_driver.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvex::platform::coreaudio::driver {

namespace {

std::string_view trim(std::string_view s) {
  // Spaces, tabs, carriage returns and newlines are stripped from both ends, so " 1.2\n" becomes
  // "1.2" and an all-space input becomes empty.
  constexpr std::string_view kSpace = " \t\r\n";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::filesystem::path hal_plugin_dir() {
  const char* home = std::getenv("TOLVEX_HOME");
  // An unset or empty TOLVEX_HOME both fall back to the root, giving /Library/Audio/Plug-Ins/HAL.
  std::filesystem::path root = home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
  return root / "Library" / "Audio" / "Plug-Ins" / "HAL";
}

std::optional<std::string> installed_version() {
  std::ifstream in(hal_plugin_dir() / kBundleName / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  constexpr std::string_view kKey = "<key>CFBundleVersion</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  auto key = text.find(kKey);
  if (key == std::string::npos) return std::nullopt;
  // Both tags are searched from the key onward, so a <string> before the key is ignored. The first
  // </string> after the key must come after the opening tag, or there is no version.
  auto open = text.find(kOpen, key);
  auto close = text.find(kClose, key);
  if (open == std::string::npos || close == std::string::npos || close < open + kOpen.size()) return std::nullopt;
  // Example: "<string> 1.4 </string>" yields "1.4" after trim. A value of only spaces gives none.
  auto value = trim(std::string_view(text).substr(open + kOpen.size(), close - open - kOpen.size()));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

control::DeviceSpec sink_spec() {
  control::DeviceSpec spec;
  spec.uid = std::string(kSinkUid);
  spec.name = std::string(kSinkName);
  spec.transport = kAudioDeviceTransportTypeVirtual;
  spec.nominal_rate = 48000;
  spec.output_channels = 1;
  return spec;
}

control::DeviceSpec mic_spec() {
  control::DeviceSpec spec;
  spec.uid = std::string(kMicUid);
  spec.name = std::string(kMicName);
  spec.transport = kAudioDeviceTransportTypeVirtual;
  spec.nominal_rate = 48000;
  spec.input_buffers = {1};
  return spec;
}

}  // namespace tolvex::platform::coreaudio::driver
