// The real program: started with its own home folder, it serves its pages, answers a command over the page
// bridge, hands a second launch to itself and ends cleanly on the system's quit signal.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/json.hpp"

// The parent's environment, copied into the child's environment below.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The longest this file waits for any step of the child: a line of output, an exit, or the
// handover message.
constexpr auto kPatience = std::chrono::seconds(60);

// A spawned program and the read end of the pipe that carries its standard output.
struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// Copies the environment without TOLVEX_HOME and TOLVEX_UI_DIR and then appends both, so each
// appears once and points at the given folders. The binary path comes from the TOLVEX_EXE build
// macro.
Child start(const fs::path& home, const fs::path& pages) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("TOLVEX_HOME=") && !v.starts_with("TOLVEX_UI_DIR=")) env_text.emplace_back(v);
  }
  env_text.push_back("TOLVEX_HOME=" + home.string());
  env_text.push_back("TOLVEX_UI_DIR=" + pages.string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the pipe's write end becomes standard output and the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string exe = TOLVEX_EXE;
  char* argv[] = {exe.data(), nullptr};
  Child c;
  EXPECT_EQ(::posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads the child's output until `marker` starts a line; the rest of that line, or empty at the deadline.
std::string read_until(int fd, std::string_view marker, std::string& seen) {
  // Lines already buffered in seen are searched before any read, so a marker that arrived earlier
  // is still found. A marker only counts at the start of a line and with its newline already
  // received. For example, "x\nTolvex main window: U\n" yields "U".
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    for (std::size_t pos = 0; (pos = seen.find(marker, pos)) != std::string::npos; ++pos) {
      if (pos != 0 && seen[pos - 1] != '\n') continue;
      auto end = seen.find('\n', pos);
      if (end != std::string::npos) return seen.substr(pos + marker.size(), end - pos - marker.size());
    }
    pollfd p{fd, POLLIN, 0};
    // poll wakes at least every 100 ms, so the deadline is checked even when the child writes
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // End of file or a read error ends the search with an empty result.
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return {};
}

// Checks every 20 ms without blocking. It returns the exit code, or 128 plus the signal number for
// a killed child; at the deadline it kills and reaps the child and returns -1.
int wait_exit(pid_t pid) {
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(Program, ServesItsPagesAnswersTheBridgeHandsOverASecondLaunchAndQuitsOnSignal) {
  const char* base = std::getenv("TOLVEX_HOME");
  fs::path root = fs::path(base ? base : fs::temp_directory_path().string()) / "smoke";
  fs::remove_all(root);
  fs::create_directories(root / "pages");
  // The pages folder holds a single page whose title text the HTTP check looks for.
  std::ofstream(root / "pages" / "index.html") << "<!doctype html><title>smoke page</title>";

  Child first = start(root / "home", root / "pages");
  std::string output;
  // The program prints its main-window URL on a line that begins with this marker.
  std::string url = read_until(first.out, "Tolvex main window: ", output);
  ASSERT_FALSE(url.empty()) << output;
  // http://127.0.0.1:PORT/?window=main#t=TOKEN
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  auto slash = url.find('/', prefix.size());
  std::string port = url.substr(prefix.size(), slash - prefix.size());
  EXPECT_EQ(url.substr(slash, 14), "/?window=main#");
  // The token is everything after "#t=" and must be 64 characters long.
  std::string token = url.substr(url.find("#t=") + 3);
  EXPECT_EQ(token.size(), 64u);
  std::string host = "127.0.0.1:" + port;

  asio::io_context io;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
  {
    beast::tcp_stream stream(io);
    stream.connect(endpoint);
    // 11 selects HTTP/1.1, which needs the Host header set next.
    http::request<http::empty_body> req(http::verb::get, "/?window=main", 11);
    req.set(http::field::host, host);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find("smoke page"), std::string::npos);
  }
  {
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(endpoint);
    // The Origin header is set to the program's own origin.
    ws.set_option(websocket::stream_base::decorator(
        [origin = "http://" + host](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    // The token goes in the bridge path's query string.
    ws.handshake(host, "/bridge?t=" + token);
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":7,"cmd":"get_session_state","args":{}})")));
    tolvex::json::Json answer;
    // The bridge may send other frames first, so up to 50 frames are read while looking for the
    // result with id 7.
    for (int frames = 0; frames < 50; ++frames) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      auto parsed = tolvex::json::parse(beast::buffers_to_string(buffer.data()));
      ASSERT_TRUE(parsed);
      if (parsed->value("kind", "") == "result" && parsed->value("id", 0) == 7) {
        answer = *parsed;
        break;
      }
    }
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["status"], "idle") << answer.dump();
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  }

  // The second launch uses the same home folder and must exit with 0 once it has handed over.
  Child second = start(root / "home", root / "pages");
  EXPECT_EQ(wait_exit(second.pid), 0);
  ::close(second.out);
  bool told = false;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The first program's output is appended to the same buffer read_until filled, so any text
  // already received counts.
  while (!told && std::chrono::steady_clock::now() < deadline) {
    told = output.find("second launch blocked; focusing existing main window") != std::string::npos;
    if (!told) {
      pollfd p{first.out, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buffer[4096];
        ssize_t n = ::read(first.out, buffer, sizeof(buffer));
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  EXPECT_TRUE(told) << output;

  ::kill(first.pid, SIGTERM);
  // SIGTERM must lead to exit code 0 rather than death by the signal.
  EXPECT_EQ(wait_exit(first.pid), 0);
  ::close(first.out);
  // The settings file exists after a clean quit, which shows that quitting saved the store.
  EXPECT_TRUE(fs::exists(root / "home" / "data" / "settings.json"));
}

}  // namespace
