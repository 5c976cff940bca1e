// The application's assembly, its set-up routine and its handlers on an in-process desktop.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/coreaudio/input.hpp"
#include "audio/output.hpp"
#include "audio/playback.hpp"
#include "commands.hpp"
#include "common/log.hpp"
#include "fonts.hpp"
#include "overlay.hpp"
#include "passthrough.hpp"
#include "platform/webview/event_recorder.hpp"
#include "platform/webview/invoke.hpp"
#include "platform/webview/store.hpp"
#include "run/run.hpp"
#include "run/single_instance.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace tolvex::run {
namespace {

namespace wv = platform::webview;
namespace fs = std::filesystem;

// The root folder comes from TOLVEX_HOME, or the system temp directory if that variable is unset.
// The named folder is wiped and recreated, so each caller starts empty, and two callers using the
// same name share and clear one folder.
fs::path fresh_dir(const std::string& name) {
  const char* home = std::getenv("TOLVEX_HOME");
  fs::path dir = fs::path(home ? home : fs::temp_directory_path().string()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Describes one primary display of the given size, which is what setup measures the main window
// against.
wv::Display display(std::uint32_t w, std::uint32_t h) {
  wv::Display d;
  d.name = "Display";
  d.size = {w, h};
  d.primary = true;
  return d;
}

// A built application as `run` leaves it before set-up: the four states, the handlers and the main window.
struct Assembled {
  // The display is set before assemble and before the main window is created, so later sizing sees
  // it. The main window is 1100 by 720; with the default 2880 by 1800 monitor it fits and keeps
  // that size.
  explicit Assembled(const std::string& name, wv::Size monitor = {2880, 1800}) {
    auto dir = fresh_dir(name);
    app = wv::App::create({}, wv::Paths{dir / "data", dir / "logs"});
    app->set_displays({display(monitor.width, monitor.height)});
    assemble(app);
    wv::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.size = {1100, 720};
    EXPECT_TRUE(app->create_window(main));
  }
  // run_pending after the exit event lets any main-thread jobs queued by the exit handler finish
  // before the app is destroyed.
  ~Assembled() {
    on_run_event(app, RunEvent::ExitRequested);  // ends the playback thread and the lane
    app->run_pending();
  }
  // Writes the whole settings object under the "settings" key of the app store; if the store
  // cannot be opened, the ASSERT returns from this function early.
  void store_settings(const json::Json& settings) {
    auto store = app->store(kStoreFile);
    ASSERT_TRUE(store);
    (*store)->set("settings", settings);
  }
  wv::AppHandle app;
};

// Assembly alone must register the app, font, output engine and passthrough states, and the raw
// lane starts unarmed.
TEST(Assembly, RegistersTheSharedStateAndTheHandlers) {
  Assembled a("assembly");
  EXPECT_TRUE(a.app->try_state<state::AppState>());
  EXPECT_TRUE(a.app->try_state<fonts::FontState>());
  auto engine = a.app->try_state<audio::output::OutputEngineHandle>();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->engine);
  auto controller = a.app->try_state<passthrough::PassthroughController>();
  ASSERT_TRUE(controller);
  EXPECT_FALSE(controller->raw_lane_armed());

  // The dispatcher answers a known command and hands back an unknown one.
  std::vector<wv::InvokeAnswer> answers;
  // The resolver appends by reference and the size is checked straight after the loop, so both
  // commands must answer before invoke returns.
  for (std::string cmd : {"get_session_state", "no_such_command"})
    a.app->invoke(wv::Invocation{a.app, cmd, json::Json::object(), "main",
                                 wv::Resolver([&](wv::InvokeAnswer ans) { answers.push_back(std::move(ans)); })});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].kind, wv::InvokeAnswer::Kind::Value);
  // A fresh app reports an idle session, so the serialized answer must contain status "idle".
  EXPECT_NE(answers[0].text.find("\"status\":\"idle\""), std::string::npos) << answers[0].text;
  EXPECT_EQ(answers[1].text, "Command no_such_command not found");

  // The window-event handler is the one closing the main window reaches.
  ASSERT_TRUE(a.app->request_close("main"));
  a.app->run_pending();
  EXPECT_FALSE(a.app->window("main")->state().closed);
}

