// What a relay loop does with what the relay says, per lane: the meeting lane (Main) forwards captions and
// status to the windows and the history; the interpreter's own-voice lane (Voice) rewrites its captions as the
// user's own speech, feeds speech frames to playback and writes own-voice history rows. Also the status events
// of both lanes. Everything here runs on the owning relay loop's task; the voice role's pending rows have their
// own lock, held only for one insert, removal or take.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "audio/playback.hpp"
#include "common/json.hpp"
#include "platform/webview/app.hpp"
#include "session/ws_lane.hpp"

namespace tolvex::session::history {
class HistoryWriter;
}

namespace tolvex::session::ws {

using platform::webview::AppHandle;
using History = std::shared_ptr<history::HistoryWriter>;

// --- status events to the main window.
void emit_session_status(const AppHandle& app, const std::string& session_id, std::string_view state,
                         json::Json extra);
void emit_voiceout_status(const AppHandle& app, std::string_view state, json::Json extra);

// --- the own-voice lane's history rows and caption rewrite.
struct PendingVoiceRow {
  std::string source_text;
  json::Json origin;  // "sourceSegmentId", "sourceStart", "sourceEnd" as the relay sent them
};
using VoiceRowKey = std::pair<std::uint32_t, std::uint32_t>;  // (epoch, utterance id)

struct PendingVoiceRows {
  std::mutex mutex;
  std::map<VoiceRowKey, PendingVoiceRow> rows;
};

// Marks a voice-lane caption message as the user's own speech, for the meeting session `meeting_session_id`.
void mark_own_interim(json::Json& message, const std::string& meeting_session_id);
json::Json phrase_origin(const json::Json& message);
// The history row of a finished "voice.utterance" (with "targetLanguage" and "epoch" added), or none.
std::optional<json::Json> voice_history_row(const json::Json& message);

// --- inbound text before the role sees it.
// The parsed message; none for text that is not JSON and for relay "trace" messages (which go to the trace).
std::optional<json::Json> intercept_inbound(std::string_view text, const LaneTrace& trace);

struct MainRole {};

struct VoiceRole {
  audio::playback::PlaybackHandle playback;
  std::string meeting_session_id;
  std::string target_language;
  std::shared_ptr<std::atomic<std::uint32_t>> epoch = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> parked = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PendingVoiceRows> pending = std::make_unique<PendingVoiceRows>();
};

class SessionRole {
 public:
  static SessionRole main() { return SessionRole(MainRole{}); }
  static SessionRole voice(VoiceRole role) { return SessionRole(std::move(role)); }

  bool is_main() const { return std::holds_alternative<MainRole>(role_); }
  VoiceRole* voice_role() { return std::get_if<VoiceRole>(&role_); }
  const VoiceRole* voice_role() const { return std::get_if<VoiceRole>(&role_); }

  // Routes one parsed message to the windows, history, playback and snapshot; returns it, possibly rewritten.
  json::Json handle_inbound(const AppHandle& app, const History& history, json::Json message);
  // One binary message while the loop runs.
  void on_binary(std::span<const std::uint8_t> frame, const LaneTrace& trace);
  void on_reconnected(const AppHandle& app, const std::string& session_id);
  // Once, when the loop ends: what the relay never finished becomes "dropped" rows.
  void flush_pending_voice_rows(const History& history);
  // Once, with the loop's final outcome and its counters object {"droppedFrames", "framesSent"}.
  void emit_terminal(const AppHandle& app, const std::string& session_id, const SessionOutcome& outcome,
                     const json::Json& counters) const;

 private:
  explicit SessionRole(std::variant<MainRole, VoiceRole> role) : role_(std::move(role)) {}
  std::variant<MainRole, VoiceRole> role_;
};

// The counters object of the terminal status.
json::Json counters_of(const SessionStats& stats);

// One pipeline message (none: the queue closed) while the relay is down: audio is dropped and counted,
// warnings still reach the main window. Returns the outcome that ends the loop, or none to go on.
std::optional<SessionOutcome> handle_pipeline_msg_while_down(const AppHandle& app, const std::string& session_id,
                                                             SessionStats& stats, std::optional<PipelineMsg> msg,
                                                             const SessionRole& role);

}  // namespace tolvex::session::ws
