/*
 * Checks how the caption overlay is placed and kept on screen. The first group tests pure
 * functions: percentage layouts to physical-pixel rectangles and back, monitor choice, display
 * signatures and layout JSON. The fixture tests then drive placement, OS moves, visibility, the
 * display watcher, edit mode, corner drags and commands against the test app. Many operations post
 * a job to the main thread, so tests call app->run_pending() in place of the event loop and often
 * check state both before and after it. With the fixture's default displays, the default layout
 * lands at (720, 792) with size 1440 x 612 on the retina primary.
 */
#include "overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "overlay_fixture.hpp"
#include "platform/webview/store.hpp"
#include "state.hpp"

namespace tolvex::overlay {
namespace {

using platform::webview::App;
using platform::webview::Position;
using platform::webview::Size;
using testing::OverlayFixture;
using testing::retina_at;

// ------------------------------------------------------------------------------------------ pure rules

TEST(LayoutRect, PlacementInPhysicalPixels) {
  // Each case gives a layout, a monitor origin and size, and a scale. The expected rectangles fit
  // these rules: x_pct marks the horizontal centre and y_pct the bottom edge. Width is kept
  // between 10 % and 100 % and height at most 80 %. Both have a minimum of 200 x 120 points times
  // the scale, capped by the monitor size. The rectangle is pulled back onto the monitor, and
  // halves round away from zero.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Default on retina: 50 % of 2880 gives a width of 1440 and 34 % of 1800 a height of 612. x is
  // 1440 - 720 = 720, and y is 78 % of 1800, which is 1404, minus 612, giving 792. Negative case:
  // a width of 200 on a monitor at -2001 gives x = -2001 + 500.5 - 100 = -1600.5, which rounds to
  // -1601.
  struct Case {
    const char* what;
    OverlayLayout layout;
    std::int32_t mx, my;
    std::uint32_t mw, mh;
    double scale;
    Rect expected;
  } cases[] = {
      {"default layout, retina", {}, 0, 0, 2880, 1800, 2.0, {720, 792, 1440, 612}},
      {"width 5 gives 10 %, height 95 gives 80 %", {std::nullopt, 50, 78, 5, 95}, 0, 0, 3000, 1000, 1.0,
       {1350, 0, 300, 800}},
      {"centre left of the monitor is pulled back on", {std::nullopt, -10, 78, 50, 34}, 100, 0, 2000, 1000, 1.0,
       {100, 440, 1000, 340}},
      {"minimum never exceeds a tiny monitor", {}, 10, 20, 150, 100, 1.0, {10, 20, 150, 100}},
      {"minimum scales with the display", {std::nullopt, 50, 100, 10, 5}, 0, 0, 1000, 1000, 2.0,
       {300, 760, 400, 240}},
      {"size halves round away from zero", {std::nullopt, 50, 50, 50, 50}, 0, 0, 1001, 1001, 1.0,
       {250, 0, 501, 501}},
      {"negative position halves round away from zero", {std::nullopt, 50, 100, 10, 10}, -2001, -1000, 1001, 1000,
       1.0, {-1601, -120, 200, 120}},
      {"NaN size falls to the minimum", {std::nullopt, 50, 78, kNaN, kNaN}, 0, 0, 1000, 1000, 1.0,
       {400, 660, 200, 120}},
      {"second monitor offsets", {}, 2880, -200, 1920, 1080, 1.0, {2880 + 480, -200 + 475, 960, 367}},
  };
  for (auto& c : cases)
    EXPECT_EQ(compute_layout_rect(c.layout, c.mx, c.my, c.mw, c.mh, c.scale), c.expected) << c.what;
}

// The inverse of the rectangle conversion. The results are clamped to 10..100 for width, 5..80 for
// height and 0..100 for x and y, rounded to one decimal. In the "dragged partly off" case,
// 3000/2880 is clamped to 100 and 500/1800 gives 27.8. The centre (-1000 + 1500)/2880 gives 17.4,
// and the bottom (1700 + 500)/1800 is clamped to 100.
TEST(LayoutFromRect, InverseConversionClampsAndRoundsToOneDecimal) {
  Display retina{"Built-in", {0, 0}, {2880, 1800}, 2.0, true};
  Display side{"Side", {-1920, 100}, {1920, 1080}, 1.0, false};
  // A 0 x 0 monitor is divided by 1, so a 2 x 2 rectangle gives 200 % and hits every upper bound.
  Display zero{std::nullopt, {0, 0}, {0, 0}, 1.0, false};
  struct Case {
    const char* what;
    Display monitor;
    std::int64_t x, y, w, h;
    OverlayLayout expected;
  } cases[] = {
      {"round trip of the default", retina, 720, 792, 1440, 612, {"Built-in", 50, 78, 50, 34}},
      {"one decimal", side, -1920, 100, 1, 3, {"Side", 0, 0.3, 10, 5}},
      {"third of a monitor", side, -1920 + 640, 100, 640, 360, {"Side", 50, 33.3, 33.3, 33.3}},
      {"dragged partly off the monitor", retina, -1000, 1700, 3000, 500, {"Built-in", 17.4, 100, 100, 27.8}},
      {"zero-sized monitor divides by one", zero, 0, 0, 2, 2, {std::nullopt, 100, 100, 100, 80}},
  };
  for (auto& c : cases) EXPECT_EQ(layout_from_rect(c.monitor, c.x, c.y, c.w, c.h), c.expected) << c.what;
}

// Priority order: a named display that is still connected wins. If the name is gone and exactly
// one non-primary display remains, it is used. Otherwise the primary is used even when it is not
// in the list. With no primary, the first listed display is used. With neither displays nor
// primary there is no result.
TEST(ChooseMonitor, NamedThenSoleOtherThenPrimary) {
  Display laptop{"Built-in", {0, 0}, {2880, 1800}, 2.0, true};
  Display ext1{"DELL", {2880, 0}, {1920, 1080}, 1.0, false};
  Display ext2{"LG", {-1920, 0}, {1920, 1080}, 1.0, false};
  auto named = [](const char* name) { return OverlayLayout{name, 50, 78, 50, 34}; };
  struct Case {
    const char* what;
    OverlayLayout layout;
    std::vector<Display> monitors;
    std::optional<Display> primary;
    std::optional<std::string> expected;
  } cases[] = {
      {"named and connected, not primary", named("LG"), {laptop, ext1, ext2}, laptop, "LG"},
      {"named but gone, one other display", named("Old"), {laptop, ext1}, laptop, "DELL"},
      {"named but gone, two other displays", named("Old"), {laptop, ext1, ext2}, laptop, "Built-in"},
      {"no name, several displays", {}, {ext1, laptop}, laptop, "Built-in"},
      {"no name, one other display stays on the primary", {}, {laptop, ext1}, laptop, "Built-in"},
      {"primary not listed: as reported", {}, {ext1, ext2}, laptop, "Built-in"},
      {"no primary: first listed", {}, {ext2, ext1}, std::nullopt, "LG"},
      {"named but gone, no primary: every display is other", named("Old"), {ext2}, std::nullopt, "LG"},
  };
  for (auto& c : cases) {
    auto chosen = choose_monitor(c.layout, c.monitors, c.primary);
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->name, c.expected) << c.what;
  }
  EXPECT_FALSE(choose_monitor({}, {}, std::nullopt));
}

// The signature is independent of input order, sorts unnamed displays before named ones, and
// includes the scale factor, so a scale change alone counts as a different display set.
TEST(DisplaySignatureOrder, SortedByTupleWithUnnamedFirst) {
  Display a{"b", {0, 0}, {10, 10}, 1.0, false};
  Display b{std::nullopt, {5, 0}, {10, 10}, 2.0, false};
  Display c{"a", {0, 0}, {10, 10}, 1.0, true};
  auto sig = signature_of({a, b, c});
  ASSERT_EQ(sig.size(), 3u);
  EXPECT_EQ(sig[0].name, std::nullopt);
  EXPECT_EQ(sig[1].name, "a");
  EXPECT_EQ(sig[2].name, "b");
  EXPECT_EQ(sig, signature_of({c, b, a}));
  Display scaled = a;
  scaled.scale_factor = 1.5;
  EXPECT_NE(signature_of({a, b, c}), signature_of({scaled, b, c}));
}

// Whole numbers are written with one decimal and a missing name is written as null. When reading,
// missing fields take the defaults, unknown keys such as "theme" are ignored, and out-of-range
// values such as -3 are kept unclamped. A wrong type fails with a message naming the JSON type
// found and the type expected.
TEST(LayoutJson, ReadAndWrite) {
  EXPECT_EQ(to_json_text(OverlayLayout{}),
            R"({"monitorName":null,"xPct":50.0,"yPct":78.0,"widthPct":50.0,"heightPct":34.0})");
  EXPECT_EQ(to_json_text(OverlayLayout{"Built-in", 12.5, 0, 100, 5}),
            R"({"monitorName":"Built-in","xPct":12.5,"yPct":0.0,"widthPct":100.0,"heightPct":5.0})");
  struct Case {
    const char* text;
    Result<OverlayLayout> expected;
  } cases[] = {
      {"{}", OverlayLayout{}},
      {R"({"monitorName":null,"xPct":10})", OverlayLayout{std::nullopt, 10, 78, 50, 34}},
      {R"({"monitorName":"DELL","widthPct":12.25,"theme":"dark","heightPct":-3})", OverlayLayout{"DELL", 50, 78, 12.25, -3}},
      {R"({"monitorName":3})", fail("invalid type: integer `3`, expected a string")},
      {R"({"xPct":"50"})", fail(R"(invalid type: string "50", expected f64)")},
      {R"({"yPct":true})", fail("invalid type: boolean `true`, expected f64")},
      {R"({"heightPct":null})", fail("invalid type: unit value, expected f64")},
      {R"("layout")", fail(R"(invalid type: string "layout", expected struct OverlayLayout)")},
      {"[1,2]", fail("invalid type: sequence, expected struct OverlayLayout")},
  };
  for (auto& c : cases) EXPECT_EQ(layout_from_json(json::Json::parse(c.text)), c.expected) << c.text;
}

// ------------------------------------------------------------------------------------------- placement

TEST_F(OverlayFixture, CreatesTheOverlayOnceHiddenClickThroughAndOnEverySpace) {
  // Capture starts before both calls, so seeing exactly one Info line proves the second call
  // logged nothing.
  log::Capture capture;
  ASSERT_TRUE(create_overlay_window(app));
  ASSERT_TRUE(create_overlay_window(app));  // already there: nothing
  auto w = app->window("overlay");
  ASSERT_TRUE(w);
  auto s = w->state();
  EXPECT_EQ(s.url, "index.html?window=overlay");
  EXPECT_EQ(s.title, "Tolvex Overlay");
  // Initial size and position; apply_layout replaces them later.
  EXPECT_EQ(s.size, (Size{960, 300}));
  EXPECT_EQ(s.position, (Position{120, 620}));
  EXPECT_TRUE(s.transparent && s.always_on_top && s.ignore_cursor_events);
  EXPECT_FALSE(s.visible || s.decorations || s.shadow || s.resizable || s.focusable || s.always_on_bottom);
  EXPECT_EQ((*w->ns_window())->collection_behavior(), 273u);
  EXPECT_EQ(capture.messages(log::Level::Info, "tolvex_lib::overlay"),
            std::vector<std::string>{"overlay window created (transparent)"});
}

// A detached native window and a failing window give distinct errors; with fail_calls set, both
// helpers return the injected text unchanged.
TEST_F(OverlayFixture, ToolWindowAndLockStateErrors) {
  auto w = add_window("other");
  w->detach_native_window();
  EXPECT_EQ(mark_tool_window(*w).error(), "null NSWindow");
  w->fail_calls("window is gone");
  EXPECT_EQ(mark_tool_window(*w).error(), "window is gone");
  EXPECT_EQ(apply_lock_state(*w, true).error(), "window is gone");
}

// Besides moving the window, apply_layout records the pixel rectangle, the layout itself and zero
// padding outside edit mode.
TEST_F(OverlayFixture, ApplyLayoutPlacesAndRecords) {
  auto overlay = make_overlay();
  ASSERT_TRUE(apply_layout(app, OverlayLayout{}));
  EXPECT_EQ(overlay->state().position, (Position{720, 792}));
  EXPECT_EQ(overlay->state().size, (Size{1440, 612}));
  {
    // overlay_rect is guarded by overlay_rect_mutex, so it is read under the lock.
    std::lock_guard lock(state->overlay_rect_mutex);
    EXPECT_EQ(state->overlay_rect, (Rect{720, 792, 1440, 612}));
  }
  EXPECT_EQ(*state->overlay_layout, OverlayLayout{});
  EXPECT_EQ(state->overlay_padding, state::OverlayPadding{});

  // A named connected display wins even though it is not the primary.
  ASSERT_TRUE(apply_layout(app, OverlayLayout{"Side", 50, 100, 50, 50}));
  // On the 1920 x 1080 side display the width is 960 and x = -1920 + 960 - 480. The height is 540
  // and the bottom is at 100 + 1080, so the top is 100 + 540.
  EXPECT_EQ(overlay->state().position, (Position{-1920 + 480, 100 + 540}));
}

// The margins are physical pixels: 24 on each side and 96 above and below. At scale 2.0 that is 12
// and 48 points, the numbers the overlay-editing event carries.
TEST_F(OverlayFixture, EditModeAddsTheMarginsAtTheDisplaysScale) {
  auto overlay = make_overlay();
  state->overlay_editing = true;
  ASSERT_TRUE(apply_layout(app, OverlayLayout{}));
  EXPECT_EQ(overlay->state().position, (Position{720 - 24, 792 - 96}));
  EXPECT_EQ(overlay->state().size, (Size{1440 + 48, 612 + 192}));
  EXPECT_EQ(state->overlay_padding, (state::OverlayPadding{true, 24, 96}));
}

TEST_F(OverlayFixture, ApplyLayoutErrors) {
  // The window lookup fails before any display is queried.
  EXPECT_EQ(apply_layout(app, {}).error(), "overlay window not found");
  auto overlay = make_overlay();
  app->fail_display_query(App::DisplayQuery::List, "display list unavailable");
  EXPECT_EQ(apply_layout(app, {}).error(), "display list unavailable");
  // Passing std::nullopt clears the injected failure.
  app->fail_display_query(App::DisplayQuery::List, std::nullopt);

  // An unreadable primary counts as none: the first listed display takes the overlay.
  app->fail_display_query(App::DisplayQuery::Primary, "no primary");
  ASSERT_TRUE(apply_layout(app, {}));
  // Default layout on the side display: x = -1920 + 960 - 480, and y = 100 + 842.4 - 367.2 =
  // 575.2, which rounds to 575.
  EXPECT_EQ(overlay->state().position, (Position{-1920 + 480, 100 + 475}));
  app->fail_display_query(App::DisplayQuery::Primary, std::nullopt);

  app->set_displays({});
  EXPECT_EQ(apply_layout(app, {}).error(), "no monitor available");

  set_default_displays();
  overlay->fail_calls("window is gone");
  EXPECT_EQ(apply_layout(app, {}).error(), "window is gone");
}

// With no store file the default is returned.
TEST_F(OverlayFixture, SavedLayoutComesFromTheSettingsObject) {
  EXPECT_EQ(load_saved_layout(app), OverlayLayout{});
  reopen_app();  // the store is read once per run
  write_store(R"({"settings":{"micMode":"voiceOut","monitorName":"Side","xPct":20,"widthPct":40.5}})");
  // The layout fields are read from the "settings" object next to unrelated keys, and missing
  // fields take the defaults.
  EXPECT_EQ(load_saved_layout(app), (OverlayLayout{"Side", 20, 78, 40.5, 34}));
  EXPECT_EQ(current_layout(app), (OverlayLayout{"Side", 20, 78, 40.5, 34}));
  // Once AppState holds a layout, current_layout returns it instead of the saved one.
  state->overlay_layout = std::make_shared<OverlayLayout>(OverlayLayout{std::nullopt, 1, 2, 3, 4});
  EXPECT_EQ(current_layout(app), (OverlayLayout{std::nullopt, 1, 2, 3, 4}));
}

// A field of the wrong type, a "settings" that is not an object, a missing "settings" and a store
// that cannot be opened all yield the default layout, with no error.
TEST_F(OverlayFixture, SavedLayoutOfTheWrongShapeIsTheDefault) {
  for (const char* text : {R"({"settings":{"xPct":"left"}})", R"({"settings":[]})", R"({"other":1})"}) {
    reopen_app();
    write_store(text);
    EXPECT_EQ(load_saved_layout(app), OverlayLayout{}) << text;
  }
  app->fail_store_open("store unavailable");
  EXPECT_EQ(load_saved_layout(app), OverlayLayout{});
}

// -------------------------------------------------------------------------------------------- OS moves

TEST_F(OverlayFixture, SystemMoveSnapsBackUserDragReportsTheLayout) {
  // on_overlay_moved compares the window position with the recorded rectangle. If they match, it
  // does nothing. If they differ and no drag is armed, it re-applies the layout. If a drag is
  // armed, it reports the new layout to main instead.
  auto overlay = make_overlay();
  ASSERT_TRUE(apply_layout(app, {}));

  // Where placement put it: one comparison, nothing else.
  on_overlay_moved(app);
  EXPECT_EQ(events.count("overlay-moved"), 0u);

  // The system moved it: back it goes.
  ASSERT_TRUE(overlay->set_position({5, 5}));
  on_overlay_moved(app);
  EXPECT_EQ(overlay->state().position, (Position{720, 792}));

  // The user dragged it: the main window hears of the new layout, the window stays where it was dropped.
  ASSERT_TRUE(commands::arm_overlay_drag(app));
  ASSERT_TRUE(overlay->set_position({0, 0}));
  on_overlay_moved(app);
  EXPECT_EQ(overlay->state().position, (Position{0, 0}));
  auto moved = events.named("overlay-moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].target, "main");
  // The window at (0, 0) with width 1440 has its centre at 720/2880 = 25 %, and its bottom at
  // 612/1800 = 34 %.
  EXPECT_EQ(moved[0].payload, R"({"monitorName":"Built-in","xPct":25.0,"yPct":34.0,"widthPct":50.0,"heightPct":34.0})");

  // One arming covers one move only.
  ASSERT_TRUE(overlay->set_position({10, 10}));
  on_overlay_moved(app);
  EXPECT_EQ(overlay->state().position, (Position{720, 792}));
  EXPECT_EQ(events.count("overlay-moved"), 1u);
}

// The armed flag is cleared even by a move that changed nothing, so a later system move snaps
// back.
TEST_F(OverlayFixture, ArmingIsConsumedByAMoveThatChangedNothing) {
  make_overlay();
  ASSERT_TRUE(apply_layout(app, {}));
  ASSERT_TRUE(commands::arm_overlay_drag(app));
  on_overlay_moved(app);
  EXPECT_FALSE(state->overlay_drag_armed);
  EXPECT_EQ(events.count("overlay-moved"), 0u);
}

// The window at (-24, -96) minus the padding puts the caption box at (0, 0), so the payload
// matches the drag outside edit mode.
TEST_F(OverlayFixture, UserDragInEditModeReportsTheCaptionBoxWithoutMargins) {
  auto overlay = make_overlay();
  state->overlay_editing = true;
  ASSERT_TRUE(apply_layout(app, {}));
  ASSERT_TRUE(commands::arm_overlay_drag(app));
  ASSERT_TRUE(overlay->set_position({0 - 24, 0 - 96}));
  on_overlay_moved(app);
  auto moved = events.named("overlay-moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].payload, R"({"monitorName":"Built-in","xPct":25.0,"yPct":34.0,"widthPct":50.0,"heightPct":34.0})");
}

// Without a prior apply_layout there is no stored layout, so a moved window is left alone. When
// re-applying fails, the error is only logged.
TEST_F(OverlayFixture, SystemMoveWithoutAStoredLayoutOrWindowDoesNothing) {
  auto overlay = make_overlay();
  ASSERT_TRUE(overlay->set_position({3, 3}));
  on_overlay_moved(app);
  EXPECT_EQ(overlay->state().position, (Position{3, 3}));

  log::Capture capture;
  ASSERT_TRUE(apply_layout(app, {}));
  ASSERT_TRUE(overlay->set_position({3, 3}));
  app->set_displays({});
  on_overlay_moved(app);
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::overlay"),
            std::vector<std::string>{"failed to re-apply overlay layout after an OS move: no monitor available"});
}

// ------------------------------------------------------------------------------------------ visibility

TEST_F(OverlayFixture, VisibilityRule) {
  // The overlay shows when in edit mode; otherwise only when visibility is requested and captions
  // are not hidden.
  struct Case {
    const char* what;
    bool requested, hidden, editing, expected;
  } cases[] = {
      {"session running", true, false, false, true},
      {"session running, captions hidden", true, true, false, false},
      {"no session", false, false, false, false},
      {"edit mode always shows", false, true, true, true},
  };
  for (auto& c : cases) {
    reopen_app();
    auto overlay = make_overlay();
    state::begin_session(app, "s", false, std::nullopt);
    state::set_overlay_hidden(app, c.hidden);
    state->overlay_editing = c.editing;
    // Start in the opposite state so that the change made by the posted job can be observed.
    if (!c.expected) {
      ASSERT_TRUE(overlay->show());
    }
    set_overlay_visible(app, c.requested);
    EXPECT_EQ(overlay->state().visible, !c.expected) << c.what << ": only on the main thread";
    app->run_pending();
    EXPECT_EQ(overlay->state().visible, c.expected) << c.what;
  }
}

// A hidden overlay that is being shown is first put back at its layout; an overlay that is already
// visible is not moved.
TEST_F(OverlayFixture, ShowingReplacesAWindowThatWasMovedWhileHidden) {
  auto overlay = make_overlay();
  ASSERT_TRUE(apply_layout(app, {}));
  ASSERT_TRUE(overlay->set_position({1, 1}));
  set_overlay_visible(app, true);
  app->run_pending();
  EXPECT_TRUE(overlay->state().visible);
  EXPECT_EQ(overlay->state().position, (Position{720, 792}));

  // Already visible: left where it is.
  ASSERT_TRUE(overlay->set_position({2, 2}));
  set_overlay_visible(app, true);
  app->run_pending();
  EXPECT_EQ(overlay->state().position, (Position{2, 2}));
}

// The hide switch records the flag in the session snapshot and applies it only while a session is
// running. After mark_stopped, unhiding keeps the overlay hidden.
TEST_F(OverlayFixture, HideSwitchFollowsTheSession) {
  auto overlay = make_overlay();
  state::begin_session(app, "s", false, std::nullopt);
  state::set_session_status(app, "s", "running");
  ASSERT_TRUE(commands::set_overlay_hidden(app, true));
  app->run_pending();
  EXPECT_TRUE(state::snapshot(app).overlay_hidden);
  EXPECT_FALSE(overlay->state().visible);
  ASSERT_TRUE(commands::set_overlay_hidden(app, false));
  app->run_pending();
  EXPECT_TRUE(overlay->state().visible);

  // Outside a session, showing the captions keeps the overlay hidden.
  state::mark_stopped(app, "s");
  ASSERT_TRUE(overlay->hide());
  ASSERT_TRUE(commands::set_overlay_hidden(app, false));
  app->run_pending();
  EXPECT_FALSE(overlay->state().visible);
}

// A failure is logged with the window label; an unknown label logs nothing, so only one message
// appears.
TEST_F(OverlayFixture, ShowHideFailureIsLogged) {
  log::Capture capture;
  auto overlay = make_overlay();
  overlay->fail_calls("window is gone");
  set_window_shown(app, "overlay", true);
  set_window_shown(app, "nothing", true);
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::overlay"),
            std::vector<std::string>{"failed to show overlay window: window is gone"});
}

// -------------------------------------------------------------------------------------- display watcher

TEST_F(OverlayFixture, DisplayWatcherReplacesOnlyAVisibleOverlayOutsideEditMode) {
  // display_watch_round compares the current display signature with the baseline. In edit mode it
  // keeps the old baseline and queues nothing, so the change is noticed after editing ends. With a
  // visible overlay it updates the baseline and queues one re-placement job. With a hidden overlay
  // it updates the baseline only.
  auto overlay = make_overlay();
  log::Capture capture;
  ASSERT_TRUE(apply_layout(app, {}));
  auto baseline = display_signature(app);
  ASSERT_TRUE(baseline);
  ASSERT_TRUE(overlay->show());

  display_watch_round(app, baseline);  // nothing changed
  EXPECT_EQ(app->run_pending(), 0u);

  // A change while editing is kept for later.
  state->overlay_editing = true;
  // The retina display stays primary at the origin, so re-placing lands on the same default
  // rectangle.
  app->set_displays({retina_at(0, 0)});
  display_watch_round(app, baseline);
  EXPECT_EQ(app->run_pending(), 0u);
  EXPECT_EQ(baseline->size(), 2u);

  state->overlay_editing = false;
  // Moving the window first makes the re-placement observable.
  ASSERT_TRUE(overlay->set_position({9, 9}));
  display_watch_round(app, baseline);
  EXPECT_EQ(baseline->size(), 1u);
  EXPECT_EQ(app->run_pending(), 1u);
  EXPECT_EQ(overlay->state().position, (Position{720, 792}));
  EXPECT_EQ(capture.messages(log::Level::Info, "tolvex_lib::overlay"),
            std::vector<std::string>{"display set changed; re-placing captions"});

  // Hidden: the change is absorbed into the baseline and nothing is placed.
  ASSERT_TRUE(overlay->hide());
  set_default_displays();
  display_watch_round(app, baseline);
  EXPECT_EQ(baseline->size(), 2u);
  EXPECT_EQ(app->run_pending(), 0u);
}

TEST_F(OverlayFixture, DisplayWatcherAsksTheMainThreadFromItsOwnThread) {
  auto overlay = make_overlay();
  ASSERT_TRUE(apply_layout(app, {}));
  ASSERT_TRUE(overlay->show());
  auto baseline = display_signature(app);
  app->set_displays({retina_at(0, 0)});
  ASSERT_TRUE(overlay->set_position({9, 9}));
  // Atomic because the watcher thread writes it while the test thread polls it.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    display_watch_round(app, baseline);
    done = true;
  });
  // Stand in for the event loop until the watcher has its answer.
  while (!done) app->run_pending();
  watcher.join();
  // Runs anything still queued once the watcher has returned.
  app->run_pending();
  EXPECT_EQ(baseline->size(), 1u);
  EXPECT_EQ(overlay->state().position, (Position{720, 792}));
}

