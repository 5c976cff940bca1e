// The set-up routine: from a built application to a running one. Only the overlay window and the shortcut
// service abort the start; every other step logs why it failed and the program runs without that feature.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/asio/steady_timer.hpp>

#include "audio/coreaudio/input.hpp"
#include "audio/output.hpp"
#include "audio/playback.hpp"
#include "autostart.hpp"
#include "commands.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "diag.hpp"
#include "overlay.hpp"
#include "passthrough.hpp"
#include "platform/webview/store.hpp"
#include "run/run.hpp"
#include "tray.hpp"

namespace tolvex::run {
namespace {

#ifdef NDEBUG
// This value only feeds the start-up log line; NDEBUG is, by convention, defined in release
// builds.
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// Returns the folder only after making sure it exists. An empty path is an error rather than a
// relative path that would mean the working folder. create_directories succeeds quietly when the
// folder is already there.
Result<std::filesystem::path> app_data_dir(const AppHandle& app) {
  const auto& dir = app->paths().data_dir;
  if (dir.empty()) return fail("the data directory is not known");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return dir;
}

// Runs as a coroutine on the runtime and waits kDiagFlushDelay (five seconds) without blocking a
// thread. It then flushes diagnostics once, so records from the first seconds of a launch reach
// disk.
boost::asio::awaitable<void> flush_diagnostics_later() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kDiagFlushDelay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  diag::flush();
}

// Only ever shrinks: a window larger than its monitor in a dimension gets the monitor's size there.
void fit_main_window(const AppHandle& app) {
  auto main = app->window(overlay::kMainLabel);
  if (!main) return;
  auto monitor = main->current_monitor();
  auto size = main->outer_size();
  // Any missing information (no window, no monitor, no size) leaves the window as it is. Example:
  // a 1100×720 window on a 1024×768 monitor becomes 1024×720, and its height is untouched.
  if (!monitor || !*monitor || !size) return;
  auto limit = (*monitor)->size;
  if (size->width <= limit.width && size->height <= limit.height) return;
  (void)main->set_size({std::min(size->width, limit.width), std::min(size->height, limit.height)});
}

}  // namespace

// The steps run in a fixed order: diagnostics and the login item, then the overlay, whose failure
// returns at once and leaves every later step undone. Next come the card, layout, tray and display
// watch, then playback and capture, which read the engine and controller put in by assemble.
// Settings-driven configuration and the window fit come last.
Status setup(const AppHandle& app, const SetupSeams& seams) {
  log::info(kLogTarget, "Tolvex {} starting (debug: {})", app->config().version, kDebugBuild);

  // Diagnostics are optional: without a usable data folder the start goes on with only a warning.
  if (auto dir = app_data_dir(app)) {
    diag::init(*dir, app->config().version);
    diag::mark_once(*dir, "first-launch", "first_launch");
  } else {
    log::warn(kLogTarget, "diag: no app data dir: {}", dir.error());
  }

  autostart::refresh_login_item(app);
  runtime::spawn(flush_diagnostics_later());
  overlay::load_card_flags(app);

  // A test seam can replace the real overlay creation; its failure is returned unchanged and
  // aborts the start.
  auto overlay_made = seams.create_overlay ? seams.create_overlay(app) : overlay::create_overlay_window(app);
  if (!overlay_made) return overlay_made;

  if (auto card = overlay::create_control_card(app); !card)
    log::warn(kLogTarget, "failed to create control-card window: {}", card.error());
  if (auto applied = overlay::apply_layout(app, overlay::load_saved_layout(app)); !applied)
    log::warn(kLogTarget, "failed to apply persisted overlay layout: {}", applied.error());
  if (auto tray = tray::build_tray(app); !tray) log::warn(kLogTarget, "failed to set up tray icon: {}", tray.error());
  overlay::watch_displays(app);

  // try_state gives null for a type that was never managed; playback is then spawned with a null
  // engine or lane instead of failing.
  auto controller = app->try_state<passthrough::PassthroughController>();
  auto engine = app->try_state<audio::output::OutputEngineHandle>();
  app->manage(std::make_shared<audio::playback::PlaybackHandle>(
      audio::playback::spawn(app, engine ? engine->engine : nullptr, controller ? controller->lane() : nullptr)));
  app->manage(std::make_shared<audio::coreaudio::input::CaptureEngine>(app));

  // A store that cannot be opened counts as nothing stored; the reason is not worth a line at every start.
  std::optional<json::Json> settings;
  // When the store cannot be opened, settings stays empty, config stays empty and the mic gate
  // stays closed.
  if (auto store = app->store(kStoreFile)) settings = (*store)->get("settings");
  std::optional<passthrough::PassthroughConfig> config;
  if (settings) config = passthrough::PassthroughConfig::from_settings(*settings, true);
  const json::Json* wizard = settings && settings->is_object() ? json::member(*settings, "voiceWizardDone") : nullptr;
  // The gate opens only for an explicit boolean true under voiceWizardDone; a missing, non-boolean
  // or false value leaves it closed.
  bool gate_on = wizard && wizard->is_boolean() && wizard->get<bool>();
  // Without a controller, neither the gate nor the raw-voice configuration is applied.
  if (controller) {
    controller->set_mic_gate(app, gate_on);
    if (auto armed = controller->set_config(app, config); !armed)
      log::warn(kLogTarget, "raw-voice lane not armed at startup: {}", armed.error());
  }

  // The framework's shortcut service is part of the application itself; adding it cannot fail here.
  if (seams.add_shortcut_service) {
    // Only a seam can make this step fail, and its failure aborts the start just as the overlay's
    // does.
    if (auto added = seams.add_shortcut_service(app); !added) return added;
  }
  // The state is added only when absent, so a hotkey state managed earlier is kept rather than
  // replaced.
  if (!app->try_state<commands::VoiceModeHotkeyState>())
    app->manage(std::make_shared<commands::VoiceModeHotkeyState>());

  if (settings && settings->is_object()) {
    const json::Json* enabled = json::member(*settings, "voicePassthroughEnabled");
    const json::Json* mode = json::member(*settings, "micMode");
    // The lane counts as on unless voicePassthroughEnabled is an explicit false. Example:
    // {"micMode":"voiceOut"} alone registers the hotkey, while adding
    // "voicePassthroughEnabled":false does not.
    bool lane_on = !(enabled && enabled->is_boolean() && !enabled->get<bool>());
    if (lane_on && mode && mode->is_string() && mode->get<std::string>() == "voiceOut") {
      // A saved preset wins over the default; a failure to register only logs, and the start goes
      // on.
      auto preset = commands::saved_voice_mode_hotkey(&*settings)
                        .value_or(std::string(commands::default_voice_mode_hotkey()));
      if (auto applied = commands::apply_voice_mode_hotkey(app, preset); !applied)
        log::warn(kLogTarget, "mode-toggle hotkey unavailable: {}", applied.error());
    }
  }

  // Runs last, once the other windows exist; only the main window is ever resized.
  fit_main_window(app);
  return ok();
}

}  // namespace tolvex::run
