// The inbound path's cost per caption message on the meeting lane, as the relay loop runs it: pong test,
// parse, routing to both windows (with one idle listener on the event bus) and the history writer's check,
// then the health record. A caption.update, which writes no history row, stands for the common case.
#include <benchmark/benchmark.h>

#include "platform/webview/app.hpp"
#include "session/ws.hpp"
#include "session/ws_health.hpp"
#include "session/ws_role.hpp"
#include "state.hpp"

namespace {

using namespace tolvex;

void BM_InboundCaption(benchmark::State& bench) {
  auto app = platform::webview::App::create({}, platform::webview::Paths{"/tmp/tolvex-bench", "/tmp/tolvex-bench"});
  app->manage(std::make_shared<state::AppState>());
  auto idle = app->listen([](const platform::webview::Event&) {});
  state::begin_session(app, "bench-session", false, std::nullopt);
  auto role = session::ws::SessionRole::main();
  session::ws::SessionHealth health(std::nullopt, {});
  const std::string text =
      R"({"type":"caption.update","sessionId":"bench-session","payload":{"segmentId":"seg-000123","status":"interim",)"
      R"("startMs":81230,"endMs":84410,"speaker":"S1","speakerLabel":"Speaker 1","direction":"in",)"
      R"("source":{"finalText":"and that is why the numbers for the third quarter","pendingText":" look"},)"
      R"("translation":{"finalText":"und deshalb sehen die Zahlen fuer das dritte Quartal","pendingText":""}}})";
  const std::string session_id = "bench-session";
  for (auto _ : bench) {
    if (session::ws::parse_pong(text)) continue;
    auto message = session::ws::intercept_inbound(text, {});
    auto returned = role.handle_inbound(app, nullptr, std::move(*message));
    health.note_event(returned, session_id, true);
    benchmark::DoNotOptimize(session::ws::unrecoverable_error(returned));
  }
  bench.SetItemsProcessed(bench.iterations());
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_InboundCaption);

}  // namespace

BENCHMARK_MAIN();
