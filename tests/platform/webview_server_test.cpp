// The page server over real loopback sockets: static files and path escapes, the bridge's upgrade checks,
// invoke round trips (value, error, bytes, unknown), events reaching only the windows they address, and the
// control API acting on the desktop.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"
#include "platform/webview/server.hpp"

namespace tolvex::platform::webview {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Creates missing parent directories first and writes the text in binary mode, so bytes reach disk
// unchanged.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Each test gets a fresh tree of served files, an App whose commands go to handle, and a running
// Server. A separate thread runs the App's event loop for the whole test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests from sharing a
    // directory.
    root_ = fs::temp_directory_path() / ("tolvex-server-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dist_ = root_ / "dist";
    write_file(dist_ / "index.html", "<!doctype html><title>Tolvex</title>");
    write_file(dist_ / "assets" / "app.js", "console.log(1)");
    write_file(dist_ / "assets" / "style.css", "body{}");
    write_file(dist_ / "fonts" / "Figtree.woff2", "wOF2");
    write_file(root_ / "secret.txt", "outside the root");
    // A link inside the served root that points at a file outside it. The file test expects it to
    // be refused.
    fs::create_symlink(root_ / "secret.txt", dist_ / "link.txt");
    app_ = App::create({}, Paths{root_ / "data", root_ / "logs"});
    app_->set_command_handler([this](Invocation&& inv) { return handle(std::move(inv)); });
    // The port actually in use is always read back through port(), both for requests and for host
    // headers.
    auto server = Server::start(app_, {dist_, 0, {}});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The loop thread holds its own copy of the handle, so it does not depend on the fixture
    // member.
    loop_ = std::thread([app = app_] { app->run_event_loop(); });
  }

  void TearDown() override {
    // The server is dropped first, then the loop is told to exit and joined. Only after that is
    // the directory tree removed.
    server_.reset();
    app_->exit(0);
    if (loop_.joinable()) loop_.join();
    fs::remove_all(root_);
  }

  // A small command set of the test's own: echo, whoami, bytes, fail; anything else is unknown.
  bool handle(Invocation&& inv) {
    // Invoke arguments reach the handler as a JSON value in the payload variant.
    auto& args = std::get<json::Json>(inv.payload);
    // The comma expression answers the call and then reports it as handled.
    if (inv.cmd == "echo") return inv.resolver.resolve(args), true;
    if (inv.cmd == "whoami") return inv.resolver.resolve(json::Json(inv.window)), true;
    if (inv.cmd == "bytes") return inv.resolver.resolve_bytes({0x00, 0xff, 0x10}), true;
    if (inv.cmd == "fail") return inv.resolver.reject("auth_required: sign in"), true;
    if (inv.cmd == "later") {
      // Answered from another thread after the handler returned.
      std::thread([r = inv.resolver] { Resolver copy = r; copy.resolve_json("42"); }).detach();
      return true;
    }
    // Returning false marks the command as unknown, and the server then answers "Command <name>
    // not found".
    return false;
  }

  // This is the exact Host value the bridge accepts. The upgrade test shows that "localhost" with
  // the same port is refused.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Opens a fresh connection for each request and sends a single HTTP/1.1 GET. It returns the
  // status, the Content-Type and the body.
  HttpAnswer get(const std::string& target) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host());
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
  }

  // io is declared before ws, so it is built first and destroyed last, outliving the stream that
  // uses it.
  struct Ws {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
  };

  // Opens a WebSocket; the error code is the handshake's, the status that of the server's answer.
  std::unique_ptr<Ws> open(const std::string& target, std::optional<std::string> origin, std::string host_header,
                           beast::error_code& ec, unsigned& status) {
    auto c = std::make_unique<Ws>();
    beast::get_lowest_layer(c->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    // An Origin header is added only when one is given. With nullopt the request carries none.
    c->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    websocket::response_type res;
    // Because the error-code overload is used, a refused upgrade does not throw, and the server's
    // status is read either way.
    c->ws.handshake(res, host_header, target, ec);
    status = res.result_int();
    return c;
  }

  // Registers a window, cuts the token out of its URL and opens the bridge with the server's own
  // origin and host. Any handshake failure is recorded as a test failure.
  std::unique_ptr<Ws> page(const std::string& label) {
    auto url = server_->add_window(label);
    EXPECT_TRUE(url);
    // The 3 skips the "#t=" marker itself.
    auto token = url->substr(url->find("#t=") + 3);
    beast::error_code ec;
    unsigned status = 0;
    auto c = open("/bridge?t=" + token, server_->origin(), host(), ec, status);
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }

  // Reads one message and expects a text frame.
  static std::string read_text(Ws& c) {
    beast::flat_buffer buffer;
    c.ws.read(buffer);
    EXPECT_TRUE(c.ws.got_text());
    return beast::buffers_to_string(buffer.data());
  }

  static void send(Ws& c, const std::string& text) {
    // Frames are marked as text before writing, because the bridge messages here are JSON strings.
    c.ws.text(true);
    c.ws.write(asio::buffer(text));
  }

  fs::path root_, dist_;
  AppHandle app_;
  std::unique_ptr<Server> server_;
  std::thread loop_;
};

