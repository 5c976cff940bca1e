// The few values the core reads out of a session configuration (the rest travels to the relay untouched),
// and what an interpreter session keeps to start its voice lane again. Pure; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tolvex::session::history {
class HistoryWriter;
}

namespace tolvex::session {

struct SystemLoopback {
  bool operator==(const SystemLoopback&) const = default;
};
struct Mock {
  bool operator==(const Mock&) const = default;
};
struct Wav {
  std::string path;
  bool operator==(const Wav&) const = default;
};
struct Microphone {
  std::optional<std::string> capture_device_id;
  bool operator==(const Microphone&) const = default;
};

using AudioSourceSetting = std::variant<SystemLoopback, Mock, Wav, Microphone>;

struct SessionSettings {
  AudioSourceSetting source;
  std::string session_id;
  bool noise_cleanup = false;
  bool opus = false;
};

Result<SessionSettings> parse_settings(const json::Json& config, std::optional<std::string> wav_path);

struct VoiceLaneRestart {
  json::Json config;
  json::Json voice_out;
  std::string relay_url;
  std::shared_ptr<history::HistoryWriter> history;
  std::string session_id;
  std::shared_ptr<std::atomic<std::uint32_t>> speech_epoch;
};

}  // namespace tolvex::session
