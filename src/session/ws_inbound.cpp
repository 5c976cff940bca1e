/*
 * Handles the relay's inbound traffic for a session role. Text frames are parsed and traced before
 * the role sees them. They are then routed to the overlay and main windows and the history; on a
 * voice role they also reach playback and a map of pending own-voice rows. Binary frames carry
 * synthesized speech to playback. On a voice role, messages are restamped with the meeting session
 * id and the current epoch, and rows still pending when the lane ends are recorded as dropped. The
 * pending map is guarded by its own mutex, and the epoch is an atomic that on_reconnected
 * advances.
 */
#include <fmt/format.h>

#include "common/log.hpp"
#include "overlay.hpp"
#include "session/history.hpp"
#include "session/trace.hpp"
#include "session/ws.hpp"
#include "session/ws_role.hpp"
#include "state.hpp"

namespace tolvex::session::ws {
namespace {

namespace playback = audio::playback;

constexpr std::string_view kVoiceTarget = "tolvex_lib::session::ws";

// A string member as a view into `message`; none when the key is absent or json::as_str does not
// read its value as a string.
std::optional<std::string_view> text_member(const json::Json& message, std::string_view key) {
  const json::Json* v = json::member(message, key);
  return v ? json::as_str(*v) : std::nullopt;
}

// An unsigned member cut to its low 32 bits by the cast, so 4294967297 (2^32 + 1) reads 1; none
// when the key is absent or json::as_u64 does not read the value.
std::optional<std::uint32_t> low32_member(const json::Json& message, std::string_view key) {
  const json::Json* v = json::member(message, key);
  auto value = v ? json::as_u64(*v) : std::nullopt;
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Sends to one window only when there is an app handle; a failed emit is ignored.
void emit(const AppHandle& app, std::string_view window, std::string_view event, const json::Json& message) {
  if (app) (void)app->emit_to(window, event, json::dump(message));
}

// The overlay gets the message first, then the main window, both with the same JSON text.
void emit_both(const AppHandle& app, const json::Json& message) {
  emit(app, "overlay", "caption-event", message);
  emit(app, "main", "session-event", message);
}

// Builds a finished own-voice row as a caption.close message whose segment id joins epoch and
// utterance; epoch 3 and utterance 17 give "voice-3-17", so the same utterance id in a later epoch
// gives a different segment.
json::Json voice_row(std::uint32_t epoch, std::uint32_t utterance_id, std::string source, std::string translated,
                     std::string status, json::Json target_language, const json::Json& origin) {
  json::Json payload = {
      {"segmentId", fmt::format("voice-{}-{}", epoch, utterance_id)},
      {"source", {{"finalText", std::move(source)}, {"pendingText", ""}}},
      {"translation", {{"finalText", std::move(translated)}, {"pendingText", ""}}},
      {"speaker", "self"},
      {"direction", "out"},
      {"status", std::move(status)},
      {"targetLanguage", std::move(target_language)},
      {"startMs", 0},
      {"endMs", 0},
  };
  // Origin keys are copied last, so they overwrite any payload key of the same name; a non-object
  // origin adds nothing.
  if (origin.is_object())
    for (const auto& [key, value] : origin.items()) payload[key] = value;
  return {{"type", "caption.close"}, {"payload", std::move(payload)}};
}

// Nothing is recorded without a history.
void record(const History& history, const json::Json& message) {
  if (history) history->record(message);
}

}  // namespace

// ------------------------------------------------------------------------------------------ before the role

std::optional<json::Json> intercept_inbound(std::string_view text, const LaneTrace& trace) {
  // An unparsable frame is dropped here and never reaches the role or the health record.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Json* type = json::member(*parsed, "type");
  // Trace batches from the relay go only to the trace writer and are dropped when no trace runs;
  // they never reach the role.
  if (type && json::as_str(*type) == std::optional<std::string_view>("trace")) {
    if (trace) trace.writer->relay_batch(trace.lane, std::move(*parsed));
    return std::nullopt;
  }
  // The trace line carries the type (null when absent), the frame's byte length, and whichever of
  // the listed pointers resolve, each under its short key; missing ones are left out.
  if (trace) {
    json::Json data = {{"type", type ? *type : json::Json(nullptr)}, {"bytes", text.size()}};
    const std::pair<std::string_view, std::string_view> copied[] = {{"sessionId", "/sessionId"},
                                                                    {"segmentId", "/payload/segmentId"},
                                                                    {"utteranceId", "/utteranceId"},
                                                                    {"status", "/status"},
                                                                    {"code", "/code"}};
    for (const auto& [key, pointer] : copied)
      if (const json::Json* v = json::at_pointer(*parsed, pointer)) data[std::string(key)] = *v;
    trace.event("ws", "recv", std::move(data));
  }
  return std::move(*parsed);
}

// ------------------------------------------------------------------------------------------ own-voice rows

void mark_own_interim(json::Json& message, const std::string& meeting_session_id) {
  // Relabels a voice-lane caption as the user's own speech under the meeting session id. A
  // non-object is left as is; without an object payload, only sessionId is set.
  if (!message.is_object()) return;
  message["sessionId"] = meeting_session_id;
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return;
  (*payload)["speaker"] = "self";
  (*payload)["direction"] = "out";
  payload->erase("speakerLabel");
}

// Links a voice row back to the phrase it came from: segmentId becomes sourceSegmentId, and
// sourceStart and sourceEnd are copied when present.
json::Json phrase_origin(const json::Json& message) {
  json::Json origin = json::Json::object();
  if (const json::Json* v = json::member(message, "segmentId")) origin["sourceSegmentId"] = *v;
  if (const json::Json* v = json::member(message, "sourceStart")) origin["sourceStart"] = *v;
  if (const json::Json* v = json::member(message, "sourceEnd")) origin["sourceEnd"] = *v;
  return origin;
}

// The history row for a finished utterance. There is none without utteranceId, and none when both
// texts are empty or missing. Status defaults to "done" and epoch to 0; a missing targetLanguage
// becomes null.
std::optional<json::Json> voice_history_row(const json::Json& message) {
  auto utterance_id = low32_member(message, "utteranceId");
  if (!utterance_id) return std::nullopt;
  std::uint32_t epoch = low32_member(message, "epoch").value_or(0);
  std::string source(text_member(message, "sourceText").value_or(""));
  std::string translated(text_member(message, "translatedText").value_or(""));
  if (source.empty() && translated.empty()) return std::nullopt;
  std::string status(text_member(message, "status").value_or("done"));
  const json::Json* target = json::member(message, "targetLanguage");
  return voice_row(epoch, *utterance_id, std::move(source), std::move(translated), std::move(status),
                   target ? *target : json::Json(nullptr), phrase_origin(message));
}

// Records every row still pending as "dropped", with an empty translation and the lane's current
// target language.
void SessionRole::flush_pending_voice_rows(const History& history) {
  VoiceRole* voice = voice_role();
  if (!voice) return;
  std::map<VoiceRowKey, PendingVoiceRow> rows;
  {
    // The rows are swapped out under the lock and recorded after it, so history writes never hold
    // the mutex; the shared map is left empty, and a second call records nothing.
    std::lock_guard lock(voice->pending->mutex);
    rows.swap(voice->pending->rows);
  }
  for (auto& [key, row] : rows)
    record(history, voice_row(key.first, key.second, std::move(row.source_text), "", "dropped",
                              voice->target_language, row.origin));
}

// ------------------------------------------------------------------------------------------ routing

json::Json SessionRole::handle_inbound(const AppHandle& app, const History& history, json::Json message) {
  // Without a voice role, every message is recorded and sent to the main window, and caption.*
  // messages also go to the overlay; the message comes back unchanged.
  auto type = text_member(message, "type");
  VoiceRole* voice = voice_role();
  if (!voice) {
    if (type && type->starts_with("caption.")) emit(app, "overlay", "caption-event", message);
    record(history, message);
    emit(app, "main", "session-event", message);
    return message;
  }

  // On a voice role only the kinds below are acted on; every other message comes back untouched,
  // neither emitted nor recorded.
  std::string kind(type.value_or(""));
  if (kind == "caption.update" || kind == "caption.close") {
    // Own-voice captions go to both windows but not to the history; the finished row is recorded
    // from voice.utterance instead.
    mark_own_interim(message, voice->meeting_session_id);
    emit_both(app, message);
  } else if (kind == "session.error") {
    // Only an error explicitly marked recoverable=false skips the warning; a missing or
    // non-boolean flag warns.
    const json::Json* recoverable = json::member(message, "recoverable");
    if (!(recoverable && json::as_bool(*recoverable) == std::optional<bool>(false))) {
      const json::Json* code = json::member(message, "code");
      json::Json extra = {{"code", code ? *code : json::Json(nullptr)},
                          {"message", text_member(message, "message").value_or("relay error")}};
      emit_voiceout_status(app, "warning", std::move(extra));
    }
  } else if (kind == "voice.utterance") {
    std::string status(text_member(message, "status").value_or(""));
    auto utterance_id = low32_member(message, "utteranceId");
    if (status == "error") {
      // An errored utterance's audio is discarded. The failure earcon plays unless the error code
      // is one of the two listed, which play no sound.
      if (utterance_id) voice->playback.send(playback::Discard{*utterance_id});
      auto error_code = text_member(message, "errorCode");
      if (error_code != std::optional<std::string_view>("voice_backlog_skipped") &&
          error_code != std::optional<std::string_view>("voice_empty_asr"))
        voice->playback.send(playback::Earcon{static_cast<std::uint8_t>(playback::EarconKind::Failure)});
    }
    // The epoch is read once and stamped on the message, so the pending key, the history row and
    // the windows all see the same epoch.
    std::uint32_t epoch = voice->epoch->load(std::memory_order_relaxed);
    message["targetLanguage"] = voice->target_language;
    message["epoch"] = epoch;
    if (utterance_id) {
      VoiceRowKey key{epoch, *utterance_id};
      // done and error close the utterance's pending row. translating with a non-empty source adds
      // or replaces it, keeping only the latest source text. Other statuses leave the map alone.
      if (status == "done" || status == "error") {
        std::lock_guard lock(voice->pending->mutex);
        voice->pending->rows.erase(key);
      } else if (auto source = text_member(message, "sourceText"); status == "translating" && source && !source->empty()) {
        PendingVoiceRow row{std::string(*source), phrase_origin(message)};
        std::lock_guard lock(voice->pending->mutex);
        voice->pending->rows.insert_or_assign(key, std::move(row));
      }
    }
    // A finished utterance is recorded even when it had no pending row, as long as
    // voice_history_row accepts it.
    if (status == "done" || status == "error")
      if (auto row = voice_history_row(message)) record(history, *row);
    // state::note_relay_utterance sees the message before its sessionId is rewritten to the
    // meeting's.
    state::note_relay_utterance(app, message);
    message["sessionId"] = voice->meeting_session_id;
    emit_both(app, message);
  }
  return message;
}

// A voice role advances the epoch and tells playback, so rows and segment ids built afterwards
// carry the new epoch; pending rows keep their old-epoch keys until flushed. The meeting lane
// instead clears captions, reports running with reconnected=true and shows the overlay.
void SessionRole::on_reconnected(const AppHandle& app, const std::string& session_id) {
  if (VoiceRole* voice = voice_role()) {
    // fetch_add returns the old value, hence the + 1: epoch 4 becomes 5, and 5 is sent.
    std::uint32_t epoch = voice->epoch->fetch_add(1) + 1;
    voice->playback.send(playback::SetEpoch{epoch});
    state::clear_utterances(app);
    return;
  }
  json::Json clear = {{"sessionId", session_id}, {"type", "caption.clear"}};
  emit_both(app, clear);
  emit_session_status(app, session_id, "running", {{"reconnected", true}});
  overlay::set_overlay_visible(app, true);
}

// ------------------------------------------------------------------------------------------ speech frames

void SessionRole::on_binary(std::span<const std::uint8_t> frame, const LaneTrace& trace) {
  // Binary frames matter only to a voice role; without one they are ignored.
  VoiceRole* voice = voice_role();
  if (!voice) return;
  auto speech = parse_speech_frame(frame);
  if (!speech) {
    // A malformed frame is traced and logged, then dropped; playback is not told.
    trace.event("tts_in", "malformed", {{"bytes", frame.size()}});
    log::warn(kVoiceTarget, "voice: dropping malformed TTS frame ({} bytes)", frame.size());
    return;
  }
  if (trace) {
    std::uint32_t epoch = voice->epoch->load(std::memory_order_relaxed);
    trace.event("tts_in", "chunk",
                {{"end", speech->last},
                 {"epoch", epoch},
                 {"pcmBytes", speech->samples.size() * 2},
                 {"seq", speech->sequence},
                 {"utteranceId", speech->utterance_id}});
    trace.writer->tts_chunk(speech->samples, epoch, speech->utterance_id);
    // The trace writer hears of an utterance's end only on its last chunk.
    if (speech->last) trace.writer->tts_end(epoch, speech->utterance_id);
  }
  // The samples move into the playback command only after the trace has used them.
  voice->playback.send(playback::Chunk{std::move(speech->samples), speech->utterance_id, speech->sequence, speech->last});
}

}  // namespace tolvex::session::ws
