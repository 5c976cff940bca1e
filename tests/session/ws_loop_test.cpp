/*
 * Tests the relay session loop run() and its pure helpers: the watchdog that trips on silence,
 * reconnect backoff, and draining of stale voice commands. LoopTest starts a fresh local relay in
 * SetUp, and start() connects, sends session.start and spawns the loop with a bounded pipeline
 * channel whose sender the test keeps. Tests drive the loop through that sender, the shared stop
 * flag and relay scripts or injections. They observe it through the relay's connection records,
 * the statuses routed to the main window, DiagLog events, logs and shared stats. Teardown sets
 * stop and drops the sender so a stuck loop can end.
 */
#include "session/ws_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "common/log.hpp"
#include "relay.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "session/ws.hpp"
#include "session/ws_connect.hpp"
#include "support/test_relay_lane.hpp"
#include "support/test_relay_runtime.hpp"

namespace tolvex::session::ws {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test_relay::Action;
using test_relay::ConnectionRecord;
using test_relay::Counts;
using test_relay::Relay;
using test_relay::Script;
using testing_relay::AppFixture;
using testing_relay::HistoryCapture;
using testing_relay::Runtime;
using testing_relay::TokenStore;

// ---------------------------------------------------------------------------------------------- pure pieces

TEST(WatchdogTrip, NeedsFiftyFramesAndMoreThanTheLimit) {
  // watchdog_trip only trips with at least 50 frames sent and silence strictly longer than the
  // limit. In these cases it returns whole seconds, 20 both for 20 s + 1 ns and for 20.5 s over a
  // 20 s limit.
  struct Case {
    std::uint64_t frames;
    std::chrono::nanoseconds silence;
    std::chrono::nanoseconds limit;
    std::optional<std::uint64_t> trips;
  } cases[] = {
      {49, 30s, 20s, std::nullopt},
      {50, 20s, 20s, std::nullopt},  // exactly the limit does not count
      {50, 20s + 1ns, 20s, 20},
      {50, 20500ms, 20s, 20},
      {400, 95s, 95s, std::nullopt},
      {50, 95s + 1ns, 95s, 95},
      {50, 30s, 95s, std::nullopt},
  };
  // The duration count is printed in nanoseconds next to the frame count to identify a failing
  // case.
  for (const auto& c : cases)
    EXPECT_EQ(watchdog_trip(c.frames, c.silence, c.limit), c.trips) << c.frames << " frames, " << c.silence.count();
}

// The base delay is 0.5 s doubled per attempt and capped at 4 s; r in [0,1) raises it by up to the
// same amount again. Attempt 2 with r 0 gives 2 s, and the maximum attempt with r 0.5 gives 4 ×
// 1.5 = 6 s.
TEST(ReconnectDelay, GrowsToEightSecondsAndShortensByTheRandomNumber) {
  // The largest double below 1 stands for the upper end of the random range, giving about twice
  // the base.
  const double almost_one = std::nextafter(1.0, 0.0);
  struct Case {
    std::uint64_t attempt;
    double r;
    double seconds;
  } cases[] = {
      {0, 0.0, 0.5}, {1, 0.0, 1}, {2, 0.0, 2}, {3, 0.0, 4}, {4, 0.0, 4}, {5, 0.0, 4},
      {0, almost_one, 1}, {1, almost_one, 2}, {2, almost_one, 4}, {3, almost_one, 8}, {40, almost_one, 8},
      {std::numeric_limits<std::uint64_t>::max(), 0.5, 6},
      {0, -3.0, 0.5}, {0, 7.0, 1}, {0, std::nan(""), 0.5},
  };
  // Out-of-range r is clamped: -3 acts as 0, 7 acts as 1, and NaN acts as 0, so each delay stays
  // between the base and twice the base.
  for (const auto& c : cases)
    EXPECT_NEAR(std::chrono::duration<double>(reconnect_delay(c.attempt, c.r)).count(), c.seconds, 1e-6)
        << "attempt " << c.attempt << " r " << c.r;
}

// A missing receiver and an empty queue both count 0; two queued commands count 2, and the queue
// is left empty.
TEST(DiscardStaleVoiceCmds, EmptiesTheQueueAndCounts) {
  auto [tx, rx] = unbounded_channel<VoiceCmd>();
  EXPECT_EQ(discard_stale_voice_cmds(nullptr), 0u);
  EXPECT_EQ(discard_stale_voice_cmds(&rx), 0u);
  tx.try_send(VoiceCmd::drop(3));
  tx.try_send(VoiceCmd::cancel());
  EXPECT_EQ(discard_stale_voice_cmds(&rx), 2u);
  EXPECT_FALSE(rx.try_recv());
}

// ---------------------------------------------------------------------------------------------- against the relay

struct DiagLog {
  // The recorder runs on the loop's thread while the test reads, so both sides take this lock.
  std::mutex mutex;
  std::vector<Json> events;  // {"kind", "code", "message", "data"}

