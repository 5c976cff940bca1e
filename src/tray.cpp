#include "tray.hpp"

#include "common/log.hpp"
#include "state.hpp"

namespace tolvex::tray {

CaptionsState captions_state(const state::SessionSnapshot& snapshot) {
  bool active = snapshot.status == "running" || snapshot.status == "connecting";
  return {active && snapshot.overlay_locked, snapshot.overlay_hidden};
}

Status TrayHandles::apply_captions(bool enabled, bool hidden) {
  std::string label;
  {
    std::lock_guard lock(labels_mutex);
    label = hidden ? show_label : hide_label;
  }
  if (auto status = captions->set_text(std::move(label)); !status) return status;
  return captions->set_enabled(enabled);
}

void refresh_from_snapshot(const AppHandle& app, const state::SessionSnapshot& snapshot) {
  auto handles = app ? app->try_state<TrayHandles>() : nullptr;
  if (!handles) return;
  auto next = captions_state(snapshot);
  {
    std::lock_guard lock(handles->applied_mutex);
    if (handles->applied == next) return;
    handles->applied = next;
  }
  // The posted job applies the newest stored pair, so a burst of changes ends in the latest state.
  (void)app->post([handles] {
    CaptionsState current;
    {
      std::lock_guard lock(handles->applied_mutex);
      current = handles->applied;
    }
    if (auto status = handles->apply_captions(current.enabled, current.hidden); !status)
      log::warn(kLogTarget, "tray: failed to update the captions item: {}", status.error());
  });
}

}  // namespace tolvex::tray
