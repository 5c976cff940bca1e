// The session card window ("control-card"): creation, the visibility rule, placement on the primary
// display's work area, the user's switches and the forced card.
#include <algorithm>

#include "common/log.hpp"
#include "overlay.hpp"
#include "overlay_internal.hpp"
#include "platform/webview/store.hpp"
#include "state.hpp"

namespace tolvex::overlay {

using detail::round_half_away;

namespace {

constexpr std::uint32_t kDefaultCardHeightPoints = 420;
constexpr double kCardWidthPoints = 320;
constexpr double kCardMarginPoints = 16;
constexpr double kBarWidthPoints = 520;
constexpr double kBarHeightPoints = 38;
constexpr double kBarTopPoints = 8;

std::optional<bool> stored_bool(const platform::webview::Store& store, std::string_view key) {
  auto value = store.get(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace

Rect card_rect(const Rect& wa, double s, bool collapsed, std::uint32_t height_points) {
  double x, y, w, h;
  if (collapsed) {
    w = kBarWidthPoints * s;
    h = kBarHeightPoints * s;
    x = wa.x + (double(wa.width) - w) / 2.0;
    y = wa.y + kBarTopPoints * s;
  } else {
    w = kCardWidthPoints * s;
    h = double(height_points) * s;
    x = wa.x + double(wa.width) - w - kCardMarginPoints * s;
    y = wa.y + kCardMarginPoints * s;
  }
  return {detail::to_i32(round_half_away(x)), detail::to_i32(round_half_away(y)),
          detail::to_u32(round_half_away(w)), detail::to_u32(round_half_away(h))};
}

Status create_control_card(const AppHandle& app) {
  if (app->window(kCardLabel)) return ok();
  platform::webview::WindowConfig config;
  config.label = std::string(kCardLabel);
  config.url = "index.html?window=control-card";
  config.title = "Tolvex Interpreter";
  config.size = {320, 420};
  config.decorations = false;
  config.resizable = false;
  config.focusable = false;
  config.focused = false;
  config.visible = false;
  config.always_on_top = true;
  config.content_protected = true;
  config.transparent = false;
  config.shadow = true;
  auto window = app->create_window(config);
  if (!window) return fail(window.error());
  if (auto marked = mark_tool_window(**window); !marked)
    log::warn(kLogTarget, "failed to mark the control card as a tool window: {}", marked.error());
  log::info(kLogTarget, "control-card window created");
  return ok();
}

void load_card_flags(const AppHandle& app) {
  auto store = app->store("settings.json");
  if (!store) return;
  state::set_card_state(app, stored_bool(**store, "cardVisible"), stored_bool(**store, "cardCollapsed"));
}

Status refresh_control_card(const AppHandle& app) {
  if (!app) return fail("no application");
  return app->post([weak = app->weak_from_this()] {
    if (auto strong = weak.lock()) sync_control_card(AppHandle(strong));
  });
}

void sync_control_card(const AppHandle& app) {
  auto s = state::snapshot(app);
  bool visible = s.status == "running" && s.kind == "interpreter" && (s.card_visible || s.card_forced);
  if (visible) place_control_card(app, s.card_collapsed);
  set_window_shown(app, kCardLabel, visible);
}

void place_control_card(const AppHandle& app, bool collapsed) {
  auto window = app->window(kCardLabel);
  if (!window) return;
  auto primary = window->primary_monitor();
  if (!primary || !*primary) return;
  auto shown = window->is_visible();
  bool not_visible = !shown || !*shown;

  bool reposition = true;
  std::uint32_t height = kDefaultCardHeightPoints;
  if (auto state = detail::app_state(app)) {
    std::lock_guard lock(state->card_mutex);
    reposition = !state->card_state.collapsed || *state->card_state.collapsed != collapsed || not_visible;
    state->card_state.collapsed = collapsed;
    height = state->card_state.height;
  }
  // A position the user dragged the card to is kept while it stays visible in the same form.
  Rect rect = card_rect((*primary)->work_area_or_frame(), (*primary)->scale_factor, collapsed, height);
  if (reposition) (void)window->set_position({rect.x, rect.y});
  (void)window->set_size({rect.width, rect.height});
}

void set_card_visible(const AppHandle& app, bool visible) {
  state::set_card_visible(app, visible);
  persist_flag(app, "cardVisible", visible);
  (void)refresh_control_card(app);
  if (!visible) maybe_force_card(app);
}

void set_card_collapsed(const AppHandle& app, bool collapsed) {
  state::set_card_collapsed(app, collapsed);
  persist_flag(app, "cardCollapsed", collapsed);
  (void)refresh_control_card(app);
}

void set_card_height(const AppHandle& app, std::uint32_t height) {
  auto state = detail::app_state(app);
  if (!state) return;
  height = std::clamp(height, kCardMinHeightPoints, kCardMaxHeightPoints);
  {
    std::lock_guard lock(state->card_mutex);
    if (state->card_state.height == height) return;
    state->card_state.height = height;
  }
  if (!state::snapshot(app).card_collapsed) place_control_card(app, false);
}

void maybe_force_card(const AppHandle& app) {
  auto s = state::snapshot(app);
  if (s.status != "running" || s.kind != "interpreter" || !s.overlay_hidden || s.card_visible || s.card_forced)
    return;
  if (auto main = app->window(kMainLabel)) {
    auto shown = main->is_visible();
    if (shown && *shown) return;
  }
  // Otherwise no session control would remain on screen.
  state::force_card(app);
  (void)refresh_control_card(app);
}

}  // namespace tolvex::overlay
