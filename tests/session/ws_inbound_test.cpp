/*
 * Tests the inbound half of a relay WebSocket session: raw text goes through intercept_inbound,
 * and what it returns is passed to a SessionRole, which routes it to the overlay and main windows,
 * history rows and playback commands. The fixture begins session "s1" and builds a voice role with
 * epoch 3 and target "de". Its helpers are feed, which runs texts the way the loop does, and
 * commands, which drains playback commands as readable strings. Routing, history and playback are
 * tested for the meeting lane and the voice lane. The last test reads the same kinds of message
 * from a scripted TLS relay over a real socket.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "relay.hpp"
#include "session/ws.hpp"
#include "session/ws_connect.hpp"
#include "session/ws_role.hpp"
#include "support/test_relay_lane.hpp"
#include "support/test_relay_runtime.hpp"

namespace tolvex::session::ws {
namespace {

using json::Json;
using testing_relay::AppFixture;
using testing_relay::HistoryCapture;
using testing_relay::PlaybackCapture;
using testing_relay::TraceCapture;
using testing_relay::trace_summary;
namespace playback = audio::playback;

// Joins gtest with the app fixture, so routed(), payloads() and snapshot() observe what a role
// sent to the windows during one test.
struct InboundTest : ::testing::Test, AppFixture {
  InboundTest() : history("history") {}
  // Every test works inside the meeting session "s1", which is the id the voice lane rewrites its
  // own "s1-voice" messages to.
  void SetUp() override { state::begin_session(app, "s1", true, std::nullopt); }

  // Each call returns a fresh voice role sharing the same playback capture; its epoch of 3 is the
  // 3 seen in enriched payloads and in history ids such as "voice-3-17".
  SessionRole voice() {
    VoiceRole v;
    v.playback = playback_capture.handle;
    v.meeting_session_id = "s1";
    v.target_language = "de";
    v.epoch->store(3);
    return SessionRole::voice(std::move(v));
  }
  // The text of each message through the inbound path (parse, role), as the loop runs it.
  void feed(SessionRole& role, std::initializer_list<const char*> texts, const LaneTrace& trace = {}) {
    // Texts that intercept_inbound drops, such as non-JSON or "trace" messages, never reach the
    // role, just as in the loop.
    for (const char* t : texts)
      if (auto message = intercept_inbound(t, trace)) role.handle_inbound(app, history.writer, std::move(*message));
  }
  // take() empties the capture, so each call reports only commands issued since the previous call;
  // a last chunk of utterance 7 with no samples reads "chunk 7/1 end 0 samples".
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& c : playback_capture.take()) {
      if (auto* d = std::get_if<playback::Discard>(&c)) out.push_back("discard " + std::to_string(d->utterance_id));
      else if (auto* e = std::get_if<playback::Earcon>(&c)) out.push_back("earcon " + std::to_string(e->kind));
      else if (auto* s = std::get_if<playback::SetEpoch>(&c)) out.push_back("epoch " + std::to_string(s->epoch));
      else if (auto* k = std::get_if<playback::Chunk>(&c))
        out.push_back("chunk " + std::to_string(k->utterance_id) + "/" + std::to_string(k->seq) + (k->end ? " end" : "") +
                      " " + std::to_string(k->pcm.size()) + " samples");
      else out.push_back("other");
    }
    return out;
  }

  // Collects the rows the roles write through history.writer; tests read them with rows().
  HistoryCapture history;
  // Its handle is the voice role's playback target; a meeting role never gets one.
  PlaybackCapture playback_capture;
  // Records log lines so tests can check the warnings for dropped frames.
  log::Capture capture;
};

// ---------------------------------------------------------------------------------------------- before the role

TEST_F(InboundTest, InterceptTracesWhatItReturnsAndConsumesTraceMessages) {
  // Everything intercept_inbound sees on the "main" lane is traced, both consumed and returned
  // messages, and trace.close() hands back the records in order.
  TraceCapture trace("intercept");
  {
    auto lane = trace.lane("main");
    // Text that does not parse as JSON is dropped and leaves no trace record.
    EXPECT_FALSE(intercept_inbound("not json", lane));
    // A "trace" message is consumed rather than returned; the lane records it whole as
    // relay/relay.batch.
    EXPECT_FALSE(intercept_inbound(R"({"type":"trace","events":[1,2]})", lane));
    // Consumption does not depend on having a lane: with an empty LaneTrace the message is still
    // dropped.
    EXPECT_FALSE(intercept_inbound(R"({"type":"trace"})", LaneTrace{}));
    // Returned messages keep every field, including unknown ones such as "x", but the ws/recv
    // record only lists selected fields plus "bytes", the raw text length (80 characters here).
    auto kept = intercept_inbound(R"({"type":"voice.utterance","sessionId":"v","utteranceId":4,"status":"done","x":1})", lane);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["x"], 1);
    // Without a "type" the message is still returned; its record shows type null, copies "code"
    // even when null, and lifts "segmentId" out of the payload.
    EXPECT_TRUE(intercept_inbound(R"({"payload":{"segmentId":"g1"},"code":null})", lane));
    EXPECT_TRUE(intercept_inbound(R"([1])", lane)) << "JSON that is not an object is not dropped here";
  }
  // The three ws/recv records carry byte counts of 80, 42 and 3, which are the lengths of the
  // three returned texts ("[1]" is 3 characters).
  EXPECT_EQ(trace_summary(trace.close()),
            (std::vector<std::string>{
                R"(main relay/relay.batch {"events":[1,2],"type":"trace"})",
                R"(main ws/recv {"bytes":80,"sessionId":"v","status":"done","type":"voice.utterance","utteranceId":4})",
                R"(main ws/recv {"bytes":42,"code":null,"segmentId":"g1","type":null})",
                R"(main ws/recv {"bytes":3,"type":null})",
            }));
}

// parse_pong only accepts texts of at most 96 bytes, so padding with spaces moves the same pong to
// one side of the limit or the other.
TEST_F(InboundTest, PongFastPathStopsAt96Bytes) {
  const std::string pong = R"({"type":"pong","t":12})";
  // 22 characters of pong plus 74 spaces makes exactly 96 bytes, which is still accepted.
  EXPECT_TRUE(parse_pong(pong + std::string(96 - pong.size(), ' ')));
  auto long_pong = pong + std::string(97 - pong.size(), ' ');
  EXPECT_FALSE(parse_pong(long_pong));
  // A pong that is too long for parse_pong still arrives at the role as an ordinary message, and
  // the meeting role forwards it to the main window.
  auto role = SessionRole::main();
  feed(role, {long_pong.c_str()});
  EXPECT_EQ(routed(), std::vector<std::string>{R"(main session-event {"t":12,"type":"pong"})"})
      << "routed like any other message";
}

// ---------------------------------------------------------------------------------------------- meeting lane

TEST_F(InboundTest, MeetingLaneForwardsEverythingAndKeepsClosesAsHistory) {
  // The meeting role forwards every message that survives interception. Caption messages go first
  // to the overlay and then to the main window; all other types go to the main window alone.
  auto role = SessionRole::main();
  feed(role, {
                 R"({"type":"caption.update","payload":{"segmentId":"a","speakerLabel":"Ann"}})",
                 R"({"type":"caption.close","payload":{"segmentId":"a","status":"final","source":{"finalText":"hi"}}})",
                 R"({"type":"caption.clear"})",
                 R"({"type":"caption.reflow","n":1})",
                 R"({"type":"session.metrics","sessionId":"s1","metrics":{"audioMsSent":60}})",
                 R"({"type":"voice.utterance","utteranceId":1,"status":"done"})",
                 R"({"type":"session.error","recoverable":false})",
                 R"({"type":"trace"})",
                 R"({"type":"something.new"})",
                 "garbage",
             });
  // "trace" and "garbage" do not appear here because intercept_inbound dropped them. The
  // unrecoverable session.error is only forwarded, since ending the session is left to the loop.
  EXPECT_EQ(routed(),
            (std::vector<std::string>{
                R"(overlay caption-event {"payload":{"segmentId":"a","speakerLabel":"Ann"},"type":"caption.update"})",
                R"(main session-event {"payload":{"segmentId":"a","speakerLabel":"Ann"},"type":"caption.update"})",
                R"(overlay caption-event {"payload":{"segmentId":"a","source":{"finalText":"hi"},"status":"final"},"type":"caption.close"})",
                R"(main session-event {"payload":{"segmentId":"a","source":{"finalText":"hi"},"status":"final"},"type":"caption.close"})",
                R"(overlay caption-event {"type":"caption.clear"})",
                R"(main session-event {"type":"caption.clear"})",
                R"(overlay caption-event {"n":1,"type":"caption.reflow"})",
                R"(main session-event {"n":1,"type":"caption.reflow"})",
                R"(main session-event {"metrics":{"audioMsSent":60},"sessionId":"s1","type":"session.metrics"})",
                R"(main session-event {"status":"done","type":"voice.utterance","utteranceId":1})",
                R"(main session-event {"recoverable":false,"type":"session.error"})",
                R"(main session-event {"type":"something.new"})",
            }));
  // Only caption.close produces a history row, and that row takes its sourceText from
  // payload.source.finalText.
  auto rows = history.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["segmentId"], "a");
  EXPECT_EQ(rows[0]["sourceText"], "hi");
}

// unrecoverable_error only fires when "recoverable" is the boolean false. A missing code becomes
// "" and a missing message becomes "relay rejected the session"; the string "false" and a missing
// field both count as recoverable.
TEST_F(InboundTest, UnrecoverableErrorsEndTheSession) {
  struct Case {
    const char* text;
    std::optional<RelayError> error;
  };
  const Case cases[] = {
      {R"({"type":"session.error","recoverable":false})", RelayError{"", "relay rejected the session"}},
      {R"({"type":"session.error","recoverable":false,"code":"idle_auto_pause","message":"idle"})",
       RelayError{"idle_auto_pause", "idle"}},
      {R"({"type":"session.error","recoverable":true})", std::nullopt},
      {R"({"type":"session.error","recoverable":"false"})", std::nullopt},
      {R"({"type":"session.error"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unrecoverable_error(Json::parse(c.text)), c.error) << c.text;
  // idle_auto_pause counts as an orderly end, while any other code such as "quota" ends the
  // session as an error.
  EXPECT_TRUE(ends_session_orderly("idle_auto_pause"));
  EXPECT_FALSE(ends_session_orderly("quota"));
}

// After a reconnect the meeting role clears captions in both windows, with the session id
// attached, then reports "running" with reconnected true; the stored status follows.
TEST_F(InboundTest, MeetingLaneReconnectClearsCaptionsAndReportsRunning) {
  auto role = SessionRole::main();
  role.on_reconnected(app, "s1");
  EXPECT_EQ(routed(), (std::vector<std::string>{
                          R"(overlay caption-event {"sessionId":"s1","type":"caption.clear"})",
                          R"(main session-event {"sessionId":"s1","type":"caption.clear"})",
                          R"(main session-event {"reconnected":true,"sessionId":"s1","state":"running","type":"session.status"})",
                      }));
  EXPECT_EQ(snapshot().status, "running");
}

// ---------------------------------------------------------------------------------------------- voice lane

TEST_F(InboundTest, VoiceLaneCaptionsBecomeOwnSpeechWithoutHistory) {
  // The voice role treats its own captions as the user's speech. It rewrites sessionId from
  // "s1-voice" to the meeting id "s1", adds direction "out" and speaker "self", and drops
  // speakerLabel.
  auto role = voice();
  feed(role, {
                 R"({"type":"caption.update","sessionId":"s1-voice","payload":{"segmentId":"v1","speakerLabel":"Me"}})",
                 R"({"type":"caption.close","sessionId":"s1-voice","payload":{"segmentId":"v1","translation":{"finalText":"x"}}})",
                 R"({"type":"caption.close","sessionId":"s1-voice","payload":"odd"})",
                 R"({"type":"caption.clear"})",
                 R"({"type":"session.metrics","sessionId":"s1-voice","metrics":{"audioMsSent":60}})",
                 R"({"type":"something.new"})",
             });
  // "Me" from the input is gone: the payload ends up with direction, segmentId and speaker only.
  const std::string update = R"({"payload":{"direction":"out","segmentId":"v1","speaker":"self"},"sessionId":"s1","type":"caption.update"})";
  const std::string close =
      R"({"payload":{"direction":"out","segmentId":"v1","speaker":"self","translation":{"finalText":"x"}},"sessionId":"s1","type":"caption.close"})";
  // A payload that is not an object passes through untouched, and only the session id is
  // rewritten.
  const std::string odd = R"({"payload":"odd","sessionId":"s1","type":"caption.close"})";
  EXPECT_EQ(routed(), (std::vector<std::string>{"overlay caption-event " + update, "main session-event " + update,
                                                "overlay caption-event " + close, "main session-event " + close,
                                                "overlay caption-event " + odd, "main session-event " + odd}));
  // The voice lane writes no caption rows. Its history comes from voice.utterance messages
  // instead, and caption.clear, metrics and unknown types are not routed at all.
  EXPECT_TRUE(history.rows().empty());
}

TEST_F(InboundTest, VoiceLaneRelayErrors) {
  // A relay error that is not marked unrecoverable becomes a voiceout.status warning for the main
  // window. A non-string message is replaced by "relay error", while code is copied as given, with
  // null when absent.
  auto role = voice();
  feed(role, {
                 R"({"type":"session.error","recoverable":true})",
                 R"({"type":"session.error","code":"slow","message":"catching up"})",
                 R"({"type":"session.error","recoverable":true,"code":7,"message":8})",
                 R"({"type":"session.error","recoverable":false,"code":"quota"})",
             });
  // There are three entries for four errors: the one with recoverable false and code "quota" is
  // not reported by the role.
  EXPECT_EQ(routed(), (std::vector<std::string>{
                          R"(main session-event {"code":null,"message":"relay error","state":"warning","type":"voiceout.status"})",
                          R"(main session-event {"code":"slow","message":"catching up","state":"warning","type":"voiceout.status"})",
                          R"(main session-event {"code":7,"message":"relay error","state":"warning","type":"voiceout.status"})",
                      }));
}

// A failed utterance discards its audio. Each failure sounds earcon 0 unless the errorCode is
// voice_empty_asr or voice_backlog_skipped.
TEST_F(InboundTest, FailedUtterancesDiscardAndSoundTheFailureTone) {
  struct Case {
    const char* text;
    std::vector<std::string> commands;
  };
  // An id of 4294967297 is 2^32 + 1 and is discarded as 1, its low 32 bits. Without an id there is
  // nothing to discard, but the tone still sounds; an id of -1 together with a quiet code produces
  // no command at all.
  const Case cases[] = {
      {R"({"type":"voice.utterance","status":"error","utteranceId":9,"errorCode":"voice_empty_asr"})", {"discard 9"}},
      {R"({"type":"voice.utterance","status":"error","utteranceId":9,"errorCode":"voice_backlog_skipped"})", {"discard 9"}},
      {R"({"type":"voice.utterance","status":"error","utteranceId":4294967297,"errorCode":"tts_failed"})",
       {"discard 1", "earcon 0"}},
      {R"({"type":"voice.utterance","status":"error","utteranceId":9})", {"discard 9", "earcon 0"}},
      {R"({"type":"voice.utterance","status":"error"})", {"earcon 0"}},
      {R"({"type":"voice.utterance","status":"error","utteranceId":-1,"errorCode":"voice_empty_asr"})", {}},
      {R"({"type":"voice.utterance","status":"done","utteranceId":9})", {}},
  };
  // A fresh role for each case keeps one case's pending state away from the next.
  for (const auto& c : cases) {
    auto role = voice();
    feed(role, {c.text});
    EXPECT_EQ(commands(), c.commands) << c.text;
  }
}

TEST_F(InboundTest, UtterancesAreEnrichedShownAndWrittenOnce) {
  // The two updates for utterance 17 share one key; only the "done" update writes a row, and it
  // removes the pending entry.
  auto role = voice();
  feed(role, {
                 R"({"type":"voice.utterance","sessionId":"s1-voice","utteranceId":17,"status":"translating","sourceText":"hello","segmentId":"seg-4","sourceStart":1.5})",
                 R"({"type":"voice.utterance","sessionId":"s1-voice","utteranceId":17,"status":"done","sourceText":"hello","translatedText":"hallo","segmentId":"seg-4","sourceStart":1.5})",
             });
  // Both updates are shown. Each one is enriched with epoch 3, targetLanguage "de" and the meeting
  // session id.
  auto events = payloads("overlay", "caption-event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            R"({"epoch":3,"segmentId":"seg-4","sessionId":"s1","sourceStart":1.5,"sourceText":"hello","status":"done",)"
            R"("targetLanguage":"de","translatedText":"hallo","type":"voice.utterance","utteranceId":17})");
  EXPECT_EQ(payloads("main", "session-event"), events);
  // The state snapshot keeps the latest utterance, here the done one with "hallo".
  ASSERT_TRUE(snapshot().last_utterance);
  EXPECT_EQ(snapshot().last_utterance->translated_text, "hallo");

  auto rows = history.rows();
  ASSERT_EQ(rows.size(), 1u);
  // History ids are "voice-<epoch>-<utteranceId>"; the relay's own segmentId is kept separately as
  // sourceSegmentId.
  EXPECT_EQ(rows[0]["segmentId"], "voice-3-17");
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(rows[0]["speaker"], "self");
  EXPECT_EQ(rows[0]["sourceSegmentId"], "seg-4");
  role.flush_pending_voice_rows(history.writer);
  EXPECT_EQ(history.rows().size(), 1u) << "a finished utterance leaves nothing pending";
}

// Utterances that never finish stay pending, keyed by epoch and id. A flush writes them as
// "dropped" in key order.
TEST_F(InboundTest, UnfinishedUtterancesAreWrittenAsDroppedInKeyOrder) {
  auto role = voice();
  feed(role, {
                 R"({"type":"voice.utterance","utteranceId":8,"status":"translating","sourceText":"later","sourceEnd":2})",
                 R"({"type":"voice.utterance","utteranceId":2,"status":"translating","sourceText":"first"})",
                 R"({"type":"voice.utterance","utteranceId":5,"status":"translating","sourceText":""})",
                 R"({"type":"voice.utterance","utteranceId":6,"status":"translating","sourceText":"gone"})",
                 R"({"type":"voice.utterance","utteranceId":6,"status":"error"})",
             });
  // The reconnect raises the epoch from 3 to 4 (the "epoch 4" command), so the repeated id 2 below
  // gets a separate key, (4,2).
  role.on_reconnected(app, "s1-voice");
  feed(role, {R"({"type":"voice.utterance","utteranceId":2,"status":"translating","sourceText":"again"})"});
  // Utterance 6 failed: the failure discards it and sounds the tone, and it also drops its pending
  // entry.
  EXPECT_EQ(commands(), (std::vector<std::string>{"discard 6", "earcon 0", "epoch 4"}));
  EXPECT_TRUE(history.rows().empty()) << "an error without text writes no row";

  // Utterance 5 has no text, so voice_history_row returns nothing for it. The rows follow key
  // order (3,2), (3,8), (4,2), not arrival order.
  role.flush_pending_voice_rows(history.writer);
  std::vector<std::string> rows;
  for (const auto& r : history.rows()) rows.push_back(json::dump(r.value("segmentId", Json())) + " " + json::dump(r["sourceText"]) +
                                                     " " + json::dump(r["translatedText"]) + " " + json::dump(r["status"]));
  EXPECT_EQ(rows, (std::vector<std::string>{R"("voice-3-2" "first" "" "dropped")", R"("voice-3-8" "later" "" "dropped")",
                                            R"("voice-4-2" "again" "" "dropped")"}));
  // A second flush adds nothing, because the first flush emptied the pending map.
  role.flush_pending_voice_rows(history.writer);
  EXPECT_EQ(history.rows().size(), 3u) << "the map was emptied";
}

// voice_history_row builds a caption.close row. segmentId is "voice-<epoch>-<id>", the relay
// segmentId of any type moves to sourceSegmentId, and sourceEnd is copied unchanged. Missing texts
// become "" and a missing status becomes "done".
TEST(VoiceRows, HistoryRowGoldenAndRules) {
  auto row = voice_history_row(Json::parse(
      R"({"type":"voice.utterance","utteranceId":17,"epoch":3,"sourceText":"hi","targetLanguage":"de","segmentId":{"a":1},"sourceEnd":"x"})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(json::dump(*row),
            R"({"payload":{"direction":"out","endMs":0,"segmentId":"voice-3-17","source":{"finalText":"hi","pendingText":""},)"
            R"("sourceEnd":"x","sourceSegmentId":{"a":1},"speaker":"self","startMs":0,"status":"done","targetLanguage":"de",)"
            R"("translation":{"finalText":"","pendingText":""}},"type":"caption.close"})");
  // A negative epoch is written as 0, giving "voice-0-1". A missing targetLanguage becomes null,
  // and a given status is kept.
  auto no_epoch = voice_history_row(Json::parse(R"({"utteranceId":1,"epoch":-2,"translatedText":"t","status":"error"})"));
  ASSERT_TRUE(no_epoch);
  EXPECT_EQ((*no_epoch)["payload"]["segmentId"], "voice-0-1");
  EXPECT_EQ((*no_epoch)["payload"]["targetLanguage"], nullptr);
  EXPECT_EQ((*no_epoch)["payload"]["status"], "error");
  // No row is built when both texts are empty or when utteranceId is not a number.
  EXPECT_FALSE(voice_history_row(Json::parse(R"({"utteranceId":1,"sourceText":"","translatedText":""})")));
  EXPECT_FALSE(voice_history_row(Json::parse(R"({"utteranceId":"1","sourceText":"a"})")));
  // phrase_origin renames segmentId to sourceSegmentId and copies sourceStart as it is, whatever
  // its type.
  EXPECT_EQ(json::dump(phrase_origin(Json::parse(R"({"segmentId":null,"sourceStart":[1]})"))),
            R"({"sourceSegmentId":null,"sourceStart":[1]})");
}

// ---------------------------------------------------------------------------------------------- speech frames

TEST_F(InboundTest, SpeechFramesGoToPlaybackAndMalformedOnesAreDropped) {
  // Binary speech frames reach playback only from the voice lane. Each accepted frame is traced
  // with the role's epoch, and each rejected frame is logged once and traced by its size.
  TraceCapture trace("speech");
  auto role = voice();
  {
    auto lane = trace.lane("voice");
    struct Case {
      std::vector<std::uint8_t> frame;
      std::string command;  // empty: dropped
    };
    // The optional kind defaults to 1; the kind-2 case below shows that other kinds are rejected.
    auto speech = [](std::uint32_t id, std::uint32_t seq, bool last, std::vector<std::int16_t> s, std::uint8_t kind = 1) {
      return test_relay::frames::speech(id, seq, last, s, kind);
    };
    // One extra byte leaves an odd number of PCM bytes (15 in all), which is rejected.
    auto odd = speech(1, 0, false, {5});
    odd.push_back(0);
    // The empty frame is 12 bytes; removing one byte leaves it too short, 11 bytes.
    auto eleven = speech(1, 0, false, {});
    eleven.pop_back();
    const Case cases[] = {
        {speech(7, 0, false, {0x1234, -2}), "chunk 7/0 2 samples"},
        {speech(7, 1, true, {}), "chunk 7/1 end 0 samples"},
        {eleven, ""},
        {odd, ""},
        {speech(7, 2, false, {1}, 2), ""},
    };
    // Each frame is checked on its own because commands() drains the capture after every frame.
    for (const auto& c : cases) {
      role.on_binary(c.frame, lane);
      auto got = commands();
      EXPECT_EQ(got, c.command.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.command});
    }
    EXPECT_EQ(capture.messages(log::Level::Warn),
              (std::vector<std::string>{"voice: dropping malformed TTS frame (11 bytes)",
                                        "voice: dropping malformed TTS frame (15 bytes)",
                                        "voice: dropping malformed TTS frame (14 bytes)"}));
    capture.clear();
    // The meeting role neither plays nor logs binary data, even a valid frame or an empty one.
    SessionRole::main().on_binary(speech(1, 0, true, {1}), lane);
    SessionRole::main().on_binary({}, lane);
    EXPECT_TRUE(capture.records().empty()) << "the meeting lane ignores binary messages silently";
  }
  // pcmBytes is twice the sample count, so 2 samples give 4 bytes; malformed frames are traced
  // with their total length.
  EXPECT_EQ(trace_summary(trace.close()),
            (std::vector<std::string>{
                R"(voice tts_in/chunk {"end":false,"epoch":3,"pcmBytes":4,"seq":0,"utteranceId":7})",
                R"(voice tts_in/chunk {"end":true,"epoch":3,"pcmBytes":0,"seq":1,"utteranceId":7})",
                R"(voice tts_in/malformed {"bytes":11})",
                R"(voice tts_in/malformed {"bytes":15})",
                R"(voice tts_in/malformed {"bytes":14})",
            }));
}

// Samples are decoded low byte first: 0x1234 reads as 4660, and the 16-bit extremes survive
// unchanged.
TEST(SpeechFrames, SamplesAreLittleEndian) {
  PlaybackCapture playback;
  VoiceRole v;
  v.playback = playback.handle;
  auto role = SessionRole::voice(std::move(v));
  // A role built without the fixture still decodes frames; the lane trace is empty here.
  role.on_binary(test_relay::frames::speech(1, 0, false, {0x1234, -32768, 32767}), {});
  auto cmds = playback.take();
  ASSERT_EQ(cmds.size(), 1u);
  auto& chunk = std::get<playback::Chunk>(cmds[0]);
  EXPECT_EQ(chunk.pcm, (std::vector<std::int16_t>{4660, -32768, 32767}));
  // The last two bytes of this frame, 0x34 then 0x12, must decode as 0x1234 to prove the byte
  // order.
  std::vector<std::uint8_t> raw = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12};
  role.on_binary(raw, {});
  EXPECT_EQ(std::get<playback::Chunk>(playback.take().at(0)).pcm, std::vector<std::int16_t>{0x1234});
}

// ---------------------------------------------------------------------------------------------- over the wire

TEST_F(InboundTest, RelayMessagesOverAWebSocketReachTheirPlaces) {
  (void)test_relay::trusted_authority();
  // The store is held for the whole test; its presence is all the test needs from it.
  testing_relay::TokenStore tokens;
  testing_relay::Runtime rt;
  // The relay runs with TLS; the test relay's scripted injections supply captions, a non-JSON
  // text, a trace, a valid speech frame, a 13-byte frame and a close.
  auto relay = test_relay::Relay::start({.tls = true});
  ASSERT_TRUE(relay) << relay.error();
  test_relay::Script script;
  script.injections = {
      {std::nullopt, 1, test_relay::Action::text(R"({"type":"caption.update","payload":{"segmentId":"w","speakerLabel":"A"}})")},
      {std::nullopt, 1, test_relay::Action::text("{not json")},
      {std::nullopt, 1, test_relay::Action::text(R"({"type":"trace","n":1})")},
      {std::nullopt, 1, test_relay::Action::binary(test_relay::frames::speech(3, 0, true, {1, 2, 3}))},
      {std::nullopt, 1, test_relay::Action::binary(std::vector<std::uint8_t>(13, 1))},
      {std::nullopt, 2, test_relay::Action::close()},
  };
  (*relay)->push_script(script);
  auto connected = rt.run(session::connect_once((*relay)->url()));
  ASSERT_TRUE(connected) << connected.error().message;
  auto& socket = *connected->socket;
  // Before the relay answers, it needs a session.start naming the voice session and then some
  // audio.
  ASSERT_TRUE(rt.run(socket.send_text(R"({"config":{"sessionId":"s1-voice"},"type":"session.start"})")).ok());
  // The two 652-byte binary frames are the audio that the relay later counts as 40 ms.
  ASSERT_TRUE(rt.run(socket.send_binary(std::vector<std::uint8_t>(652, 0))).ok());
  ASSERT_TRUE(rt.run(socket.send_binary(std::vector<std::uint8_t>(652, 0))).ok());

  auto role = voice();
  std::vector<std::string> seen;
  // Frames are read until the last one. Each text frame goes through interception and then the
  // role, as in the loop, and "seen" records what the role returned or that binary data arrived.
  for (;;) {
    auto frame = rt.run(socket.read());
    if (frame.is_last()) break;
    if (frame.kind == InboundFrame::Kind::Text) {
      if (auto message = intercept_inbound(frame.data, {})) {
        auto returned = role.handle_inbound(app, history.writer, std::move(*message));
        // value("type", Json()) yields null rather than throwing when a returned message has no
        // type.
        seen.push_back(json::dump(returned.value("type", Json())));
      }
    } else if (frame.kind == InboundFrame::Kind::Binary) {
      role.on_binary(frame.bytes(), {});
      seen.push_back("binary");
    }
  }
  // "{not json" and the trace message are missing because interception dropped them; both binary
  // frames appear, even though one of them is malformed.
  EXPECT_EQ(seen, (std::vector<std::string>{R"("session.metrics")", R"("session.metrics")", R"("caption.update")",
                                            "binary", "binary", R"("session.metrics")"}));
  // Only the valid speech frame reaches playback; the 13-byte frame is only logged.
  EXPECT_EQ(commands(), std::vector<std::string>{"chunk 3/0 end 3 samples"});
  EXPECT_EQ(payloads("overlay", "caption-event"),
            std::vector<std::string>{
                R"({"payload":{"direction":"out","segmentId":"w","speaker":"self"},"sessionId":"s1","type":"caption.update"})"});
  // The overlay got the caption with the voice-lane rewrite, which confirms that the role handled
  // frames from the socket the same way it handles the texts fed to it above.
  EXPECT_TRUE(capture.contains(log::Level::Warn, "voice: dropping malformed TTS frame (13 bytes)"));
  auto records = (*relay)->connections();
  ASSERT_EQ(records[0].audio.size(), 2u);
  EXPECT_EQ(records[0].audio_ms, 40u);
}

}  // namespace
}  // namespace tolvex::session::ws