// After setup, the overlay and control-card windows exist but are hidden. Tray, playback and
// capture states are registered, no hotkey is registered when no settings are stored, the startup
// line is logged and a first-launch marker appears in the data folder.
TEST(Setup, BringsUpWindowsTrayPlaybackAndCapture) {
  Assembled a("setup");
  // The capture is created before setup, so the first Info message for kLogTarget is the startup
  // line.
  log::Capture logs;
  ASSERT_TRUE(setup(a.app));
  for (auto label : {"overlay", "control-card"}) {
    auto w = a.app->window(label);
    ASSERT_TRUE(w) << label;
    EXPECT_FALSE(w->state().visible) << label;
  }
  EXPECT_TRUE(a.app->try_state<tray::TrayHandles>());
  EXPECT_TRUE(a.app->try_state<audio::playback::PlaybackHandle>());
  EXPECT_TRUE(a.app->try_state<audio::coreaudio::input::CaptureEngine>());
  auto hotkey = a.app->try_state<commands::VoiceModeHotkeyState>();
  ASSERT_TRUE(hotkey);
  EXPECT_FALSE(hotkey->accelerator);
  EXPECT_TRUE(a.app->shortcuts().empty());
  EXPECT_EQ(logs.messages(log::Level::Info, kLogTarget).front(), "Tolvex 1.20.3 starting (debug: true)");
  EXPECT_TRUE(fs::exists(a.app->paths().data_dir / "first-launch"));
}

// SetupSeams swaps individual setup steps for stubs, so these blocks show which failures stop
// setup and which are only logged.
TEST(Setup, AbortsOnlyOnTheOverlayWindowAndTheShortcutService) {
  {
    Assembled a("abort-overlay");
    SetupSeams seams;
    seams.create_overlay = [](const wv::AppHandle&) -> Status { return fail("no overlay for you"); };
    auto result = setup(a.app, seams);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no overlay for you");
    // When overlay creation fails, playback is never registered, so setup stops before it starts
    // playback.
    EXPECT_FALSE(a.app->try_state<audio::playback::PlaybackHandle>());
  }
  {
    Assembled a("abort-shortcuts");
    SetupSeams seams;
    seams.add_shortcut_service = [](const wv::AppHandle&) -> Status { return fail("shortcuts unavailable"); };
    auto result = setup(a.app, seams);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "shortcuts unavailable");
  }
  {
    // An unreadable store, a failing main window and a broken lane configuration only cost their feature.
    Assembled a("no-abort");
    // A voiceOut setting with an unknown hotkey preset, together with a main window whose every
    // call fails, still lets setup succeed; the hotkey failure turns into a warning.
    a.store_settings({{"voiceWizardDone", true}, {"micMode", "voiceOut"}, {"voiceModeHotkey", "bogus-preset"}});
    a.app->window("main")->fail_calls("window gone");
    log::Capture logs;
    ASSERT_TRUE(setup(a.app));
    EXPECT_TRUE(a.app->window("overlay"));
    bool warned = false;
    // The warning may be any of the captured Warn messages, so they are searched rather than one
    // being picked by position.
    for (auto& m : logs.messages(log::Level::Warn, kLogTarget)) warned |= m.starts_with("mode-toggle hotkey unavailable: ");
    EXPECT_TRUE(warned);
  }
  {
    Assembled a("store-fails");
    a.app->fail_store_open("store is broken");
    log::Capture logs;
    ASSERT_TRUE(setup(a.app));
    // An unopenable store makes setup fall back without any warning under kLogTarget.
    EXPECT_TRUE(logs.messages(log::Level::Warn, kLogTarget).empty());
  }
}

