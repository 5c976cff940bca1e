// The relay protocol: the text messages the core writes, the readers of the relay's messages, and the binary
// frame layouts both ways. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolvex::session::ws {

// A relay loop's role, Main (the meeting lane) or Voice (the own-voice lane), with its state: ws_role.hpp.
class SessionRole;

// Milliseconds since the UNIX epoch from the system clock; 0 for a clock set before 1970.
std::uint64_t now_epoch_ms();

// --- messages from the core (keys in byte order, compact).
std::string session_start_message(const json::Json& config);
std::string ping_message(std::uint64_t t_ms);
std::string voice_drop_message(std::string_view session_id, std::uint32_t utterance_id);
std::string voice_cancel_message(std::string_view session_id);
std::string session_stop_message(std::string_view session_id);

// The reconnect variant of a "session.start" text: without "config"."takeover"; unchanged bytes otherwise.
std::string strip_takeover(std::string_view start_text);

// --- messages from the relay.
inline constexpr std::size_t kPongMaxBytes = 96;

struct Pong {
  std::uint64_t t = 0;
  std::optional<std::uint64_t> server_time_ms;
  bool operator==(const Pong&) const = default;
};
std::optional<Pong> parse_pong(std::string_view text);

struct RelayError {
  std::string code;
  std::string message;
  bool operator==(const RelayError&) const = default;
};
// The code and message of a "session.error" whose "recoverable" is the boolean false.
std::optional<RelayError> unrecoverable_error(const json::Json& message);
// An unrecoverable error with this code is the relay ending the session in an orderly way.
bool ends_session_orderly(std::string_view code);
// A "session.metrics" that confirms a reconnect of the session `session_id`.
bool confirms_session(const json::Json& message, std::string_view session_id);

// --- binary audio frames to the relay: 4-byte sequence, 8-byte capture time (both little-endian), payload.
inline constexpr std::size_t kAudioHeaderBytes = 12;
inline constexpr std::uint64_t kOpusFrameMs = 60;
inline constexpr std::size_t kPcmBytesPerMs = 32;  // 16 kHz mono 16-bit

std::vector<std::uint8_t> audio_frame(std::uint32_t sequence, std::uint64_t capture_ms,
                                      std::span<const std::uint8_t> payload);
// The milliseconds of audio a sent frame is credited with.
std::uint64_t frame_duration_ms(bool opus, std::size_t frame_bytes);

// --- binary speech frames from the relay (voice lane).
inline constexpr std::size_t kSpeechHeaderBytes = 12;
inline constexpr std::uint8_t kSpeechChunkKind = 1;

struct SpeechFrame {
  std::uint32_t utterance_id = 0;
  std::uint32_t sequence = 0;
  bool last = false;
  std::vector<std::int16_t> samples;
};
bool speech_frame_well_formed(std::span<const std::uint8_t> frame);
std::optional<SpeechFrame> parse_speech_frame(std::span<const std::uint8_t> frame);

}  // namespace tolvex::session::ws