// The query string is ignored, and doubled slashes and percent-escapes are resolved. Directories,
// anything that would leave the root (plain, encoded or with a backslash), the outbound link, an
// embedded NUL and malformed escapes all get the same 404 with a plain-text body.
TEST_F(ServerTest, ServesFilesWithTheirTypesAndNothingOutsideTheRoot) {
  struct Case {
    std::string target;
    unsigned status;
    std::string type;
    std::string body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>Tolvex</title>"},
      {"/?window=overlay", 200, "text/html; charset=utf-8", "<!doctype html><title>Tolvex</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>Tolvex</title>"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets//style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/fonts/Figtree.woff2", 200, "font/woff2", "wOF2"},
      {"/assets/%61pp.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/assets", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/../secret.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/assets/../../secret.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/%2e%2e/secret.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/assets/..%2f..%2fsecret.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/..\\secret.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/link.txt", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/index.html%00.js", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/%zz", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/%2", 404, "text/plain; charset=utf-8", "not found\n"},
  };
  for (auto& c : cases) {
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.content_type, c.type) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
}

TEST_F(ServerTest, RefusesUpgradesWithoutAKnownTokenOwnHostAndOwnOrigin) {
  auto url = server_->add_window("main");
  ASSERT_TRUE(url);
  std::string token = url->substr(url->find("#t=") + 3);
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(server_->port()) + "/?window=main#t=" + token);
  EXPECT_EQ(token.size(), 64u);
  std::string wrong = token;
  // Changing only the first character keeps the length but makes the token unknown.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::string& control = server_->control_token();
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> origin;
    std::string host;
    unsigned status;  // 101 accepted
  } cases[] = {
      {"window token", "/bridge?t=" + token, server_->origin(), host(), 101},
      {"no token", "/bridge", server_->origin(), host(), 403},
      {"empty token", "/bridge?t=", server_->origin(), host(), 403},
      {"wrong token", "/bridge?t=" + wrong, server_->origin(), host(), 403},
      {"token cut short", "/bridge?t=" + token.substr(0, 63), server_->origin(), host(), 403},
      {"control token on the bridge", "/bridge?t=" + control, server_->origin(), host(), 403},
      {"wrong host", "/bridge?t=" + token, server_->origin(), "evil.example:" + std::to_string(server_->port()), 403},
      {"localhost host", "/bridge?t=" + token, server_->origin(), "localhost:" + std::to_string(server_->port()), 403},
      {"foreign origin", "/bridge?t=" + token, std::string("http://evil.example"), host(), 403},
      {"origin of another port", "/bridge?t=" + token, std::string("http://127.0.0.1:1"), host(), 403},
      {"no origin", "/bridge?t=" + token, std::nullopt, host(), 403},
      {"control without origin", "/control?t=" + control, std::nullopt, host(), 101},
      {"control with a foreign origin", "/control?t=" + control, std::string("http://evil.example"), host(), 403},
      {"window token on control", "/control?t=" + token, std::nullopt, host(), 403},
      {"unknown socket path", "/other?t=" + token, server_->origin(), host(), 404},
  };
  // The bridge needs a known window token, the exact host and the server's own origin, and a
  // missing Origin is refused. The control socket takes only the control token and accepts no
  // Origin at all, but refuses a foreign one. Neither token works on the other path, and an
  // unknown path gets 404.
  for (auto& c : cases) {
    beast::error_code ec;
    unsigned status = 0;
    auto ws = open(c.target, c.origin, c.host, ec, status);
    EXPECT_EQ(status, c.status) << c.name;
    // The handshake must succeed exactly when the answer is 101.
    EXPECT_EQ(!ec, c.status == 101) << c.name << ": " << ec.message();
  }
}

