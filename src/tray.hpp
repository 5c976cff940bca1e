// The tray's captions item follows the session snapshot. Refreshes come from whatever thread changed the
// snapshot; they only compare under the tray's own lock and post the item change to the main thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::state {
struct SessionSnapshot;
}

namespace tolvex::tray {

using platform::webview::AppHandle;

inline constexpr const char* kLogTarget = "tolvex_lib::tray";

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

}  // namespace tolvex::tray
