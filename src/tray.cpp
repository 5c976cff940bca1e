/*
 * Builds the menu-bar tray icon and keeps its captions item in line with the session snapshot.
 * Every snapshot update calls refresh_from_snapshot. It reduces the snapshot to a captions state
 * (enabled, hidden), stores that in TrayHandles and posts a job that applies the newest stored
 * state to the menu item. Labels arrive through labels_from_json and set_labels, which store the
 * hide, show and quit-dialog texts under their own locks. Menu clicks come back through
 * on_menu_event, and quitting asks for confirmation only while the passthrough controller reports
 * its link as up.
 */
#include "tray.hpp"

#include <array>

#include "common/log.hpp"
#include "overlay.hpp"
#include "passthrough.hpp"
#include "platform/osascript/osascript.hpp"
#include "state.hpp"

namespace tolvex::tray {

namespace {

using platform::webview::MenuItem;

// A speech bubble with two caption lines, black on transparent; the menu bar tints it.
constexpr std::array<std::uint8_t, 179> kTrayIconPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x2c, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1e, 0x84, 0x5a,
    0x01, 0x00, 0x00, 0x00, 0x7a, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0x98, 0x41, 0x0e, 0x00,
    0x21, 0x08, 0xc4, 0xf8, 0xff, 0xa7, 0xf5, 0x05, 0x7b, 0x50, 0x64, 0xb1, 0xa6, 0x4d, 0x3c, 0x53,
    0x13, 0x30, 0x32, 0x11, 0x22, 0x22, 0x59, 0xc6, 0xcf, 0x07, 0x25, 0x9b, 0x92, 0x1e, 0xcd, 0x07,
    0x25, 0xbb, 0x24, 0x5d, 0xd2, 0x5b, 0x95, 0x75, 0x3b, 0x64, 0x53, 0xb5, 0xbb, 0x64, 0xb7, 0xeb,
    0x2b, 0xdc, 0x2d, 0x5c, 0xfd, 0x12, 0x28, 0x8c, 0x13, 0x76, 0xe8, 0x14, 0x3e, 0xd4, 0xc3, 0x0a,
    0x3f, 0x2b, 0xec, 0xd0, 0x9d, 0x16, 0xc6, 0x7d, 0x2f, 0xaf, 0xff, 0xc0, 0xe3, 0x56, 0x24, 0xe4,
    0x12, 0x8a, 0x5c, 0xf3, 0x91, 0x41, 0xca, 0xee, 0x05, 0x70, 0xf1, 0x15, 0x2e, 0x73, 0xc3, 0x05,
    0x85, 0xb8, 0x74, 0x13, 0x17, 0xc9, 0xe2, 0x72, 0xe4, 0xa0, 0x49, 0x8b, 0xc8, 0x07, 0x13, 0x5c,
    0xb1, 0x23, 0xf9, 0x47, 0x45, 0x4c, 0xbe, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82,
};

}  // namespace

// The span refers to the static array, so it stays valid for the whole program.
std::span<const std::uint8_t> tray_icon_png() { return kTrayIconPng; }

CaptionsState captions_state(const state::SessionSnapshot& snapshot) {
  // The item is usable only while a session is running or connecting and the overlay is locked.
  // Example: "connecting", locked and not hidden gives enabled true, hidden false; "stopped" gives
  // enabled false whatever the lock.
  bool active = snapshot.status == "running" || snapshot.status == "connecting";
  return {active && snapshot.overlay_locked, snapshot.overlay_hidden};
}

Status TrayHandles::apply_captions(bool enabled, bool hidden) {
  std::string label;
  {
    std::lock_guard lock(labels_mutex);
    // A hidden overlay gets the show label and a visible one the hide label. The label is copied
    // out, so the menu calls run without labels_mutex.
    label = hidden ? show_label : hide_label;
  }
  // The text is set before the enabled flag, and a failed text leaves the flag untouched.
  if (auto status = captions->set_text(std::move(label)); !status) return status;
  return captions->set_enabled(enabled);
}

void refresh_from_snapshot(const AppHandle& app, const state::SessionSnapshot& snapshot) {
  auto handles = app ? app->try_state<TrayHandles>() : nullptr;
  // Until build_tray has registered TrayHandles, snapshot updates do nothing here.
  if (!handles) return;
  auto next = captions_state(snapshot);
  {
    std::lock_guard lock(handles->applied_mutex);
    // An unchanged state posts nothing, so most snapshot updates cost only one lock.
    if (handles->applied == next) return;
    handles->applied = next;
  }
  // The posted job applies the newest stored pair, so a burst of changes ends in the latest state.
  (void)app->post([handles] {
    // The job rereads the stored state instead of using `next`, since a later update may have
    // replaced it before the job runs.
    CaptionsState current;
    {
      std::lock_guard lock(handles->applied_mutex);
      current = handles->applied;
    }
    if (auto status = handles->apply_captions(current.enabled, current.hidden); !status)
      log::warn(kLogTarget, "tray: failed to update the captions item: {}", status.error());
  });
}

