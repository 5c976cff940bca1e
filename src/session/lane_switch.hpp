// The one place that switches the lane mode between interpret (the relay's voice speaks into the virtual
// microphone) and direct (the user's raw voice does). Any thread; it waits only for the brief snapshot lock.
#pragma once

#include "audio/lane_mode.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::session {

// True when `mode` is in force afterwards; false when refused (no raw-voice controller, or direct while the
// raw-voice lane is not armed), in which case nothing changed. Only a call that actually flips the mode sounds
// a tone, stops interpreted speech (entering direct) and updates the snapshot.
bool apply_lane_mode(const platform::webview::AppHandle& app, audio::LaneMode mode);

}  // namespace tolvex::session
