// The program's assembly and its life on the main thread: `run` builds the desktop application (services,
// shared state, handlers), runs the set-up routine and hands the main thread to the event loop; the handlers
// below decide how the program reacts to its windows, to a second launch and to its exit. Everything here runs
// on the main thread unless a line says otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::run {

using platform::webview::AppHandle;
using platform::webview::Window;

inline constexpr const char* kLogTarget = "tolvex_lib";
inline constexpr auto kOverlaySettleDelay = std::chrono::milliseconds(150);
inline constexpr auto kDiagFlushDelay = std::chrono::seconds(5);
inline constexpr std::string_view kStoreFile = "settings.json";

// Never returns: the process ends from inside it.
[[noreturn]] void run();

// The services, the four shared state objects (AppState, FontState, OutputEngineHandle, PassthroughController,
// in that order) and the command and window-event handlers, on an application that has none of them yet.
void assemble(const AppHandle& app);

// Steps of set-up that a test may replace; empty members take the real step.
struct SetupSeams {
  std::function<Status(const AppHandle&)> create_overlay;
  std::function<Status(const AppHandle&)> add_shortcut_service;
};

// The set-up routine, once the loop is ready. An error aborts the start.
Status setup(const AppHandle& app, const SetupSeams& seams = {});

// A window moved by the system (the windowing layer reports it apart from close requests).
struct WindowMoved {};

void on_window_event(const AppHandle& app, const std::shared_ptr<Window>& window,
                     platform::webview::WindowEvent& event);
void on_window_event(const AppHandle& app, const std::shared_ptr<Window>& window, WindowMoved event);

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

enum class RunEvent { Ready, ExitRequested, Exit };
void on_run_event(const AppHandle& app, RunEvent event);

// Where the pages are served from: TOLVEX_UI_DIR when non-empty, else "ui/dist" of the resource folder.
Result<std::filesystem::path> pages_root(const AppHandle& app);

}  // namespace tolvex::run
