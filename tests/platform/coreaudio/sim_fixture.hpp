// The simulated audio hardware for tests: a clean HAL per test with stepped I/O, helpers to describe devices,
// to install the virtual-microphone driver under a private TOLVEX_HOME, and to write WAV files.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/control.hpp"
#include "platform/coreaudio/virtual_mic_driver.hpp"

namespace tolvex::sim_test {

namespace ctl = platform::coreaudio::control;

inline ctl::DeviceSpec input_device(std::string uid, std::uint32_t transport, std::vector<std::uint32_t> layout = {2},
                                    double rate = 48000, std::optional<std::string> name = std::nullopt) {
  ctl::DeviceSpec spec;
  spec.name = name ? name : std::optional<std::string>(uid + " name");
  spec.uid = std::move(uid);
  spec.transport = transport;
  spec.input_buffers = std::move(layout);
  spec.nominal_rate = rate;
  return spec;
}

inline ctl::DeviceSpec output_device(std::string uid, std::uint32_t channels = 2, double rate = 48000) {
  ctl::DeviceSpec spec;
  spec.name = uid + " name";
  spec.uid = std::move(uid);
  spec.transport = platform::coreaudio::kAudioDeviceTransportTypeBuiltIn;
  spec.output_channels = channels;
  spec.nominal_rate = rate;
  return spec;
}

inline std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("tolvex_sim_" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Points TOLVEX_HOME at a fresh folder for the scope; with `version`, a driver bundle carrying it is installed.
class DriverHome {
 public:
  explicit DriverHome(std::optional<std::string> version, const std::string& name = "driver_home") {
    if (const char* old = std::getenv("TOLVEX_HOME")) old_ = old;
    home_ = scratch_dir(name);
    ::setenv("TOLVEX_HOME", home_.c_str(), 1);
    if (version) install(*version);
  }
  ~DriverHome() {
    if (old_)
      ::setenv("TOLVEX_HOME", old_->c_str(), 1);
    else
      ::unsetenv("TOLVEX_HOME");
    ctl::reset();
  }
  DriverHome(const DriverHome&) = delete;
  DriverHome& operator=(const DriverHome&) = delete;

  void install(const std::string& version) {
    auto contents = platform::coreaudio::driver::hal_plugin_dir() / "Tolvex.driver" / "Contents";
    std::filesystem::create_directories(contents);
    std::ofstream(contents / "Info.plist") << "<plist><dict><key>CFBundleVersion</key>\n  <string> " << version
                                           << " </string></dict></plist>";
  }
  void uninstall() { std::filesystem::remove_all(platform::coreaudio::driver::hal_plugin_dir() / "Tolvex.driver"); }

 private:
  std::filesystem::path home_;
  std::optional<std::string> old_;
};

// Writes interleaved 16-bit samples (or floats when `format` says so) as a WAV file.
inline void write_wav(const std::filesystem::path& path, int channels, int rate, int format,
                      const std::vector<short>& samples) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

class SimHal : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::use_stepped_io();
    ctl::reset();
  }
  void TearDown() override { ctl::reset(); }
};

}  // namespace tolvex::sim_test