// --------------------------------------------------------------------------------------------- labels

Result<TrayLabels> labels_from_json(const json::Json& value) {
  TrayLabels labels;
  // The field order here is the order that the array form must follow.
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"open", &labels.open},
                {"adjustCaptions", &labels.adjust_captions},
                {"hideCaptions", &labels.hide_captions},
                {"showCaptions", &labels.show_captions},
                {"quit", &labels.quit},
                {"tooltip", &labels.tooltip},
                {"quitVoiceOutTitle", &labels.quit_voice_out_title},
                {"quitVoiceOutBody", &labels.quit_voice_out_body},
                {"quitVoiceOutCancel", &labels.quit_voice_out_cancel}};
  constexpr std::size_t kCount = std::size(fields);
  // Only strings are accepted; numbers, null and every other type fail.
  auto take = [](const json::Json& v, std::string* out) -> Status {
    if (!v.is_string()) return fail("invalid type: " + json::dump(v) + ", expected a string");
    *out = v.get<std::string>();
    return ok();
  };
  // In object form every key is required and extra keys are ignored; the first missing or
  // non-string field ends parsing with its error.
  if (value.is_object()) {
    for (auto& f : fields) {
      auto it = value.find(f.key);
      if (it == value.end()) return fail(std::string("missing field `") + f.key + "`");
      if (auto taken = take(*it, f.out); !taken) return fail(taken.error());
    }
    return labels;
  }
  if (value.is_array()) {
    // Example: an array of 8 strings fails with "invalid length 8". The expected count in the
    // message is written out by hand and must match kCount.
    if (value.size() != kCount)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct TrayLabels with 9 elements");
    for (std::size_t i = 0; i < kCount; ++i)
      if (auto taken = take(value[i], fields[i].out); !taken) return fail(taken.error());
    return labels;
  }
  // Any other JSON type, such as a string or a number, is rejected as a whole.
  return fail("invalid type: " + json::dump(value) + ", expected struct TrayLabels");
}

// ---------------------------------------------------------------------------------------------- building

Status build_tray(const AppHandle& app) { return build_tray(app, tray_icon_png()); }

Status build_tray(const AppHandle& app, std::span<const std::uint8_t> icon_png) {
  // The menu starts with fixed English texts, which set_labels replaces later.
  auto open = std::make_shared<MenuItem>("open", "Open Tolvex", true);
  auto adjust = std::make_shared<MenuItem>("adjust_captions", "Adjust captions", true);
  // The captions item starts disabled and is corrected below from the current snapshot.
  auto captions = std::make_shared<MenuItem>("captions", "Hide captions", false);
  auto quit = std::make_shared<MenuItem>("quit", "Quit", true);

  // The snapshot is read before the tray exists, and apply_captions below brings the item to this
  // state.
  auto initial = captions_state(state::snapshot(app));

  platform::webview::TrayConfig config;
  config.id = kTrayId;
  config.tooltip = "Tolvex";
  config.menu = {open, adjust, captions, quit};
  config.menu_on_left_click = true;
  config.icon_as_template = true;
  // If the bundled image fails to decode, the window icon is used instead and the failure is only
  // logged.
  if (auto image = platform::webview::Image::from_png(icon_png)) {
    config.icon = std::move(*image);
  } else {
    log::warn(kLogTarget, "failed to decode tray icon, falling back to window icon: {}", image.error());
    config.icon = app->default_window_icon();
  }
  // has_icon follows whether any icon was found, so the tray can be built without one.
  config.has_icon = config.icon.has_value();
  // Menu clicks are routed to on_menu_event with the item's id.
  auto icon = app->create_tray(std::move(config), [](platform::webview::AppHandle a, const std::string& id) {
    on_menu_event(a, id);
  });
  if (!icon) return fail(icon.error());

  auto handles = std::make_shared<TrayHandles>();
  handles->icon = *icon;
  handles->open = open;
  handles->adjust_captions = adjust;
  handles->captions = captions;
  handles->quit = quit;
  // Storing the initial state first lets refresh_from_snapshot skip updates that bring no change.
  handles->applied = initial;
  if (auto applied = handles->apply_captions(initial.enabled, initial.hidden); !applied) {
    // On failure the tray is removed and TrayHandles is never registered, so later refreshes and
    // set_labels find no tray.
    app->remove_tray(kTrayId);
    return applied;
  }
  // TrayHandles is registered only after every step succeeded; from here on, snapshot updates
  // reach the tray.
  app->manage(handles);
  return ok();
}

