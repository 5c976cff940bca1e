/*
 * Builds and sends the status events of both lanes and decides how the end of a relay loop is
 * reported. Each event is a JSON object with fixed keys plus the caller's extras, sent to the main
 * window as "session-event". Some states update the shared snapshot first, so its "session-state"
 * event goes out before the status event. emit_terminal turns a loop's outcome into one stopped or
 * error status and routes it by role. handle_pipeline_msg_while_down decides which pipeline
 * messages end a loop whose relay is down.
 */
#include "common/log.hpp"
#include "session/ws_role.hpp"
#include "state.hpp"

namespace tolvex::session::ws {
namespace {

constexpr std::string_view kTarget = "tolvex_lib::session::ws";

// Extra keys go after the fixed ones and win over a fixed key of the same name; a non-object adds nothing.
void merge(json::Json& into, json::Json extra) {
  if (!extra.is_object()) return;
  for (auto& [key, value] : extra.items()) into[key] = std::move(value);
}

void emit_main(const AppHandle& app, const json::Json& payload) {
  // Without an app handle nothing is sent, and a failed emit is ignored.
  if (app) (void)app->emit_to("main", "session-event", json::dump(payload));
}

}  // namespace

void emit_session_status(const AppHandle& app, const std::string& session_id, std::string_view state,
                         json::Json extra) {
  json::Json status = {{"type", "session.status"}, {"sessionId", session_id}, {"state", state}};
  merge(status, std::move(extra));
  // Only these three states reach the snapshot, and only when the session id matches the
  // snapshot's; "warning" and any other state goes to the window alone.
  if (state == "running" || state == "stopped" || state == "error")
    state::set_session_status(app, session_id, std::string(state));
  emit_main(app, status);
}

void emit_voiceout_status(const AppHandle& app, std::string_view state, json::Json extra) {
  json::Json status = {{"type", "voiceout.status"}, {"state", state}};
  merge(status, std::move(extra));
  // The code is read after the merge, so it can only come from the extras; a missing or non-string
  // code leaves the lane's previous code in place.
  if (state == "error") {
    const json::Json* code = json::member(status, "code");
    std::optional<std::string> text;
    if (code && code->is_string()) text = code->get<std::string>();
    state::fail_voice_lane(app, std::move(text));
  }
  emit_main(app, status);
}

json::Json counters_of(const SessionStats& stats) {
  return {{"droppedFrames", stats.frames_dropped.load(std::memory_order_relaxed)},
          {"framesSent", stats.frames_sent.load(std::memory_order_relaxed)}};
}

void SessionRole::emit_terminal(const AppHandle& app, const std::string& session_id, const SessionOutcome& outcome,
                                const json::Json& counters) const {
  // The counters are dumped once, so every log line below shows the same text.
  const std::string counts = json::dump(counters);
  std::string state;
  json::Json payload = {{"stats", counters}};
  // This stays none for every outcome that does not set it, and end_voice_lane then clears any
  // earlier code.
  std::optional<std::string> lane_code;
  // SocketDead ends here with no event, no snapshot change and no log line.
  if (std::holds_alternative<outcome::SocketDead>(outcome)) return;  // always resolved before the end
  if (std::holds_alternative<outcome::PipelineEnded>(outcome)) {
    state = "stopped";
    log::info(kTarget, "session {}: stopped ({})", session_id, counts);
  } else if (auto* ended = std::get_if<outcome::SourceEnded>(&outcome)) {
    state = "stopped";
    payload["reason"] = "source_exited";
    payload["message"] = ended->text;
    log::info(kTarget, "session {}: source ended: {} ({})", session_id, ended->text, counts);
  } else if (auto* relay = std::get_if<outcome::RelayEnded>(&outcome)) {
    state = "stopped";
    payload["reason"] = relay->code;
    lane_code = relay->code;
    log::info(kTarget, "session {}: relay ended the session ({}) ({})", session_id, relay->code, counts);
  } else if (auto* fatal = std::get_if<outcome::PipelineFatal>(&outcome)) {
    state = "error";
    payload["message"] = fatal->text;
    log::error(kTarget, "session {}: ended with error: {} ({})", session_id, fatal->text, counts);
  } else if (auto* relay_fatal = std::get_if<outcome::RelayFatal>(&outcome)) {
    state = "error";
    payload["message"] = relay_fatal->message;
    // An empty relay code adds no "code" key, so the voiceout error path keeps the lane's older
    // code.
    if (!relay_fatal->code.empty()) {
      payload["code"] = relay_fatal->code;
      lane_code = relay_fatal->code;
    }
    log::error(kTarget, "session {}: ended with error: {} ({})", session_id, relay_fatal->message, counts);
  }

  const VoiceRole* voice = voice_role();
  if (!voice) {
    emit_session_status(app, session_id, state, std::move(payload));
    return;
  }
  // A parked voice lane reports nothing; neither the snapshot nor the window hears of the end.
  if (voice->parked->load(std::memory_order_acquire)) {
    log::info(kTarget, "session {}: voice lane parked; terminal status suppressed", session_id);
    return;
  }
  // end_voice_lane runs first; for an "error" state emit_voiceout_status then calls
  // fail_voice_lane, which keeps this code unless the payload carries a string "code". Example:
  // RelayFatal with code "c" sets "c" twice; with an empty code the lane ends with no code.
  state::end_voice_lane(app, std::move(lane_code));
  emit_voiceout_status(app, state, std::move(payload));
}

std::optional<SessionOutcome> handle_pipeline_msg_while_down(const AppHandle& app, const std::string& session_id,
                                                             SessionStats& stats, std::optional<PipelineMsg> msg,
                                                             const SessionRole& role) {
  if (!msg) return outcome::PipelineEnded{};
  if (std::holds_alternative<Audio>(*msg)) {
    // The frame never reaches the relay, so it is counted as dropped and the loop goes on waiting.
    stats.move_sent_to_dropped();
    return std::nullopt;
  }
  if (auto* warning = std::get_if<Warning>(&*msg)) {
    json::Json extra = {{"message", warning->text}};
    if (role.is_main())
      emit_session_status(app, session_id, "warning", std::move(extra));
    else
      emit_voiceout_status(app, "warning", std::move(extra));
    return std::nullopt;
  }
  if (auto* fatal = std::get_if<Fatal>(&*msg)) return outcome::PipelineFatal{fatal->text};
  // Every remaining message is read as SourceEnded; std::get throws if it holds some other
  // alternative.
  return outcome::SourceEnded{std::get<SourceEnded>(*msg).text};
}

}  // namespace tolvex::session::ws
