// Connect time to the test relay on loopback, as the session start measures it (resolve, TCP, TLS for wss://,
// WebSocket handshake), for ws:// and wss://; each connection is dropped again. Token reads are excluded: the
// keychain answers from memory.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "auth.hpp"
#include "common/log.hpp"
#include "platform/keychain/keychain.hpp"
#include "relay.hpp"
#include "session/tls.hpp"

namespace {

using namespace tolvex;
namespace asio = boost::asio;

void BM_RelayConnect(benchmark::State& bench, bool tls) {
  log::set_stdout_enabled(false);
  (void)test_relay::trusted_authority();
  platform::keychain::set_domain_default_for_testing(platform::keychain::make_memory_keychain());
  auto relay = test_relay::Relay::start({.tls = tls});
  if (!relay) {
    bench.SkipWithError(relay.error().c_str());
    return;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto request = asio::co_spawn(io, auth::build_ws_request((*relay)->url()), asio::use_future).get();
  if (!request) {
    bench.SkipWithError(request.error().c_str());
  } else {
    for (auto _ : bench) {
      auto connected = asio::co_spawn(io, session::tls::connect(*request), asio::use_future).get();
      if (!connected) {
        bench.SkipWithError(connected.error().description.c_str());
        break;
      }
    }
  }
  work.reset();
  runner.join();
  platform::keychain::set_domain_default_for_testing(nullptr);
}
BENCHMARK_CAPTURE(BM_RelayConnect, ws, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RelayConnect, wss, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