// A failed list read yields no signature; the round keeps the old baseline and queues nothing.
TEST_F(OverlayFixture, DisplayWatcherKeepsTheBaselineWhenTheListCannotBeRead) {
  auto overlay = make_overlay();
  ASSERT_TRUE(overlay->show());
  auto baseline = display_signature(app);
  app->fail_display_query(App::DisplayQuery::List, "unavailable");
  EXPECT_FALSE(display_signature(app));
  display_watch_round(app, baseline);
  EXPECT_TRUE(baseline);
  EXPECT_EQ(app->run_pending(), 0u);
}

// -------------------------------------------------------------------------------------------- edit mode

TEST_F(OverlayFixture, EditModeOnAndOff) {
  // Turning editing on makes the overlay take the cursor and records and persists the lock as
  // false. It grows the window by the margins, lifts main above the overlay and tells the overlay
  // page the margins in points.
  auto overlay = make_overlay();
  auto main = add_window("main");
  ASSERT_TRUE(apply_layout(app, {}));

  ASSERT_TRUE(set_overlay_editing(app, true));
  EXPECT_TRUE(state->overlay_editing);
  EXPECT_FALSE(overlay->state().ignore_cursor_events);
  EXPECT_FALSE(state::snapshot(app).overlay_locked);
  EXPECT_EQ(overlay->state().size, (Size{1440 + 48, 612 + 192}));
  EXPECT_EQ((*main->ns_window())->level(), 4);  // above the floating overlay
  EXPECT_EQ(read_store(), R"({"overlayLocked":false})");
  auto editing = events.named("overlay-editing");
  ASSERT_EQ(editing.size(), 1u);
  EXPECT_EQ(editing[0].target, "overlay");
  // band 48 and padX 12 are the 96- and 24-pixel margins divided by the retina scale of 2.0.
  EXPECT_EQ(editing[0].payload, R"({"band":48.0,"on":true,"padX":12.0})");

  // Again: the lock stays as it is, the layout is applied and the page told once more.
  events.clear();
  ASSERT_TRUE(set_overlay_editing(app, true));
  // The lock is already false, so no session-state event is sent.
  EXPECT_EQ(events.count("session-state"), 0u);
  EXPECT_EQ(events.count("overlay-editing"), 1u);

  ASSERT_TRUE(set_overlay_editing(app, false));
  EXPECT_FALSE(state->overlay_editing);
  EXPECT_TRUE(overlay->state().ignore_cursor_events);
  EXPECT_TRUE(state::snapshot(app).overlay_locked);
  EXPECT_EQ(overlay->state().size, (Size{1440, 612}));
  EXPECT_EQ((*main->ns_window())->level(), 0);
  EXPECT_EQ(events.named("overlay-editing").back().payload, R"({"band":48.0,"on":false,"padX":12.0})");
  EXPECT_EQ(read_store(), R"({"overlayLocked":true})");
}

