/*
 * Reads the typed settings from a session's JSON configuration: a required non-empty top-level
 * sessionId, the audio source picked by /audio/source, and two flags. The WAV path comes from the
 * caller, not from the config, and is consumed only for the "wav" source.
 */
#include "session/settings.hpp"

namespace tolvex::session {
namespace {

// A value of another JSON type counts as absent.
std::optional<std::string_view> string_at(const json::Json& config, std::string_view pointer) {
  const json::Json* value = json::at_pointer(config, pointer);
  return value ? json::as_str(*value) : std::nullopt;
}

}  // namespace

Result<SessionSettings> parse_settings(const json::Json& config, std::optional<std::string> wav_path) {
  const json::Json* id = json::member(config, "sessionId");
  auto id_text = id ? json::as_str(*id) : std::nullopt;
  if (!id_text || id_text->empty()) return fail("config.sessionId is required");

  SessionSettings settings;
  settings.session_id = std::string(*id_text);

  // Missing or non-string values fall back to system loopback; unrecognised strings fail below.
  std::string_view source = string_at(config, "/audio/source").value_or("system-loopback");
  if (source == "system-loopback") {
    settings.source = SystemLoopback{};
  } else if (source == "mock") {
    settings.source = Mock{};
  } else if (source == "wav") {
    if (!wav_path) return fail("wavPath is required when audio.source is \"wav\"");
    settings.source = Wav{std::move(*wav_path)};
  } else if (source == "microphone") {
    Microphone mic;
    // An empty device id counts as absent.
    if (auto device = string_at(config, "/audio/captureDeviceId"); device && !device->empty())
      mic.capture_device_id = std::string(*device);
    settings.source = std::move(mic);
  } else {
    return fail("unknown audio source: " + std::string(source));
  }

  // Only the exact string turns a flag on; absent or other values leave it off.
  settings.noise_cleanup = string_at(config, "/preprocessing/noiseCleanup") == std::optional<std::string_view>("deepfilternet3");
  settings.opus = string_at(config, "/audio/codec") == std::optional<std::string_view>("opus");
  return settings;
}

}  // namespace tolvex::session
