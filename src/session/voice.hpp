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

}  // namespace tolvex::session::voice

namespace tolvex::session {
struct ActiveSession;

// Parks the voice lane already taken out of `session.voice`: stops it, keeps its teardown for later and shows
// "parked". The caller holds the active-session slot.
void park_voice_lane(ActiveSession& session, const platform::webview::AppHandle& app, voice::VoiceLane lane);
// Starts the parked voice lane again; the caller holds the active-session slot.
Result<void> resume_voice_lane(ActiveSession& session, const platform::webview::AppHandle& app);
}  // namespace tolvex::session
