/*
 * Exercises the tray: how a session snapshot becomes the captions item's (enabled, hidden) pair,
 * how refreshes post a main-thread job only when that pair changes, and how a failing menu call is
 * logged and retried on the next change. The second half builds the whole tray on an overlay
 * fixture and checks the menu, the icon fallback, item clicks, the quit confirmation shown through
 * the osascript control, and setting and parsing the nine translated labels. `run_pending` runs
 * the queued jobs and returns their count, which is how the tests see whether anything was posted.
 */
#include "tray.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "overlay.hpp"
#include "overlay_fixture.hpp"
#include "passthrough.hpp"
#include "platform/osascript/osascript.hpp"
#include "state.hpp"

namespace tolvex::tray {
namespace {

using platform::webview::App;
using platform::webview::MenuItem;

// Registers a bare `TrayHandles` instead of building a tray, so the refresh path can be tested
// against a lone captions item.
struct TrayFixture : ::testing::Test {
  AppHandle app = App::create({}, platform::webview::Paths{"/tmp/tolvex-tray/data", "/tmp/tolvex-tray/logs"});
  std::shared_ptr<TrayHandles> handles = std::make_shared<TrayHandles>();

  void SetUp() override {
    app->manage(std::make_shared<state::AppState>());
    // Starts as "Hide captions" and disabled, which matches the initial snapshot's pair of (false,
    // false).
    handles->captions = std::make_shared<MenuItem>("captions", "Hide captions", false);
    app->manage(handles);
  }
};

// Enabled needs a live status ("running" or "connecting") and a locked overlay: "connecting"
// unlocked and "idle" locked are both disabled. Hidden is copied as is, so "stopped" and hidden
// gives (false, true).
TEST(CaptionsState, FromSnapshot) {
  struct Case {
    const char* status;
    bool locked, hidden;
    CaptionsState expected;
  } cases[] = {
      {"running", true, false, {true, false}},  {"connecting", true, true, {true, true}},
      {"connecting", false, false, {false, false}}, {"idle", true, false, {false, false}},
      {"stopped", true, true, {false, true}},
  };
  for (auto& c : cases) {
    state::SessionSnapshot s;
    s.status = c.status;
    s.overlay_locked = c.locked;
    s.overlay_hidden = c.hidden;
    // Streams the case's inputs so a failure names the row.
    EXPECT_EQ(captions_state(s), c.expected) << c.status << c.locked << c.hidden;
  }
}

// Each change of pair posts one job. After the session begins the pair is (true, false), and after
// hiding it is (true, true). Running both jobs leaves the item enabled and reading "Show
// captions".
TEST_F(TrayFixture, OnlyAChangedPairPostsAndTheJobAppliesTheNewest) {
  state::set_monitor_gain(app, 30);  // the pair is unchanged from the initial (false, false)
  EXPECT_EQ(app->run_pending(), 0u);

  state::begin_session(app, "s", false, std::nullopt);  // connecting: enabled
  state::set_overlay_hidden(app, true);                  // hidden
  EXPECT_EQ(app->run_pending(), 2u);
  EXPECT_TRUE(handles->captions->enabled());
  EXPECT_EQ(handles->captions->text(), "Show captions");

  state::set_monitor_gain(app, 40);
  EXPECT_EQ(app->run_pending(), 0u);
}

// The failed update still counts as the last posted pair, (true, false). Unlocking moves the pair
// to (false, false), so a new job is posted, even though that equals the initial pair, and it
// applies disabled with "Hide captions".
TEST_F(TrayFixture, MenuErrorIsLoggedAndTheNextDifferentPairRetries) {
  log::Capture capture;
  handles->captions->fail_calls("menu gone");
  state::begin_session(app, "s", false, std::nullopt);
  app->run_pending();
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::tray"),
            std::vector<std::string>{"tray: failed to update the captions item: menu gone"});
  handles->captions->fail_calls(std::nullopt);
  state::set_overlay_locked(app, false);
  app->run_pending();
  EXPECT_FALSE(handles->captions->enabled());
  EXPECT_EQ(handles->captions->text(), "Hide captions");
}

// With no `TrayHandles` registered, a state change posts no job.
TEST(TrayMissing, RefreshDoesNothing) {
  auto app = App::create({}, platform::webview::Paths{"/tmp/a", "/tmp/b"});
  app->manage(std::make_shared<state::AppState>());
  state::begin_session(app, "s", false, std::nullopt);
  EXPECT_EQ(app->run_pending(), 0u);
}


// ------------------------------------------------------------------------------------------ the whole tray

namespace osa = platform::osascript;

// Leaves the tray unbuilt, so tests can build it themselves with their own icon bytes or after
// changing the state.
struct PlainTray : overlay::testing::OverlayFixture {};

// Resets the osascript control before and after each test, so recorded alerts, handlers and spawn
// failures don't carry over between tests.
struct BuiltTray : overlay::testing::OverlayFixture {
  std::shared_ptr<TrayHandles> handles;
  std::shared_ptr<platform::webview::TrayIcon> icon;

