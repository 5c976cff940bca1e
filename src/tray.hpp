// The tray icon and its menu: open the main window, adjust captions, hide or show them, quit (asking first
// while the virtual microphone is live in a meeting). The captions item follows the session snapshot:
// refreshes come from whatever thread changed it, compare under the tray's own lock and post the item change
// to the main thread. Building, the menu handler, labels and the quit question run on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::state {
struct SessionSnapshot;
}

namespace tolvex::tray {

using platform::webview::AppHandle;

inline constexpr const char* kLogTarget = "tolvex_lib::tray";
inline constexpr const char* kTrayId = "morvaine-tray";

struct CaptionsState {
  bool enabled = false;
  bool hidden = false;
  bool operator==(const CaptionsState&) const = default;
};

// enabled: a connecting or running session with caption editing off; hidden: the user hid the overlay.
CaptionsState captions_state(const state::SessionSnapshot& snapshot);

struct TrayHandles {
  std::shared_ptr<platform::webview::TrayIcon> icon;
  std::shared_ptr<platform::webview::MenuItem> open;
  std::shared_ptr<platform::webview::MenuItem> adjust_captions;
  std::shared_ptr<platform::webview::MenuItem> captions;
  std::shared_ptr<platform::webview::MenuItem> quit;

  std::mutex labels_mutex;
  std::string hide_label = "Hide captions";
  std::string show_label = "Show captions";

  std::mutex applied_mutex;
  CaptionsState applied;

  std::mutex quit_texts_mutex;
  std::string quit_title = "Quit Tolvex?";
  std::string quit_body = "Tolvex Microphone in your meeting app will go silent until Tolvex runs again.";
  std::string quit_cancel = "Cancel";

  // Sets the captions item's label and enabled state; main thread.
  Status apply_captions(bool enabled, bool hidden);
};

void refresh_from_snapshot(const AppHandle& app, const state::SessionSnapshot& snapshot);

// The menu's texts in the interface language, as the pages send them.
struct TrayLabels {
  std::string open;
  std::string adjust_captions;
  std::string hide_captions;
  std::string show_captions;
  std::string quit;
  std::string tooltip;
  std::string quit_voice_out_title;
  std::string quit_voice_out_body;
  std::string quit_voice_out_cancel;
  bool operator==(const TrayLabels&) const = default;
};
// An object with the nine camelCase keys, or an array of the nine texts in the same order.
Result<TrayLabels> labels_from_json(const json::Json& value);

// The 44 x 44 template image of the menu bar icon (PNG).
std::span<const std::uint8_t> tray_icon_png();

Status build_tray(const AppHandle& app);
// The same with other icon bytes; a PNG that does not decode falls back to the window icon.
Status build_tray(const AppHandle& app, std::span<const std::uint8_t> icon_png);
void on_menu_event(const AppHandle& app, const std::string& item_id);
Status set_labels(const AppHandle& app, const TrayLabels& labels);
// True to quit. Asks with a system alert only while the raw-voice lane reports its microphone link up.
bool confirm_quit(const AppHandle& app);
// The same decision for a given link status (the object "voice-link-status" carries).
bool confirm_quit_for_status(const AppHandle& app, const json::Json& link_status);

}  // namespace tolvex::tray