// Each row stores settings and then counts registered shortcuts. Only voiceOut mode registers one,
// unless the lane is switched off or the preset is "none"; a non-string preset such as 7 still
// registers.
TEST(Setup, RegistersTheVoiceModeHotkeyFromTheStoredSettings) {
  struct Case {
    const char* name;
    json::Json settings;
    bool registered;
  };
  const Case cases[] = {
      {"voice out, lane setting absent", {{"micMode", "voiceOut"}}, true},
      {"voice out, lane switched off", {{"micMode", "voiceOut"}, {"voicePassthroughEnabled", false}}, false},
      {"voice out, preset of another type", {{"micMode", "voiceOut"}, {"voiceModeHotkey", 7}}, true},
      {"voice out, preset none", {{"micMode", "voiceOut"}, {"voiceModeHotkey", "none"}}, false},
      {"captions mode", {{"micMode", "captions"}}, false},
  };
  for (const auto& c : cases) {
    // The row's offset in the array, 0 to 4, gives each row its own folder, "hotkey-0" through
    // "hotkey-4".
    Assembled a(std::string("hotkey-") + std::to_string(&c - cases));
    a.store_settings(c.settings);
    ASSERT_TRUE(setup(a.app)) << c.name;
    EXPECT_EQ(a.app->shortcuts().size(), c.registered ? 1u : 0u) << c.name;
  }
}

// Each side of the 1100 by 720 main window is clipped to its monitor on its own. A 1000 by 1800
// monitor gives 1000 by 720, 1024 by 600 gives 1024 by 600, and 2880 by 1800 leaves 1100 by 720.
TEST(Setup, ShrinksTheMainWindowOnlyWhereItIsLargerThanItsMonitor) {
  struct Case {
    wv::Size monitor;
    wv::Size expected;
  };
  for (auto c : {Case{{1000, 1800}, {1000, 720}}, Case{{1024, 600}, {1024, 600}}, Case{{2880, 1800}, {1100, 720}}}) {
    Assembled a("fit", c.monitor);
    ASSERT_TRUE(setup(a.app));
    EXPECT_EQ(*a.app->window("main")->outer_size(), c.expected) << c.monitor.width << "x" << c.monitor.height;
  }
}

// Closing main only hides it and also ends overlay editing, while closing the card collapses it.
// Neither close actually closes a window or starts an exit.
TEST(WindowEvents, ClosingMainHidesItAndClosingTheCardCollapsesIt) {
  Assembled a("close");
  ASSERT_TRUE(setup(a.app));
  // Runs the main-thread work that setup left queued, so it cannot interfere with the close events
  // that follow.
  a.app->run_pending();
  auto main = a.app->window("main");
  ASSERT_TRUE(main->show());
  auto state = a.app->try_state<state::AppState>();
  ASSERT_TRUE(overlay::set_overlay_editing(a.app, true));
  ASSERT_TRUE(state->overlay_editing.load());

  ASSERT_TRUE(a.app->request_close("main"));
  ASSERT_TRUE(a.app->request_close("control-card"));
  a.app->run_pending();
  a.app->run_pending();
  EXPECT_FALSE(main->state().closed);
  EXPECT_FALSE(main->state().visible);
  EXPECT_FALSE(state->overlay_editing.load());
  EXPECT_FALSE(a.app->window("control-card")->state().closed);
  EXPECT_TRUE(state::snapshot(a.app).card_collapsed);
  EXPECT_FALSE(a.app->exiting());
}

// Ten overlay moves made while the drag is armed are counted, a move of another window is not, and
// only one overlay-moved event is emitted, after which the drag is disarmed.
TEST(WindowEvents, ASettledStreamOfOverlayMovesIsHandledOnce) {
  Assembled a("moves");
  ASSERT_TRUE(setup(a.app));
  a.app->run_pending();
  wv::EventRecorder events(a.app);
  auto overlay_window = a.app->window("overlay");
  auto state = a.app->try_state<state::AppState>();
  ASSERT_TRUE(overlay_window->set_position({40, 40}));
  state->overlay_drag_armed.store(true);
  // Ten moves in a row, with no main-thread pumping in between.
  for (int i = 0; i < 10; ++i) on_window_event(a.app, overlay_window, WindowMoved{});
  // Moves of other windows count for nothing.
  on_window_event(a.app, a.app->window("main"), WindowMoved{});
  EXPECT_EQ(state->overlay_moves.load(), 10u);

  // The settled move arrives as one main-thread job; bounded wait, not a timing claim.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (events.count("overlay-moved") == 0 && std::chrono::steady_clock::now() < deadline) {
    a.app->run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(events.count("overlay-moved"), 1u);
  EXPECT_FALSE(state->overlay_drag_armed.load());
}

