/*
 * Places the captions overlay window and keeps it where the saved layout says. A layout holds
 * percentages of a display, and compute_layout_rect and layout_from_rect convert between those
 * percentages and pixel rects. apply_layout records the rect, layout and edit padding in the
 * shared AppState, each under its own mutex, before it moves the window. on_overlay_moved compares
 * each move with that recorded rect: a user drag is turned back into percentages and sent to the
 * main window, and any other move is undone. A detached thread polls the display set and re-places
 * the overlay when the set changes while the overlay is visible.
 */
#include "overlay.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "overlay_internal.hpp"
#include "platform/webview/store.hpp"
#include "state.hpp"

namespace tolvex::overlay {

using namespace std::chrono_literals;

// ------------------------------------------------------------------------------------------------ helpers

namespace detail {

// std::round sends halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
double round_half_away(double v) { return std::round(v); }

std::int32_t to_i32(double v) {
  // NaN is the only value unequal to itself, so NaN maps to 0.
  if (!(v == v)) return 0;
  // Clamping before the cast matters because converting an out-of-range double to an integer is
  // undefined behaviour; infinities clamp to the bounds.
  v = std::fmax(std::fmin(v, double(std::numeric_limits<std::int32_t>::max())),
                double(std::numeric_limits<std::int32_t>::min()));
  return static_cast<std::int32_t>(v);
}

std::uint32_t to_u32(double v) {
  if (!(v == v)) return 0;
  // Negative values become 0, so -3.7 gives 0 and 5e9 gives 4294967295.
  v = std::fmax(std::fmin(v, double(std::numeric_limits<std::uint32_t>::max())), 0.0);
  return static_cast<std::uint32_t>(v);
}

void post_main(const AppHandle& app, std::function<void(const AppHandle&)> job) {
  // With no application the job is silently dropped.
  if (!app) return;
  // A weak reference, so a job that never runs does not keep the application alive.
  (void)app->post([weak = app->weak_from_this(), job = std::move(job)] {
    // The job gets a fresh handle and runs only while the application still exists.
    if (auto strong = weak.lock()) job(AppHandle(strong));
  });
}

// Only these two status strings count as an active session; any other string is inactive.
bool session_active(const state::SessionSnapshot& s) { return s.status == "running" || s.status == "connecting"; }

std::shared_ptr<state::AppState> app_state(const AppHandle& app) {
  // A null handle yields nullptr without calling try_state.
  return app ? app->try_state<state::AppState>() : nullptr;
}

bool editing(const AppHandle& app) {
  auto state = app_state(app);
  // Reads false when there is no application state.
  return state && state->overlay_editing.load();
}

}  // namespace detail

using detail::round_half_away;
using detail::to_i32;
using detail::to_u32;

namespace {

// Builds the type wording for layout_from_json's errors; strings and numbers are quoted through
// json::dump.
std::string describe(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "unit value";
    case json::Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned: return fmt::format("integer `{}`", json::dump(v));
    case json::Json::value_t::number_float: return fmt::format("floating point `{}`", json::dump(v));
    case json::Json::value_t::string: return fmt::format("string {}", json::dump(v));
    case json::Json::value_t::array: return "sequence";
    case json::Json::value_t::object: return "map";
    default: return "value";
  }
}

// fmax ignores a NaN operand and returns lo, so clamp_or_low(NaN, 10, 100) is 10 and
// clamp_or_low(150, 10, 100) is 100.
double clamp_or_low(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

bool is_primary(const Display& m, const std::optional<Display>& primary) {
  // A display counts as primary only when both its name and its position match; size and scale are
  // not compared.
  return primary && m.name == primary->name && m.position == primary->position;
}

}  // namespace

// ------------------------------------------------------------------------------------------------- layout

json::OrderedJson to_json(const OverlayLayout& layout) {
  json::OrderedJson j;
  // An absent name is written as JSON null, which layout_from_json reads back as no name.
  j["monitorName"] = layout.monitor_name ? json::OrderedJson(*layout.monitor_name) : json::OrderedJson(nullptr);
  j["xPct"] = layout.x_pct;
  j["yPct"] = layout.y_pct;
  j["widthPct"] = layout.width_pct;
  j["heightPct"] = layout.height_pct;
  return j;
}

std::string to_json_text(const OverlayLayout& layout) { return json::dump(to_json(layout)); }

Result<OverlayLayout> layout_from_json(const json::Json& value) {
  // Missing keys keep OverlayLayout's defaults and unknown keys are ignored; a present key of the
  // wrong type fails the whole parse.
  if (!value.is_object()) return fail("invalid type: " + describe(value) + ", expected struct OverlayLayout");
  OverlayLayout layout;
  if (auto it = value.find("monitorName"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid type: " + describe(*it) + ", expected a string");
    layout.monitor_name = it->get<std::string>();
  }
  // The table lets the four numeric keys share one lookup and type check.
  struct Field {
    const char* key;
    double* out;
  } fields[] = {{"xPct", &layout.x_pct}, {"yPct", &layout.y_pct}, {"widthPct", &layout.width_pct},
                {"heightPct", &layout.height_pct}};
  for (auto& f : fields) {
    auto it = value.find(f.key);
    if (it == value.end()) continue;
    // Integers pass is_number and are converted to double.
    if (!it->is_number()) return fail("invalid type: " + describe(*it) + ", expected f64");
    *f.out = it->get<double>();
  }
  return layout;
}

Rect compute_layout_rect(const OverlayLayout& layout, std::int32_t mx, std::int32_t my, std::uint32_t mw,
                         std::uint32_t mh, double scale) {
  // fmax/fmin rather than std::clamp: a NaN percentage falls to the lower bound instead of poisoning the rect.
  double wp = clamp_or_low(layout.width_pct, 10, 100);
  // x_pct marks the horizontal centre and y_pct the bottom edge. On a 1920x1080 display at 0,0
  // with scale 1, widths 50/20 at 50/90 give w=960, h=216, x=960-480=480 and y=972-216=756.
  double hp = clamp_or_low(layout.height_pct, 5, 80);
  // The 200x120-point minimum (scaled) applies unless the display itself is smaller; the outer
  // fmin caps the size at the display.
  double w = round_half_away(std::fmin(std::fmax(wp * mw / 100.0, 200.0 * scale), double(mw)));
  double h = round_half_away(std::fmin(std::fmax(hp * mh / 100.0, 120.0 * scale), double(mh)));
  double xp = clamp_or_low(layout.x_pct, 0, 100);
  double yp = clamp_or_low(layout.y_pct, 0, 100);
  double x = mx + xp * mw / 100.0 - w / 2.0;
  double y = my + yp * mh / 100.0 - h;
  // Keeps the rect inside the display; w never exceeds mw, and the fmax with 0 guards the upper
  // bound anyway.
  x = std::fmin(std::fmax(x, double(mx)), double(mx) + std::fmax(double(mw) - w, 0.0));
  y = std::fmin(std::fmax(y, double(my)), double(my) + std::fmax(double(mh) - h, 0.0));
  return {to_i32(round_half_away(x)), to_i32(round_half_away(y)), to_u32(w), to_u32(h)};
}

OverlayLayout layout_from_rect(const Display& monitor, std::int64_t x, std::int64_t y, std::int64_t width,
                               std::int64_t height) {
  // Rounds to one decimal, so 33.333 becomes 33.3.
  auto round1 = [](double v) { return round_half_away(v * 10.0) / 10.0; };
  // A floor of 1 keeps a zero-sized display from dividing by zero.
  double dw = std::max<double>(monitor.size.width, 1);
  double dh = std::max<double>(monitor.size.height, 1);
  OverlayLayout layout;
  layout.monitor_name = monitor.name;
  // This is the inverse of compute_layout_rect: the rect 480,756,960,216 on that 1920x1080 display
  // gives back 50.0, 90.0, 50.0 and 20.0.
  layout.x_pct = std::clamp(round1((double(x - monitor.position.x) + 0.5 * double(width)) / dw * 100.0), 0.0, 100.0);
  layout.y_pct = std::clamp(round1((double(y - monitor.position.y) + double(height)) / dh * 100.0), 0.0, 100.0);
  // Width and height are clamped to the same ranges that compute_layout_rect accepts.
  layout.width_pct = std::clamp(round1(double(width) / dw * 100.0), 10.0, 100.0);
  layout.height_pct = std::clamp(round1(double(height) / dh * 100.0), 5.0, 80.0);
  return layout;
}

std::optional<Display> choose_monitor(const OverlayLayout& layout, const std::vector<Display>& monitors,
                                      const std::optional<Display>& primary) {
  // Lookup order is an exact name match, then a lone non-primary fallback, then the primary as
  // listed, then primary itself, then the first display, then none.
  if (layout.monitor_name) {
    for (auto& m : monitors)
      if (m.name == layout.monitor_name) return m;
    // The saved display is gone: with exactly one other display besides the primary, that one takes it.
    const Display* other = nullptr;
    std::size_t others = 0;
    for (auto& m : monitors) {
      if (!is_primary(m, primary)) {
        ++others;
        other = &m;
      }
    }
    // For example, if the saved "X" is gone and only the primary and "Y" remain, "Y" is chosen.
    // With zero or several other displays, selection falls through to the primary.
    if (others == 1) return *other;
  }
  for (auto& m : monitors)
    if (is_primary(m, primary)) return m;
  if (primary) return primary;
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

DisplaySignature signature_of(const std::vector<Display>& monitors) {
  // The signature is sorted, so the enumeration order of displays never registers as a change.
  DisplaySignature sig;
  sig.reserve(monitors.size());
  for (auto& m : monitors)
    sig.push_back({m.name, m.position.x, m.position.y, m.size.width, m.size.height,
                   std::bit_cast<std::uint64_t>(m.scale_factor)});
  std::sort(sig.begin(), sig.end());
  return sig;
}

// ------------------------------------------------------------------------------------------------- window

Status mark_tool_window(const Window& window) {
  auto native = window.ns_window();
  // Both a failed lookup and a null native window are reported as failures.
  if (!native) return fail(native.error());
  if (!*native) return fail("null NSWindow");
  (*native)->set_collection_behavior(kToolWindowBehavior);
  return ok();
}

// When locked, the overlay lets cursor events pass through to what lies beneath it.
Status apply_lock_state(Window& window, bool locked) { return window.set_ignore_cursor_events(locked); }

Status create_overlay_window(const AppHandle& app) {
  // An existing overlay is left as is, with no reconfiguration.
  if (app->window(kOverlayLabel)) return ok();
  platform::webview::WindowConfig config;
  config.label = std::string(kOverlayLabel);
  config.url = "index.html?window=overlay";
  config.title = "Tolvex Overlay";
  config.size = {960, 300};
  config.position = platform::webview::Position{120, 620};
  config.transparent = true;
  config.decorations = false;
  config.shadow = false;
  config.resizable = false;
  config.focusable = false;
  // The window is created hidden and non-focusable; visibility is decided later by
  // set_overlay_visible.
  config.focused = false;
  config.visible = false;
  config.always_on_top = true;
  config.always_on_bottom = false;
  auto window = app->create_window(config);
  if (!window) return fail(window.error());
  log::info(kLogTarget, "overlay window created (transparent)");
  // Failing to mark the window or to apply the lock is only logged; creation still succeeds.
  if (auto marked = mark_tool_window(**window); !marked)
    log::warn(kLogTarget, "failed to mark the overlay as a tool window: {}", marked.error());
  auto snapshot = state::snapshot(app);
  if (auto locked = apply_lock_state(**window, snapshot.overlay_locked); !locked)
    log::warn(kLogTarget, "failed to apply overlay lock state: {}", locked.error());
  return ok();
}

Status apply_layout(const AppHandle& app, const OverlayLayout& layout) {
  auto window = app->window(kOverlayLabel);
  if (!window) return fail("overlay window not found");
  auto monitors = window->available_monitors();
  if (!monitors) return fail(monitors.error());
  auto primary_read = window->primary_monitor();
  // A primary display that cannot be read is treated as no primary.
  std::optional<Display> primary = primary_read ? *primary_read : std::nullopt;
  auto monitor = choose_monitor(layout, *monitors, primary);
  if (!monitor) return fail("no monitor available");

  double s = monitor->scale_factor;
  Rect rect = compute_layout_rect(layout, monitor->position.x, monitor->position.y, monitor->size.width,
                                  monitor->size.height, s);
  auto state = detail::app_state(app);
  state::OverlayPadding padding;
  // In edit mode the window grows by pad_x on each side and by band above and below, so the
  // caption box stays on the layout rect.
  if (state && state->overlay_editing.load()) {
    padding = {true, to_i32(round_half_away(kEditPadXPoints * s)), to_i32(round_half_away(kEditBandPoints * s))};
    rect.x -= padding.pad_x;
    rect.y -= padding.band;
    // Clamping at 0 means negative padding never shrinks the window.
    rect.width += 2 * static_cast<std::uint32_t>(std::max(padding.pad_x, 0));
    rect.height += 2 * static_cast<std::uint32_t>(std::max(padding.band, 0));
  }
  // These values are stored before the window moves, so on_overlay_moved can compare what it sees
  // with this placement.
  if (state) {
    {
      // The three mutexes are each held briefly and never nested here.
      std::lock_guard lock(state->overlay_rect_mutex);
      state->overlay_rect = rect;
    }
    {
      std::lock_guard lock(state->overlay_layout_mutex);
      // The layout is shared by pointer; readers copy the pointer under this lock.
      state->overlay_layout = std::make_shared<OverlayLayout>(layout);
    }
    {
      std::lock_guard lock(state->overlay_padding_mutex);
      state->overlay_padding = padding;
    }
  }
  // The window is moved before it is resized; if moving fails, no resize is attempted.
  if (auto moved = window->set_position({rect.x, rect.y}); !moved) return moved;
  return window->set_size({rect.width, rect.height});
}

OverlayLayout load_saved_layout(const AppHandle& app) {
  // No store, no "settings" key or a malformed value each fall back to the default layout.
  auto store = app->store("settings.json");
  if (!store) return {};
  auto settings = (*store)->get("settings");
  if (!settings) return {};
  auto layout = layout_from_json(*settings);
  return layout ? *layout : OverlayLayout{};
}

OverlayLayout current_layout(const AppHandle& app) {
  // The layout held in memory wins; the settings file is read only until apply_layout has recorded
  // one.
  if (auto state = detail::app_state(app)) {
    std::lock_guard lock(state->overlay_layout_mutex);
    if (state->overlay_layout) return *state->overlay_layout;
  }
  return load_saved_layout(app);
}

void reapply_layout(const AppHandle& app) {
  if (auto applied = apply_layout(app, current_layout(app)); !applied)
    log::warn(kLogTarget, "failed to re-apply overlay layout: {}", applied.error());
}

void on_overlay_moved(const AppHandle& app) {
  auto window = app->window(kOverlayLabel);
  if (!window) return;
  auto position = window->outer_position();
  auto size = window->outer_size();
  if (!position || !size) return;
  auto state = detail::app_state(app);
  if (!state) return;
  Rect now{position->x, position->y, size->width, size->height};
  bool same;
  {
    std::lock_guard lock(state->overlay_rect_mutex);
    same = state->overlay_rect == now;
  }
  // Every move consumes the arming, whether or not anything follows from it.
  bool armed = state->overlay_drag_armed.exchange(false);
  if (same) return;

  if (!armed) {
    // The system moved the window (a display change, a full-screen transition): put it back.
    std::shared_ptr<OverlayLayout> layout;
    {
      std::lock_guard lock(state->overlay_layout_mutex);
      layout = state->overlay_layout;
    }
    // Without a recorded layout there is nothing to restore, and the window stays where the system
    // put it.
    if (!layout) return;
    if (auto applied = apply_layout(app, *layout); !applied)
      log::warn(kLogTarget, "failed to re-apply overlay layout after an OS move: {}", applied.error());
    return;
  }

  auto monitor = window->current_monitor();
  // An error and an absent monitor both end the handling silently.
  if (!monitor || !*monitor) return;
  state::OverlayPadding padding;
  {
    std::lock_guard lock(state->overlay_padding_mutex);
    padding = state->overlay_padding;
  }
  std::int64_t x = now.x, y = now.y, w = now.width, h = now.height;
  // Removes the edit padding that apply_layout added, recovering the caption box itself.
  if (padding.editing) {
    x += padding.pad_x;
    y += padding.band;
    w = std::max<std::int64_t>(w - 2 * std::max(padding.pad_x, 0), 0);
    h = std::max<std::int64_t>(h - 2 * std::max(padding.band, 0), 0);
  }
  // The main window stores the layout and sends it back through apply_overlay_layout, which places it.
  (void)app->emit_to(kMainLabel, "overlay-moved", to_json_text(layout_from_rect(**monitor, x, y, w, h)));
}

// --------------------------------------------------------------------------------------------- visibility

void set_window_shown(const AppHandle& app, std::string_view label, bool show) {
  auto window = app->window(label);
  if (!window) return;
  auto visible = window->is_visible();
  // Nothing happens if the window is already in the requested state; if its visibility cannot be
  // read, show or hide is called anyway.
  if (visible && *visible == show) return;
  auto changed = show ? window->show() : window->hide();
  if (!changed) log::warn(kLogTarget, "failed to {} {} window: {}", show ? "show" : "hide", label, changed.error());
}

void set_overlay_window_visible(const AppHandle& app, bool visible) {
  // The change happens later on the main thread; this function returns before it is applied.
  detail::post_main(app, [visible](const AppHandle& a) {
    auto window = a->window(kOverlayLabel);
    if (!window) return;
    // A window shown after display changes must come up where the layout says, not where it was hidden.
    if (visible) {
      // The layout is re-applied only on the hidden-to-shown transition.
      if (auto shown = window->is_visible(); shown && !*shown) reapply_layout(a);
    }
    set_window_shown(a, kOverlayLabel, visible);
  });
}

void set_overlay_visible(const AppHandle& app, bool requested) {
  bool hidden = state::snapshot(app).overlay_hidden;
  // Edit mode always shows the overlay; otherwise it shows only when requested and not hidden by
  // the user.
  bool visible = detail::editing(app) || (requested && !hidden);
  set_overlay_window_visible(app, visible);
}

void set_overlay_hidden(const AppHandle& app, bool hidden) {
  // The flag is stored first so set_overlay_visible reads the new value.
  state::set_overlay_hidden(app, hidden);
  // Un-hiding shows the overlay only while a session is running or connecting.
  bool requested = !hidden && detail::session_active(state::snapshot(app));
  set_overlay_visible(app, requested);
  if (hidden) maybe_force_card(app);
}

// ------------------------------------------------------------------------------------------ display watch

namespace {

constexpr auto kDisplayPollInterval = 2500ms;

// The visibility question goes through the main thread, as window questions do on the real desktop.
Result<bool> overlay_visible_via_main(const AppHandle& app) {
  auto ask = [](const AppHandle& a) -> Result<bool> {
    auto window = a->window(kOverlayLabel);
    if (!window) return fail("overlay window not found");
    return window->is_visible();
  };
  // On the main thread the question is asked directly: posting there and then waiting would block
  // the very thread that must run the job.
  if (app->on_main_thread()) return ask(app);
  // The promise is shared so the posted job can set the value after this frame hands over its copy
  // of the lambda.
  auto promise = std::make_shared<std::promise<Result<bool>>>();
  auto answer = promise->get_future();
  auto posted = app->post([weak = app->weak_from_this(), promise, ask] {
    if (auto strong = weak.lock()) promise->set_value(ask(AppHandle(strong)));
  });
  if (!posted) return fail(posted.error());
  try {
    return answer.get();
  } catch (const std::future_error& e) {
    return fail(e.what());  // the job was dropped without running
  }
}

}  // namespace

// No signature when the overlay window is missing or its displays cannot be read.
std::optional<DisplaySignature> display_signature(const AppHandle& app) {
  auto window = app->window(kOverlayLabel);
  if (!window) return std::nullopt;
  auto monitors = window->available_monitors();
  if (!monitors) return std::nullopt;
  return signature_of(*monitors);
}

void display_watch_round(const AppHandle& app, std::optional<DisplaySignature>& baseline) {
  if (!app->window(kOverlayLabel)) return;
  auto next = display_signature(app);
  auto visible = overlay_visible_via_main(app);
  // A failed visibility read counts as hidden, and the baseline takes the new signature even when
  // that is none.
  if (!visible || !*visible) {
    // Changes while hidden are absorbed; showing the overlay re-places it.
    baseline = std::move(next);
    return;
  }
  // While visible, an unreadable signature keeps the old baseline.
  if (!next) return;
  // During edit mode the baseline is left unchanged, so the change is picked up on the first round
  // after editing ends.
  if (next == baseline || detail::editing(app)) return;
  log::info(kLogTarget, "display set changed; re-placing captions");
  baseline = std::move(next);
  detail::post_main(app, [](const AppHandle& a) {
    // Editing is checked again on the main thread, because it may have begun after the job was
    // posted.
    if (!detail::editing(a)) reapply_layout(a);
  });
}

void watch_displays(const AppHandle& app) {
  std::weak_ptr<platform::webview::App> weak = app->weak_from_this();
  // The thread holds only a weak reference and stops once the application is gone.
  auto spawned = spawn_named("display-watch", [weak] {
    std::optional<DisplaySignature> baseline;
    if (auto strong = weak.lock()) baseline = display_signature(AppHandle(strong));
    while (true) {
      // The thread sleeps before each round, so the first comparison comes one interval after the
      // baseline is taken.
      system_clock().sleep_for(kDisplayPollInterval);
      auto strong = weak.lock();
      if (!strong) return;  // the application is gone
      display_watch_round(AppHandle(strong), baseline);
    }
  });
  // If the spawn fails, displays are never watched; the failure is only logged.
  if (!spawned) {
    log::warn(kLogTarget, "display watcher not started: {}", spawned.error());
    return;
  }
  spawned->detach();
}

// ---------------------------------------------------------------------------------------------- edit mode

std::shared_ptr<platform::webview::NativeWindow> ns_window_for(const AppHandle& app, std::string_view label) {
  auto window = app->window(label);
  // Null when the window is missing or has no native window.
  if (!window) return nullptr;
  auto native = window->ns_window();
  return native ? *native : nullptr;
}

void persist_flag(const AppHandle& app, std::string_view key, bool value) {
  auto store = app->store("settings.json");
  // A missing store silently skips the write, and a failed save is only logged.
  if (!store) return;
  (*store)->set(std::string(key), value);
  if (auto saved = (*store)->save(); !saved) log::warn(kLogTarget, "failed to persist {}: {}", key, saved.error());
}

Status set_overlay_editing(const AppHandle& app, bool on) {
  // The flag goes first, so the placement below already includes or drops the edit margins.
  if (auto state = detail::app_state(app)) state->overlay_editing.store(on);

  // Editing needs the overlay unlocked and ending edit mode relocks it, so the lock changes only
  // when it matches on: on=true with locked=true sets locked to false.
  if (state::snapshot(app).overlay_locked == on) {
    auto window = app->window(kOverlayLabel);
    if (!window) return fail("overlay window not found");
    // If the lock fails, the stored flag and the layout are left as they are.
    if (auto locked = apply_lock_state(*window, !on); !locked) return locked;
    state::set_overlay_locked(app, !on);
    persist_flag(app, "overlayLocked", !on);
  }

  if (auto applied = apply_layout(app, current_layout(app)); !applied) return applied;

  // The main window, with the captions panel, stays above the always-on-top overlay while editing.
  if (auto main_native = ns_window_for(app, kMainLabel)) {
    if (on) {
      auto overlay_native = ns_window_for(app, kOverlayLabel);
      // The main window is raised one level above the overlay, or to a fixed level when the
      // overlay's native window is unavailable; leaving edit mode returns it to level 0.
      main_native->set_level(overlay_native ? overlay_native->level() + 1 : 4);
    } else {
      main_native->set_level(0);
    }
  }

  // Margins are sent in points; the overlay page gets them together with the on flag.
  json::Json payload = {{"band", kEditBandPoints}, {"on", on}, {"padX", kEditPadXPoints}};
  (void)app->emit_to(kOverlayLabel, "overlay-editing", json::dump(payload));
  return ok();
}

void end_overlay_edit(const AppHandle& app) {
  // Does nothing outside edit mode; when ending edit mode fails, the failure is logged and
  // visibility and the event still follow.
  if (!detail::editing(app)) return;
  if (auto ended = set_overlay_editing(app, false); !ended)
    log::warn(kLogTarget, "failed to end overlay edit mode: {}", ended.error());
  set_overlay_visible(app, detail::session_active(state::snapshot(app)));
  (void)app->emit_to(kMainLabel, "adjust-captions-ended", "null");
}

void start_adjust_captions(const AppHandle& app) {
  auto main = app->window(kMainLabel);
  // The main window is brought forward; each step's failure is ignored.
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
  (void)app->emit_to(kMainLabel, "adjust-captions", "null");
}

// Recovers the caption box inside any edit padding, moves the dragged corner by the delta, and
// reports the result as a layout rather than resizing.
Status resize_overlay_box(const AppHandle& app, double dw, double dh, std::string_view anchor) {
  auto window = app->window(kOverlayLabel);
  if (!window) return fail("overlay window not found");
  auto position = window->outer_position();
  auto size = window->outer_size();
  if (!position || !size) return fail("overlay window has no rect");
  auto monitor = window->current_monitor();
  if (!monitor || !*monitor) return fail("overlay window has no monitor");
  double s = (*monitor)->scale_factor;

  std::int64_t pad_x = 0, band = 0;
  if (auto state = detail::app_state(app)) {
    std::lock_guard lock(state->overlay_padding_mutex);
    if (state->overlay_padding.editing) {
      pad_x = state->overlay_padding.pad_x;
      band = state->overlay_padding.band;
    }
  }
  std::int64_t left = std::int64_t(position->x) + pad_x;
  std::int64_t top = std::int64_t(position->y) + band;
  std::int64_t right = left + std::max<std::int64_t>(std::int64_t(size->width) - 2 * std::max<std::int64_t>(pad_x, 0), 0);
  std::int64_t bottom = top + std::max<std::int64_t>(std::int64_t(size->height) - 2 * std::max<std::int64_t>(band, 0), 0);

  auto px = [](double v) { return static_cast<std::int64_t>(to_i32(round_half_away(v))); };
  // Point deltas are scaled to pixels, so dw=10 at scale 2 moves 20 pixels; the minimums match
  // compute_layout_rect's.
  std::int64_t ddx = px(dw * s), ddy = px(dh * s), min_w = px(200 * s), min_h = px(120 * s);

  // The dragged corner moves; the opposite one stays.
  if (anchor == "nw") {
    // The edge stops min_w short of the fixed edge: with right=1000 and min_w=400, a left of 700
    // becomes 600.
    left = std::min(right - min_w, left + ddx);
    top = std::min(bottom - min_h, top + ddy);
  } else if (anchor == "ne") {
    right = std::max(right + ddx, left + min_w);
    top = std::min(bottom - min_h, top + ddy);
  } else if (anchor == "sw") {
    left = std::min(right - min_w, left + ddx);
    bottom = std::max(bottom + ddy, top + min_h);
  } else {
    right = std::max(right + ddx, left + min_w);
    bottom = std::max(bottom + ddy, top + min_h);
  }
  // A final floor keeps both sizes at least at the minimum.
  std::int64_t w = std::max(right - left, min_w);
  std::int64_t h = std::max(bottom - top, min_h);
  // Not resized here: the main window stores the layout and applies it through apply_overlay_layout.
  (void)app->emit_to(kMainLabel, "overlay-moved", to_json_text(layout_from_rect(**monitor, left, top, w, h)));
  return ok();
}

}  // namespace tolvex::overlay