// Main is placed one level above the overlay's native level, 7 + 1 = 8. Without a native overlay
// window, level 4 is used.
TEST_F(OverlayFixture, MainWindowLevelFollowsTheOverlaysNativeLevel) {
  auto overlay = make_overlay();
  auto main = add_window("main");
  (*overlay->ns_window())->set_level(7);
  ASSERT_TRUE(set_overlay_editing(app, true));
  EXPECT_EQ((*main->ns_window())->level(), 8);
  ASSERT_TRUE(set_overlay_editing(app, false));
  overlay->detach_native_window();
  ASSERT_TRUE(set_overlay_editing(app, true));
  EXPECT_EQ((*main->ns_window())->level(), 4);
}

// The editing flag is set before anything can fail, and the lock change is made before placement.
// So both stay changed even though the call returns an error and no overlay-editing event is sent.
TEST_F(OverlayFixture, EditModeErrorsKeepTheNewFlag) {
  EXPECT_EQ(set_overlay_editing(app, true).error(), "overlay window not found");
  EXPECT_TRUE(state->overlay_editing);
  auto overlay = make_overlay();
  app->set_displays({});
  EXPECT_EQ(set_overlay_editing(app, true).error(), "no monitor available");
  EXPECT_FALSE(state::snapshot(app).overlay_locked);  // the lock change came before placement
  EXPECT_EQ(events.count("overlay-editing"), 0u);
}