  // Each diagnostic becomes one JSON object, with null for a missing code or message, so tests can
  // compare fields directly.
  LoopDiag recorder() {
    return [this](std::string_view kind, const std::string& session_id, std::optional<std::string> code,
                  std::optional<std::string> message, Json data) {
      std::lock_guard lock(mutex);
      events.push_back({{"kind", kind},
                        {"sessionId", session_id},
                        {"code", code ? Json(*code) : Json(nullptr)},
                        {"message", message ? Json(*message) : Json(nullptr)},
                        {"data", std::move(data)}});
    };
  }
  // Returns copies made under the lock, so a caller can inspect them while the loop keeps
  // recording.
  std::vector<Json> of(std::string_view kind) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (auto& e : events)
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
};

std::vector<std::uint8_t> pcm_frame(std::uint32_t seq) {
  std::vector<std::uint8_t> payload(640, 0);  // 20 ms of 16 kHz PCM
  // The sequence number advances for every frame through next_seq.
  return audio_frame(seq, 1000 + seq, payload);
}

// Plain substring search for "type":"<name>" over every text the relay received; it also matches
// the name inside a nested object.
bool has_text(const ConnectionRecord& c, std::string_view type) {
  for (const auto& t : c.texts)
    if (t.find(fmt::format(R"("type":"{}")", type)) != std::string::npos) return true;
  return false;
}

class LoopTest : public ::testing::Test, public AppFixture {
 public:
  // Each SetUp brings a new relay, so connection records and counts start empty;
  // EndsOfTheRelaySessionByCause depends on this when it calls SetUp once per case.
  void SetUp() override {
    auto started = Relay::start({});
    ASSERT_TRUE(started) << started.error();
    relay = std::move(*started);
    // Gives the main window a session "s1" to report statuses against.
    state::begin_session(app, "s1", false, std::nullopt);
  }
  // A loop left running by a failed expectation ends once its pipeline is gone and the stop flag is set.
  void TearDown() override {
    // Setting stop before dropping the pipeline means a loop that is still running sees both ways
    // to end.
    stop->store(true);
    pipeline = {};
  }

