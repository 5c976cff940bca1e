// Program entry. The desktop shell is not assembled yet, so this runs the most end-to-end path that exists:
// it builds the application with its session state, drives one session view through its updaters and prints
// every "session-state" event the windows would receive.
#include <cstdio>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "platform/webview/app.hpp"
#include "state.hpp"

int main() {
  using namespace tolvex;
  install_terminate_handler();
  auto app = platform::webview::App::create();
  app->manage(std::make_shared<state::AppState>());
  auto listener = app->listen([](const platform::webview::Event& e) {
    std::printf("%s -> %s %s\n", e.target.empty() ? "*" : e.target.c_str(), e.name.c_str(), e.payload.c_str());
  });

  log::info("tolvex_lib", "Tolvex {} starting (debug: {})", app->config().version, false);
  state::begin_session(app, "local-demo", true, state::LanguagePair{"en", "de"});
  state::set_voice_lane_starting(app);
  state::set_session_status(app, "local-demo", "running");
  state::set_voice_lane_running(app);
  state::note_relay_utterance(app, json::Json::parse(R"({"utteranceId":1,"status":"translating","sourceText":"hello","translatedText":"hallo"})"));
  state::note_playback(app, json::Json::parse(R"({"utteranceId":1,"state":"started"})"));
  state::note_playback(app, json::Json::parse(R"({"utteranceId":1,"state":"done"})"));
  state::set_session_status(app, "local-demo", "stopped");
  std::printf("final snapshot: %s\n", state::to_json_text(state::snapshot(app)).c_str());
  return 0;
}
