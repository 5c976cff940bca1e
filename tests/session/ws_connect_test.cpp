/*
 * Checks how a session connects to the relay, using a scripted local relay over plain and TLS
 * sockets. connect_for_start retries once and turns the final failure into a user-facing message.
 * connect_once makes a single attempt, and connect_error_message maps transport errors to text.
 * Each coroutine runs to completion on the fixture's Runtime. The fixture's log capture lets tests
 * compare the exact info, warning and error lines under the session target. Relay scripts are
 * either pushed one per incoming connection or set as a default for all of them. The relay's
 * records show which headers and frames actually arrived, and its counts show how many attempts
 * reached each stage.
 */
#include "session/ws_connect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>

#include "auth.hpp"
#include "common/log.hpp"
#include "relay.hpp"
#include "session/ws_link.hpp"
#include "support/test_relay_runtime.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using test_relay::Action;
using test_relay::Hang;
using test_relay::Refusal;
using test_relay::Relay;
using test_relay::Script;
using testing_relay::Runtime;
using testing_relay::TokenStore;
using Kind = ConnectFailure::Kind;

// Log target whose messages the fixture's logs() helper returns.
constexpr std::string_view kTarget = "tolvex_lib::session";
// The message a user sees for a 401; tests compare it exactly, both as an error and inside the
// retry warning.
constexpr std::string_view kAuthText = "auth_required: the relay rejected this connection (401); sign in and try again";
// Only attempts that are meant to hang ever reach this deadline; loopback answers take milliseconds.
constexpr ConnectTiming kShort{500ms, 0ms};

// A relay that fails to start is reported as a non-fatal failure, and nullptr is returned so the
// caller's ASSERT_TRUE ends the test.
std::unique_ptr<Relay> start_relay(bool tls, std::optional<test_relay::Certificate> cert = std::nullopt) {
  auto relay = Relay::start({.tls = tls, .certificate = std::move(cert)});
  if (!relay) ADD_FAILURE() << relay.error();
  return relay ? std::move(*relay) : nullptr;
}

// A script whose connection is answered with this HTTP status instead of an upgrade.
Script refusing(unsigned status) {
  Script s;
  s.refuse = Refusal{status};
  return s;
}

// A script whose connection stops responding at the given stage, so only the client's deadline
// ends the attempt.
Script hanging(Hang where) {
  Script s;
  s.hang = where;
  return s;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127; header names are compared
  // after lowercasing because their case on the wire may vary.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class ConnectTest : public ::testing::Test {
 protected:
  // The result is discarded; the call only makes sure the trusted authority exists before any
  // relay or certificate in the test body uses it.
  void SetUp() override { (void)test_relay::trusted_authority(); }

  std::vector<std::string> logs(log::Level level) const { return capture.messages(level, kTarget); }

  // Declared before rt, so the capture is still alive while the runtime is torn down and any late
  // log lines are still collected.
  log::Capture capture;
  Runtime rt;
};

// ---------------------------------------------------------------------------------------------- success

struct SchemeCase {
  bool tls;
  std::optional<std::string> token;
  std::string host;
};

// Lets gtest show each parameter as a readable URL-and-token description in failure output.
void PrintTo(const SchemeCase& c, std::ostream* os) {
  *os << (c.tls ? "wss://" : "ws://") << c.host << (c.token ? " with a token" : " without a token");
}

class ConnectSchemes : public ConnectTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(ConnectSchemes, ConnectsSendsOnlyHandshakeHeadersAndCarriesMessagesBothWays) {
  const auto& c = GetParam();
  TokenStore tokens(c.token);
  auto relay = start_relay(c.tls);
  ASSERT_TRUE(relay);
  const std::string url = relay->url(c.host);

  // A null cancel flag means the connect cannot be cancelled.
  auto connected = rt.run(connect_for_start("s1", url, nullptr));
  ASSERT_TRUE(connected) << connected.error().message;
  // bearer_attached is true exactly when the token store held a token.
  EXPECT_EQ(connected->bearer_attached, c.token.has_value());
  // A successful connect logs one info line and no warning.
  EXPECT_EQ(logs(log::Level::Info), std::vector<std::string>{"session s1: connecting to relay at " + url});
  EXPECT_TRUE(logs(log::Level::Warn).empty());

  auto& socket = *connected->socket;
  const std::string start = R"({"config":{"audio":{"codec":"opus"},"sessionId":"s1"},"type":"session.start"})";
  ASSERT_TRUE(rt.run(socket.send_text(start)).ok());
  auto frame = rt.run(socket.read());
  EXPECT_EQ(frame.kind, ws::InboundFrame::Kind::Text);
  // The test relay acknowledges session.start with a metrics message showing zero audio sent.
  EXPECT_EQ(frame.data, R"({"type":"session.metrics","sessionId":"s1","metrics":{"audioMsSent":0}})");
  ASSERT_TRUE(rt.run(socket.send_binary(std::vector<std::uint8_t>(20, 7))).ok());
  // After one binary frame, the relay's reported audio rises to 60 ms.
  EXPECT_EQ(rt.run(socket.read()).data, R"({"type":"session.metrics","sessionId":"s1","metrics":{"audioMsSent":60}})");