  // Connects, sends "session.start" and spawns the loop; the pipeline sender stays with the test.
  std::future<void> start(SessionRole role = SessionRole::main(), std::optional<Receiver<VoiceCmd>> voice_rx = {}) {
    // The meeting lane uses "s1" and the voice lane "s1-voice"; the voice command texts carry the
    // latter.
    std::string id = role.is_main() ? "s1" : "s1-voice";
    // "takeover" is set on the first start; after a reconnect the loop must resend this text
    // through strip_takeover.
    start_text = session_start_message({{"sessionId", id}, {"takeover", true}, {"targetLanguage", "de"}});
    auto connection = rt.run(connect_once(relay->url()));
    EXPECT_TRUE(connection) << (connection ? "" : connection.error().message);
    auto sent = rt.run(connection->socket->send_text(start_text));
    EXPECT_TRUE(sent.ok());
    // The loop owns the receiver. Resetting `pipeline` closes the channel, which the loop treats
    // like the end of the pipeline thread.
    auto [tx, rx] = bounded_channel<PipelineMsg>(250);
    pipeline = std::move(tx);
    LoopArgs args;
    args.socket = std::move(connection->socket);
    args.pipeline_rx = std::move(rx);
    args.voice_rx = std::move(voice_rx);
    args.stop = stop;
    args.session_id = id;
    args.app = app;
    args.stats = stats;
    args.history = history.writer;
    args.role = std::move(role);
    args.relay_url = relay->url();
    // The loop keeps the start text so a reconnect can send it again.
    args.start_message = start_text;
    args.opus = false;
    // The first connect time counts toward health's connectMs, which lists two entries after one
    // reconnect.
    args.first_connect_ms = connection->connect_ms;
    args.timing = timing;
    // The fixture's DiagLog receives every diagnostic the loop emits.
    args.diag = diag.recorder();
    // The runtime returns a future that becomes ready when run() returns; finish() waits on it.
    return rt.spawn(run(std::move(args)));
  }

  // Each frame is counted as sent in the shared stats before it is queued; next_seq carries the
  // sequence numbers across calls.
  void send_audio(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      stats->frames_sent.fetch_add(1);
      ASSERT_TRUE(pipeline.send(Audio{pcm_frame(next_seq++)}));
    }
  }

  // wait_until applies the predicate to the relay's records. On failure the relay's counts and the
  // statuses so far are printed to show where the session stalled.
  bool wait(const std::function<bool(const std::vector<ConnectionRecord>&, const Counts&)>& done) {
    if (relay->wait_until(done)) return true;
    auto n = relay->counts();
    ADD_FAILURE() << "relay: " << n.accepted << " accepted, " << n.upgraded << " upgraded, " << n.refused
                  << " refused; statuses: " << ::testing::PrintToString(statuses());
    return false;
  }