// The first acquire holds the instance, and the second finds it held and forwards its arguments to
// the first one's callback. The app's handler then shows and focuses the hidden main window, and
// releasing the first holder lets a third acquire succeed.
TEST(SecondLaunch, IsHandedToTheRunningInstanceWhichShowsItsMainWindow) {
  Assembled a("second");
  auto dir = fresh_dir("instance");
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen_args;
  // The callback may run on another thread, so it stores the arguments under the mutex and wakes
  // the waiter; its string argument is ignored.
  auto first = SingleInstance::acquire(dir, {"tolvex"}, "/", [&](std::vector<std::string> args, std::string) {
    std::lock_guard lock(m);
    seen_args = std::move(args);
    cv.notify_all();
  });
  // The outer check is that acquire succeeded, and the inner value is whether this caller now
  // holds the instance.
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  // No callback is given because this caller is expected not to hold the instance.
  auto second = SingleInstance::acquire(dir, {"tolvex", "--again"}, "/tmp", nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  {
    std::unique_lock lock(m);
    // The predicate guards against spurious wakeups; the wait gives up after 10 s.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen_args.empty(); }));
    EXPECT_EQ(seen_args, (std::vector<std::string>{"tolvex", "--again"}));
  }

  auto main = a.app->window("main");
  ASSERT_TRUE(main->hide());
  log::Capture logs;
  on_second_instance(a.app, seen_args, "/tmp");
  EXPECT_TRUE(main->state().visible);
  EXPECT_TRUE(main->state().focused);
  EXPECT_TRUE(logs.contains(log::Level::Info, "second launch blocked; focusing existing main window"));

  // Once the first instance is gone, the next launch is the first again.
  first->reset();
  auto third = SingleInstance::acquire(dir, {"tolvex"}, "/", nullptr);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

// Runs once with the session slot free and once with its lock held elsewhere. The exit request
// always sends Shutdown to playback and saves the store to settings.json. It stops and clears the
// session only when it can take the slot lock.
TEST(ExitHandler, StopsTheSessionUnlessItsLockIsHeldAndSavesTheStore) {
  for (bool lock_held : {false, true}) {
    Assembled a(lock_held ? "exit-busy" : "exit-free");
    // A playback handle of our own, to see what the exit sends it.
    auto [tx, rx] = unbounded_channel<audio::playback::PlaybackCmd>();
    a.app->manage(std::make_shared<audio::playback::PlaybackHandle>(audio::playback::PlaybackHandle{tx}));
    auto state = a.app->try_state<state::AppState>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
      // The guard is scoped, so the slot is unlocked again right after the session is placed in
      // it.
      auto guard = state->session_slot->try_lock();
      ASSERT_TRUE(guard);
      **guard = std::make_shared<session::ActiveSession>("s-1", stop, std::nullopt);
    }
    std::optional<session::SessionSlot::Guard> held;
    // Holding the guard makes the exit handler's try_lock fail.
    if (lock_held) held = state->session_slot->try_lock();
    a.store_settings({{"uiLanguage", "de"}});

    // Sending Ready first shows that only ExitRequested triggers the shutdown work.
    on_run_event(a.app, RunEvent::Ready);  // not an exit: nothing happens
    EXPECT_FALSE(rx.try_recv());
    on_run_event(a.app, RunEvent::ExitRequested);

    auto cmd = rx.try_recv();
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(std::holds_alternative<audio::playback::Shutdown>(*cmd));
    // The stop flag is set only when the handler could lock the slot.
    EXPECT_EQ(stop->load(), !lock_held);
    // The held guard is released so the slot can be inspected.
    held.reset();
    auto guard = state->session_slot->try_lock();
    ASSERT_TRUE(guard);
    // The session remains in the slot only when the lock was held during exit.
    EXPECT_EQ(static_cast<bool>(**guard), lock_held);
    // The exit saved the stored uiLanguage to settings.json in the data folder.
    std::ifstream saved(a.app->paths().data_dir / "settings.json");
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"uiLanguage\":\"de\""), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tolvex::run