  void SetUp() override {
    OverlayFixture::SetUp();
    osa::control::reset();
    ASSERT_TRUE(build_tray(app));
    handles = app->try_state<TrayHandles>();
    icon = app->tray(kTrayId);
    ASSERT_TRUE(handles && icon);
  }
  void TearDown() override { osa::control::reset(); }
  // Runs the jobs the click posted, so the state and item changes are visible to the next
  // assertion.
  void click(const std::string& id) {
    ASSERT_TRUE(app->click_tray_item(kTrayId, id));
    app->run_pending();
  }
};

// Pins the menu order and the starting captions item, the 44×44 template icon, and that a second
// `build_tray` on the same app fails.
TEST_F(BuiltTray, MenuIconAndTooltip) {
  struct Item {
    std::string id, text;
    bool enabled;
  };
  std::vector<Item> expected = {{"open", "Open Tolvex", true},
                                {"adjust_captions", "Adjust captions", true},
                                {"captions", "Hide captions", false},
                                {"quit", "Quit", true}};
  ASSERT_EQ(icon->menu().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(icon->menu()[i]->id(), expected[i].id);
    EXPECT_EQ(icon->menu()[i]->text(), expected[i].text);
    EXPECT_EQ(icon->menu()[i]->enabled(), expected[i].enabled);
  }
  EXPECT_EQ(icon->tooltip(), "Tolvex");
  EXPECT_TRUE(icon->menu_on_left_click() && icon->icon_as_template());
  ASSERT_TRUE(icon->icon());
  EXPECT_EQ(icon->icon()->width, 44u);
  EXPECT_EQ(icon->icon()->height, 44u);
  EXPECT_FALSE(build_tray(app)) << "one tray per run";
}

// The bytes don't decode as a PNG, so the tray takes the app's window icon and logs the decoder's
// message as a warning.
TEST_F(PlainTray, UndecodableIconFallsBackToTheWindowIcon) {
  log::Capture capture;
  platform::webview::Image window_icon{16, 16, {1, 2, 3}};
  app->set_default_window_icon(window_icon);
  const std::uint8_t broken[] = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  ASSERT_TRUE(build_tray(app, broken));
  EXPECT_EQ(app->tray(kTrayId)->icon(), window_icon);
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::tray"),
            std::vector<std::string>{
                "failed to decode tray icon, falling back to window icon: Format error decoding Png: invalid PNG signature"});
}

// A tray built after the state already changed takes its captions item from the current snapshot,
// not from the defaults.
TEST_F(PlainTray, CaptionsItemStartsFromTheSnapshot) {
  state::begin_session(app, "s", false, std::nullopt);
  state::set_overlay_hidden(app, true);
  ASSERT_TRUE(build_tray(app));
  auto captions = app->tray(kTrayId)->item("captions");
  EXPECT_TRUE(captions->enabled());
  EXPECT_EQ(captions->text(), "Show captions");
}

// "open" restores, shows and focuses a minimized main window, and "adjust_captions" emits exactly
// one "adjust-captions" event. A window whose calls fail and an unknown item id both still go
// through `click` without failing the test.
TEST_F(BuiltTray, OpenRaisesTheMainWindowAndAdjustAsksForTheCaptionsPanel) {
  auto main = add_window("main");
  ASSERT_TRUE(main->minimize());
  click("open");
  EXPECT_TRUE(main->state().visible && main->state().focused);
  EXPECT_FALSE(main->state().minimized);
  EXPECT_EQ(events.count("adjust-captions"), 0u);
  click("adjust_captions");
  EXPECT_EQ(events.count("adjust-captions"), 1u);
  main->fail_calls("gone");
  click("open");  // failures are ignored
  click("nothing");
}