  // Waits (as a failsafe, never a measurement) until the main window has seen a status holding `needle`.
  bool wait_status(std::string_view needle) {
    // 4000 polls of 5 ms bound the wait at about 20 s.
    for (int i = 0; i < 4000; ++i) {
      for (auto& p : statuses())
        if (p.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no status with " << needle << ": " << ::testing::PrintToString(statuses());
    return false;
  }

  static void finish(std::future<void>& loop) {
    // The 20 s limit keeps a hung loop from blocking the suite; get() rethrows anything the loop
    // threw.
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready) << "the loop did not end";
    loop.get();
  }

  // The main window's status messages of one type ("session.status" or "voiceout.status").
  std::vector<std::string> statuses(std::string_view type = "session.status") const {
    std::vector<std::string> out;
    // Matches the type as a substring of each payload sent to the main window.
    for (auto& p : payloads("main", "session-event"))
      if (p.find(fmt::format(R"("type":"{}")", type)) != std::string::npos) out.push_back(p);
    return out;
  }

  TokenStore tokens;  // no token unless a test stores one
  std::unique_ptr<Relay> relay;
  // Row capture for session "s1".
  HistoryCapture history{"loop", "s1"};
  // Shared with the loop, which updates the sent and dropped frame counters.
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  // Shared with the loop, which sets it when it ends; tests set it themselves to stop the loop.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Tests shorten or override these before start(); delay_scale scales the reconnect waits, which
  // are stretched to 0.2 in AudioDuringAnOutageIsDroppedNotSent.
  LoopTiming timing{.tick = 5s, .drain = 300ms, .attempt_deadline = 2s, .delay_scale = 0.01};
  DiagLog diag;
  Sender<PipelineMsg> pipeline;
  std::string start_text;
  std::uint32_t next_seq = 0;
  log::Capture logs;
  Runtime rt;  // last: its threads are joined before anything a loop uses is destroyed
};

TEST_F(LoopTest, StopClosesThePipelineThenStopDrainAndCloseWithoutCode) {
  // Closing the pipeline makes the loop send session.stop, drain for timing.drain while still
  // handling inbound text, then close without a code.
  auto loop = start();
  send_audio(3);
  // All three frames must reach the relay before the pipeline closes, or some would be lost.
  ASSERT_TRUE(wait([](auto& c, auto&) { return !c.empty() && c[0].audio.size() == 3; }));
  pipeline = {};  // the pipeline thread ends: its queue closes
  ASSERT_TRUE(wait([](auto& c, auto&) { return has_text(c[0], "session.stop"); }));
  // Still handled during the drain.
  relay->inject(0, Action::text(R"({"type":"caption.interim","sessionId":"s1","text":"late"})"));
  finish(loop);

  auto c = relay->connections();
  ASSERT_EQ(c.size(), 1u);
  // The tick is 5 s, yet a ping is already present, so the first tick fires as the loop starts.
  EXPECT_TRUE(has_text(c[0], "ping")) << "the first tick comes at once";
  EXPECT_EQ(c[0].texts.back(), R"({"sessionId":"s1","type":"session.stop"})");
  ASSERT_TRUE(wait([](auto& c, auto&) { return c[0].close_received; }));
  // The close carries no status code.
  EXPECT_FALSE(relay->connections()[0].close_code);
  auto routed_events = routed();
  EXPECT_TRUE(std::any_of(routed_events.begin(), routed_events.end(),
                          [](const std::string& e) { return e.find("late") != std::string::npos; }));
  ASSERT_FALSE(statuses().empty());
  EXPECT_NE(statuses().back().find(R"("state":"stopped")"), std::string::npos) << statuses().back();
  // The loop sets the shared flag itself, so the rest of the session sees that it has ended.
  EXPECT_TRUE(stop->load()) << "the end sets the stop flag";
  // An orderly stop reports health once and does not record session_ended.
  EXPECT_EQ(diag.of("session_health").size(), 1u);
  EXPECT_TRUE(diag.of("session_ended").empty());
  EXPECT_EQ(stats->frames_sent.load(), 3u);
}

TEST_F(LoopTest, EndsOfTheRelaySessionByCause) {
  // Each case ends the session one way. The loop sends session.stop only when the end starts
  // locally (source end, pipeline fatal); when the relay ends it, no session.stop is sent.
  struct Case {
    const char* name;
    std::function<void(LoopTest&)> act;
    bool stop_sent;
    const char* status;       // in the terminal "session.status"
    const char* ended_code;   // of "session_ended", when recorded
  } cases[] = {
      {"source end", [](LoopTest& t) { t.pipeline.send(SourceEnded{"wav finished"}); }, true, R"("reason":"source_exited")",
       nullptr},
      {"pipeline fatal", [](LoopTest& t) { t.pipeline.send(Fatal{"encoder broke"}); }, true, R"("state":"error")",
       "pipeline_fatal"},
      {"idle pause",
       [](LoopTest& t) {
         // idle_auto_pause is an orderly end (see ends_session_orderly), so it gets a reason in
         // the status and no session_ended event.
         t.relay->inject(0, Action::text(test_relay::frames::session_error(false, "idle_auto_pause", "idle")));
       },
       false, R"("reason":"idle_auto_pause")", nullptr},
      {"relay fatal",
       [](LoopTest& t) { t.relay->inject(0, Action::text(test_relay::frames::session_error(false, "quota", "no minutes"))); },
       false, R"("message":"no minutes")", "quota"},
  };
  // Every case rebuilds the fixture. TearDown stops the previous loop, recorder->clear() empties
  // the fixture's recorded events so statuses() sees only this case, and stop is reset because
  // TearDown set it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    recorder->clear();
    SetUp();
    // Safe without the lock because no loop is running between cases.
    diag.events.clear();
    stop->store(false);
    auto loop = start();
    c.act(*this);
    finish(loop);
    auto conn = relay->connections();
    ASSERT_EQ(conn.size(), 1u);
    EXPECT_EQ(has_text(conn[0], "session.stop"), c.stop_sent);
    ASSERT_TRUE(wait([](auto& r, auto&) { return r[0].close_received; }));
    ASSERT_FALSE(statuses().empty());
    EXPECT_NE(statuses().back().find(c.status), std::string::npos) << statuses().back();
    auto ended = diag.of("session_ended");
    if (c.ended_code) {
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0]["code"], c.ended_code);
      // No audio was sent in these cases, so both counters are 0.
      EXPECT_EQ(ended[0]["data"], Json::parse(R"({"droppedFrames":0,"framesSent":0})"));
    } else {
      EXPECT_TRUE(ended.empty());
    }
  }
}

