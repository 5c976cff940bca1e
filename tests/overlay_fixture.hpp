// A desktop for the overlay, card and tray tests: an application with AppState, two displays (a retina
// primary and a side display to its left), an event recorder and a store folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "overlay.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/event_recorder.hpp"
#include "state.hpp"

namespace tolvex::overlay {

// Lets gtest print a layout when an equality check fails; a missing monitor name prints as
// "(none)" so it is told apart from any real name.
inline void PrintTo(const OverlayLayout& l, std::ostream* os) {
  *os << "{" << (l.monitor_name ? *l.monitor_name : "(none)") << ", " << l.x_pct << ", " << l.y_pct << ", "
      << l.width_pct << ", " << l.height_pct << "}";
}

}  // namespace tolvex::overlay

namespace tolvex::platform::webview {

// Same printing hook for rectangles, so a failed placement check shows x, y, width and height.
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

}  // namespace tolvex::platform::webview

namespace tolvex::overlay::testing {

// Retina primary display of 2880 x 1800 physical pixels at scale 2.0; the origin is a parameter so
// expected layouts can be built for it wherever it sits.
inline Display retina_at(std::int32_t x, std::int32_t y) { return {"Built-in", {x, y}, {2880, 1800}, 2.0, true}; }
// Non-primary 1920 x 1080 display at scale 1.0 whose origin (-1920, 100) puts it wholly left of x
// = 0 and 100 pixels lower.
inline Display side_display() { return {"Side", {-1920, 100}, {1920, 1080}, 1.0, false}; }

// Keeps the event recorder behind a pointer so reopen_app can bind a new recorder to each new app;
// every query forwards to the current recorder.
class Recorded {
 public:
  void reset(const AppHandle& app) {
    recorder_.reset();
    recorder_ = std::make_unique<platform::webview::EventRecorder>(app);
  }
  std::vector<platform::webview::Event> events() const { return recorder_->events(); }
  std::vector<platform::webview::Event> named(const std::string& name) const { return recorder_->named(name); }
  std::size_t count(const std::string& name) const { return recorder_->count(name); }
  void clear() { recorder_->clear(); }

 private:
  std::unique_ptr<platform::webview::EventRecorder> recorder_;
};

// Each test gets a root folder named after its suite and test, under TOLVEX_HOME or else the
// system temp directory, so tests never share a store file.
struct OverlayFixture : ::testing::Test {
  std::filesystem::path root;
  platform::webview::Paths paths;
  AppHandle app;
  std::shared_ptr<state::AppState> state;
  Recorded events;

  void SetUp() override {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // An empty TOLVEX_HOME is treated like an unset one.
    const char* home = std::getenv("TOLVEX_HOME");
    root = std::filesystem::path(home && *home ? home : std::filesystem::temp_directory_path().string()) /
           "overlay" / (std::string(info->test_suite_name()) + "." + info->name());
    // Paths must be set before reopen_app, which deletes root and recreates only the data folder.
    paths = {root / "data", root / "logs"};
    reopen_app();
  }

  // A fresh application (and an empty store folder), for tests that loop over cases.
  void reopen_app() {
    // Wipes whatever a previous test or loop case wrote, so a settings.json left behind cannot
    // change what the new app loads.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(paths.data_dir);
    // Drops the old recorder while the app it listens to is still held, since app is replaced on
    // the next line.
    events = Recorded{};
    app = platform::webview::App::create({}, paths);
    state = std::make_shared<state::AppState>();
    // The app and the test share this one AppState, so tests can set flags such as overlay_editing
    // directly and read what the code under test wrote.
    app->manage(state);
    set_default_displays();
    // Attached last, after the displays are set.
    events.reset(app);
  }

  // Side display listed first, retina primary second; tests where the primary cannot be read rely
  // on the side display being first.
  void set_default_displays() { app->set_displays({side_display(), retina_at(0, 0)}); }

  // Uses EXPECT rather than ASSERT so the test goes on; the returned pointer may be null if
  // creation failed.
  std::shared_ptr<Window> make_overlay() {
    EXPECT_TRUE(create_overlay_window(app));
    return app->window(kOverlayLabel);
  }

  // Creates a hidden window with the given label; on failure the expectation records it and
  // nullptr is returned.
  std::shared_ptr<Window> add_window(const std::string& label) {
    platform::webview::WindowConfig config;
    config.label = label;
    config.visible = false;
    auto w = app->create_window(config);
    EXPECT_TRUE(w);
    return w ? *w : nullptr;
  }

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call reads it.
  void write_store(const std::string& text) { std::ofstream(paths.data_dir / "settings.json") << text; }

  // Returns the whole settings file as text, or an empty string if it does not exist.
  std::string read_store() const {
    std::ifstream in(paths.data_dir / "settings.json");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

}  // namespace tolvex::overlay::testing