TEST_F(ServerTest, ANewTokenForAWindowRetiresTheOldOne) {
  auto first = server_->add_window("overlay");
  ASSERT_TRUE(first);
  auto old_token = first->substr(first->find("#t=") + 3);
  // Registering the same label again issues a new token, and the first one is then refused.
  ASSERT_TRUE(server_->add_window("overlay"));
  beast::error_code ec;
  unsigned status = 0;
  open("/bridge?t=" + old_token, server_->origin(), host(), ec, status);
  EXPECT_EQ(status, 403u);
}

TEST_F(ServerTest, InvocationsAreAnsweredOncePerCallWithTheirFrames) {
  // Each invoke gets exactly one result with its id. echo comes back with its keys in sorted order
  // ("a" before "b"). whoami returns the page's window label. A rejection becomes ok false with
  // the message. Command names are case-sensitive. Missing args become {}. app.platform and
  // app.version are answered even though handle does not know them.
  auto main = page("main");
  struct Case {
    std::string sent;
    std::string answer;
  } cases[] = {
      {R"({"kind":"invoke","id":1,"cmd":"echo","args":{"b":[1,2],"a":"x"}})",
       R"({"kind":"result","id":1,"ok":true,"value":{"a":"x","b":[1,2]}})"},
      {R"({"kind":"invoke","id":2,"cmd":"whoami","args":{}})", R"({"kind":"result","id":2,"ok":true,"value":"main"})"},
      {R"({"kind":"invoke","id":3,"cmd":"fail","args":{}})",
       R"({"kind":"result","id":3,"ok":false,"error":"auth_required: sign in"})"},
      {R"({"kind":"invoke","id":4,"cmd":"Echo","args":{}})",
       R"({"kind":"result","id":4,"ok":false,"error":"Command Echo not found"})"},
      {R"({"kind":"invoke","id":5,"cmd":"echo"})", R"({"kind":"result","id":5,"ok":true,"value":{}})"},
      {R"({"kind":"invoke","id":6,"cmd":"later","args":{}})", R"({"kind":"result","id":6,"ok":true,"value":42})"},
      {R"({"kind":"invoke","id":7,"cmd":"app.platform","args":{}})",
       R"({"kind":"result","id":7,"ok":true,"value":"mac"})"},
      {R"({"kind":"invoke","id":8,"cmd":"app.version","args":{}})",
       R"({"kind":"result","id":8,"ok":true,"value":"1.20.3"})"},
  };
  for (auto& c : cases) {
    send(*main, c.sent);
    EXPECT_EQ(read_text(*main), c.answer) << c.sent;
  }
  // Malformed messages are dropped without an answer; the next call still works.
  for (std::string bad : {"not json", "[1]", R"({"kind":"invoke","id":-1,"cmd":"echo"})",
                          R"({"kind":"invoke","id":1.5,"cmd":"echo"})", R"({"kind":"invoke","id":9})",
                          R"({"kind":"teleport"})"})
    send(*main, bad);
  // The reply to this call is the very next frame read, so none of the bad messages produced an
  // answer.
  send(*main, R"({"kind":"invoke","id":10,"cmd":"whoami","args":{}})");
  EXPECT_EQ(read_text(*main), R"({"kind":"result","id":10,"ok":true,"value":"main"})");

  // Byte results come back as a binary frame. The id 258 = 0x0102 is written as eight
  // little-endian bytes (02 01 then six zeros), followed by the three payload bytes, 11 bytes in
  // all.
  send(*main, R"({"kind":"invoke","id":258,"cmd":"bytes","args":{}})");
  beast::flat_buffer buffer;
  main->ws.read(buffer);
  EXPECT_TRUE(main->ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("\x02\x01\0\0\0\0\0\0\x00\xff\x10", 11));
}

