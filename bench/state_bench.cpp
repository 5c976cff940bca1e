// One snapshot update as every session change makes it: lock, change, copy, serialise, emit, with an event
// bus that has a single idle listener (the bridge's place).
#include <benchmark/benchmark.h>

#include "platform/webview/app.hpp"
#include "state.hpp"

namespace {

using namespace tolvex;

void BM_SnapshotUpdate(benchmark::State& bench) {
  auto app = platform::webview::App::create({}, platform::webview::Paths{"/tmp/tolvex-bench", "/tmp/tolvex-bench"});
  app->manage(std::make_shared<state::AppState>());
  auto idle = app->listen([](const platform::webview::Event&) {});
  state::begin_session(app, "bench-session", true, state::LanguagePair{"en", "de"});
  for (std::uint32_t id = 1; id <= 16; ++id)
    state::note_relay_utterance(app, json::Json{{"utteranceId", id}, {"status", "translating"},
                                                {"sourceText", "a sentence of the meeting"},
                                                {"translatedText", "ein Satz des Treffens"}});
  std::uint8_t gain = 0;
  for (auto _ : bench) {
    state::set_monitor_gain(app, gain);
    gain = static_cast<std::uint8_t>((gain + 1) % 101);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_SnapshotUpdate);

}  // namespace

BENCHMARK_MAIN();