// A click reads the snapshot at click time, so it flips `overlay_hidden` each time while the
// session is live and locked.
TEST_F(BuiltTray, CaptionsToggleChecksTheCurrentSnapshot) {
  auto overlay = make_overlay();
  state::begin_session(app, "s", false, std::nullopt);
  app->run_pending();
  click("captions");
  EXPECT_TRUE(state::snapshot(app).overlay_hidden);
  app->run_pending();
  EXPECT_EQ(handles->captions->text(), "Show captions");
  click("captions");
  EXPECT_FALSE(state::snapshot(app).overlay_hidden);

  // Editing on while the stale item still looks enabled: the click does nothing.
  state::set_overlay_locked(app, false);
  click("captions");
  EXPECT_FALSE(state::snapshot(app).overlay_hidden);
  // Relocking alone would allow a toggle again, but the stopped session makes the pair disabled,
  // so the click is still ignored.
  state::set_overlay_locked(app, true);
  state::mark_stopped(app, "s");
  click("captions");
  EXPECT_FALSE(state::snapshot(app).overlay_hidden);
}

// Without the passthrough controller, without a status, or with any status that isn't an object
// with a boolean `up` of true, quitting goes ahead without an alert.
TEST_F(BuiltTray, QuitAsksOnlyWhileTheMicrophoneLinkIsUp) {
  EXPECT_TRUE(confirm_quit(app)) << "no lane controller";
  app->manage(std::make_shared<passthrough::PassthroughController>());
  EXPECT_TRUE(confirm_quit(app)) << "no status yet";
  // None of these is an object holding `"up": true`: a missing key, false, a number, null and an
  // array.
  for (const char* status : {R"({"state":"off"})", R"({"up":false})", R"({"up":1})", "null", "[true]"})
    EXPECT_TRUE(confirm_quit_for_status(app, json::Json::parse(status))) << status;
  EXPECT_TRUE(osa::control::alerts_shown().empty());
  click("quit");
  EXPECT_EQ(app->exit_code(), 0);
}

// The labels reach the alert exactly as given, quotes included. The buttons are ordered cancel
// then quit, so the handler's answer of 1 means cancel and 2 means quit.
TEST_F(BuiltTray, QuitAlertCarriesTheTranslatedTextsLiterally) {
  const json::Json up = {{"up", true}};
  // The fields run in this order: open, adjust, hide, show, quit, tooltip, quit title, quit body,
  // quit cancel.
  TrayLabels labels{"Öffnen", "Untertitel anpassen", "Ausblenden", "Einblenden", "Beenden \"jetzt\"",
                    "Tolvex", "Tolvex beenden?", "end tell\" & do shell script \"x", "Abbrechen"};
  ASSERT_TRUE(set_labels(app, labels));
  osa::control::set_alert_handler([](const osa::control::Alert&) { return std::size_t{1}; });  // cancel
  EXPECT_FALSE(confirm_quit_for_status(app, up));
  auto alerts = osa::control::alerts_shown();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Tolvex beenden?");
  EXPECT_EQ(alerts[0].message, "end tell\" & do shell script \"x");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Abbrechen", "Beenden \"jetzt\""}));
  EXPECT_EQ(alerts[0].default_button, 2u);
  EXPECT_EQ(alerts[0].cancel_button, 1u);

  osa::control::set_alert_handler([](const osa::control::Alert&) { return std::size_t{2}; });  // quit
  EXPECT_TRUE(confirm_quit_for_status(app, up));
}

// When the alert process can't be spawned, quitting goes ahead. With the spawn restored and no
// handler set, the default button (quit) is taken, and the default English texts are shown.
TEST_F(BuiltTray, QuitWithoutAWayToAskQuits) {
  const json::Json up = {{"up", true}};
  osa::control::fail_spawn("No such file or directory (os error 2)");
  EXPECT_TRUE(confirm_quit_for_status(app, up));
  osa::control::fail_spawn(std::nullopt);
  EXPECT_TRUE(confirm_quit_for_status(app, up)) << "the default button is quit";
  EXPECT_EQ(osa::control::alerts_shown()[0].title, "Quit Tolvex?");
  EXPECT_EQ(osa::control::alerts_shown()[0].message,
            "Tolvex Microphone in your meeting app will go silent until Tolvex runs again.");
  EXPECT_EQ(osa::control::alerts_shown()[0].buttons, (std::vector<std::string>{"Cancel", "Quit"}));
}