TEST_F(ServerTest, EventsReachOnlyTheWindowsTheyAddress) {
  auto main = page("main");
  auto overlay = page("overlay");
  // A round trip on each socket makes sure both are registered before the first event goes out.
  send(*main, R"({"kind":"invoke","id":1,"cmd":"whoami"})");
  send(*overlay, R"({"kind":"invoke","id":1,"cmd":"whoami"})");
  read_text(*main);
  read_text(*overlay);

  // emit_to reaches only the named window, and emit goes to every window. The overlay therefore
  // gets both events in order, while main gets only the broadcast.
  ASSERT_TRUE(app_->emit_to("overlay", "caption-event", R"({"type":"caption.clear"})"));
  ASSERT_TRUE(app_->emit("session-state", R"({"status":"idle"})"));
  EXPECT_EQ(read_text(*overlay), R"({"kind":"event","event":"caption-event","payload":{"type":"caption.clear"}})");
  EXPECT_EQ(read_text(*overlay), R"({"kind":"event","event":"session-state","payload":{"status":"idle"}})");
  EXPECT_EQ(read_text(*main), R"({"kind":"event","event":"session-state","payload":{"status":"idle"}})");

  // A page's event to another window goes through the application to that window only.
  send(*main, R"({"kind":"emit","target":"overlay","event":"overlay-config","payload":{"fontScale":1.5}})");
  EXPECT_EQ(read_text(*overlay), R"({"kind":"event","event":"overlay-config","payload":{"fontScale":1.5}})");
  // The payload is passed through as raw JSON, so "null" arrives as a JSON null.
  ASSERT_TRUE(app_->emit_to("main", "overlay-moved", "null"));
  EXPECT_EQ(read_text(*main), R"({"kind":"event","event":"overlay-moved","payload":null})");
}