  auto records = relay->connections();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.target, "/relay");
  EXPECT_EQ(r.texts, std::vector<std::string>{start});
  ASSERT_EQ(r.audio.size(), 1u);
  EXPECT_EQ(r.audio[0].bytes, 20u);
  std::set<std::string> names;
  for (const auto& h : r.headers) names.insert(lower(h.name));
  // Compares the exact set of header names, so any extra header the client sends, such as a user
  // agent, fails here; authorization is expected only when a token exists.
  std::set<std::string> expected = {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"};
  if (c.token) expected.insert("authorization");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(r.header("authorization"), c.token ? std::optional<std::string>("Bearer " + *c.token) : std::nullopt);
  EXPECT_EQ(r.header("host"), url.substr(url.find("://") + 3, url.rfind('/') - url.find("://") - 3));
  // A TLS handshake happens only for wss URLs.
  EXPECT_EQ(relay->counts().tls_handshakes, c.tls ? 1u : 0u);

  rt.run(socket.close());
  // Waits for the relay to record the connection's end before reading its record, so
  // close_received is already final.
  ASSERT_TRUE(relay->wait_until([](const auto& rs, const auto&) { return rs[0].ended; }));
  records = relay->connections();
  EXPECT_TRUE(records[0].close_received);
  EXPECT_EQ(records[0].close_code, std::nullopt) << "our Close frame carries no code";
  // After our own close, a read reports Closed rather than blocking.
  EXPECT_EQ(rt.run(socket.read()).kind, ws::InboundFrame::Kind::Closed);
}

// The last case connects by host name rather than IP, so certificate name checking is exercised
// against a DNS name.
INSTANTIATE_TEST_SUITE_P(Schemes, ConnectSchemes,
                         ::testing::Values(SchemeCase{false, std::nullopt, "127.0.0.1"},
                                           SchemeCase{false, "tok-1", "127.0.0.1"},
                                           SchemeCase{true, std::nullopt, "127.0.0.1"},
                                           SchemeCase{true, "tok-2", "127.0.0.1"},
                                           SchemeCase{true, "tok-3", "localhost"}));

// ---------------------------------------------------------------------------------------------- retries

TEST_F(ConnectTest, RelayAnswering401TwiceRetriesOnceAndFailsWithTheAuthText) {
  // The default script refuses every connection with 401, so both the first attempt and the single
  // retry fail.
  TokenStore tokens("tok");
  auto relay = start_relay(false);
  ASSERT_TRUE(relay);
  relay->set_default_script(refusing(401));
  auto result = rt.run(connect_for_start("s1", relay->url(), nullptr, kShort));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Connect);
  EXPECT_EQ(result.error().message, kAuthText);
  // The warning names a 2 s pause even though kShort's second value is 0 ms; the text is fixed,
  // while the actual wait follows the timing.
  EXPECT_EQ(logs(log::Level::Warn), std::vector<std::string>{"session s1: " + std::string(kAuthText) + "; retrying in 2s"});
  EXPECT_EQ(logs(log::Level::Error), std::vector<std::string>{"session s1: " + std::string(kAuthText)});
  // Two upgrade requests mean exactly one retry after the first 401.
  EXPECT_EQ(relay->counts().upgrade_requests, 2u);
}

TEST_F(ConnectTest, TheLastAttemptsFailureIsTheMessage) {
  TokenStore tokens;
  struct Case {
    std::vector<Script> scripts;
    bool timeout_last;
  };
  // Each case has two connections; the message comes from whichever attempt ran last, not the
  // first failure.
  const Case cases[] = {
      {{hanging(Hang::BeforeWebSocket), refusing(401)}, false},
      {{refusing(401), hanging(Hang::BeforeWebSocket)}, true},
  };
  for (const auto& c : cases) {
    auto relay = start_relay(false);
    ASSERT_TRUE(relay);
    for (const auto& s : c.scripts) relay->push_script(s);
    auto result = rt.run(connect_for_start("s2", relay->url(), nullptr, kShort));
    ASSERT_FALSE(result);
    // The text names 15 s although kShort's deadline is 500 ms, so the message states a fixed
    // figure rather than the deadline used.
    const std::string timeout_text = "timed out connecting to relay at " + relay->url() + " after 15s";
    EXPECT_EQ(result.error().message, c.timeout_last ? timeout_text : std::string(kAuthText));
    // Both connections are accepted in each case, confirming that the retry happened.
    EXPECT_EQ(relay->counts().accepted, 2u);
  }
}

