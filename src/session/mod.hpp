// A session's life: the start from a validated request to a running meeting lane (and, for an interpreter
// session, its voice lane), the active session that the application state holds, and its teardown.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <chrono>
#include <cstdint>
#include <exception>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "session/ws_connect.hpp"
#include "session/ws_lane.hpp"

#include "power.hpp"
#include "platform/webview/app.hpp"
#include "session/settings.hpp"
#include "session/voice.hpp"

namespace tolvex::session {

struct ActiveSession {
  ActiveSession(std::string session_id, std::shared_ptr<std::atomic<bool>> stop,
                std::optional<power::KeepAwake> keep_awake);
  // Held through a shared pointer; never copied or moved, so the teardown runs exactly once.
  ActiveSession(const ActiveSession&) = delete;
  ActiveSession& operator=(const ActiveSession&) = delete;
  // The teardown: stops the pipeline, the watchers and the voice lane; nothing in it waits for another thread.
  ~ActiveSession();

  std::optional<voice::VoiceLane> voice;  // none for captions sessions and while the lane is parked
  std::string session_id;
  std::optional<VoiceLaneRestart> voice_restart;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<std::function<void()>> parked_teardown;
  std::optional<power::KeepAwake> keep_awake;
};

// After the meeting lane's relay loop ended: takes its session out of the active-session slot (when it is
// still the one there) and, when no session remains, hides the overlay and resets the overlay flags.
boost::asio::awaitable<void> clear_ended_session(platform::webview::AppHandle app, std::string session_id);

}  // namespace tolvex::session

namespace tolvex::session::ws {
class RelaySocket;
}
namespace tolvex::session::trace {
class TraceWriter;
}

namespace tolvex::session {

// The pieces of a started session that the relay loop and the application state take over.
struct StartedSession {
  std::unique_ptr<ws::RelaySocket> socket;
  std::shared_ptr<ActiveSession> active;
  std::string relay_url;
  std::string start_message;
  Receiver<PipelineMsg> pipeline_rx;
  std::shared_ptr<SessionStats> stats;
  std::shared_ptr<history::HistoryWriter> history;
  std::uint64_t connect_ms = 0;
  LaneTrace trace;
  bool opus = false;
};

struct StartFailed {
  std::string message;
};
struct StartCancelled {};
using StartResult = std::variant<StartedSession, StartFailed, StartCancelled>;

// The waits of a start; tests shorten them, the texts always name the defaults.
struct StartTiming {
  ConnectTiming connect;
  std::chrono::milliseconds pipeline_ready = std::chrono::seconds(15);
};

boost::asio::awaitable<StartResult> start_inner(platform::webview::AppHandle app, json::Json config,
                                                std::string relay_url, std::optional<std::string> wav_path,
                                                std::optional<json::Json> voice_out,
                                                std::shared_ptr<std::atomic<bool>> cancel, bool interpreter,
                                                StartTiming timing = {});

// Spawns the meeting lane's relay loop and hands back the session to keep in the slot. Called with the slot held.
std::shared_ptr<ActiveSession> install_active_session(StartedSession started, const platform::webview::AppHandle& app);

// Warns when a start has not resolved 20 seconds after it was armed, and when it is dropped unresolved.
class StartWatchdog {
 public:
  static StartWatchdog arm(std::string session_id, std::chrono::milliseconds after = std::chrono::seconds(20));
  StartWatchdog(StartWatchdog&&) noexcept = default;
  StartWatchdog& operator=(StartWatchdog&&) noexcept = default;
  ~StartWatchdog();
  void resolve() { if (resolved_) resolved_->store(true, std::memory_order_release); }

 private:
  StartWatchdog() = default;
  std::string session_id_;
  std::shared_ptr<std::atomic<bool>> resolved_;
};

std::string panic_to_message(std::exception_ptr error);

// The start and stop commands' bodies: the slot, the placeholder, the start task and its outcome.
boost::asio::awaitable<Status> start_session(platform::webview::AppHandle app, json::Json config,
                                             std::optional<std::string> relay_url, std::optional<std::string> wav_path,
                                             std::optional<json::Json> voice_out, std::optional<std::string> kind,
                                             StartTiming timing = {});
boost::asio::awaitable<void> stop_session(platform::webview::AppHandle app);

}  // namespace tolvex::session