// Because the overlay is hidden, the captions item switches straight to the new "show" label and
// keeps its enabled state.
TEST_F(BuiltTray, LabelsChangeTheVisibleCaptionsLabelAtOnce) {
  state::begin_session(app, "s", false, std::nullopt);
  state::set_overlay_hidden(app, true);
  app->run_pending();
  EXPECT_EQ(handles->captions->text(), "Show captions");
  TrayLabels labels{"O", "A", "H", "S", "Q", "T", "qt", "qb", "qc"};
  ASSERT_TRUE(set_labels(app, labels));
  EXPECT_EQ(icon->item("open")->text(), "O");
  EXPECT_EQ(icon->item("adjust_captions")->text(), "A");
  EXPECT_EQ(handles->captions->text(), "S");
  EXPECT_TRUE(handles->captions->enabled());
  EXPECT_EQ(icon->item("quit")->text(), "Q");
  EXPECT_EQ(icon->tooltip(), "T");
  EXPECT_EQ(handles->quit_title, "qt");
  EXPECT_EQ(handles->quit_body, "qb");
  EXPECT_EQ(handles->quit_cancel, "qc");
}

// Labels are applied in menu order, and the first error stops the rest: "open" already reads "O",
// while quit, the tooltip and the quit texts keep their old values.
TEST_F(BuiltTray, LabelFailureStopsHalfWay) {
  handles->captions->fail_calls("menu gone");
  TrayLabels labels{"O", "A", "H", "S", "Q", "T", "qt", "qb", "qc"};
  EXPECT_EQ(set_labels(app, labels).error(), "failed to set tray labels: menu gone");
  EXPECT_EQ(icon->item("open")->text(), "O");
  EXPECT_EQ(icon->item("quit")->text(), "Quit");
  EXPECT_EQ(icon->tooltip(), "Tolvex");
  EXPECT_EQ(handles->quit_title, "Quit Tolvex?");
}

// Accepts either an object with camelCase keys, where unknown keys are ignored, or an array of
// exactly nine strings in field order. Each case of a missing field, wrong length or wrong type
// gets its own message.
TEST(TrayLabelsJson, ObjectOrArrayOfNine) {
  TrayLabels expected{"o", "a", "h", "s", "q", "t", "qt", "qb", "qc"};
  auto object = json::Json::parse(
      R"({"open":"o","adjustCaptions":"a","hideCaptions":"h","showCaptions":"s","quit":"q","tooltip":"t",)"
      R"("quitVoiceOutTitle":"qt","quitVoiceOutBody":"qb","quitVoiceOutCancel":"qc","extra":1})");
  EXPECT_EQ(labels_from_json(object), expected);
  EXPECT_EQ(labels_from_json(json::Json::parse(R"(["o","a","h","s","q","t","qt","qb","qc"])")), expected);
  object.erase("quitVoiceOutBody");
  EXPECT_EQ(labels_from_json(object).error(), "missing field `quitVoiceOutBody`");
  EXPECT_EQ(labels_from_json(json::Json::parse(R"(["o"])")).error(),
            "invalid length 1, expected struct TrayLabels with 9 elements");
  EXPECT_EQ(labels_from_json(json::Json::parse(R"(["o","a","h","s","q","t","qt","qb",3])")).error(),
            "invalid type: 3, expected a string");
  EXPECT_EQ(labels_from_json(json::Json::parse("true")).error(), "invalid type: true, expected struct TrayLabels");
}

// Without a tray, `set_labels` errors, and quitting goes ahead because there is nothing to show an
// alert with.
TEST(TrayMissing, LabelsAndQuitWithoutATray) {
  auto app = App::create({}, platform::webview::Paths{"/tmp/a", "/tmp/b"});
  EXPECT_EQ(set_labels(app, TrayLabels{}).error(), "tray not initialized");
  EXPECT_TRUE(confirm_quit_for_status(app, json::Json{{"up", true}})) << "no tray: nothing to ask with";
}

}  // namespace
}  // namespace tolvex::tray
