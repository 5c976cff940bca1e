/*
 * Tests where and when the interpreter control card window appears. card_rect's geometry is
 * checked on its own first. A fixture then sets up a retina primary display whose work area starts
 * 50 pixels down, so the expected positions combine that offset with scaled margins. Most
 * visibility changes are only queued, and they take effect when app->run_pending() runs the
 * main-thread work; that is why the tests call it before inspecting the window. The collapsed and
 * visible switches round-trip through the webview store, reported heights are clamped and kept
 * while collapsed, and the card can be forced on screen when the captions are hidden and no main
 * window shows.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "overlay.hpp"
#include "overlay_fixture.hpp"
#include "platform/webview/store.hpp"
#include "state.hpp"

namespace tolvex::overlay {
namespace {

using platform::webview::App;
using platform::webview::Position;
using platform::webview::Size;
using testing::OverlayFixture;

// The expanded card is 320 wide by the given height, times the scale, and sits 16 per scale in
// from the work area's top-right corner: 2880 - 640 - 32 = 2208 and 50 + 32 = 82. The collapsed
// bar is 520 by 38 times the scale, centred, and 8 per scale below the top: (2880 - 1040) / 2 =
// 920. In the last case (1001 - 780) / 2 = 110.5 becomes 111.
TEST(CardRect, CardAtTheTopRightBarAtTheTopCentre) {
  struct Case {
    const char* what;
    Rect work_area;
    double scale;
    bool collapsed;
    std::uint32_t height;
    Rect expected;
  } cases[] = {
      {"expanded, retina", {0, 50, 2880, 1750}, 2.0, false, 420, {2208, 82, 640, 840}},
      {"collapsed, retina", {0, 50, 2880, 1750}, 2.0, true, 420, {920, 66, 1040, 76}},
      {"expanded, offset display", {-1920, 25, 1920, 1055}, 1.0, false, 300, {-1920 + 1584, 41, 320, 300}},
      {"halves round away from zero", {0, 0, 1001, 800}, 1.5, true, 420, {111, 12, 780, 57}},
  };
  for (auto& c : cases) EXPECT_EQ(card_rect(c.work_area, c.scale, c.collapsed, c.height), c.expected) << c.what;
}

struct CardFixture : OverlayFixture {
  std::shared_ptr<Window> card;
  std::shared_ptr<Window> main;

  void SetUp() override {
    OverlayFixture::SetUp();
    // The primary's work area is overridden to start 50 pixels down, and every expected y below
    // (82, 66) includes that offset. The side display is listed first, yet all expected positions
    // come from the primary.
    auto primary = testing::retina_at(0, 0);
    primary.work_area = Rect{0, 50, 2880, 1750};
    app->set_displays({testing::side_display(), primary});
    ASSERT_TRUE(create_control_card(app));
    card = app->window(kCardLabel);
    main = add_window("main");
  }

  // Puts an interpreter session (the true flag) into the running state, which is the condition
  // under which the card may show.
  void run_interpreter() {
    state::begin_session(app, "s", true, std::nullopt);
    state::set_session_status(app, "s", "running");
  }
};

TEST_F(CardFixture, CreatedHiddenOnTopProtectedAndOnEverySpace) {
  ASSERT_TRUE(create_control_card(app));  // already there: nothing
  auto s = card->state();
  EXPECT_EQ(s.url, "index.html?window=control-card");
  EXPECT_EQ(s.title, "Tolvex Interpreter");
  EXPECT_EQ(s.size, (Size{320, 420}));
  EXPECT_TRUE(s.always_on_top && s.content_protected && s.shadow);
  EXPECT_FALSE(s.visible || s.decorations || s.resizable || s.focusable || s.transparent);
  EXPECT_EQ((*card->ns_window())->collection_behavior(), 273u);
}

TEST_F(CardFixture, ShownOnlyForARunningInterpreterSession) {
  state::begin_session(app, "c", false, std::nullopt);
  state::set_session_status(app, "c", "running");
  sync_control_card(app);
  EXPECT_FALSE(card->state().visible) << "a captions session never shows the card";

  state::begin_session(app, "s", true, std::nullopt);
  sync_control_card(app);
  EXPECT_FALSE(card->state().visible) << "not before it runs";

  state::set_session_status(app, "s", "running");
  // The call reports success but only queues the work, so the window stays unchanged until
  // run_pending drains the main-thread queue.
  ASSERT_TRUE(refresh_control_card(app));
  EXPECT_FALSE(card->state().visible) << "only on the main thread";
  app->run_pending();
  EXPECT_TRUE(card->state().visible);
  // This is the expanded retina rect from card_rect's first case.
  EXPECT_EQ(card->state().position, (Position{2208, 82}));
  EXPECT_EQ(card->state().size, (Size{640, 840}));

  state::mark_stopped(app, "s");
  sync_control_card(app);
  EXPECT_FALSE(card->state().visible);
}

TEST_F(CardFixture, SwitchesPersistAndReplace) {
  run_interpreter();
  // The command stores the switch and queues a re-placement; after run_pending the card is the
  // centred bar at 920, 66, sized 1040x76.
  commands::set_card_collapsed(app, true);
  app->run_pending();
  EXPECT_TRUE(card->state().visible);
  EXPECT_EQ(card->state().position, (Position{920, 66}));
  EXPECT_EQ(card->state().size, (Size{1040, 76}));
  EXPECT_EQ(read_store(), R"({"cardCollapsed":true})");

  // Setting the switch back overwrites the stored value instead of adding a key, as the later
  // store text shows.
  commands::set_card_collapsed(app, false);
  app->run_pending();
  EXPECT_EQ(card->state().position, (Position{2208, 82}));

  ASSERT_TRUE(main->show());
  // Turning the card off hides it, clears card_visible in the snapshot and adds cardVisible next
  // to cardCollapsed in the store.
  commands::set_card_visible(app, false);
  app->run_pending();
  EXPECT_FALSE(card->state().visible);
  EXPECT_FALSE(state::snapshot(app).card_visible);
  EXPECT_EQ(read_store(), R"({"cardCollapsed":false,"cardVisible":false})");
}

TEST_F(CardFixture, ADraggedCardKeepsItsPlaceWhileOnlyItsHeightFollows) {
  run_interpreter();
  sync_control_card(app);
  ASSERT_TRUE(card->set_position({100, 100}));  // the user drags it by its header
  // A height report keeps a position set from outside and changes only the size: 300 times the
  // scale of 2 gives 600 high, still 640 wide.
  ASSERT_TRUE(commands::report_card_height(app, 300));
  EXPECT_EQ(card->state().position, (Position{100, 100}));
  EXPECT_EQ(card->state().size, (Size{640, 600}));

  // Hidden and shown again: back to its corner.
  ASSERT_TRUE(card->hide());
  // A sync after hiding places the card afresh, so the dragged position is lost.
  sync_control_card(app);
  EXPECT_EQ(card->state().position, (Position{2208, 82}));
}

TEST_F(CardFixture, ReportedHeightsAreClampedAndOnlyChangesResize) {
  run_interpreter();
  sync_control_card(app);
  struct Case {
    std::uint32_t reported, stored;
  } cases[] = {{100, 240}, {900, 600}, {420, 420}};
  for (auto& c : cases) {
    // Heights are clamped to 240..600 before storing, so 100 becomes 240 and 900 becomes 600; the
    // window height is the stored value times the scale of 2.
    set_card_height(app, c.reported);
    EXPECT_EQ(state->card_state.height, c.stored) << c.reported;
    EXPECT_EQ(card->state().size, (Size{640, c.stored * 2})) << c.reported;
  }
  // Shrinking the window by hand shows whether the next report resizes it; an unchanged stored
  // height of 420 leaves the 1x1 size alone.
  ASSERT_TRUE(card->set_size({1, 1}));
  set_card_height(app, 420);  // the same height again: no resize
  EXPECT_EQ(card->state().size, (Size{1, 1}));
}

TEST_F(CardFixture, HeightReportedWhileCollapsedIsUsedOnExpanding) {
  run_interpreter();
  state::set_card_collapsed(app, true);
  sync_control_card(app);
  // While collapsed, the report is stored but the bar keeps its fixed 1040x76 size; expanding then
  // uses 500 * 2 = 1000.
  set_card_height(app, 500);
  EXPECT_EQ(card->state().size, (Size{1040, 76}));
  commands::set_card_collapsed(app, false);
  app->run_pending();
  EXPECT_EQ(card->state().size, (Size{640, 1000}));
}

TEST_F(CardFixture, HidingTheCaptionsForcesTheCardWhenNothingElseIsOnScreen) {
  run_interpreter();
  // The floating card is switched off, so only forcing can bring it on screen.
  state::set_card_visible(app, false);
  ASSERT_TRUE(main->show());
  overlay::set_overlay_hidden(app, true);
  EXPECT_FALSE(state::snapshot(app).card_forced) << "the main window is still on screen";

  // The flag is cleared through state directly, so the next overlay call again goes from captions
  // shown to hidden, this time with the main window hidden.
  state::set_overlay_hidden(app, false);
  ASSERT_TRUE(main->hide());
  overlay::set_overlay_hidden(app, true);
  EXPECT_TRUE(state::snapshot(app).card_forced);
  // Forcing is recorded at once, but the card appears only after the queued main-thread work runs.
  app->run_pending();
  EXPECT_TRUE(card->state().visible);
}

TEST_F(CardFixture, ForcingNeedsEveryCondition) {
  struct Case {
    const char* what;
    bool interpreter, running, hidden, card_visible, forced, main_present;
    bool expected;
  } cases[] = {
      {"all met", true, true, true, false, false, true, true},
      {"no main window at all", true, true, true, false, false, false, true},
      {"captions session", false, true, true, false, false, true, false},
      {"not running", true, false, true, false, false, true, false},
      {"captions shown", true, true, false, false, false, true, false},
      {"floating card on", true, true, true, true, false, true, false},
  };
  for (auto& c : cases) {
    // Each case gets a fresh app, and main is added only where the case asks for it; a missing
    // main window allows forcing just as a hidden one does.
    reopen_app();
    if (c.main_present) add_window("main");
    state::begin_session(app, "s", c.interpreter, std::nullopt);
    if (c.running) state::set_session_status(app, "s", "running");
    state::set_overlay_hidden(app, c.hidden);
    state::set_card_visible(app, c.card_visible);
    // card_forced ends up true only for a running interpreter session with the captions hidden and
    // the floating card off.
    maybe_force_card(app);
    EXPECT_EQ(state::snapshot(app).card_forced, c.expected) << c.what;
  }
}

TEST_F(CardFixture, SwitchesLoadFromTheStore) {
  struct Case {
    const char* text;
    bool visible, collapsed;
  } cases[] = {
      {R"({"cardVisible":false,"cardCollapsed":true})", false, true},
      {R"({"cardVisible":"no","cardCollapsed":1})", true, false},
      {R"({"settings":{}})", true, false},
  };
  for (auto& c : cases) {
    reopen_app();
    // Values of the wrong type are ignored: "no" and 1 leave the defaults of visible true and
    // collapsed false, as does a store holding neither key.
    write_store(c.text);
    load_card_flags(app);
    auto s = state::snapshot(app);
    EXPECT_EQ(s.card_visible, c.visible) << c.text;
    EXPECT_EQ(s.card_collapsed, c.collapsed) << c.text;
  }
  reopen_app();
  // When the store cannot be opened, loading gives up quietly and emits no session-state event.
  app->fail_store_open("unavailable");
  load_card_flags(app);
  EXPECT_EQ(events.count("session-state"), 0u);
}

TEST_F(CardFixture, NoPrimaryOrNoCardMeansNoPlacement) {
  run_interpreter();
  // Without a primary display the card is never placed: it keeps its creation size of 320x420 and
  // no collapsed state is recorded.
  app->fail_display_query(App::DisplayQuery::Primary, "unavailable");
  place_control_card(app, false);
  EXPECT_EQ(card->state().size, (Size{320, 420}));
  EXPECT_FALSE(state->card_state.collapsed) << "never placed";

  // The fresh app from reopen_app has no card window, so sync and height reports have nothing to
  // act on and must simply return.
  reopen_app();
  run_interpreter();
  sync_control_card(app);  // no card window: nothing, no failure
  set_card_height(app, 300);
  SUCCEED();
}

}  // namespace
}  // namespace tolvex::overlay
