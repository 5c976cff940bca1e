// A session's life: the start from a validated request to a running meeting lane (and, for an interpreter
// session, its voice lane), the active session that the application state holds, and its teardown.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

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
