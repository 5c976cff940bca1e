// Feeds relay messages to the inbound path as a hostile relay would send them: the input is cut into frames,
// each a text or a binary message for a meeting-lane or a voice-lane loop, and every frame takes the loop's
// way through the pong fast path, the inbound interception, the role's routing, the health record and the
// unrecoverable-error check (binary frames: the speech-frame handler).
//
// Input layout: byte 0 picks the role (bit 0: voice lane); then frames, each a header byte (bit 0: binary,
// bit 1: a reconnect happens before it) and a 2-byte little-endian length, then that many bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log.hpp"
#include "platform/webview/app.hpp"
#include "session/ws.hpp"
#include "session/ws_health.hpp"
#include "session/ws_role.hpp"
#include "state.hpp"

using namespace tolvex;
using namespace tolvex::session;

namespace {

struct World {
  World() {
    log::set_stdout_enabled(false);
    app->manage(std::make_shared<state::AppState>());
    state::begin_session(app, "s1", true, std::nullopt);
    auto [tx, rx] = unbounded_channel<audio::playback::PlaybackCmd>();
    playback.tx = std::move(tx);
    commands = std::move(rx);
  }
  platform::webview::AppHandle app =
      platform::webview::App::create({}, platform::webview::Paths{"/nonexistent/fuzz/data", "/nonexistent/fuzz/logs"});
  audio::playback::PlaybackHandle playback;
  Receiver<audio::playback::PlaybackCmd> commands;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  ManualClock clock;
  const bool voice = (data[0] & 1) != 0;
  ws::SessionRole role = ws::SessionRole::main();
  if (voice) {
    ws::VoiceRole v;
    v.playback = w.playback;
    v.meeting_session_id = "s1";
    v.target_language = "de";
    role = ws::SessionRole::voice(std::move(v));
  }
  ws::SessionHealth health(std::nullopt, {}, clock, [](std::string_view, const std::string&, json::Json) {});
  const std::string session_id = voice ? "s1-voice" : "s1";

  std::size_t at = 1;
  while (at + 3 <= size) {
    std::uint8_t header = data[at];
    std::size_t len = data[at + 1] | static_cast<std::size_t>(data[at + 2]) << 8;
    at += 3;
    len = std::min(len, size - at);
    std::string_view frame(reinterpret_cast<const char*>(data + at), len);
    at += len;
    clock.advance(std::chrono::milliseconds(header));
    if (header & 2) role.on_reconnected(w.app, session_id);
    if (header & 1) {
      role.on_binary({data + at - len, len}, {});
      continue;
    }
    if (auto pong = ws::parse_pong(frame)) {
      health.note_rtt(ws::now_epoch_ms() > pong->t ? ws::now_epoch_ms() - pong->t : 0);
      continue;
    }
    auto message = ws::intercept_inbound(frame, {});
    if (!message) continue;
    json::Json returned = role.handle_inbound(w.app, nullptr, std::move(*message));
    health.note_event(returned, session_id, !voice);
    (void)ws::unrecoverable_error(returned);
  }
  role.flush_pending_voice_rows(nullptr);
  SessionStats stats;
  (void)json::dump(std::move(health).into_data(stats));
  while (w.commands.try_recv()) {
  }
  w.app->run_pending();
  return 0;
}