// A failed save of the lock flag is only logged; the edit still succeeds.
TEST_F(OverlayFixture, FailedSaveOfTheLockFlagIsOnlyLogged) {
  log::Capture capture;
  make_overlay();
  auto store = app->store("settings.json");
  ASSERT_TRUE(store);
  (*store)->fail_saves("disk full");
  ASSERT_TRUE(set_overlay_editing(app, true));
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::overlay"),
            std::vector<std::string>{"failed to persist overlayLocked: disk full"});
}

// end_overlay_edit does nothing when not editing. Otherwise it turns editing off, posts a
// visibility job and tells main that adjusting has ended.
TEST_F(OverlayFixture, ClosingTheMainWindowEndsEditing) {
  auto overlay = make_overlay();
  add_window("main");
  end_overlay_edit(app);  // not editing: nothing
  EXPECT_EQ(events.events().size(), 0u);

  ASSERT_TRUE(set_overlay_editing(app, true));
  ASSERT_TRUE(overlay->show());
  events.clear();
  end_overlay_edit(app);
  app->run_pending();
  EXPECT_FALSE(state->overlay_editing);
  EXPECT_FALSE(overlay->state().visible);  // no session
  auto ended = events.named("adjust-captions-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].target, "main");
}

// Ending edit mode without an overlay window is logged, and main still gets adjust-captions-ended.
TEST_F(OverlayFixture, EndingEditFailureIsLoggedAndTheRestStillRuns) {
  log::Capture capture;
  state->overlay_editing = true;
  state::set_overlay_locked(app, false);
  end_overlay_edit(app);
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::overlay"),
            std::vector<std::string>{"failed to end overlay edit mode: overlay window not found"});
  EXPECT_EQ(events.count("adjust-captions-ended"), 1u);
}

