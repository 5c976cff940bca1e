// The test relay's scripts, seen through the client's own socket: what the reconnect and loop tests will
// lean on must do what the script says.
#include <gtest/gtest.h>

#include "relay.hpp"
#include "session/ws_connect.hpp"
#include "session/ws_link.hpp"
#include "support/test_relay_runtime.hpp"

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using test_relay::Ack;
using test_relay::Action;
using test_relay::OnStart;
using test_relay::Relay;
using test_relay::Script;
using Kind = ws::InboundFrame::Kind;

// Minimal start message for session s1, matching the id the scripts confirm.
const std::string kStart = R"({"config":{"sessionId":"s1"},"type":"session.start"})";
// A 12-byte header plus 640 payload bytes, which the protocol helpers count as 20 ms of audio.
const std::vector<std::uint8_t> kPcm20ms(12 + 640, 0);

struct RelayScriptTest : ::testing::Test {
  // Called only for its effect; the returned value is discarded.
  void SetUp() override { (void)test_relay::trusted_authority(); }

  std::unique_ptr<ws::RelaySocket> open(Relay& relay) {
    // On failure this records a non-fatal failure and returns null, and the caller's ASSERT_TRUE
    // then stops the case.
    auto connected = rt.run(connect_once(relay.url()));
    if (!connected) {
      ADD_FAILURE() << connected.error().message;
      return nullptr;
    }
    return std::move(connected->socket);
  }
  // Texts until the connection ends: the relay closes after everything it has queued (a client that closes
  // first would rightly discard what arrives after its own Close frame).
  std::vector<std::string> texts_until_closed(Relay& relay, ws::RelaySocket& socket) {
    relay.inject(0, Action::close());
    std::vector<std::string> out;
    // Reads until the last frame, keeping only text frames.
    for (auto f = rt.run(socket.read()); !f.is_last(); f = rt.run(socket.read()))
      if (f.kind == Kind::Text) out.push_back(f.data);
    return out;
  }
  std::unique_ptr<Relay> start(Script script) {
    // The default script applies to every connection the relay accepts.
    auto relay = Relay::start({});
    if (!relay) {
      ADD_FAILURE() << relay.error();
      return nullptr;
    }
    (*relay)->set_default_script(std::move(script));
    return std::move(*relay);
  }

  testing_relay::TokenStore tokens{"tok"};
  testing_relay::Runtime rt;
};

// Under the default script, each acknowledged frame triggers metrics for s1 at the audio time
// reached so far: 0, 20, 40.
TEST_F(RelayScriptTest, StartRepliesAndAcknowledgements) {
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> texts;
  };
  auto metrics = [](const std::string& id, int ms) { return test_relay::frames::metrics(id, ms); };
  const std::string error = test_relay::frames::session_error(false, "idle_auto_pause", std::nullopt);
  const Case cases[] = {
      {"confirm, exact", Script{}, {metrics("s1", 0), metrics("s1", 20), metrics("s1", 40)}},
      {"wrong id", Script{.on_start = OnStart::ConfirmWrongId, .ack = Ack::Never}, {metrics("s1-other", 0)}},
      {"reply", Script{.on_start = OnStart::Reply, .start_reply = error, .ack = Ack::Never}, {error}},
      {"late", Script{.on_start = OnStart::Nothing, .ack = Ack::Late, .ack_lag_ms = 30}, {metrics("s1", 0), metrics("s1", 10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = start(c.script);
    ASSERT_TRUE(relay);
    auto socket = open(*relay);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(rt.run(socket->send_text(kStart)).ok());
    ASSERT_TRUE(rt.run(socket->send_binary(kPcm20ms)).ok());
    ASSERT_TRUE(rt.run(socket->send_binary(kPcm20ms)).ok());
    // Waiting until the relay has recorded both frames puts the injected close behind their
    // acknowledgements.
    ASSERT_TRUE(relay->wait_until([](const auto& rs, const auto&) { return rs[0].audio.size() == 2; }));
    EXPECT_EQ(texts_until_closed(*relay, *socket), c.texts);
    // The relay counts 20 ms per frame whatever the script, so two frames make 40.
    EXPECT_EQ(relay->connections()[0].audio_ms, 40u);
  }
}

TEST_F(RelayScriptTest, PingsSilenceAndInjections) {
  const std::string ping = R"({"t":77,"type":"ping"})";
  Script quiet_pings{.answer_pings = false};
  Script silenced;
  // Both injections fire after one frame: the relay goes silent, so the following text is never
  // delivered.
  silenced.injections = {{std::nullopt, 1, Action::silence()}, {std::nullopt, 1, Action::text("never sent")}};
  Script timed;
  // A timed injection fires 10 ms in, without waiting for any client input.
  timed.injections = {{10ms, std::nullopt, Action::text("timed")}};

  struct Case {
    std::string name;
    Script script;
    bool audio_first;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"pings answered", Script{}, false, {test_relay::frames::pong(77)}},
      {"pings ignored", quiet_pings, false, {}},
      {"silent after the first frame", silenced, true, {}},
      {"timed injection", timed, false, {"timed", test_relay::frames::pong(77)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = start(c.script);
    ASSERT_TRUE(relay);
    auto socket = open(*relay);
    ASSERT_TRUE(socket);
    if (c.audio_first) {
      ASSERT_TRUE(rt.run(socket->send_binary(kPcm20ms)).ok());
    }
    if (c.name == "timed injection") {
      // The timed text is read before the ping and so is missing from the later read; the insert
      // below restores it for the comparison.
      EXPECT_EQ(rt.run(socket->read()).data, "timed");
    }
    ASSERT_TRUE(rt.run(socket->send_text(ping)).ok());
    // The ping must be recorded first so that any pong is queued ahead of the close.
    ASSERT_TRUE(relay->wait_until([&](const auto& rs, const auto&) { return !rs[0].texts.empty(); }));
    auto texts = texts_until_closed(*relay, *socket);
    if (c.name == "timed injection") texts.insert(texts.begin(), "timed");
    EXPECT_EQ(texts, c.texts);
    // Inbound text is recorded verbatim whether or not the script answers it.
    EXPECT_EQ(relay->connections()[0].texts, std::vector<std::string>{ping}) << "recorded raw";
  }
}

// WithToken refuses and WithoutToken does not, which shows the client's request carries a bearer
// token here.
TEST_F(RelayScriptTest, RefusalsFollowTheBearerToken) {
  struct Case {
    test_relay::WhenBearer when;
    bool refused;
  };
  const Case cases[] = {{test_relay::WhenBearer::Always, true},
                        {test_relay::WhenBearer::WithToken, true},
                        {test_relay::WhenBearer::WithoutToken, false}};
  for (const auto& c : cases) {
    auto relay = start(Script{.refuse = test_relay::Refusal{403, c.when}});
    ASSERT_TRUE(relay);
    auto connected = rt.run(connect_once(relay->url()));
    EXPECT_EQ(!connected, c.refused);
    if (!connected) {
      EXPECT_EQ(connected.error().message, "failed to connect to relay at " + relay->url() + ": HTTP error: 403 Forbidden");
    }
    auto counts = relay->counts();
    EXPECT_EQ(counts.refused, c.refused ? 1u : 0u);
    EXPECT_EQ(counts.upgraded, c.refused ? 0u : 1u);
    // Every attempt is accepted first, then either refused or upgraded, so refused plus upgraded
    // is always 1.
    EXPECT_EQ(counts.accepted, 1u);
  }
}

}  // namespace
}  // namespace tolvex::session