TEST_F(LoopTest, ASilentRelayIsReconnectedAndTheSessionConfirmedAgain) {
  // Ack::Never keeps the relay from confirming starts, so only pongs arrive; the watchdog does not
  // count pongs as traffic.
  Script pongs_only;
  pongs_only.ack = test_relay::Ack::Never;
  relay->push_script(pongs_only);
  // A 50 ms tick and a 200 ms silence limit let the watchdog trip within the test.
  timing.tick = 50ms;
  timing.meeting_silence_limit = 200ms;
  auto loop = start();
  // The relay's confirmation of the start is traffic; it is handled while the first frames go out.
  send_audio(60);
  ASSERT_TRUE(wait([](auto& c, auto&) { return c[0].audio.size() == 60; }));
  send_audio(60);  // pongs keep coming, but they are not traffic
  // The second connection's first text marks the reconnect.
  ASSERT_TRUE(wait([](auto& c, auto&) { return c.size() == 2 && !c[1].texts.empty(); }));
  // The second connection carries the start text without "takeover", then the loop pings it at once.
  EXPECT_EQ(relay->connections()[1].texts[0], strip_takeover(start_text));
  // After reconnecting, the loop pings at once instead of waiting for the next tick.
  ASSERT_TRUE(wait([](auto& c, auto&) { return has_text(c[1], "ping"); }));
  send_audio(2);
  ASSERT_TRUE(wait([](auto& c, auto&) { return c[1].audio.size() == 2; }));
  pipeline = {};
  finish(loop);

  auto s = statuses();
  auto find = [&](std::string_view needle) {
    return std::any_of(s.begin(), s.end(), [&](auto& p) { return p.find(needle) != std::string::npos; });
  };
  // 200 ms prints as "0s" because the report uses whole seconds.
  EXPECT_TRUE(find("relay connection lost: no relay traffic for 0s while sending audio; reconnecting"));
  EXPECT_TRUE(find(R"("attempt":1)"));
  auto reconnects = diag.of("reconnect");
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0]["data"]["attempts"], 1);
  EXPECT_EQ(reconnects[0]["message"], "no relay traffic for 0s while sending audio");
  auto health = diag.of("session_health");
  ASSERT_EQ(health.size(), 1u);
  // The health report counts one reconnect and one attempt; connectMs has the first connect plus
  // the reconnect.
  EXPECT_EQ(health[0]["data"]["reconnects"], 1);
  EXPECT_EQ(health[0]["data"]["reconnectAttempts"], 1);
  EXPECT_EQ(health[0]["data"]["connectMs"].size(), 2u);
  // The final session.stop goes over the current connection, the second one.
  EXPECT_TRUE(has_text(relay->connections()[1], "session.stop"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "session s1: relay connection lost: no relay traffic for 0s "
                                              "while sending audio; reconnecting"));
}