// The store commands load, get, set and save are keyed by a file name. A key that was never set
// reads as null. The path must be a bare name ending in .json: parent references, leading dots and
// subdirectories are refused with one message.
TEST_F(ServerTest, StoreServiceKeepsValuesInPlainFilesOfTheDataDirOnly) {
  auto main = page("main");
  struct Case {
    std::string sent;
    std::string answer;
  } cases[] = {
      {R"({"kind":"invoke","id":1,"cmd":"store.load","args":{"path":"settings.json","autoSaveMs":100}})",
       R"({"kind":"result","id":1,"ok":true,"value":null})"},
      {R"({"kind":"invoke","id":2,"cmd":"store.get","args":{"path":"settings.json","key":"theme"}})",
       R"({"kind":"result","id":2,"ok":true,"value":null})"},
      {R"({"kind":"invoke","id":3,"cmd":"store.set","args":{"path":"settings.json","key":"theme","value":"dark"}})",
       R"({"kind":"result","id":3,"ok":true,"value":null})"},
      {R"({"kind":"invoke","id":4,"cmd":"store.get","args":{"path":"settings.json","key":"theme"}})",
       R"({"kind":"result","id":4,"ok":true,"value":"dark"})"},
      {R"({"kind":"invoke","id":5,"cmd":"store.save","args":{"path":"settings.json"}})",
       R"({"kind":"result","id":5,"ok":true,"value":null})"},
      {R"({"kind":"invoke","id":6,"cmd":"store.load","args":{"path":"../settings.json"}})",
       R"({"kind":"result","id":6,"ok":false,"error":"store path must be a plain .json file name"})"},
      {R"({"kind":"invoke","id":7,"cmd":"store.load","args":{"path":".hidden.json"}})",
       R"({"kind":"result","id":7,"ok":false,"error":"store path must be a plain .json file name"})"},
      {R"({"kind":"invoke","id":8,"cmd":"store.load","args":{"path":"history/x.json"}})",
       R"({"kind":"result","id":8,"ok":false,"error":"store path must be a plain .json file name"})"},
  };
  for (auto& c : cases) {
    send(*main, c.sent);
    EXPECT_EQ(read_text(*main), c.answer) << c.sent;
  }
  // After store.save the value is on disk in the App's data directory under that file name.
  std::ifstream file(root_ / "data" / "settings.json");
  std::string saved((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(saved.find("\"theme\":\"dark\""), std::string::npos) << saved;
}

TEST_F(ServerTest, LinksFromPagesGoToTheOpenerOnlyForAllowedSchemes) {
  auto main = page("main");
  // A file: URL is dropped, and an https URL is passed to the app's opener.
  send(*main, R"({"kind":"open","url":"file:///etc/passwd"})");
  send(*main, R"({"kind":"open","url":"https://tolvex.im/help"})");
  send(*main, R"({"kind":"invoke","id":1,"cmd":"whoami"})");
  // Waiting for this reply proves the two open messages before it were already handled, so
  // opened_urls can be checked without a race.
  read_text(*main);  // messages of one socket are handled in order
  EXPECT_EQ(app_->opened_urls(), std::vector<std::string>{"https://tolvex.im/help"});
}

TEST_F(ServerTest, ControlApiActsAsTheUsersHands) {
  // The token file is the owner's alone and holds the token.
  struct stat st {};
  // The control token file must exist with mode 0600 and contain exactly the token the server
  // holds.
  ASSERT_EQ(::stat(server_->control_token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream file(server_->control_token_path());
  std::string written((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(written, server_->control_token());

  std::promise<std::string> clicked;
  auto item = std::make_shared<MenuItem>("quit", "Quit", true);
  ASSERT_TRUE(app_->create_tray({"main", "Tolvex", {item}},
                                [&](AppHandle, const std::string& id) { clicked.set_value(id); }));
  ASSERT_TRUE(app_->create_window({.label = "main", .url = "index.html", .title = "Tolvex"}));
  ASSERT_TRUE(app_->create_window({.label = "overlay", .url = "index.html", .title = "overlay"}));
  std::promise<void> overlay_gone;
  // The handler vetoes main's close and signals when the overlay is destroyed. The control API
  // acts through these same events.
  app_->set_window_event_handler([&](AppHandle, const std::shared_ptr<Window>& w, WindowEvent& e) {
    if (w->label() == "main" && e.kind == WindowEvent::Kind::CloseRequested) e.prevent_close();
    if (w->label() == "overlay" && e.kind == WindowEvent::Kind::Destroyed) overlay_gone.set_value();
  });
  std::promise<std::string> pressed;
  ASSERT_TRUE(app_->register_shortcut("Alt+Space", [&](AppHandle, const std::string& a) { pressed.set_value(a); }));

  beast::error_code ec;
  unsigned status = 0;
  // The control socket is opened with no Origin header, as the upgrade test requires.
  auto control = open("/control?t=" + server_->control_token(), std::nullopt, host(), ec, status);
  ASSERT_FALSE(ec) << ec.message();
  struct Case {
    std::string sent;
    std::string answer;
  } cases[] = {
      {R"({"id":1,"op":"tray.click","tray":"main","item":"quit"})", R"({"id":1,"ok":true,"value":null})"},
      {R"({"id":2,"op":"tray.click","tray":"other","item":"quit"})",
       R"({"error":"no tray icon `other`","id":2,"ok":false})"},
      {R"({"id":3,"op":"window.close","label":"main"})", R"({"id":3,"ok":true,"value":null})"},
      {R"({"id":4,"op":"window.close","label":"overlay"})", R"({"id":4,"ok":true,"value":null})"},
      {R"({"id":5,"op":"shortcut.press","accelerator":"Alt+Space"})", R"({"id":5,"ok":true,"value":null})"},
      {R"({"id":6,"op":"shortcut.press","accelerator":"F13"})",
       R"({"error":"shortcut F13 is not registered","id":6,"ok":false})"},
      {R"({"id":7,"op":"fly"})", R"({"error":"unknown op fly","id":7,"ok":false})"},
      {R"({"id":8,"op":"window.close"})", R"({"error":"`label` must be a string","id":8,"ok":false})"},
  };
  for (auto& c : cases) {
    send(*control, c.sent);
    EXPECT_EQ(read_text(*control), c.answer) << c.sent;
  }
  // These futures block until the tray, shortcut and destroy handlers have actually run on the
  // loop thread.
  EXPECT_EQ(clicked.get_future().get(), "quit");
  EXPECT_EQ(pressed.get_future().get(), "Alt+Space");
  overlay_gone.get_future().get();
  // window.close answered ok for both windows, but only the overlay closed, because the handler
  // vetoed main's close request.
  EXPECT_TRUE(app_->window("overlay")->state().closed);
  EXPECT_FALSE(app_->window("main")->state().closed);
}

}  // namespace
}  // namespace tolvex::platform::webview