// An unsupported scheme is a Request failure that fails at once: no retry and no warning or error
// line.
TEST_F(ConnectTest, InvalidUrlFailsAtOnceWithoutRetryOrErrorLine) {
  TokenStore tokens;
  auto result = rt.run(connect_for_start("s1", "http://relay.example/ws", nullptr, kShort));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Request);
  EXPECT_EQ(result.error().message, "invalid relay url http://relay.example/ws: unsupported URL scheme http");
  EXPECT_TRUE(logs(log::Level::Warn).empty());
  EXPECT_TRUE(logs(log::Level::Error).empty());
}

TEST_F(ConnectTest, CancelIsReadAfterThePauseOnly) {
  TokenStore tokens;
  auto relay = start_relay(false);
  ASSERT_TRUE(relay);
  relay->set_default_script(refusing(401));
  // The flag is already set before the call.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto result = rt.run(connect_for_start("s1", relay->url(), cancel, kShort));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  // The flag is checked only after the first attempt fails and before the retry, so one request
  // still reaches the relay.
  EXPECT_EQ(relay->counts().upgrade_requests, 1u) << "the first attempt runs although the flag is set";
  // Cancellation is logged at info level, not as an error.
  EXPECT_TRUE(capture.contains(log::Level::Info, "session s1: start cancelled during connect"));
  EXPECT_TRUE(logs(log::Level::Error).empty());
}

// ---------------------------------------------------------------------------------------------- refusals

TEST_F(ConnectTest, FailedConnectsBecomeTheUsersText) {
  TokenStore tokens;
  auto other_ca = test_relay::make_authority("Someone else's CA");
  ASSERT_TRUE(other_ca);
  auto untrusted = test_relay::issue_certificate(*other_ca, {"localhost"}, {"127.0.0.1"});
  auto wrong_name = test_relay::issue_certificate(test_relay::trusted_authority(), {"relay.invalid"}, {});
  ASSERT_TRUE(untrusted && wrong_name);

  struct Case {
    std::string name;
    bool tls;
    std::optional<test_relay::Certificate> cert;
    std::optional<Script> script;
    std::string detail;  // what follows "failed to connect to relay at URL: ", or the whole text when it has none
    bool whole = false;
  };
  // The TLS cases cover a certificate from an unknown authority and a trusted certificate for
  // another name; the others cover a non-401 status, a 401, and hangs at two stages.
  const Case cases[] = {
      {"untrusted certificate", true, *untrusted, std::nullopt, "certificate verify failed"},
      {"certificate for another name", true, *wrong_name, std::nullopt, "certificate verify failed"},
      {"other HTTP status", false, std::nullopt, refusing(500), "HTTP error: 500 Internal Server Error"},
      {"401 is the auth text", true, std::nullopt, refusing(401), std::string(kAuthText), true},
      {"hang before TLS", true, std::nullopt, hanging(Hang::BeforeTls), "timed out", true},
      {"hang before the handshake", true, std::nullopt, hanging(Hang::BeforeWebSocket), "timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = start_relay(c.tls, c.cert);
    ASSERT_TRUE(relay);
    if (c.script) relay->push_script(*c.script);
    const auto url = relay->url();
    auto result = rt.run(connect_once(url, kShort));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Connect);
    // The "timed out" detail selects the fixed timeout text instead of the prefix check.
    if (c.detail == "timed out") {
      EXPECT_EQ(result.error().message, "timed out connecting to relay at " + url + " after 15s");
    } else if (c.whole) {
      EXPECT_EQ(result.error().message, c.detail);
    } else {
      const std::string prefix = "failed to connect to relay at " + url + ": ";
      // For ordinary failures, the message is the fixed prefix with the URL, followed by text that
      // contains the underlying error.
      EXPECT_EQ(result.error().message.substr(0, prefix.size()), prefix);
      EXPECT_NE(result.error().message.find(c.detail), std::string::npos) << result.error().message;
    }
    // When certificate verification fails, no upgrade request is ever sent, so nothing reaches a
    // peer that has not been verified.
    if (c.cert) {
      EXPECT_EQ(relay->counts().upgrade_requests, 0u) << "nothing was sent to an unverified peer";
    }
  }
}

TEST_F(ConnectTest, NobodyListeningIsAConnectFailure) {
  TokenStore tokens;
  std::string url;
  {
    // The relay is dropped when this block ends, leaving a URL with no listener.
    auto relay = start_relay(false);
    ASSERT_TRUE(relay);
    url = relay->url();
  }
  auto result = rt.run(connect_once(url, kShort));
  ASSERT_FALSE(result);
  // connect_once makes one attempt, and the OS refusal text is appended to the standard prefix.
  EXPECT_EQ(result.error().message, "failed to connect to relay at " + url + ": Connection refused");
}

