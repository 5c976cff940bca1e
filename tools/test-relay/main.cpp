// The test relay as a program, for local runs: confirms every session, acknowledges its audio and answers its
// pings. With --tls it serves wss:// with a certificate from a fresh test authority, whose certificate it writes
// to the file given with --ca-file (point the client's SSL_CERT_FILE at it).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "relay.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr, "usage: tolvex-test-relay [--port N] [--tls --ca-file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvex::test_relay;
  Relay::Options options;
  std::string ca_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--ca-file" && i + 1 < argc) {
      ca_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (options.tls) {
    if (ca_file.empty()) return usage();
    auto ca = make_authority("Tolvex local test CA");
    if (!ca) {
      std::fprintf(stderr, "%s\n", ca.error().c_str());
      return 1;
    }
    auto cert = issue_certificate(*ca, {"localhost"}, {"127.0.0.1"});
    if (!cert) {
      std::fprintf(stderr, "%s\n", cert.error().c_str());
      return 1;
    }
    std::ofstream(ca_file, std::ios::binary | std::ios::trunc) << cert->ca_pem;
    options.certificate = *cert;
  }
  auto relay = Relay::start(options);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().c_str());
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("test relay listening on %s\n", (*relay)->url().c_str());
  std::fflush(stdout);
  while (!g_stop) (*relay)->wait_until([](auto&, auto&) { return g_stop != 0; }, std::chrono::milliseconds(200));
  return 0;
}
