/*
 * Tests how lane status reaches three places: the "session-event" payloads sent to main, the log
 * capture, and the app state snapshot. Each test starts with session s1 begun. The meeting lane
 * writes session.status payloads carrying sessionId and updates the snapshot status. The voice
 * lane writes voiceout.status payloads without a session id and changes only the voice lane
 * fields. A shared table of terminal outcomes runs through both lanes, so each outcome's payload
 * fields and log line are checked once per lane. The last tests cover pipeline messages that
 * arrive while the relay is down, and the counters object.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "session/ws_role.hpp"
#include "support/test_relay_lane.hpp"

namespace tolvex::session::ws {
namespace {

using json::Json;
using testing_relay::AppFixture;
using testing_relay::PlaybackCapture;

// Log target that the lane's terminal log lines are captured under.
constexpr std::string_view kTarget = "tolvex_lib::session::ws";

struct StatusTest : ::testing::Test, AppFixture {
  // The assertions show that the snapshot status starts at "connecting" after this.
  void SetUp() override { state::begin_session(app, "s1", true, std::nullopt); }
  std::vector<std::string> main_events() const { return payloads("main", "session-event"); }

  // The parked flag goes into the role's shared parked cell. When it is true, a terminal status is
  // logged instead of emitted.
  SessionRole voice_role(bool parked = false) {
    VoiceRole v;
    v.playback = playback.handle;
    v.meeting_session_id = "s1";
    v.target_language = "de";
    v.parked->store(parked);
    return SessionRole::voice(std::move(v));
  }

  PlaybackCapture playback;
  log::Capture capture;
};

// Only the session's own running and error states reach the snapshot, and running also sets
// started_at_ms. In the payload, a "state" key in the details overrides the given state, while the
// snapshot still takes "error". Array details are dropped, and null details add nothing.
TEST_F(StatusTest, SessionStatusPayloadsAndWhichStatesReachTheSnapshot) {
  emit_session_status(app, "s1", "reconnecting", {{"attempt", 2}});
  emit_session_status(app, "s1", "warning", {{"message", "mic_silent"}});
  EXPECT_EQ(snapshot().status, "connecting") << "reconnecting and warning leave the snapshot alone";
  emit_session_status(app, "s1", "running", Json());
  EXPECT_EQ(snapshot().status, "running");
  ASSERT_TRUE(snapshot().started_at_ms);
  emit_session_status(app, "other", "stopped", Json::array({1}));
  EXPECT_EQ(snapshot().status, "running") << "another session's status does not apply";
  emit_session_status(app, "s1", "error", {{"message", "boom"}, {"state", "overridden"}});
  EXPECT_EQ(snapshot().status, "error");
  EXPECT_EQ(main_events(), (std::vector<std::string>{
                               R"({"attempt":2,"sessionId":"s1","state":"reconnecting","type":"session.status"})",
                               R"({"message":"mic_silent","sessionId":"s1","state":"warning","type":"session.status"})",
                               R"({"sessionId":"s1","state":"running","type":"session.status"})",
                               R"({"sessionId":"other","state":"stopped","type":"session.status"})",
                               R"({"message":"boom","sessionId":"s1","state":"overridden","type":"session.status"})",
                           }));
}

// A warning leaves the lane running and an error ends it. The lane code is recorded only when it
// is a string, although the numeric code still appears in the payload.
TEST_F(StatusTest, VoiceoutErrorEndsTheVoiceLaneWithItsCode) {
  state::set_voice_lane_running(app);
  emit_voiceout_status(app, "warning", {{"message", "x"}});
  EXPECT_EQ(snapshot().voice_lane, "running");
  emit_voiceout_status(app, "error", {{"code", 5}, {"message", "no code text"}});
  EXPECT_EQ(snapshot().voice_lane, "ended");
  EXPECT_EQ(snapshot().voice_lane_code, std::nullopt);
  emit_voiceout_status(app, "error", {{"code", "auth_required"}, {"message", "m"}});
  EXPECT_EQ(snapshot().voice_lane_code, "auth_required");
  EXPECT_EQ(main_events(), (std::vector<std::string>{
                               R"({"message":"x","state":"warning","type":"voiceout.status"})",
                               R"({"code":5,"message":"no code text","state":"error","type":"voiceout.status"})",
                               R"({"code":"auth_required","message":"m","state":"error","type":"voiceout.status"})",
                           }));
}

struct TerminalCase {
  std::string name;
  SessionOutcome outcome;
  // Fields after "state" follow it directly, which lets the meeting test splice sessionId in just
  // before it.
  std::string payload;  // without the session id, which the meeting lane adds
  std::string log;
  log::Level level;
  std::optional<std::string> lane_code;
};

const std::string kCounters = R"({"droppedFrames":3,"framesSent":40})";

// Stops log at Info and errors at Error. A relay-ended reason or a non-empty relay code becomes
// the voice lane code, and an empty code is left out of both the payload and the lane code.
std::vector<TerminalCase> terminal_cases() {
  return {
      {"pipeline_ended", outcome::PipelineEnded{}, R"("state":"stopped","stats":)" + kCounters,
       "session s1: stopped (" + kCounters + ")", log::Level::Info, std::nullopt},
      {"source_ended", outcome::SourceEnded{"end of file"},
       R"("message":"end of file","reason":"source_exited",)" + std::string() + R"("state":"stopped","stats":)" + kCounters,
       "session s1: source ended: end of file (" + kCounters + ")", log::Level::Info, std::nullopt},
      {"relay_ended", outcome::RelayEnded{"idle_auto_pause"},
       R"("reason":"idle_auto_pause","state":"stopped","stats":)" + kCounters,
       "session s1: relay ended the session (idle_auto_pause) (" + kCounters + ")", log::Level::Info,
       "idle_auto_pause"},
      {"pipeline_fatal", outcome::PipelineFatal{"opus failed"},
       R"("message":"opus failed","state":"error","stats":)" + kCounters,
       "session s1: ended with error: opus failed (" + kCounters + ")", log::Level::Error, std::nullopt},
      {"relay_fatal", outcome::RelayFatal{"quota", "over quota"},
       R"("code":"quota","message":"over quota","state":"error","stats":)" + kCounters,
       "session s1: ended with error: over quota (" + kCounters + ")", log::Level::Error, "quota"},
      {"relay_fatal without code", outcome::RelayFatal{"", "relay rejected the session"},
       R"("message":"relay rejected the session","state":"error","stats":)" + kCounters,
       "session s1: ended with error: relay rejected the session (" + kCounters + ")", log::Level::Error,
       std::nullopt},
  };
}

TEST_F(StatusTest, TerminalStatusOfTheMeetingLane) {
  for (const auto& c : terminal_cases()) {
    SCOPED_TRACE(c.name);
    recorder->clear();
    capture.clear();
    // Beginning the session again resets the snapshot from the previous case's terminal status.
    state::begin_session(app, "s1", false, std::nullopt);
    SessionRole::main().emit_terminal(app, "s1", c.outcome, Json::parse(kCounters));
    // "sessionId" sorts just before "state", so splicing it there keeps byte order, e.g.
    // {"sessionId":"s1","state":"stopped","stats":{...},"type":"session.status"}.
    EXPECT_EQ(main_events(), std::vector<std::string>{"{" + c.payload.substr(0, c.payload.find(R"("state")")) +
                                                      R"("sessionId":"s1",)" + c.payload.substr(c.payload.find(R"("state")")) +
                                                      R"(,"type":"session.status"})"});
    EXPECT_EQ(capture.messages(c.level, kTarget), std::vector<std::string>{c.log});
    // The expected snapshot status is "error" exactly when the payload says so, and "stopped"
    // otherwise.
    EXPECT_EQ(snapshot().status, c.payload.find(R"("state":"error")") != std::string::npos ? "error" : "stopped");
  }
}

TEST_F(StatusTest, TerminalStatusOfTheVoiceLane) {
  for (const auto& c : terminal_cases()) {
    SCOPED_TRACE(c.name);
    recorder->clear();
    // Each case needs the lane running again because the previous case left it "ended".
    state::set_voice_lane_running(app);
    voice_role().emit_terminal(app, "s1-voice", c.outcome, Json::parse(kCounters));
    EXPECT_EQ(main_events(), std::vector<std::string>{"{" + c.payload + R"(,"type":"voiceout.status"})"});
    EXPECT_EQ(snapshot().voice_lane, "ended");
    EXPECT_EQ(snapshot().voice_lane_code, c.lane_code);
    EXPECT_EQ(snapshot().status, "connecting") << "the voice lane never touches the session status";
  }
}

TEST_F(StatusTest, ParkedVoiceLaneEndsSilently) {
  state::set_voice_lane_parked(app);
  // When parked, no event is emitted, the lane stays "parked", and only an Info line is logged.
  voice_role(true).emit_terminal(app, "s1-voice", outcome::PipelineEnded{}, Json::parse(kCounters));
  EXPECT_TRUE(main_events().empty());
  EXPECT_EQ(snapshot().voice_lane, "parked");
  EXPECT_TRUE(capture.contains(log::Level::Info, "session s1-voice: voice lane parked; terminal status suppressed"));
}

TEST_F(StatusTest, PipelineWhileTheRelayIsDown) {
  SessionStats stats;
  stats.frames_sent = 50;
  // Audio is never sent while the relay is down. After these 50 messages, frames_sent has gone
  // from 50 to 0 and frames_dropped from 0 to 50, with no event emitted and no outcome returned.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(handle_pipeline_msg_while_down(app, "s1", stats, Audio{{1, 2, 3}}, SessionRole::main()), std::nullopt);
  EXPECT_EQ(stats.frames_sent.load(), 0u);
  EXPECT_EQ(stats.frames_dropped.load(), 50u);
  EXPECT_TRUE(main_events().empty());

  // Warnings are still forwarded, each in its own lane's payload format.
  EXPECT_EQ(handle_pipeline_msg_while_down(app, "s1", stats, Warning{"mic_silent"}, SessionRole::main()), std::nullopt);
  EXPECT_EQ(handle_pipeline_msg_while_down(app, "s1-voice", stats, Warning{"tee"}, voice_role()), std::nullopt);
  EXPECT_EQ(main_events(), (std::vector<std::string>{
                               R"({"message":"mic_silent","sessionId":"s1","state":"warning","type":"session.status"})",
                               R"({"message":"tee","state":"warning","type":"voiceout.status"})"}));

  // Fatal, SourceEnded and a missing message each end the lane with the matching outcome, carrying
  // the text across.
  auto fatal = handle_pipeline_msg_while_down(app, "s1", stats, Fatal{"capture died"}, SessionRole::main());
  ASSERT_TRUE(fatal && std::holds_alternative<outcome::PipelineFatal>(*fatal));
  EXPECT_EQ(std::get<outcome::PipelineFatal>(*fatal).text, "capture died");
  auto ended = handle_pipeline_msg_while_down(app, "s1", stats, SourceEnded{"eof"}, SessionRole::main());
  ASSERT_TRUE(ended && std::holds_alternative<outcome::SourceEnded>(*ended));
  EXPECT_EQ(std::get<outcome::SourceEnded>(*ended).text, "eof");
  auto closed = handle_pipeline_msg_while_down(app, "s1", stats, std::nullopt, SessionRole::main());
  ASSERT_TRUE(closed && std::holds_alternative<outcome::PipelineEnded>(*closed));
}

TEST(CountersObject, ReportsSentAndDropped) {
  SessionStats stats;
  stats.frames_sent = 7;
  stats.frames_dropped = 1;
  // Keys come out in byte order, so droppedFrames precedes framesSent.
  EXPECT_EQ(json::dump(counters_of(stats)), R"({"droppedFrames":1,"framesSent":7})");
}

}  // namespace
}  // namespace tolvex::session::ws
