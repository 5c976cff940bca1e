// Program assembly: the panic hook, the TLS library, the framework's services, the shared state and the
// handlers, then the set-up routine and the event loop on the main thread. The process ends in here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <openssl/ssl.h>

#include "audio/coreaudio/output.hpp"
#include "audio/output.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"
#include "fonts.hpp"
#include "overlay.hpp"
#include "passthrough.hpp"
#include "platform/webview/desktop.hpp"
#include "platform/webview/path_service.hpp"
#include "platform/webview/server.hpp"
#include "run/inner.hpp"
#include "run/run.hpp"
#include "run/single_instance.hpp"
#include "state.hpp"

namespace tolvex::run {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr std::string_view kLogFileName = "Tolvex.log";
constexpr int kPanicExitStatus = 101;

// The system's quit command (SIGINT, SIGTERM) is an exit request like the tray's Quit: the handler only wakes
// a thread, which asks the application to exit. A second signal finds the default disposition and ends at once.
int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  char byte = 1;
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
}

void route_quit_signals(const AppHandle& app) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  auto waiter = spawn_named("quit-signal", [app] {
    char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    app->exit(0);
  });
  if (!waiter) return;
  waiter->detach();
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

std::vector<std::string> launch_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

[[noreturn]] void end_process(int status) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the runtime, the audio layer and the server still run; nothing is torn down under them.
  std::_Exit(status);
}

}  // namespace

Result<std::filesystem::path> pages_root(const AppHandle& app) {
  if (const char* dir = std::getenv("TOLVEX_UI_DIR"); dir && *dir) return std::filesystem::path(dir);
  return platform::webview::resolve_resource(*app, "ui/dist");
}

void assemble(const AppHandle& app) {
  app->manage(std::make_shared<state::AppState>());
  app->manage(std::make_shared<fonts::FontState>());
  app->manage(std::make_shared<audio::output::OutputEngineHandle>(
      audio::output::OutputEngineHandle{std::make_shared<audio::coreaudio::output::CoreAudioEngine>()}));
  app->manage(std::make_shared<passthrough::PassthroughController>());
  app->set_command_handler([](platform::webview::Invocation&& invocation) {
    return inner::invoke_handler(std::move(invocation));
  });
  app->set_window_event_handler(
      [](AppHandle handle, const std::shared_ptr<Window>& window, platform::webview::WindowEvent& event) {
        on_window_event(handle, window, event);
      });
}

[[noreturn]] void run() {
  try {
    auto previous = take_panic_hook();
    set_panic_hook([previous](const PanicInfo& info) {
      log::error(kLogTarget, "panic: {}", info.description());
      if (previous) previous(info);
    });
    install_terminate_handler();
    // Installs OpenSSL's defaults once for the process; a second call changes nothing.
    OPENSSL_init_ssl(0, nullptr);

    auto app = platform::webview::App::create();
    auto instance = SingleInstance::acquire(
        app->paths().data_dir, launch_arguments(), working_folder(),
        [app](std::vector<std::string> args, std::string cwd) {
          (void)app->post([app, args = std::move(args), cwd = std::move(cwd)] { on_second_instance(app, args, cwd); });
        });
    if (!instance) panic("failed to build Tolvex desktop app: " + instance.error());
    if (!*instance) end_process(0);
    if (auto file = log::add_rotating_file(app->paths().log_dir, std::string(kLogFileName)); !file)
      std::fprintf(stderr, "log file unavailable: %s\n", file.error().c_str());

    assemble(app);

    // The application context: the configuration and the pages it serves.
    std::optional<Result<std::filesystem::path>> pages;
    bool started = false;
    auto context = run_with_stack(kContextStackBytes, [&] {
      started = true;
      pages = pages_root(app);
    });
    if (!context && !started) panic("unable to create thread with 8MiB stack");
    if (!context || !pages || !*pages) {
      std::fprintf(stderr, "failed to create the application context: %s\n",
                   !context ? context.error().c_str() : (pages ? pages->error().c_str() : "no pages"));
      end_process(kPanicExitStatus);
    }

    // Build: the desktop with its loopback server, and the one declared window.
    platform::webview::provide_default_desktop(*app);
    auto server = platform::webview::Server::start(app, {**pages, 0, {}});
    if (!server) panic("failed to build Tolvex desktop app: " + server.error());
    auto main_url = (*server)->add_window(overlay::kMainLabel);
    if (!main_url) panic("failed to build Tolvex desktop app: " + main_url.error());
    platform::webview::WindowConfig main;
    main.label = std::string(overlay::kMainLabel);
    main.url = "index.html";
    main.title = "Tolvex";
    main.size = {1100, 720};
    if (auto window = app->create_window(main); !window)
      panic("failed to build Tolvex desktop app: " + window.error());
    route_quit_signals(app);

    on_run_event(app, RunEvent::Ready);
    if (auto ready = setup(app); !ready) panic(ready.error());
    // The pages of this desktop open in a browser: these addresses are its windows.
    std::printf("Tolvex main window: %s\n", main_url->c_str());
    for (auto label : {overlay::kOverlayLabel, overlay::kCardLabel})
      if (app->window(label))
        if (auto url = (*server)->add_window(label))
          std::printf("Tolvex %s window: %s\n", std::string(label).c_str(), url->c_str());
    std::fflush(stdout);

    int code = app->run_event_loop();
    on_run_event(app, RunEvent::ExitRequested);
    on_run_event(app, RunEvent::Exit);
    (*server)->stop();
    instance->reset();
    end_process(code);
  } catch (const PanicError&) {
    end_process(kPanicExitStatus);
  }
}

}  // namespace tolvex::run
