// The page bridge's costs: parsing one invoke frame as a page sends it, and a whole invoke round trip over the
// loopback socket (frame out, main-thread dispatch, answer frame back), each as calls per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/webview/app.hpp"
#include "platform/webview/bridge.hpp"
#include "platform/webview/invoke.hpp"
#include "platform/webview/server.hpp"

namespace {

using namespace tolvex::platform::webview;
namespace asio = boost::asio;
namespace beast = boost::beast;

// The same invoke frame feeds both benchmarks, so the parse cost and the round trip measure
// identical bytes.
constexpr std::string_view kInvoke =
    R"({"kind":"invoke","id":41,"cmd":"record_client_event","args":{"event":"wizard_step","sessionId":null,)"
    R"("data":{"step":"driver","ms":1234}}})";

void BM_ParseInvoke(benchmark::State& bench) {
  for (auto _ : bench) benchmark::DoNotOptimize(bridge::parse_page_message(kInvoke));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_ParseInvoke);

void BM_InvokeRoundTrip(benchmark::State& bench) {
  auto dir = std::filesystem::temp_directory_path() / "tolvex-bridge-bench";
  auto app = App::create({}, Paths{dir / "data", dir / "logs"});
  // Every invocation is answered at once with JSON null, so the round trip times the bridge itself
  // and not any command's work.
  app->set_command_handler([](Invocation&& inv) { return inv.resolver.resolve_json("null"), true; });
  auto server = Server::start(app, {{}, 0, {}});
  if (!server) {
    bench.SkipWithError(server.error().c_str());
    return;
  }
  // The event loop runs on its own thread for the whole benchmark; it only stops after exit(0)
  // below, which join waits for.
  std::thread loop([app] { app->run_event_loop(); });
  auto url = (*server)->add_window("main");
  // The window URL carries its token after "#t=", and the handshake below sends it back as the
  // query parameter t.
  std::string token = url->substr(url->find("#t=") + 3);
  {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), (*server)->port()});
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    std::string origin = (*server)->origin();
    // The handshake sends the server's own origin as the Origin header.
    ws.set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + std::to_string((*server)->port()), "/bridge?t=" + token);
    beast::flat_buffer buffer;
    for (auto _ : bench) {
      ws.write(asio::buffer(kInvoke));
      ws.read(buffer);
      // Consuming the whole buffer leaves each read holding only one answer frame.
      buffer.consume(buffer.size());
    }
  }
  bench.SetItemsProcessed(bench.iterations());
  server->reset();
  app->exit(0);
  loop.join();
}
// Real time is used because the dispatch runs on the loop thread, not the benchmark thread.
BENCHMARK(BM_InvokeRoundTrip)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
