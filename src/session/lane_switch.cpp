#include "session/lane_switch.hpp"

#include <cstdint>
#include <optional>

#include "audio/playback.hpp"
#include "passthrough.hpp"
#include "session/watch.hpp"
#include "session/ws.hpp"
#include "state.hpp"

namespace tolvex::session {

bool apply_lane_mode(const platform::webview::AppHandle& app, audio::LaneMode mode) {
  auto controller = app ? app->try_state<passthrough::PassthroughController>() : nullptr;
  if (!controller) return false;
  const bool direct = mode == audio::LaneMode::Direct;
  if (direct && !controller->raw_lane_armed()) return false;

  // The exchange decides which of two racing calls performs the side effects.
  const bool was_direct = controller->lane()->direct.exchange(direct);
  if (was_direct == direct) return true;

  if (auto playback = app->try_state<audio::playback::PlaybackHandle>()) {
    if (direct) {
      // Interrupt before the relay is told, so no queued speech plays over the user's own voice.
      playback->send(audio::playback::Interrupt{});
      cancel_voice_output(app, false);
      playback->send(audio::playback::Earcon{static_cast<std::uint8_t>(audio::playback::EarconKind::Rising)});
    } else {
      playback->send(audio::playback::Earcon{static_cast<std::uint8_t>(audio::playback::EarconKind::Falling)});
    }
  }

  if (direct) {
    state::set_lane_mode(app, audio::LaneMode::Direct, ws::now_epoch_ms());
  } else {
    state::set_lane_mode(app, audio::LaneMode::Interpret, std::nullopt);
  }
  return true;
}

}  // namespace tolvex::session
