// Session start and stop, the commands that steer a running session, the keybind capture and the restart; the
// raw-voice lane's settings and the voice-mode hotkey.
#include <array>
#include <atomic>

#include "audio/playback.hpp"
#include "commands.hpp"
#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "passthrough.hpp"
#include "session/input_watch.hpp"
#include "session/lane_switch.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "session/voice.hpp"
#include "state.hpp"

namespace tolvex::commands {

namespace {

constexpr const char* kTarget = "tolvex_lib::commands";
constexpr std::string_view kDirectRefused = "Direct needs the raw-voice lane, which is not armed";

// Set by restart_app just before the exit request and read through restart_requested. The release
// store pairs with the acquire load.
std::atomic<bool> g_restart_requested{false};

Reply from_status(const Status& status) {
  if (!status) return fail(status.error());
  return null_answer();
}

// id is the preset name a caller passes; accelerator is the string handed to register_shortcut.
struct HotkeyPreset {
  std::string_view id;
  std::string_view accelerator;  // empty: no shortcut
};
// Searched by hotkey_accelerator; "none" stands for no shortcut.
constexpr std::array<HotkeyPreset, 5> kHotkeyPresets = {{
    {"none", ""},
    {"cmd-alt-m", "cmd+alt+m"},
    {"cmd-ctrl-i", "cmd+ctrl+i"},
    {"cmd-shift-i", "cmd+shift+i"},
    {"alt-shift-space", "alt+shift+space"},
}};

// Start-up creates it; both callers run on the main thread, so registering it here on first use cannot race.
std::shared_ptr<VoiceModeHotkeyState> hotkey_state(const AppHandle& app) {
  // Returns the managed state if there is one; otherwise creates it and hands it to the app to
  // manage.
  if (auto found = app->try_state<VoiceModeHotkeyState>()) return found;
  auto created = std::make_shared<VoiceModeHotkeyState>();
  app->manage(created);
  return created;
}

boost::asio::awaitable<void> hotkey_resume_task(AppHandle app) {
  // Spawned from the hotkey handler, where no one awaits it. With no app state or no session it
  // does nothing, and a failed resume is only logged.
  auto state = app->try_state<state::AppState>();
  if (!state) co_return;
  auto guard = co_await state->session_slot->lock();
  if (!*guard) co_return;
  if (auto resumed = session::resume_voice_lane(**guard, app); !resumed)
    log::warn(kTarget, "hotkey resume failed: {}", resumed.error());
}

}  // namespace

// ------------------------------------------------------------------------------------------ start and stop

boost::asio::awaitable<Reply> start_session(Call& call) {
  // Each argument is decoded in order, and the first failure answers. The state is only checked
  // for presence before session::start_session takes over.
  auto config = call.arg<json::Json>("config");
  if (!config) co_return fail(config.error());
  auto relay_url = call.arg<std::optional<std::string>>("relayUrl");
  if (!relay_url) co_return fail(relay_url.error());
  auto wav_path = call.arg<std::optional<std::string>>("wavPath");
  if (!wav_path) co_return fail(wav_path.error());
  auto voice_out = call.arg<std::optional<json::Json>>("voiceOut");
  if (!voice_out) co_return fail(voice_out.error());
  auto kind = call.arg<std::optional<std::string>>("kind");
  if (!kind) co_return fail(kind.error());
  auto state = call.state<state::AppState>("state");
  if (!state) co_return fail(state.error());
  auto task = session::start_session(call.app(), std::move(*config), std::move(*relay_url), std::move(*wav_path),
                                     std::move(*voice_out), std::move(*kind));
  Status started = co_await std::move(task);
  co_return from_status(started);
}

boost::asio::awaitable<Reply> stop_session(Call& call) {
  auto state = call.state<state::AppState>("state");
  if (!state) co_return fail(state.error());
  auto task = session::stop_session(call.app());
  // The stop is awaited, and the reply is null whatever happened.
  co_await std::move(task);
  co_return null_answer();
}

// --------------------------------------------------------------------------------------- session control

boost::asio::awaitable<Reply> resume_voice_lane(Call& call) {
  auto state = call.state<state::AppState>("state");
  if (!state) co_return fail(state.error());
  // The slot lock is held across the resume and released before the reply is built.
  auto locking = (*state)->session_slot->lock();
  auto guard = co_await std::move(locking);
  if (!*guard) co_return fail("no active session");
  auto resumed = session::resume_voice_lane(**guard, call.app());
  guard.unlock();
  if (!resumed) co_return fail(resumed.error());
  co_return null_answer();
}

boost::asio::awaitable<Reply> drop_voice_utterance(Call& call) {
  auto utterance_id = call.arg<std::optional<std::uint32_t>>("utteranceId");
  if (!utterance_id) co_return fail(utterance_id.error());
  auto state = call.state<state::AppState>("state");
  if (!state) co_return fail(state.error());
  auto playback = call.state<audio::playback::PlaybackHandle>("playback");
  if (!playback) co_return fail(playback.error());

  std::optional<Sender<session::ws::VoiceCmd>> lane;
  {
    auto locking = (*state)->session_slot->lock();
    auto guard = co_await std::move(locking);
    // The lane's command sender is copied under the lock, so the later sends do not hold the
    // session slot.
    if (*guard && (*guard)->voice) lane = (*guard)->voice->commands;
  }
  if (!lane) co_return fail("no voice lane is running");

  // A one-slot reply channel: playback sends back the id of the utterance it cancelled, or none.
  auto [reply_tx, reply_rx] = bounded_channel<std::optional<std::uint32_t>>(1);
  (*playback)->send(audio::playback::Cancel{*utterance_id, std::move(reply_tx)});
  // The wait happens on the blocking pool; a worker of the runtime never blocks on the playback thread.
  auto waiting = runtime::run_blocking([rx = std::move(reply_rx)]() mutable -> std::optional<std::uint32_t> {
    auto& clock = system_clock();
    // Waits at most kDropReplyWait. A timeout, a closed channel or a failed blocking job all leave
    // target empty.
    auto got = rx.recv_until(clock, clock.now() + kDropReplyWait);
    if (!got.is_item()) return std::nullopt;
    return *got.item;
  });
  auto replied = co_await std::move(waiting);
  std::optional<std::uint32_t> target = replied ? *replied : std::nullopt;

  // Falls back to the last utterance in the snapshot, but only while it is "speaking" or
  // "translating". Otherwise the answer is null and nothing goes to the voice lane.
  if (!target) {
    auto snapshot = state::snapshot(call.app());
    const auto& last = snapshot.last_utterance;
    if (!last || (last->status != "speaking" && last->status != "translating")) co_return null_answer();
    target = last->id;
    // Nobody waits for this answer: the receiving end is closed at once.
    auto [tx, rx] = bounded_channel<std::optional<std::uint32_t>>(1);
    rx.close();
    (*playback)->send(audio::playback::Cancel{*target, std::move(tx)});
  }
  (void)lane->try_send(session::ws::VoiceCmd::drop(*target));
  co_return value(json::Json(*target));
}

Reply set_lane_mode(Call& call) {
  auto mode = call.arg<audio::LaneMode>("mode");
  if (!mode) return fail(mode.error());
  // apply_lane_mode returns false when it refuses, which here means Direct with the raw-voice lane
  // unarmed.
  if (!session::apply_lane_mode(call.app(), *mode)) return fail(std::string(kDirectRefused));
  return null_answer();
}

Reply set_voice_monitor_gain(Call& call) {
  auto gain = call.arg<std::uint8_t>("gain");
  if (!gain) return fail(gain.error());
  auto playback = call.state<audio::playback::PlaybackHandle>("playback");
  if (!playback) return fail(playback.error());
  // Gains above 100 are cut to 100; for example, 180 becomes 100. The same clamped value goes to
  // playback and into the stored state.
  const std::uint8_t clamped = std::min<std::uint8_t>(*gain, 100);
  (*playback)->send(audio::playback::SetMonitorGain{clamped});
  state::set_monitor_gain(call.app(), clamped);
  return null_answer();
}

boost::asio::awaitable<Reply> begin_capture_keybind(Call& call) {
  auto state = call.state<state::AppState>("state");
  if (!state) co_return fail(state.error());
  std::shared_ptr<std::atomic<bool>> cancel = (*state)->capture_cancel;
  // Cleared before each capture so an earlier cancel does not end this one. cancel_capture_keybind
  // sets it while the blocking capture polls it.
  cancel->store(false);
  auto job = runtime::run_blocking([cancel] { return session::input_watch::capture_next_key(*cancel); });
  auto captured = co_await std::move(job);
  if (!captured) co_return fail(fmt::format("keybind capture task failed: {}", captured.error()));
  // An empty capture result answers null.
  if (!*captured) co_return null_answer();
  co_return value(session::input_watch::to_json(**captured));
}

Reply cancel_capture_keybind(Call& call) {
  auto state = call.state<state::AppState>("state");
  if (!state) return fail(state.error());
  (*state)->capture_cancel->store(true);
  return null_answer();
}

bool restart_requested() { return g_restart_requested.load(std::memory_order_acquire); }

Reply restart_app(Call& call) {
  // The ordinary exit request, so the exit handler runs first; the program entry then starts anew.
  g_restart_requested.store(true, std::memory_order_release);
  // Just after the flag is stored, the exit request is made; the reply is returned to the caller.
  call.app()->exit(0);
  return null_answer();
}

// ------------------------------------------------------------------------------- raw-voice lane settings

Status set_passthrough_config(const AppHandle& app, passthrough::PassthroughController& controller,
                              const passthrough::PassthroughConfig* config, bool interpreter_ready) {
  // The mic gate is set before the config. If the raw lane ends up unarmed, the lane mode is
  // forced back to Interpret, ignoring its result. The config's status is returned either way.
  controller.set_mic_gate(app, interpreter_ready);
  Status armed = controller.set_config(app, config ? std::optional(*config) : std::nullopt);
  if (!controller.raw_lane_armed()) (void)session::apply_lane_mode(app, audio::LaneMode::Interpret);
  return armed;
}

Reply set_passthrough_config(Call& call) {
  // A null or absent record passes no config. A record that does not decode fails with an
  // invalid-arguments error for "config".
  auto record = call.arg<std::optional<RecordArg>>("config");
  if (!record) return fail(record.error());
  std::optional<passthrough::PassthroughConfig> config;
  if (*record) {
    auto decoded = passthrough::config_from_json((*record)->value);
    if (!decoded) return fail(call.invalid_args("config", decoded.error()));
    config = std::move(*decoded);
  }
  auto ready = call.arg<bool>("interpreterReady");
  if (!ready) return fail(ready.error());
  auto controller = call.state<passthrough::PassthroughController>("passthrough");
  if (!controller) return fail(controller.error());
  return from_status(set_passthrough_config(call.app(), **controller, config ? &*config : nullptr, *ready));
}

// ------------------------------------------------------------------------------------ voice-mode hotkey

Result<std::optional<std::string>> hotkey_accelerator(std::string_view preset) {
  // An unknown preset fails; a preset with an empty accelerator yields an empty optional, meaning
  // no shortcut.
  for (auto& p : kHotkeyPresets)
    if (p.id == preset)
      return p.accelerator.empty() ? std::optional<std::string>() : std::optional<std::string>(p.accelerator);
  return fail(fmt::format("unknown hotkey preset: {}", preset));
}

std::optional<std::string> saved_voice_mode_hotkey(const json::Json* settings) {
  // Yields the saved id only when settings is an object whose "voiceModeHotkey" is a string.
  if (!settings || !settings->is_object()) return std::nullopt;
  auto found = settings->find("voiceModeHotkey");
  if (found == settings->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Status register_voice_mode_hotkey(const AppHandle& app, const std::string& accelerator) {
  // The desktop hands the handler key presses only; a release never reaches it.
  auto registered = app->register_shortcut(
      accelerator, [](platform::webview::AppHandle pressed, const std::string&) { on_voice_mode_hotkey(pressed); });
  if (!registered) return fail(fmt::format("could not register {}: {}", accelerator, registered.error()));
  return ok();
}

Status apply_voice_mode_hotkey(const AppHandle& app, std::string_view preset) {
  auto wanted = hotkey_accelerator(preset);
  if (!wanted) return fail(wanted.error());
  auto state = hotkey_state(app);
  // All changes happen under the state's mutex. Asking again for the current accelerator does
  // nothing. A switch unregisters the old shortcut first. If the new one fails, the old one is
  // registered again and the error is returned, leaving accelerator unchanged. For example,
  // current "cmd+alt+m" with preset "none" unregisters it and clears the state.
  std::lock_guard lock(state->mutex);
  if (state->accelerator) {
    if (*wanted && *state->accelerator == **wanted) return ok();
    (void)app->unregister_shortcut(*state->accelerator);
    if (!*wanted) {
      state->accelerator.reset();
      return ok();
    }
    if (auto registered = register_voice_mode_hotkey(app, **wanted); !registered) {
      (void)register_voice_mode_hotkey(app, *state->accelerator);
      return registered;
    }
    state->accelerator = std::move(*wanted);
    return ok();
  }
  // No current shortcut and none wanted: nothing to do.
  if (!*wanted) return ok();
  if (auto registered = register_voice_mode_hotkey(app, **wanted); !registered) return registered;
  state->accelerator = std::move(*wanted);
  return ok();
}

void on_voice_mode_hotkey(const AppHandle& app) {
  if (auto state = app->try_state<state::AppState>()) {
    // The snapshot mutex is held only to read the lane state. A parked lane is resumed by a
    // spawned task instead of toggling the mode.
    bool parked = false;
    {
      std::lock_guard lock(state->snapshot_mutex);
      parked = state->snapshot.voice_lane == "parked";
    }
    if (parked) {
      runtime::spawn(hotkey_resume_task(app));
      return;
    }
  }
  auto controller = app->try_state<passthrough::PassthroughController>();
  // With no controller, direct reads as false and Direct is requested. Otherwise the handler flips
  // between Interpret and Direct.
  const bool direct = controller && controller->lane()->direct.load();
  // A refusal (direct while the raw-voice lane is unarmed) leaves the mode as it was.
  (void)session::apply_lane_mode(app, direct ? audio::LaneMode::Interpret : audio::LaneMode::Direct);
}

Reply set_voice_mode_hotkey(Call& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return fail(id.error());
  // The preset id goes straight to apply_voice_mode_hotkey; its status becomes the reply.
  return from_status(apply_voice_mode_hotkey(call.app(), *id));
}

}  // namespace tolvex::commands