// ------------------------------------------------------------------------------------------------- menu

void on_menu_event(const AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    if (auto main = app->window(overlay::kMainLabel)) {
      (void)main->show();
      (void)main->unminimize();
      (void)main->set_focus();
    }
  } else if (item_id == "adjust_captions") {
    overlay::start_adjust_captions(app);
  } else if (item_id == "captions") {
    // The item may still look enabled from an older snapshot; the current one decides.
    auto s = state::snapshot(app);
    // This is the same test as captions_state, applied to a fresh snapshot; the toggle flips the
    // current hidden flag.
    if ((s.status == "running" || s.status == "connecting") && s.overlay_locked)
      overlay::set_overlay_hidden(app, !s.overlay_hidden);
  } else if (item_id == "quit") {
    // The app exits with status 0 only after confirm_quit agrees.
    if (confirm_quit(app)) app->exit(0);
  }
}

Status set_labels(const AppHandle& app, const TrayLabels& labels) {
  auto handles = app->try_state<TrayHandles>();
  // When called before build_tray has succeeded, this fails without changing anything.
  if (!handles) return fail("tray not initialized");
  auto failed = [](const std::string& error) { return fail("failed to set tray labels: " + error); };
  // Items are relabeled in order and the first failure returns; items already changed keep their
  // new text.
  if (auto set = handles->open->set_text(labels.open); !set) return failed(set.error());
  if (auto set = handles->adjust_captions->set_text(labels.adjust_captions); !set) return failed(set.error());
  {
    // The hide and show texts are stored before the captions item is relabeled, so apply_captions
    // picks them up.
    std::lock_guard lock(handles->labels_mutex);
    handles->hide_label = labels.hide_captions;
    handles->show_label = labels.show_captions;
  }
  // The captions item is relabeled from the state last stored, so its text matches whether the
  // overlay is hidden.
  CaptionsState current;
  {
    std::lock_guard lock(handles->applied_mutex);
    current = handles->applied;
  }
  if (auto set = handles->apply_captions(current.enabled, current.hidden); !set) return failed(set.error());
  if (auto set = handles->quit->set_text(labels.quit); !set) return failed(set.error());
  if (auto set = handles->icon->set_tooltip(labels.tooltip); !set) return failed(set.error());
  {
    // The quit-dialog texts are only stored here; confirm_quit_for_status reads them when it asks.
    std::lock_guard lock(handles->quit_texts_mutex);
    handles->quit_title = labels.quit_voice_out_title;
    handles->quit_body = labels.quit_voice_out_body;
    handles->quit_cancel = labels.quit_voice_out_cancel;
  }
  return ok();
}

// ------------------------------------------------------------------------------------------------- quit

bool confirm_quit(const AppHandle& app) {
  auto controller = app->try_state<passthrough::PassthroughController>();
  // Without a registered passthrough controller there is nothing to guard, and quitting goes
  // ahead.
  if (!controller) return true;
  return confirm_quit_for_status(app, controller->status());
}

bool confirm_quit_for_status(const AppHandle& app, const json::Json& link_status) {
  const json::Json* up = json::member(link_status, "up");
  if (!up || json::as_bool(*up) != true) return true;  // the meeting's microphone is not live: nothing to lose

  // Without the tray there are no dialog texts, and quitting goes ahead without asking.
  auto handles = app->try_state<TrayHandles>();
  if (!handles) return true;
  std::string title, body, cancel;
  {
    std::lock_guard lock(handles->quit_texts_mutex);
    title = handles->quit_title;
    body = handles->quit_body;
    cancel = handles->quit_cancel;
  }
  auto quit_text = handles->quit->text();
  // The quit button uses the quit item's current text, falling back to "Quit" if that cannot be
  // read.
  std::string quit = quit_text ? *quit_text : "Quit";

  // The texts travel as arguments, never as script text, so quotes in a translation stay literal.
  std::vector<std::string> args = {"-e", std::string(platform::osascript::kOnRun),
                                   "-e", std::string(platform::osascript::kQuitAlertLine),
                                   "-e", std::string(platform::osascript::kEndRun),
                                   title, body, cancel, quit};
  // The script runs with the four texts after its lines, in the order title, body, cancel, quit.
  auto ran = platform::osascript::status(args);
  if (!ran) return true;  // no way to ask: quit rather than trap the user
  // Quitting goes ahead only when the script run reports success.
  return ran->success();
}

}  // namespace tolvex::tray
