// The interpreter's own-voice relay lane: the user's microphone to the relay with the languages swapped, and
// the relay's synthesized speech back into the virtual microphone. Its handle lives in the active session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/lane_mode.hpp"
#include "audio/playback.hpp"
#include "common/channel.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "session/ws_lane.hpp"
#include "session/ws_loop.hpp"

namespace tolvex::session::history {
class HistoryWriter;
}
namespace tolvex::session::trace {
class TraceWriter;
}

namespace tolvex::session::voice {

// The handle of a running voice lane.
struct VoiceLane {
  audio::playback::PlaybackHandle playback;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Sender<ws::VoiceCmd> commands;
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  std::function<void()> teardown;  // switches the lane mode back to interpret
  std::shared_ptr<std::atomic<bool>> parked = std::make_shared<std::atomic<bool>>(false);
  std::optional<audio::LaneClaim> claim;  // none without a raw-voice controller
};

// The meeting's source language and the voice lane's configuration derived from the meeting's.
Result<std::pair<std::string, json::Json>> build_voice_config(const json::Json& config, const json::Json& voice_out);

// Returns the lane's handle at once; connecting, the pipeline and the relay loop follow in a task of their own,
// whose failures reach the user as voice-out statuses.
Result<VoiceLane> start(const platform::webview::AppHandle& app, const json::Json& config, const json::Json& voice_out,
                        const std::string& relay_url, std::shared_ptr<history::HistoryWriter> history,
                        const std::string& meeting_session_id, std::shared_ptr<trace::TraceWriter> trace,
                        std::shared_ptr<std::atomic<std::uint32_t>> speech_epoch, bool resume);

// Takes the lane's claim (when it is still the newest) and spawns the lane's relay loop.
void spawn_voice_loop(std::optional<audio::LaneClaim> claim, ws::LoopArgs loop);

}  // namespace tolvex::session::voice

namespace tolvex::session {
struct ActiveSession;

// Parks the voice lane already taken out of `session.voice`: stops it, keeps its teardown for later and shows
// "parked". The caller holds the active-session slot.
void park_voice_lane(ActiveSession& session, const platform::webview::AppHandle& app, voice::VoiceLane lane);
// Starts the parked voice lane again; the caller holds the active-session slot.
Result<void> resume_voice_lane(ActiveSession& session, const platform::webview::AppHandle& app);
}  // namespace tolvex::session
