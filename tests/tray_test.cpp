#include "tray.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "state.hpp"

namespace tolvex::tray {
namespace {

using platform::webview::App;
using platform::webview::MenuItem;

struct TrayFixture : ::testing::Test {
  AppHandle app = App::create({}, platform::webview::Paths{"/tmp/tolvex-tray/data", "/tmp/tolvex-tray/logs"});
  std::shared_ptr<TrayHandles> handles = std::make_shared<TrayHandles>();

  void SetUp() override {
    app->manage(std::make_shared<state::AppState>());
    handles->captions = std::make_shared<MenuItem>("captions", "Hide captions", false);
    app->manage(handles);
  }
};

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
    EXPECT_EQ(captions_state(s), c.expected) << c.status << c.locked << c.hidden;
  }
}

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

TEST(TrayMissing, RefreshDoesNothing) {
  auto app = App::create({}, platform::webview::Paths{"/tmp/a", "/tmp/b"});
  app->manage(std::make_shared<state::AppState>());
  state::begin_session(app, "s", false, std::nullopt);
  EXPECT_EQ(app->run_pending(), 0u);
}

}  // namespace
}  // namespace tolvex::tray