// With no main window nothing is sent. With one, main ends up unminimised, visible and focused,
// with one adjust-captions event.
TEST_F(OverlayFixture, StartAdjustCaptionsRaisesTheMainWindow) {
  start_adjust_captions(app);
  EXPECT_EQ(events.count("adjust-captions"), 0u);  // no main window: nothing
  auto main = add_window("main");
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(commands::open_captions_panel(app));
  auto s = main->state();
  EXPECT_TRUE(s.visible && s.focused);
  EXPECT_FALSE(s.minimized);
  auto asked = events.named("adjust-captions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "main");
}

// ----------------------------------------------------------------------------------------- corner drags

TEST_F(OverlayFixture, CornerDragsBecomeLayouts) {
  // Point deltas are doubled at scale 2.0. For "nw" a width change of 2000 points is 4000 pixels,
  // so the width drops to the 400-pixel minimum with the right edge kept at 1400, giving x = 1000.
  // For "ne", dh = -10 moves the top up 20 pixels and adds 20 to the height.
  auto overlay = make_overlay();
  // Caption box 1000 x 400 pixels at (400, 600) on the retina display.
  struct Case {
    const char* what;
    bool editing;
    double dw, dh;
    const char* anchor;
    Rect box;  // what the layout describes, in pixels
  } cases[] = {
      {"se grows by the points times the scale", false, 30, 20, "se", {400, 600, 1060, 440}},
      {"unknown anchor is se", false, 30, 20, "xx", {400, 600, 1060, 440}},
      {"nw past the width stops at the minimum, right edge fixed", false, 2000, 0, "nw", {1000, 600, 400, 400}},
      {"ne moves the top and the right", false, -10, -10, "ne", {400, 580, 980, 420}},
      {"sw moves the left and the bottom", false, 10, 10, "sw", {420, 600, 980, 420}},
      {"edit margins are taken off first", true, 0, 0, "se", {400, 600, 1000, 400}},
  };
  for (auto& c : cases) {
    state->overlay_editing = c.editing;
    // The window is set to the caption box plus the margins, the way edit mode lays it out.
    state::OverlayPadding padding = c.editing ? state::OverlayPadding{true, 24, 96} : state::OverlayPadding{};
    state->overlay_padding = padding;
    ASSERT_TRUE(overlay->set_position({400 - padding.pad_x, 600 - padding.band}));
    ASSERT_TRUE(overlay->set_size({1000u + 2 * padding.pad_x, 400u + 2 * padding.band}));
    events.clear();
    ASSERT_TRUE(commands::resize_overlay_box(app, c.dw, c.dh, c.anchor)) << c.what;
    auto moved = events.named("overlay-moved");
    ASSERT_EQ(moved.size(), 1u) << c.what;
    // The expected payload is built from the pixel box with layout_from_rect, so the case checks
    // the box rather than hand-computed percentages.
    EXPECT_EQ(moved[0].payload, to_json_text(layout_from_rect(retina_at(0, 0), c.box.x, c.box.y, c.box.width,
                                                              c.box.height)))
        << c.what;
    EXPECT_EQ(overlay->state().size, (Size{1000u + 2 * padding.pad_x, 400u + 2 * padding.band}))
        << "the window itself is not resized";
  }
}

// The checks run in order: a missing window, then a window lying off every display, then a window
// whose rectangle cannot be read.
TEST_F(OverlayFixture, CornerDragErrors) {
  EXPECT_EQ(resize_overlay_box(app, 1, 1, "se").error(), "overlay window not found");
  auto overlay = make_overlay();
  ASSERT_TRUE(overlay->set_position({-100000, -100000}));
  EXPECT_EQ(resize_overlay_box(app, 1, 1, "se").error(), "overlay window has no monitor");
  overlay->fail_calls("gone");
  EXPECT_EQ(resize_overlay_box(app, 1, 1, "se").error(), "overlay window has no rect");
}

// ----------------------------------------------------------------------------------------------- commands

TEST_F(OverlayFixture, EditingCommandShowsTheOverlayOutsideASessionAndHidesItAfter) {
  // The coroutine command only posts work, so the flag is unchanged until run_pending. The first
  // run_pending runs the edit job, which posts a visibility job that the second run_pending runs.
  // Outside a session, editing on shows the overlay and editing off hides it.
  auto overlay = make_overlay();
  boost::asio::io_context io;
  auto run = [&](bool on) {
    auto done = boost::asio::co_spawn(io, commands::set_overlay_editing(app, on), boost::asio::use_future);
    io.restart();
    io.run();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(state->overlay_editing.load(), !on) << "nothing before the main thread runs it";
    app->run_pending();  // the edit job, then the visibility job it posts
    app->run_pending();
  };
  run(true);
  EXPECT_TRUE(overlay->state().visible);
  EXPECT_FALSE(overlay->state().ignore_cursor_events);
  EXPECT_EQ(overlay->state().size, (Size{1440 + 48, 612 + 192}));
  run(false);
  EXPECT_FALSE(overlay->state().visible);
  EXPECT_TRUE(overlay->state().ignore_cursor_events);
}

// Leaving edit mode in a running session whose captions are hidden hides the overlay.
TEST_F(OverlayFixture, EditingCommandOffInARunningSessionWithHiddenCaptionsHides) {
  auto overlay = make_overlay();
  state::begin_session(app, "s", false, std::nullopt);
  state::set_session_status(app, "s", "running");
  state::set_overlay_hidden(app, true);
  ASSERT_TRUE(overlay->show());
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, commands::set_overlay_editing(app, false), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(done.get());
  app->run_pending();
  app->run_pending();
  EXPECT_FALSE(overlay->state().visible);
}

// The command itself resolves successfully; the posted job's failure shows up only as a warning
// under the commands target.
TEST_F(OverlayFixture, EditingCommandFailureIsLoggedUnderTheCommandsTarget) {
  log::Capture capture;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, commands::set_overlay_editing(app, true), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(done.get());
  app->run_pending();
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::commands"),
            std::vector<std::string>{"failed to toggle overlay edit mode: overlay window not found"});
}