TEST_F(LoopTest, ReconnectRetriesPlainFailuresAndCountsAttempts) {
  // After the drop, the first reconnect is refused with 503. The second gets metrics for another
  // session id, so it is not confirmed and times out after attempt_deadline; the third uses the
  // relay's default script and succeeds, making 3 attempts.
  Script refuse;
  refuse.refuse = test_relay::Refusal{503};
  Script unconfirmed;
  unconfirmed.on_start = test_relay::OnStart::ConfirmWrongId;
  // 300 ms keeps the unconfirmed attempt short.
  timing.attempt_deadline = 300ms;
  auto loop = start();
  relay->push_script(refuse);
  relay->push_script(unconfirmed);  // another session's metrics: the attempt times out
  relay->inject(0, Action::drop());
  // The start, the unconfirmed attempt and the confirmed one are upgraded; the refused one is not.
  ASSERT_TRUE(wait_status(R"("reconnected":true)"));
  EXPECT_EQ(relay->counts().refused, 1u);
  send_audio(1);
  // c.back() is the confirmed connection, which now carries audio.
  ASSERT_TRUE(wait([](auto& c, auto&) { return c.back().audio.size() == 1; }));
  pipeline = {};
  finish(loop);
  auto reconnects = diag.of("reconnect");
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0]["data"]["attempts"], 3);
  // A dropped TCP connection shows as the closed stream or as a failed send, whichever the loop meets first.
  EXPECT_FALSE(reconnects[0]["message"].get<std::string>().empty());
}

TEST_F(LoopTest, RefusedCredentialsEndTheSessionOnceTheWindowHasPassed) {
  // With a stored token, the relay sends a bearer, and only connections with a token are refused
  // with 401.
  TokenStore token("tok-123");
  timing.auth_window = 0s;  // the first refusal is already "20 seconds or more" after the first
  auto loop = start();
  Script refuse_token;
  refuse_token.refuse = test_relay::Refusal{401, test_relay::WhenBearer::WithToken};
  relay->set_default_script(refuse_token);
  relay->inject(0, Action::drop());
  // A 401 with credentials after the window is not retried: the loop ends with auth_required, and
  // only one refusal is counted.
  finish(loop);
  EXPECT_EQ(relay->counts().refused, 1u);
  ASSERT_FALSE(statuses().empty());
  EXPECT_NE(statuses().back().find(R"("code":"auth_required")"), std::string::npos) << statuses().back();
  auto ended = diag.of("session_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["code"], "auth_required");
  EXPECT_EQ(ended[0]["message"], "the relay rejected this connection (401); sign in and try again");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "session s1: relay rejected reconnect credentials (401)"));
}

TEST_F(LoopTest, RefusalsWithoutATokenAreRetriedAsPlainFailures) {
  // Without a token the bearer rule does not apply, so each 401 is a plain failure: two refusals,
  // then success on attempt 3, and no credentials warning.
  Script refuse;
  refuse.refuse = test_relay::Refusal{401};
  auto loop = start();
  relay->push_script(refuse);
  relay->push_script(refuse);
  relay->inject(0, Action::drop());
  ASSERT_TRUE(wait_status(R"("reconnected":true)"));
  EXPECT_EQ(relay->counts().refused, 2u);
  pipeline = {};
  finish(loop);
  EXPECT_EQ(diag.of("reconnect").at(0)["data"]["attempts"], 3);
  EXPECT_FALSE(logs.contains(log::Level::Warn, "session s1: relay rejected reconnect credentials (401)"));
}

TEST_F(LoopTest, StopDuringAnOutageEndsWithoutAnotherWord) {
  Script refuse;
  refuse.refuse = test_relay::Refusal{503};
  // The start's own connection takes this queued script; only the later connections get the
  // refusing default.
  relay->push_script(Script{});  // the start's own connection
  relay->set_default_script(refuse);
  auto loop = start();
  relay->inject(0, Action::drop());
  // At least one reconnect has failed before stop is set, so the loop is between attempts.
  ASSERT_TRUE(wait([](auto&, auto& n) { return n.refused >= 1; }));
  stop->store(true);
  finish(loop);
  auto c = relay->connections();
  // The first connection is already gone, so the loop neither sends session.stop nor closes it,
  // yet it still reports "stopped".
  EXPECT_FALSE(has_text(c[0], "session.stop"));
  EXPECT_FALSE(c[0].close_received);
  ASSERT_FALSE(statuses().empty());
  EXPECT_NE(statuses().back().find(R"("state":"stopped")"), std::string::npos) << statuses().back();
}

