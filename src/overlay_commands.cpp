// Bodies of the commands through which the pages drive the overlay and the session card, and the demo
// caption. The synchronous ones run on the main thread; set_overlay_editing runs on the async runtime.
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "overlay.hpp"
#include "overlay_internal.hpp"
#include "session/slot.hpp"
#include "state.hpp"

namespace tolvex::overlay {

// ------------------------------------------------------------------------------------- command bodies

namespace commands {

namespace {
constexpr const char* kCommandsTarget = "tolvex_lib::commands";
}

boost::asio::awaitable<Status> set_overlay_editing(AppHandle app, bool on) {
  if (!app) co_return fail("no application");
  bool active = false;
  if (auto state = detail::app_state(app)) {
    // Only a look at the slot: waits behind a start or stop in progress, then lets go at once.
    auto locking = state->session_slot->lock();
    auto guard = co_await std::move(locking);
    active = static_cast<bool>(*guard);
  }
  Status posted = app->post([weak = app->weak_from_this(), on, active] {
    auto strong = weak.lock();
    if (!strong) return;
    AppHandle a(strong);
    if (auto toggled = overlay::set_overlay_editing(a, on); !toggled)
      log::warn(kCommandsTarget, "failed to toggle overlay edit mode: {}", toggled.error());
    // Shown even outside a session, so that it can be placed; on leaving, the session decides.
    if (on)
      set_overlay_window_visible(a, true);
    else
      set_overlay_visible(a, active);
  });
  co_return posted;
}

Status apply_overlay_layout(const AppHandle& app, const OverlayLayout& layout) { return apply_layout(app, layout); }

Status set_overlay_hidden(const AppHandle& app, bool hidden) {
  overlay::set_overlay_hidden(app, hidden);
  return ok();
}

Status arm_overlay_drag(const AppHandle& app) {
  if (auto state = detail::app_state(app)) state->overlay_drag_armed.store(true);
  return ok();
}

Status resize_overlay_box(const AppHandle& app, double dw, double dh, const std::string& anchor) {
  return overlay::resize_overlay_box(app, dw, dh, anchor);
}

Status open_captions_panel(const AppHandle& app) {
  start_adjust_captions(app);
  return ok();
}

Status set_card_visible(const AppHandle& app, bool visible) {
  overlay::set_card_visible(app, visible);
  return ok();
}

Status set_card_collapsed(const AppHandle& app, bool collapsed) {
  overlay::set_card_collapsed(app, collapsed);
  return ok();
}

Status report_card_height(const AppHandle& app, std::uint32_t height) {
  set_card_height(app, height);
  return ok();
}

json::Json mock_caption(std::uint64_t n) {
  json::Json payload = {
      {"endMs", 1300},
      {"segmentId", "local-demo-" + std::to_string(n)},
      {"source", {{"finalText", "He's one shot heaven, don't peek."}, {"pendingText", ""}}},
      {"startMs", 0},
      {"targetLanguage", "zh-CN"},
      {"translation", {{"finalText", "天堂残血，别peek。"}, {"pendingText", ""}}},
  };
  return {{"payload", std::move(payload)}, {"sessionId", "local-demo"}, {"type", "caption.close"}};
}

Status push_mock_caption(const AppHandle& app, state::AppState& state) {
  std::uint64_t n = state.demo_captions.fetch_add(1) + 1;
  return app->emit_to(kOverlayLabel, "caption-event", json::dump(mock_caption(n)));
}

}  // namespace commands

}  // namespace tolvex::overlay