// An empty JSON object becomes the default layout, which is placed on the retina primary.
TEST_F(OverlayFixture, ApplyOverlayLayoutWithAnEmptyObjectPlacesTheDefaultOnThePrimary) {
  auto overlay = make_overlay();
  auto layout = layout_from_json(json::Json::object());
  ASSERT_TRUE(layout);
  ASSERT_TRUE(commands::apply_overlay_layout(app, *layout));
  EXPECT_EQ(overlay->state().position, (Position{720, 792}));
  // A second app on the same paths has no overlay window.
  EXPECT_EQ(commands::apply_overlay_layout(App::create({}, paths), *layout).error(),
            "overlay window not found");
}

// Each push raises the segment number (local-demo-1, then local-demo-2) and emits a caption event
// to the overlay; an emit failure is returned as the error.
TEST_F(OverlayFixture, MockCaptionsCountUp) {
  ASSERT_TRUE(commands::push_mock_caption(app, *state));
  ASSERT_TRUE(commands::push_mock_caption(app, *state));
  auto sent = events.named("caption-event");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "overlay");
  EXPECT_EQ(sent[0].payload,
            R"({"payload":{"endMs":1300,"segmentId":"local-demo-1","source":{"finalText":"He's one shot heaven, don't peek.","pendingText":""},"startMs":0,"targetLanguage":"zh-CN","translation":{"finalText":"天堂残血，别peek。","pendingText":""}},"sessionId":"local-demo","type":"caption.close"})");
  EXPECT_NE(sent[1].payload.find(R"("segmentId":"local-demo-2")"), std::string::npos);
  app->fail_emits("no overlay page");
  EXPECT_EQ(commands::push_mock_caption(app, *state).error(), "no overlay page");
}

}  // namespace
}  // namespace tolvex::overlay