TEST_F(LoopTest, AudioDuringAnOutageIsDroppedNotSent) {
  // Every reconnect is refused, and delay_scale 0.2 makes the backoff long enough for the queued
  // frames to arrive during the outage.
  Script refuse;
  refuse.refuse = test_relay::Refusal{503};
  relay->push_script(Script{});
  relay->set_default_script(refuse);
  timing.delay_scale = 0.2;  // long enough for the audio to arrive while waiting
  auto loop = start();
  relay->inject(0, Action::drop());
  // The relay has seen the first connection end before any audio is queued.
  ASSERT_TRUE(wait([](auto& c, auto&) { return c[0].ended; }));
  send_audio(5);
  pipeline = {};
  finish(loop);
  // All 5 frames end up counted as dropped, and none as sent, although send_audio counted each one
  // as sent when queuing it.
  EXPECT_EQ(stats->frames_sent.load(), 0u);
  EXPECT_EQ(stats->frames_dropped.load(), 5u);
}

// ---------------------------------------------------------------------------------------------- voice lane

TEST_F(LoopTest, VoiceCommandsBecomeMessagesAndTheLaneOutlivesItsSenders) {
  // The voice command channel is unbounded; the loop turns each command into a text on the voice
  // session.
  auto [tx, rx] = unbounded_channel<VoiceCmd>();
  VoiceRole role;
  role.meeting_session_id = "s1";
  role.target_language = "en";
  auto loop = start(SessionRole::voice(std::move(role)), std::move(rx));
  tx.try_send(VoiceCmd::drop(7));
  tx.try_send(VoiceCmd::cancel());
  ASSERT_TRUE(wait([](auto& c, auto&) { return has_text(c[0], "voice.cancel"); }));
  // Once every sender is gone the loop stops reading commands but keeps carrying audio.
  tx = {};  // every sender gone: the branch leaves, the lane goes on
  send_audio(2);
  ASSERT_TRUE(wait([](auto& c, auto&) { return c[0].audio.size() == 2; }));
  pipeline = {};
  finish(loop);
  auto texts = relay->connections()[0].texts;
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"sessionId":"s1-voice","type":"voice.drop","utteranceId":7})"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"sessionId":"s1-voice","type":"voice.cancel"})"), texts.end());
  // The voice lane reports only through voiceout.status and emits no session_health, which belongs
  // to the meeting lane.
  EXPECT_FALSE(statuses("voiceout.status").empty());
  EXPECT_TRUE(statuses().empty()) << "the voice lane reports as voiceout.status";
  EXPECT_TRUE(diag.of("session_health").empty()) << "the meeting lane alone reports its health";
}

// ---------------------------------------------------------------------------------------------- the slot

TEST_F(LoopTest, TheMeetingLoopClearsOnlyItsOwnSessionFromTheSlot) {
  // The slot holds either this loop's session "s1" or another session "s2"; ending the meeting
  // loop may only clear it in the first case.
  for (const char* held : {"s1", "s2"}) {
    SCOPED_TRACE(held);
    {
      // Fills the slot under its lock before the loop starts; the loop checks it when it ends.
      auto guard = rt.run(state->session_slot->lock());
      *guard = std::make_shared<ActiveSession>(held, std::make_shared<std::atomic<bool>>(false), std::nullopt);
    }
    // The overlay starts hidden, so a reset is visible afterwards.
    state::set_overlay_hidden(app, true);
    // Each iteration reuses the stop flag, which the previous loop set when it ended.
    stop->store(false);
    auto loop = start();
    pipeline = {};
    finish(loop);
    auto guard = rt.run(state->session_slot->lock());
    // The slot stays filled only when it held "s2", and overlay_hidden is reset only when the loop
    // emptied the slot.
    EXPECT_EQ(static_cast<bool>(*guard), std::string(held) == "s2");
    EXPECT_EQ(snapshot().overlay_hidden, std::string(held) == "s2") << "the flags reset only when the slot is empty";
    *guard = nullptr;
  }
}

}  // namespace
}  // namespace tolvex::session::ws
