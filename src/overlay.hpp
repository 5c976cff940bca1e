// The caption overlay ("overlay") and the session card ("control-card") on the core side: creating them,
// placing them in physical pixels of a chosen display, edit mode, visibility rules and the card switches.
// Window work runs on the main thread; the entries marked "any thread" post their work there without waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::state {
struct AppState;
}

namespace tolvex::overlay {

using platform::webview::AppHandle;
using platform::webview::Display;
using platform::webview::Rect;
using platform::webview::Window;

inline constexpr const char* kLogTarget = "tolvex_lib::overlay";
inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kCardLabel = "control-card";

// Joins all spaces (1), stays put when spaces change (16), may sit beside full-screen windows (256).
inline constexpr std::uint64_t kToolWindowBehavior = 1 + 16 + 256;

// Where the overlay sits: centre x and bottom edge y, width and height, in percent of a monitor.
struct OverlayLayout {
  std::optional<std::string> monitor_name;
  double x_pct = 50;
  double y_pct = 78;
  double width_pct = 50;
  double height_pct = 34;
  bool operator==(const OverlayLayout&) const = default;
};

// {"monitorName","xPct","yPct","widthPct","heightPct"} in that order; an absent name is null.
json::OrderedJson to_json(const OverlayLayout& layout);
std::string to_json_text(const OverlayLayout& layout);
// Missing keys take their defaults, unknown keys are ignored; a wrong type or a non-object fails.
Result<OverlayLayout> layout_from_json(const json::Json& value);

// ------------------------------------------------------------------------------------ pure placement rules

// The physical window rectangle of a layout on a monitor at (mx, my) of mw x mh pixels and the given scale.
Rect compute_layout_rect(const OverlayLayout& layout, std::int32_t mx, std::int32_t my, std::uint32_t mw,
                         std::uint32_t mh, double scale);
// The inverse, for a user's move or resize (edit margins already removed); percentages to one decimal.
OverlayLayout layout_from_rect(const Display& monitor, std::int64_t x, std::int64_t y, std::int64_t width,
                               std::int64_t height);
// The monitor a layout belongs on: its named monitor, else the one non-primary display when the named one
// is gone, else the primary (listed, or as reported), else the first listed one.
std::optional<Display> choose_monitor(const OverlayLayout& layout, const std::vector<Display>& monitors,
                                      const std::optional<Display>& primary);

struct SignatureEntry {
  std::optional<std::string> name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t scale_bits = 0;
  auto operator<=>(const SignatureEntry&) const = default;
};
using DisplaySignature = std::vector<SignatureEntry>;
DisplaySignature signature_of(const std::vector<Display>& monitors);

// ---------------------------------------------------------------------------------- the overlay window

// Start-up, main thread.
Status create_overlay_window(const AppHandle& app);
Status mark_tool_window(const Window& window);
Status apply_lock_state(Window& window, bool locked);

Status apply_layout(const AppHandle& app, const OverlayLayout& layout);
OverlayLayout current_layout(const AppHandle& app);
OverlayLayout load_saved_layout(const AppHandle& app);
void reapply_layout(const AppHandle& app);

// The window-event handler calls this once the overlay has stopped moving.
void on_overlay_moved(const AppHandle& app);

// Any thread: the visibility rule (edit mode, or requested and not hidden), applied on the main thread.
void set_overlay_visible(const AppHandle& app, bool requested);
// Any thread: show or hide on the main thread without the rule.
void set_overlay_window_visible(const AppHandle& app, bool visible);
// The user's switch that hides the captions.
void set_overlay_hidden(const AppHandle& app, bool hidden);
// Main thread: shows or hides a window unless it is already so.
void set_window_shown(const AppHandle& app, std::string_view label, bool show);

// Starts the "display-watch" thread that re-places the overlay when the set of displays changes.
void watch_displays(const AppHandle& app);
std::optional<DisplaySignature> display_signature(const AppHandle& app);
// One round of the watcher after its sleep; `baseline` carries over between rounds.
void display_watch_round(const AppHandle& app, std::optional<DisplaySignature>& baseline);

// ------------------------------------------------------------------------------------------- edit mode

inline constexpr double kEditPadXPoints = 12;
inline constexpr double kEditBandPoints = 48;

// Main thread.
Status set_overlay_editing(const AppHandle& app, bool on);
void end_overlay_edit(const AppHandle& app);
void start_adjust_captions(const AppHandle& app);
Status resize_overlay_box(const AppHandle& app, double dw, double dh, std::string_view anchor);
void persist_flag(const AppHandle& app, std::string_view key, bool value);
std::shared_ptr<platform::webview::NativeWindow> ns_window_for(const AppHandle& app, std::string_view label);

// ------------------------------------------------------------------------------------------ session card

inline constexpr std::uint32_t kCardMinHeightPoints = 240;
inline constexpr std::uint32_t kCardMaxHeightPoints = 600;

// The card's physical rectangle on a work area: top-right card, or the one-line bar at the top centre.
Rect card_rect(const Rect& work_area, double scale, bool collapsed, std::uint32_t height_points);

Status create_control_card(const AppHandle& app);
void load_card_flags(const AppHandle& app);
// Any thread: schedules sync_control_card on the main thread; the error is the scheduling failure.
Status refresh_control_card(const AppHandle& app);
// Main thread.
void sync_control_card(const AppHandle& app);
void place_control_card(const AppHandle& app, bool collapsed);
void set_card_visible(const AppHandle& app, bool visible);
void set_card_collapsed(const AppHandle& app, bool collapsed);
void set_card_height(const AppHandle& app, std::uint32_t height);
void maybe_force_card(const AppHandle& app);

// ---------------------------------------------------------------- bodies of the overlay and card commands

namespace commands {

// Async: looks at the session slot, then schedules the edit-mode change on the main thread.
boost::asio::awaitable<Status> set_overlay_editing(AppHandle app, bool on);
// Sync bodies (main thread).
Status apply_overlay_layout(const AppHandle& app, const OverlayLayout& layout);
Status set_overlay_hidden(const AppHandle& app, bool hidden);
Status arm_overlay_drag(const AppHandle& app);
Status resize_overlay_box(const AppHandle& app, double dw, double dh, const std::string& anchor);
Status open_captions_panel(const AppHandle& app);
Status set_card_visible(const AppHandle& app, bool visible);
Status set_card_collapsed(const AppHandle& app, bool collapsed);
Status report_card_height(const AppHandle& app, std::uint32_t height);
Status push_mock_caption(const AppHandle& app, state::AppState& state);

// The demo caption with segment "local-demo-{n}", as "caption-event" carries it.
json::Json mock_caption(std::uint64_t n);

}  // namespace commands

}  // namespace tolvex::overlay
