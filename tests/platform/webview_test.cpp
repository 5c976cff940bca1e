/*
 * Covers the App core without a server. Shared state objects are found by type and may be
 * registered only once. Events reach listeners with their exact payload and target, and a listener
 * stops hearing once its guard goes. Jobs posted from any thread run later on the thread that
 * drives the loop, and a panicking job does not stop the queue. Windows, displays, tray clicks and
 * environment paths are also exercised, with failures injected through the fail_ hooks.
 */
#include "platform/webview/app.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/webview/event_recorder.hpp"

namespace tolvex::platform::webview {
namespace {

struct Counter {
  int value = 0;
};

// Every test in this file uses the same fixed data and log directories.
AppHandle make_app() { return App::create({}, Paths{"/tmp/tolvex-test/data", "/tmp/tolvex-test/logs"}); }

TEST(WebviewApp, StateObjectsAreLookedUpByTypeAndRegisteredOnce) {
  auto app = make_app();
  EXPECT_EQ(app->try_state<Counter>(), nullptr);
  auto counter = std::make_shared<Counter>();
  app->manage(counter);
  EXPECT_EQ(app->try_state<Counter>(), counter);
  // Registering a second Counter throws PanicError and leaves the first one in place.
  EXPECT_THROW(app->manage(std::make_shared<Counter>()), PanicError);
}

TEST(WebviewApp, EventsReachListenersWithTargetAndExactPayload) {
  auto app = make_app();
  EventRecorder recorder(app);
  // The payload text is delivered byte for byte, with keys not reordered. A broadcast has an empty
  // target, while emit_to carries the window label.
  ASSERT_TRUE(app->emit("session-state", R"({"b":1,"a":2})"));
  ASSERT_TRUE(app->emit_to("main", "session-event", "null"));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "");
  EXPECT_EQ(events[0].payload, R"({"b":1,"a":2})");
  EXPECT_EQ(events[1].target, "main");
  EXPECT_EQ(recorder.count("session-event"), 1u);

  // Once emits are failed, emit returns that message and no listener is called, so the count stays
  // at 2.
  app->fail_emits("event loop closed");
  auto failed = app->emit("x", "1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "event loop closed");
  EXPECT_EQ(recorder.events().size(), 2u);
}

TEST(WebviewApp, RemovedListenerHearsNothingMore) {
  auto app = make_app();
  int heard = 0;
  auto guard = app->listen([&](const Event&) { ++heard; });
  app->emit("a", "1");
  // Dropping the guard unregisters the listener, so event "b" is not counted.
  guard.reset();
  app->emit("b", "1");
  EXPECT_EQ(heard, 1);
}

TEST(WebviewApp, PostedJobsRunOnTheLoopThreadInOrder) {
  auto app = make_app();
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread poster([&] {
    // Posting only queues the jobs; nothing runs until run_event_loop is called below on the
    // test's own thread.
    app->post([&] { order.push_back(1); });
    app->post([&] {
      order.push_back(2);
      ran_on = std::this_thread::get_id();
    });
    app->post([&] { app->exit(3); });
  });
  poster.join();
  // exit(3) ends the loop, and its code becomes run_event_loop's return value.
  EXPECT_EQ(app->run_event_loop(), 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Once the loop has exited, post refuses new jobs and returns false.
  EXPECT_FALSE(app->post([] {}));  // after exit the loop takes no more jobs
}

TEST(WebviewApp, PanickingJobDoesNotStopTheQueue) {
  auto app = make_app();
  // The current panic hook is taken and replaced with a silent one for the test, then put back
  // before the checks.
  auto saved = take_panic_hook();
  set_panic_hook([](const PanicInfo&) {});
  int ran = 0;
  app->post([] { panic("job failed"); });
  app->post([&] { ++ran; });
  // run_pending counts both jobs, the panicking one included, and the job after the panic still
  // runs.
  EXPECT_EQ(app->run_pending(), 2u);
  set_panic_hook(saved);
  EXPECT_EQ(ran, 1);
}

TEST(WebviewApp, WindowsAreStateObjectsWithLabels) {
  auto app = make_app();
  WindowConfig config;
  config.label = "overlay";
  config.transparent = true;
  config.always_on_top = true;
  config.visible = false;
  auto overlay = app->create_window(config);
  ASSERT_TRUE(overlay);
  // A second window with the same label is refused.
  EXPECT_FALSE(app->create_window(config));
  auto w = app->window("overlay");
  ASSERT_EQ(w, *overlay);
  EXPECT_EQ(w->is_visible(), false);
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_position({-1200, 40}));
  ASSERT_TRUE(w->set_size({800, 200}));
  ASSERT_TRUE(w->set_ignore_cursor_events(true));
  auto s = w->state();
  EXPECT_TRUE(s.visible && s.always_on_top && s.transparent && s.ignore_cursor_events);
  EXPECT_EQ(s.position, (Position{-1200, 40}));
  w->fail_calls("window is gone");
  EXPECT_EQ(w->show().error(), "window is gone");
  EXPECT_EQ(app->window("main"), nullptr);
}

TEST(WebviewApp, DisplaysAreConfigurable) {
  auto app = make_app();
  EXPECT_FALSE(app->primary_display());
  app->set_displays({{"Side", {-1920, 0}, {1920, 1080}, 1.0, false}, {"Built-in", {0, 0}, {3024, 1964}, 2.0, true}});
  EXPECT_EQ(app->primary_display()->name, "Built-in");
  EXPECT_EQ(app->displays().size(), 2u);
}

TEST(WebviewApp, TrayClickRunsTheMenuHandlerOnTheMainThread) {
  auto app = make_app();
  std::vector<std::string> clicked;
  TrayConfig config;
  config.id = "tray";
  config.menu = {std::make_shared<MenuItem>("open", "Open", true)};
  ASSERT_TRUE(app->create_tray(config, [&](AppHandle, const std::string& id) { clicked.push_back(id); }));
  ASSERT_TRUE(app->click_tray_item("tray", "open"));
  // Clicking only queues the handler; it runs when run_pending drains the queue. An unknown tray
  // id is refused.
  EXPECT_TRUE(clicked.empty());  // not before the main thread runs it
  app->run_pending();
  EXPECT_EQ(clicked, std::vector<std::string>{"open"});
  EXPECT_FALSE(app->click_tray_item("nope", "open"));
}

TEST(WebviewPaths, HomeOverrideHoldsEverything) {
  // setenv stays in effect for the rest of the process.
  setenv("TOLVEX_HOME", "/tmp/th", 1);
  auto paths = Paths::from_environment({});
  EXPECT_EQ(paths.data_dir, "/tmp/th/data");
  EXPECT_EQ(paths.log_dir, "/tmp/th/logs");
}

}  // namespace
}  // namespace tolvex::platform::webview
