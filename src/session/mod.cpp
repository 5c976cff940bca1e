#include "session/mod.hpp"

#include <utility>

#include "session/slot.hpp"
#include "state.hpp"

namespace tolvex::session {

ActiveSession::ActiveSession(std::string id, std::shared_ptr<std::atomic<bool>> stop_flag,
                             std::optional<power::KeepAwake> hold)
    : session_id(std::move(id)), stop(std::move(stop_flag)), keep_awake(std::move(hold)) {}

ActiveSession::~ActiveSession() {
  if (stop) stop->store(true, std::memory_order_release);
  if (voice) {
    voice::VoiceLane lane = std::move(*voice);
    voice.reset();
    lane.stop->store(true, std::memory_order_release);
    lane.playback.send(audio::playback::Interrupt{});
    lane.playback.send(audio::playback::FailureEarcon{false});
    lane.playback.send(audio::playback::SetTrace{nullptr});
    if (lane.teardown) lane.teardown();
  }
  if (parked_teardown) {
    auto teardown = std::move(*parked_teardown);
    parked_teardown.reset();
    if (teardown) teardown();
  }
}

boost::asio::awaitable<void> clear_ended_session(platform::webview::AppHandle app, std::string session_id) {
  auto state = app ? app->try_state<state::AppState>() : nullptr;
  if (!state) co_return;
  auto guard = co_await state->session_slot->lock();
  if (*guard && (*guard)->session_id == session_id) {
    std::shared_ptr<ActiveSession> ended = std::move(*guard);
    *guard = nullptr;
    ended.reset();
  }
  if (!*guard) {
    state::reset_overlay_flags(app);
  }
}

}  // namespace tolvex::session
