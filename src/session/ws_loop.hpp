// The task that owns one relay WebSocket once "session.start" has gone out: it streams the pipeline's audio,
// turns voice commands into messages and ticks into pings, hands what the relay says to the lane's role,
// watches for a silent relay, reconnects a lost link, and ends the relay session with its closing exchange
// and report. One task per relay lane, spawned and never awaited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audio/lane_mode.hpp"
#include "common/channel.hpp"
#include "common/json.hpp"
#include "platform/webview/app.hpp"
#include "session/ws_connect.hpp"
#include "session/ws_lane.hpp"
#include "session/ws_link.hpp"
#include "session/ws_role.hpp"

namespace tolvex::session::ws {

inline constexpr auto kTickPeriod = std::chrono::seconds(5);
inline constexpr auto kMeetingSilenceLimit = std::chrono::seconds(20);
inline constexpr auto kVoiceSilenceLimit = std::chrono::seconds(95);
// The relay counts as silent only once at least this many audio frames went out since it last spoke.
inline constexpr std::uint64_t kWatchdogMinFrames = 50;
inline constexpr auto kStopDrain = std::chrono::seconds(5);
inline constexpr auto kReconnectAttemptDeadline = std::chrono::seconds(10);
// 401 answers to a reconnect that carried a token end the session once they have lasted this long.
inline constexpr auto kAuthFailureWindow = std::chrono::seconds(20);

// A command for the voice lane's relay loop, from any thread.
struct VoiceCmd {
  enum class Kind { Drop, Cancel };
  Kind kind = Kind::Cancel;
  std::uint32_t utterance_id = 0;  // Drop only

  static VoiceCmd drop(std::uint32_t id) { return {Kind::Drop, id}; }
  static VoiceCmd cancel() { return {Kind::Cancel, 0}; }
};

// The waits of the loop. Tests shorten them; every text names the values above.
struct LoopTiming {
  std::chrono::milliseconds tick = kTickPeriod;
  std::chrono::milliseconds meeting_silence_limit = kMeetingSilenceLimit;
  std::chrono::milliseconds voice_silence_limit = kVoiceSilenceLimit;
  std::chrono::milliseconds send_timeout = kSendTimeout;
  std::chrono::milliseconds drain = kStopDrain;
  std::chrono::milliseconds attempt_deadline = kReconnectAttemptDeadline;
  std::chrono::milliseconds auth_window = kAuthFailureWindow;
  double delay_scale = 1.0;  // multiplies every reconnect delay
};

// Records a diagnostic event; diag::record unless a test puts another in.
using LoopDiag = std::function<void(std::string_view kind, const std::string& session_id,
                                    std::optional<std::string> code, std::optional<std::string> message,
                                    json::Json data)>;

// What the spawner hands over.
struct LoopArgs {
  std::unique_ptr<RelaySocket> socket;
  Receiver<PipelineMsg> pipeline_rx;
  std::optional<Receiver<VoiceCmd>> voice_rx;  // the voice lane only
  std::shared_ptr<std::atomic<bool>> stop;
  std::string session_id;
  platform::webview::AppHandle app;
  std::shared_ptr<SessionStats> stats;
  History history;
  SessionRole role = SessionRole::main();
  std::shared_ptr<audio::LaneClaim> claim;  // the voice lane only; kept until the loop ends
  LaneTrace trace;
  std::string relay_url;
  std::string start_message;
  bool opus = true;
  std::optional<std::uint64_t> first_connect_ms;  // the meeting lane only
  LoopTiming timing;
  RequestBuilder build;  // reconnect requests; auth::build_ws_request by default
  LoopDiag diag;
};

boost::asio::awaitable<void> run(LoopArgs args);

// --- the pieces of the loop and the reconnect that are worth knowing on their own.

// Whole seconds of relay silence that end the socket: at least 50 frames since the relay last spoke and
// more than `limit` of silence. None while the link counts as alive.
std::optional<std::uint64_t> watchdog_trip(std::uint64_t frames_since_traffic, std::chrono::nanoseconds silence,
                                           std::chrono::nanoseconds limit);

// The wait before reconnect attempt `attempt` + 1: (0.5 + r / 2) x min(2^attempt, 8) seconds, r in [0, 1).
std::chrono::nanoseconds reconnect_delay(std::uint64_t attempt, double r);

// Empties the voice lane's command queue without sending anything; how many commands went.
std::size_t discard_stale_voice_cmds(Receiver<VoiceCmd>* queue);

struct ReconnectFailure {
  enum class Kind { Plain, Auth, RelayEnded, RelayFatal };
  Kind kind = Kind::Plain;
  std::string code;
  std::string message;
};

struct Reconnected {
  std::unique_ptr<RelaySocket> socket;
  std::uint64_t connect_ms = 0;
};

// One reconnection attempt, bounded by `deadline` (a Plain failure when it passes): a new socket, the start
// text sent again, and the relay's confirmation of the session. Captions arriving meanwhile reach the role.
boost::asio::awaitable<std::expected<Reconnected, ReconnectFailure>> connect_and_start(
    std::string url, std::string start_text, std::string session_id, SessionRole& role,
    platform::webview::AppHandle app, History history, LaneTrace trace, RequestBuilder build,
    std::chrono::steady_clock::time_point deadline);

}  // namespace tolvex::session::ws
