/*
 * Builds and reads the relay's wire formats: JSON control texts for session start and stop, pings
 * and voice commands; checks on incoming texts for pongs, unrecoverable errors and session
 * confirmation; and binary audio and speech frames. Each outgoing text is an object whose "type"
 * key is set first by a shared helper and is then serialised with json::dump. Binary numbers are
 * little-endian both ways. The functions keep no state and need no call order.
 */
#include <chrono>
#include <limits>

#include "session/ws.hpp"

namespace tolvex::session::ws {
namespace {

// Appends the low `bytes` bytes of value, least significant first; 0x0102 with bytes 4 gives 02 01
// 00 00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads four bytes from `at` as little-endian with no bounds check, so the caller must make sure
// at + 3 is inside b.
std::uint32_t get_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

json::Json typed(std::string_view type) {
  json::Json message = json::Json::object();
  message["type"] = type;
  return message;
}

}  // namespace

// A clock set before 1970 gives a negative count, which is clamped to 0 instead of wrapping to a
// huge unsigned value.
std::uint64_t now_epoch_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string session_start_message(const json::Json& config) {
  auto message = typed("session.start");
  message["config"] = config;
  return json::dump(message);
}

std::string ping_message(std::uint64_t t_ms) {
  auto message = typed("ping");
  message["t"] = t_ms;
  return json::dump(message);
}

std::string voice_drop_message(std::string_view session_id, std::uint32_t utterance_id) {
  auto message = typed("voice.drop");
  message["sessionId"] = session_id;
  message["utteranceId"] = utterance_id;
  return json::dump(message);
}

std::string voice_cancel_message(std::string_view session_id) {
  auto message = typed("voice.cancel");
  message["sessionId"] = session_id;
  return json::dump(message);
}

std::string session_stop_message(std::string_view session_id) {
  auto message = typed("session.stop");
  message["sessionId"] = session_id;
  return json::dump(message);
}

// Input that does not parse, is not an object, or lacks an object config holding takeover comes
// back unchanged; otherwise the text is dumped again, so its formatting may differ from the input.
std::string strip_takeover(std::string_view start_text) {
  auto parsed = json::parse(start_text);
  if (!parsed) return std::string(start_text);
  auto it = parsed->is_object() ? parsed->find("config") : parsed->end();
  if (it == parsed->end() || !it->is_object() || !it->contains("takeover")) return std::string(start_text);
  it->erase("takeover");
  return json::dump(*parsed);
}

std::optional<Pong> parse_pong(std::string_view text) {
  // Oversized texts and texts without the quoted word pong are turned away before any JSON parse.
  // A pong needs type exactly "pong" and an unsigned t; serverTimeMs stays empty unless it reads
  // as unsigned.
  if (text.size() > kPongMaxBytes || text.find("\"pong\"") == std::string_view::npos) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json* type = json::member(*parsed, "type");
  if (!type || json::as_str(*type) != std::optional<std::string_view>("pong")) return std::nullopt;
  const json::Json* t = json::member(*parsed, "t");
  auto t_value = t ? json::as_u64(*t) : std::nullopt;
  if (!t_value) return std::nullopt;
  Pong pong{*t_value, std::nullopt};
  if (const json::Json* server = json::member(*parsed, "serverTimeMs")) pong.server_time_ms = json::as_u64(*server);
  return pong;
}

std::optional<RelayError> unrecoverable_error(const json::Json& message) {
  const json::Json* type = json::member(message, "type");
  if (!type || json::as_str(*type) != std::optional<std::string_view>("session.error")) return std::nullopt;
  const json::Json* recoverable = json::member(message, "recoverable");
  // Only an explicit boolean false counts; a missing, true or non-boolean recoverable gives none.
  if (!recoverable || json::as_bool(*recoverable) != std::optional<bool>(false)) return std::nullopt;
  RelayError error;
  if (const json::Json* code = json::member(message, "code"); code && code->is_string())
    error.code = code->get<std::string>();
  if (const json::Json* text = json::member(message, "message"); text && text->is_string())
    error.message = text->get<std::string>();
  else
    error.message = "relay rejected the session";
  return error;
}

bool ends_session_orderly(std::string_view code) { return code == "idle_auto_pause"; }

bool confirms_session(const json::Json& message, std::string_view session_id) {
  const json::Json* type = json::member(message, "type");
  // Confirmation needs a session.metrics message whose sessionId string equals session_id exactly.
  if (!type || json::as_str(*type) != std::optional<std::string_view>("session.metrics")) return false;
  const json::Json* id = json::member(message, "sessionId");
  return id && json::as_str(*id) == std::optional<std::string_view>(session_id);
}

std::vector<std::uint8_t> audio_frame(std::uint32_t sequence, std::uint64_t capture_ms,
                                      std::span<const std::uint8_t> payload) {
  // The capture time is capped at the int64 maximum, so the 8-byte field never has its top bit
  // set.
  constexpr auto kMaxCaptureMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::vector<std::uint8_t> frame;
  frame.reserve(kAudioHeaderBytes + payload.size());
  put_le(frame, sequence, 4);
  put_le(frame, capture_ms > kMaxCaptureMs ? kMaxCaptureMs : capture_ms, 8);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::uint64_t frame_duration_ms(bool opus, std::size_t frame_bytes) {
  // Opus frames count a fixed length whatever their size. PCM length is the bytes after the header
  // divided by kPcmBytesPerMs, rounded down, and a frame shorter than the header counts as 0 ms.
  if (opus) return kOpusFrameMs;
  if (frame_bytes < kAudioHeaderBytes) return 0;
  return (frame_bytes - kAudioHeaderBytes) / kPcmBytesPerMs;
}

bool speech_frame_well_formed(std::span<const std::uint8_t> frame) {
  // Samples are 16-bit, so an odd length is rejected along with a short frame or a wrong kind
  // byte.
  return frame.size() >= kSpeechHeaderBytes && frame.size() % 2 == 0 && frame[0] == kSpeechChunkKind;
}

std::optional<SpeechFrame> parse_speech_frame(std::span<const std::uint8_t> frame) {
  if (!speech_frame_well_formed(frame)) return std::nullopt;
  SpeechFrame out;
  // Bit 0 of byte 1 marks the utterance's last chunk.
  out.last = (frame[1] & 1) != 0;
  out.utterance_id = get_le32(frame, 4);
  out.sequence = get_le32(frame, 8);
  out.samples.resize((frame.size() - kSpeechHeaderBytes) / 2);
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    auto at = kSpeechHeaderBytes + 2 * i;
    // The two bytes are joined as unsigned and then cast to int16, so the bytes FF FF give -1.
    out.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[at] | frame[at + 1] << 8));
  }
  return out;
}

}  // namespace tolvex::session::ws
