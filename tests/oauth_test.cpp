#include "oauth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/webview/event_recorder.hpp"

namespace tolvex::oauth {
namespace {

namespace asio = boost::asio;
namespace webview = platform::webview;
using log::Level;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tolvex_lib::oauth";
// The exact reply expected for every request that is not a complete callback.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The async runtime: two workers, as the program runs its tasks on a pool.
class Runtime {
 public:
  // The work guard keeps both workers in run() between tasks.
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Listeners still waiting are dropped with the runtime.
  ~Runtime() {
    work_.reset();
    // stop() makes run() return even while listener tasks are still waiting, so the joins do not
    // wait for listen windows to end.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the task returns; an exception from the task is rethrown here.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A plain client socket to the listener.
class Client {
 public:
  // The connect result is only recorded, so tests can assert it or, as expect_refused does, wait
  // for it to fail.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the listener may close first; that is its right
      // send may write only part of the buffer, so the written part is dropped and the rest sent
      // again.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Half-closes the write side: the listener reads end of stream while the reply can still arrive.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the listener closes the connection.
  std::string receive() {
    // recv returns 0 at end of stream and -1 on error, either ending the loop, so the result is
    // all that arrived before the listener closed.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One connection per request; receive returns only once the listener has closed, which it does
// after each reply.
std::string request(std::uint16_t port, std::string_view head) {
  Client c(port);
  EXPECT_TRUE(c.connected());
  c.send(head);
  return c.receive();
}

std::string get(std::string_view target) { return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target); }

// Polls every millisecond and has no deadline of its own.
template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

class OauthListenerTest : public ::testing::Test {
 protected:
  // On failure the test is marked failed and 0 is returned as the port.
  std::uint16_t start(std::optional<std::string> heading = std::nullopt, std::optional<std::string> body = std::nullopt,
                      ListenerLimits limits = {}) {
    auto port = rt_.run(start_oauth_listener(app_, std::move(heading), std::move(body), limits));
    EXPECT_TRUE(port) << port.error();
    return port.value_or(0);
  }
  // Waits for any sign the listener ended: its timeout line, its callback line, or any warning of
  // the module.
  void wait_closed(std::uint16_t port) {
    wait_until([&] {
      return capture_.contains(Level::Info, fmt::format("oauth: listener on port {} timed out", port)) ||
             capture_.contains(Level::Info, fmt::format("oauth: callback received on port {}", port)) ||
             !capture_.messages(Level::Warn, kTarget).empty();
    });
  }
  // Each probe is a temporary Client closed at once; the loop ends at the first refused connect.
  void expect_refused(std::uint16_t port) {
    // The task closes the socket right after its last log line.
    wait_until([&] { return !Client(port).connected(); });
  }
  // No line of the module carries a token or a nonce.
  void expect_no_secrets_logged(std::initializer_list<std::string_view> secrets) {
    // Checks every captured record, whatever its level or target.
    for (const auto& r : capture_.records())
      for (auto s : secrets) EXPECT_EQ(r.message.find(s), std::string::npos) << r.message;
  }

  log::Capture capture_;
  // events_ follows app_ because it is built from it.
  webview::AppHandle app_ = webview::App::create();
  webview::EventRecorder events_{app_};
  // Declared last so it is destroyed first, stopping listener tasks before recorder, app and
  // capture go away.
  Runtime rt_;
};

TEST_F(OauthListenerTest, FirstCompleteCallbackGetsThePageAndTheEvent) {
  std::uint16_t port = start();
  EXPECT_TRUE(capture_.contains(Level::Info, fmt::format("oauth: loopback listener on 127.0.0.1:{}", port)));

  // Not callbacks: each answered 404 while the listener keeps waiting.
  for (std::string_view target :
       {"/favicon.ico", "/callback", "/callback?", "/callback?ott=T1", "/callback?ott=T1&nonce=",
        "/callback?ott=T1&nonce=N1&flag", "/callback?ott=&nonce=N1", "/Callback?ott=T1&nonce=N1",
        "http://127.0.0.1/callback?ott=T1&nonce=N1"}) {
    // Missing or empty values, a parameter without "=", a different path case and an absolute URL
    // each fail.
    SCOPED_TRACE(target);
    EXPECT_EQ(request(port, get(target)), kNotFound);
  }
  EXPECT_EQ(events_.count("oauth-callback"), 0u);

  std::string page = success_body(kDefaultHeading, kDefaultBody);
  // nonce=N%2b1 decodes to "N+1" and ott=T+1%2B to "T 1+", because "+" becomes a space and %2B a
  // plus; the extra state parameter is ignored.
  EXPECT_EQ(request(port, get("/callback?nonce=N%2b1&ott=T+1%2B&state=x")),
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        page.size(), page));
  wait_until([&] { return events_.count("oauth-callback") == 1; });
  auto event = events_.named("oauth-callback")[0];
  EXPECT_EQ(event.target, "");
  EXPECT_EQ(event.payload, R"({"nonce":"N+1","ott":"T 1+"})");
  wait_closed(port);
  EXPECT_TRUE(capture_.contains(Level::Info, fmt::format("oauth: callback received on port {}", port)));
  expect_refused(port);
  // Raw and decoded forms of both values are checked against every log line.
  expect_no_secrets_logged({"N+1", "N%2b1", "T+1", "T 1"});
}

// Page texts are HTML-escaped into a fixed template, and Content-Length counts bytes, so the
// two-byte UTF-8 "ü" adds two.
TEST_F(OauthListenerTest, PageTextsAreEscapedAndCountedInBytes) {
  std::uint16_t port = start("Angemeldet <b>\"ü\"</b>", "");
  std::string reply = request(port, get("/callback?ott=a&nonce=b"));
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tolvex</title><style>body{margin:0;display:grid;"
      "place-items:center;min-height:100vh;font-family:system-ui,sans-serif;background:#12151c;color:#e8eaee}"
      "p{color:#9aa1ad}</style></head><body><main style=\"text-align:center\"><h1>Angemeldet &lt;b&gt;&quot;ü&quot;"
      "&lt;/b&gt;</h1><p></p></main></body></html>";
  EXPECT_NE(reply.find(fmt::format("Content-Length: {}\r\n", page.size())), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + page)) << reply;
}

TEST_F(OauthListenerTest, RequestHeadsArriveInPiecesStallOrOverflow) {
  ListenerLimits limits;
  limits.request_head = 200ms;
  std::uint16_t port = start(std::nullopt, std::nullopt, limits);

  {  // Nothing at all within the head's time: an empty target, 404.
    Client silent(port);
    EXPECT_EQ(silent.receive(), kNotFound);
  }
  {  // A connection that ends before its line is complete is parsed as it stands.
    Client partial(port);
    partial.send("GET /favicon.ico");
    partial.finish_sending();
    EXPECT_EQ(partial.receive(), kNotFound);
  }
  {  // A line that never ends: reading stops past 8192 bytes and what arrived is parsed.
    Client flood(port);
    // The prefix is 26 bytes: "GET " 4, "/callback" 9, "?ott=t" 6, "&nonce=" 7.
    const std::string prefix = "GET /callback?ott=t&nonce=";
    flood.send(prefix + std::string(20000, 'n'));
    (void)flood.receive();
  }
  wait_until([&] { return events_.count("oauth-callback") == 1; });
  auto payload = json::parse(events_.named("oauth-callback")[0].payload).value();
  // Adding the prefix back gives the bytes the listener read: at least the head limit, and less
  // than one read chunk past it.
  std::size_t read = payload["nonce"].get<std::string>().size() + 26;
  EXPECT_GE(read, kHeadMaxBytes);
  EXPECT_LT(read, kHeadMaxBytes + kReadChunkBytes);
  // The truncated flood still formed a complete callback, so the listener has closed.
  expect_refused(port);
}

// Pieces sent separately are joined before parsing; a second listener gets its own port, and a
// head left without a line end is parsed when the head time runs out.
TEST_F(OauthListenerTest, SplitAndStalledCallbacksStillCount) {
  ListenerLimits limits;
  limits.request_head = 200ms;
  std::uint16_t port = start(std::nullopt, std::nullopt, limits);
  {
    Client split(port);
    split.send("GET /call");
    split.send("back?ott=o1&no");
    split.send("nce=n1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(split.receive().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  }
  wait_until([&] { return events_.count("oauth-callback") == 1; });
  EXPECT_EQ(events_.named("oauth-callback")[0].payload, R"({"nonce":"n1","ott":"o1"})");

  std::uint16_t second = start(std::nullopt, std::nullopt, limits);
  EXPECT_NE(second, port);
  Client stalled(second);
  stalled.send("GET /callback?ott=o2&nonce=n2");  // no line end, and then silence
  EXPECT_NE(stalled.receive().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  wait_until([&] { return events_.count("oauth-callback") == 2; });
  EXPECT_EQ(events_.named("oauth-callback")[1].payload, R"({"nonce":"n2","ott":"o2"})");
}

// A 100 ms listen window ends one listener with no event, while one started after it keeps its own
// default deadline.
TEST_F(OauthListenerTest, ListenerTimesOutAndEmitFailureIsLogged) {
  ListenerLimits limits;
  limits.listen_window = 100ms;
  std::uint16_t idle = start(std::nullopt, std::nullopt, limits);
  std::uint16_t busy = start();
  EXPECT_NE(idle, busy);
  wait_closed(idle);
  expect_refused(idle);
  EXPECT_EQ(events_.count("oauth-callback"), 0u);

  // The other listener runs on by its own deadline.
  app_->fail_emits("no window listens");
  // With emits failing, the reply is still 200 and the failure is the module's only warning.
  EXPECT_NE(request(busy, get("/callback?ott=o&nonce=n")).find("200 OK"), std::string::npos);
  wait_until([&] { return !capture_.messages(Level::Warn, kTarget).empty(); });
  EXPECT_EQ(capture_.messages(Level::Warn, kTarget),
            std::vector<std::string>{"oauth: failed to emit callback event: no window listens"});
  expect_refused(busy);
}

TEST(OauthParsing, RequestTarget) {
  struct Case {
    std::string head;
    std::string target;
  };
  // The target is the second white-space-separated field before the first line feed; leading white
  // space is skipped, and fewer than two fields give an empty target.
  const Case cases[] = {
      {"GET /callback?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/callback?a=1"},
      {"  GET\t\t/x  HTTP/1.1", "/x"},
      {"GET\xC2\xA0/nbsp HTTP/1.1\n", "/nbsp"},           // U+00A0 separates
      {"GET\xE3\x80\x80/ideo\rHTTP/1.1\n", "/ideo"},      // U+3000 and CR separate
      {"GET /a\xFF\x62 HTTP/1.1\r\n", "/a\xEF\xBF\xBD" "b"},  // invalid bytes become U+FFFD
      {"GET\r\n/b HTTP/1.1\r\n", ""},
      {"", ""},
      {"GET", ""},
      {"\r\nGET /x HTTP/1.1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_target(c.head), c.target) << c.head;
}

// Duplicate keys keep the last value, so ott=a&ott=c gives "c"; a value splits only at its first
// "="; an empty parameter from a stray "&" rejects the query; the path must be exactly /callback.
TEST(OauthParsing, Callback) {
  struct Case {
    std::string target;
    std::optional<Callback> result;
  };
  const Case cases[] = {
      {"/callback?ott=a&nonce=b", Callback{"a", "b"}},
      {"/callback?nonce=b&ott=a&other=x", Callback{"a", "b"}},
      {"/callback?ott=a&ott=c&nonce=b", Callback{"c", "b"}},
      {"/callback?ott=a=b&nonce=%3D", Callback{"a=b", "="}},
      {"/callback?o%74t=a&nonce=b", std::nullopt},  // keys compare before decoding
      {"/callback?ott=a&nonce=b&", std::nullopt},
      {"/callback?&ott=a&nonce=b", std::nullopt},
      {"/callback?ott=a&&nonce=b", std::nullopt},
      {"/callback?ott=%20&nonce=b", Callback{" ", "b"}},
      {"/callback?ott=a&nonce=", std::nullopt},
      {"/callback?", std::nullopt},
      {"/callbackott=a&nonce=b", std::nullopt},
      {"/callback/?ott=a&nonce=b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback(c.target), c.result) << c.target;
}

// "+" becomes a space and a "%" without two hex digits stays literal, so "%%41" keeps the first
// "%" and decodes "%41" to "A"; decoded bytes that are not valid UTF-8 become U+FFFD, a cut-off
// sequence as one.
TEST(OauthParsing, PercentDecodeAndEscape) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a+b", "a b"},       {"%2B%2b", "++"},   {"%", "%"},           {"%2", "%2"},
      {"a%2", "a%2"},       {"%zz", "%zz"},     {"%%41", "%A"},       {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD"}, {"%E2%82", "\xEF\xBF\xBD"}, {"100%", "100%"}, {"%4", "%4"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  // Escapes &, <, >, " and ', and escapes "&" even when it already begins an entity.
  EXPECT_EQ(html_escape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

}  // namespace
}  // namespace tolvex::oauth