TEST(ConnectErrorMessage, OnlyA401GetsTheAuthText) {
  using E = tls::ConnectError;
  // Builds an HTTP error carrying a handshake response whose status decides the mapping; the
  // reason "x" never appears in the result.
  auto http = [](unsigned status) { return E{E::Kind::Http, "HTTP error", tls::HandshakeResponse{status, "x", {}}}; };
  // Only status 401 becomes the auth text; 403 and other errors fall back to the prefix plus the
  // error's own message.
  EXPECT_EQ(connect_error_message("wss://r/ws", http(401)), kAuthText);
  EXPECT_EQ(connect_error_message("wss://r/ws", http(403)), "failed to connect to relay at wss://r/ws: HTTP error");
  EXPECT_EQ(connect_error_message("wss://r/ws", E{E::Kind::Other, "Connection reset by peer", std::nullopt}),
            "failed to connect to relay at wss://r/ws: Connection reset by peer");
}

// ---------------------------------------------------------------------------------------------- the socket

class RelaySocketTest : public ConnectTest {
 protected:
  // Opens a connection with default timing; on failure it records a non-fatal failure and returns
  // nullptr for the test to assert on.
  std::unique_ptr<ws::RelaySocket> open(Relay& relay) {
    auto connected = rt.run(connect_once(relay.url()));
    if (!connected) {
      ADD_FAILURE() << connected.error().message;
      return nullptr;
    }
    return std::move(connected->socket);
  }
  TokenStore tokens;
};

TEST_F(RelaySocketTest, InboundMessagesAreCappedAtOneMebibyte) {
  auto relay = start_relay(true);
  ASSERT_TRUE(relay);
  auto socket = open(*relay);
  ASSERT_TRUE(socket);
  // Index 0 targets the first connection the relay accepted, which is the one open() just made.
  relay->inject(0, Action::binary(std::vector<std::uint8_t>(ws::kMaxInboundMessageBytes, 1)));
  relay->inject(0, Action::text(std::string(ws::kMaxInboundMessageBytes + 1, 'x')));
  auto first = rt.run(socket->read());
  EXPECT_EQ(first.kind, ws::InboundFrame::Kind::Binary);
  // A message of exactly the limit size is delivered whole.
  EXPECT_EQ(first.data.size(), ws::kMaxInboundMessageBytes);
  auto second = rt.run(socket->read());
  // One byte over the limit turns the read into a Failed frame with the library's text.
  EXPECT_EQ(second.kind, ws::InboundFrame::Kind::Failed);
  EXPECT_EQ(second.data, "The WebSocket message exceeded the locally configured limit");
  // Once the socket has failed, every later read returns the same Failed frame.
  EXPECT_EQ(rt.run(socket->read()).kind, ws::InboundFrame::Kind::Failed) << "the last frame repeats";
}

TEST_F(RelaySocketTest, RelayEndingsAreTheLastFrame) {
  struct Case {
    Action action;
    ws::InboundFrame::Kind kind;
  };
  // A clean close and an abrupt drop both end the stream as Closed.
  const Case cases[] = {{Action::close(), ws::InboundFrame::Kind::Closed},
                        {Action::drop(), ws::InboundFrame::Kind::Closed}};
  for (const auto& c : cases) {
    auto relay = start_relay(false);
    ASSERT_TRUE(relay);
    auto socket = open(*relay);
    ASSERT_TRUE(socket);
    relay->inject(0, Action::text("not json"));
    relay->inject(0, c.action);
    // Data queued before the ending is still delivered first.
    EXPECT_EQ(rt.run(socket->read()).data, "not json");
    auto last = rt.run(socket->read());
    while (last.kind == ws::InboundFrame::Kind::Control) last = rt.run(socket->read());
    EXPECT_EQ(last.kind, c.kind) << last.data;
    // After the end, try_read keeps returning the final frame instead of nothing.
    EXPECT_EQ(socket->try_read()->kind, c.kind);
  }
}

TEST_F(RelaySocketTest, DroppingTheSocketSendsNoCloseFrame) {
  auto relay = start_relay(true);
  ASSERT_TRUE(relay);
  auto socket = open(*relay);
  ASSERT_TRUE(socket);
  // try_read does not wait; it returns empty while no frame has arrived.
  EXPECT_FALSE(socket->try_read()) << "nothing has arrived yet";
  // Destroying the socket ends the connection without a WebSocket close frame, as the relay record
  // shows below.
  socket.reset();
  ASSERT_TRUE(relay->wait_until([](const auto& rs, const auto&) { return rs.size() == 1 && rs[0].ended; }));
  EXPECT_FALSE(relay->connections()[0].close_received);
}

}  // namespace
}  // namespace tolvex::session
