/*
 * Checks SessionHealth, which tracks one relay lane: it compares audio sent against the relay's
 * session.metrics acknowledgements to pause and resume audio, times sends, counts caption closes
 * and round trips, and measures backlog and reconnects. into_data then turns everything into a
 * health report. HealthRig builds a SessionHealth on a ManualClock, a captured trace lane, and a
 * callback that records diagnostic events. Tests can therefore compare fields, diagnostic calls
 * and summarised trace lines directly. Several tests set SessionHealth fields themselves to reach
 * a state quickly, and report=false marks a lane whose gate is bypassed and whose diagnostics are
 * not recorded.
 */
#include "session/ws_health.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_relay_lane.hpp"

namespace tolvex::session::ws {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing_relay::TraceCapture;
using testing_relay::trace_summary;

// The session id used for every message and expected diagnostic.
const std::string kSid = "s1";

struct DiagCall {
  std::string kind;
  std::string session_id;
  std::string data;
  // The defaulted equality lets whole vectors of recorded calls be compared at once.
  bool operator==(const DiagCall&) const = default;
};

// Prints a call in readable form in gtest failure output.
void PrintTo(const DiagCall& c, std::ostream* os) { *os << c.kind << " " << c.session_id << " " << c.data; }

// A record with a manual clock, a real trace and the diagnostic events it records.
struct HealthRig {
  // clock, trace, diag and stats are declared before health, so they exist when it is built; the
  // callback captures this, so the rig must stay where it was constructed. The default connect
  // value of 42 shows up as the first connectMs entry.
  explicit HealthRig(const std::string& name, std::string lane = "main", std::optional<std::uint64_t> connect = 42)
      : trace(name),
        health(std::make_unique<SessionHealth>(connect, trace.lane(lane), clock,
                                               [this](std::string_view kind, const std::string& sid, Json data) {
                                                 // Each diagnostic's data is stored as dumped JSON so
                                                 // expectations can be exact strings.
                                                 diag.push_back({std::string(kind), sid, json::dump(data)});
                                               })) {}

  Json metrics(std::uint64_t audio_ms_sent) {
    return {{"type", "session.metrics"}, {"sessionId", kSid}, {"metrics", {{"audioMsSent", audio_ms_sent}}}};
  }
  // Sends `n` packets of `ms` each, 1 ms per send, through the gate on the meeting lane.
  int send(int n, std::uint64_t ms = 60, bool report = true) {
    // Every packet first counts as a sent frame; admit_packet may refuse it, and a refused packet
    // is neither sent nor counted as admitted. With report false the gate is bypassed entirely.
    // For example, 84 packets of 60 ms put 5040 ms in flight.
    int admitted = 0;
    for (int i = 0; i < n; ++i) {
      stats.frames_sent.fetch_add(1);
      if (report && !health->admit_packet(ms, stats, kSid)) continue;
      ++admitted;
      health->note_audio_send(1ms, true, ms, kSid, report);
    }
    return admitted;
  }
  std::vector<std::string> close_trace() {
    // health was given the trace's lane, so it is destroyed before the trace is closed and
    // summarised.
    health.reset();
    return trace_summary(trace.close());
  }

  ManualClock clock;
  TraceCapture trace;
  std::vector<DiagCall> diag;
  SessionStats stats;
  std::unique_ptr<SessionHealth> health;
};

TEST(SessionHealth, PauseBeginsAbove4999AndEndsAt2000) {
  struct Case {
    bool paused_before;
    std::uint64_t inflight;
    bool paused_after;
  };
  // Pause starts at 5000 ms in flight and ends at 2000 or less; between those values the previous
  // state holds, as the 2001 case shows.
  const Case cases[] = {{false, 4999, false}, {false, 5000, true}, {true, 2001, true}, {true, 2000, false},
                        {true, 0, false},     {false, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.paused_before << " " << c.inflight);
    HealthRig rig("thresholds");
    rig.health->paused = c.paused_before;
    // Sent is fixed at 100000, so audioMsSent = 100000 - inflight makes the in-flight amount
    // exactly the case value.
    rig.health->audio_sent_ms = 100000;
    rig.health->note_event(rig.metrics(100000 - c.inflight), kSid, true);
    EXPECT_EQ(rig.health->paused, c.paused_after);
    EXPECT_EQ(rig.health->inflight_ms_max, c.inflight);
  }
}

TEST(SessionHealth, PausedMeetingLaneDropsPacketsAndMovesTheirFrames) {
  HealthRig rig("drops");
  // The pause begins only after the 84th packet pushes in-flight audio to 5040, so all 84 packets
  // are admitted.
  EXPECT_EQ(rig.send(84), 84);  // 5040 ms in flight with no acknowledgement
  ASSERT_TRUE(rig.health->paused);
  EXPECT_EQ(rig.health->pauses, 1u);
  EXPECT_EQ(rig.health->inflight_at_pause_ms, 5040u);

  EXPECT_EQ(rig.send(3), 0);
  // Dropped packets are taken back out of frames_sent and counted as dropped instead: 3 packets of
  // 60 ms give 180 skipped.
  EXPECT_EQ(rig.stats.frames_sent.load(), 84u);
  EXPECT_EQ(rig.stats.frames_dropped.load(), 3u);
  EXPECT_EQ(rig.health->skipped_ms, 180u);
  EXPECT_EQ(rig.health->skipped_in_pause_ms, 180u);

  rig.clock.advance(1500ms);
  // 5040 sent minus 3040 acknowledged leaves 2000 in flight, which ends the pause; it lasted 1500
  // ms.
  rig.health->note_event(rig.metrics(3040), kSid, true);  // 2000 in flight: the pause ends normally
  EXPECT_FALSE(rig.health->paused);
  EXPECT_EQ(rig.diag, (std::vector<DiagCall>{
                          {"backpressure_skip", kSid, R"({"fuse":false,"inflightAtPause":5040,"pausedMs":1500,"skippedMs":180})"}}));
  EXPECT_EQ(rig.close_trace(), (std::vector<std::string>{R"(main bp/pause {"inflightMs":5040})",
                                                         R"(main bp/resume {"fuse":false,"pausedMs":1500,"skippedMs":180})"}));
}

TEST(SessionHealth, FuseReopensOnTheFirstPacketAfterTenSeconds) {
  HealthRig rig("fuse");
  rig.send(84);
  ASSERT_TRUE(rig.health->paused);
  // The fuse measures time since the pause began, with a bound of exactly 10 s.
  rig.clock.advance(9900ms);
  EXPECT_FALSE(rig.health->fuse_expired());
  EXPECT_EQ(rig.send(1), 0) << "9.9 s still drops";
  rig.clock.advance(100ms);
  EXPECT_TRUE(rig.health->fuse_expired());
  EXPECT_EQ(rig.send(1), 1) << "at 10.0 s the packet is sent";
  EXPECT_FALSE(rig.health->paused);
  EXPECT_EQ(rig.health->fuse_reopens, 1u);
  // On reopen, acknowledged audio is set to the 5040 ms sent so far, and then the reopening packet
  // adds 60 ms to sent.
  EXPECT_EQ(rig.health->audio_acked_ms, 5040u) << "all audio before the reopen counts as acknowledged";
  EXPECT_EQ(rig.health->audio_sent_ms, 5100u);
  EXPECT_EQ(rig.diag, (std::vector<DiagCall>{
                          {"backpressure_skip", kSid, R"({"fuse":true,"inflightAtPause":5040,"pausedMs":10000,"skippedMs":60})"}}));
  auto lines = rig.close_trace();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"(main bp/resume {"fuse":true,"pausedMs":10000,"skippedMs":60})");
}

TEST(SessionHealth, VoiceLaneTracesPausesButDropsNothingAndRecordsNoEvents) {
  HealthRig rig("voice", "voice", std::nullopt);
  // With report false, all 100 packets pass the gate, yet the pause state still follows in-flight
  // audio.
  EXPECT_EQ(rig.send(100, 60, false), 100);
  EXPECT_TRUE(rig.health->paused);
  rig.health->note_audio_send(3s, true, 60, kSid, false);
  EXPECT_TRUE(rig.diag.empty());
  EXPECT_EQ(rig.stats.frames_dropped.load(), 0u);
  EXPECT_TRUE(rig.health->connect_ms.empty());
  // Only the first pause is traced, at 5040 ms; the 3 s send is traced as a stall, but no
  // diagnostic is recorded.
  EXPECT_EQ(rig.close_trace(), (std::vector<std::string>{R"(voice bp/pause {"inflightMs":5040})",
                                                         R"(voice ws/send_stall {"ms":3000})"}));
}

TEST(SessionHealth, SendsFallIntoFiveBucketsAndTwoSecondsIsAStall) {
  HealthRig rig("buckets");
  // Bucket edges are 50, 200, 1000 and 2000 ms, giving counts of 2, 2, 3 (with 999.999 ms), 2 and
  // 2; a send of 2000 ms or more is a stall.
  const std::chrono::milliseconds durations[] = {0ms, 49ms, 50ms, 199ms, 200ms, 999ms, 1000ms, 1999ms, 2000ms, 10s};
  for (auto d : durations) rig.health->note_send(d, kSid, true);
  // Durations are truncated to whole milliseconds before bucketing.
  rig.health->note_send(999999us, kSid, true);  // 999.999 ms counts as 999
  EXPECT_EQ(rig.health->send_buckets, (std::array<std::uint64_t, 5>{2, 2, 3, 2, 2}));
  EXPECT_EQ(rig.health->send_ms_max, 10000u);
  EXPECT_EQ(rig.health->send_stalls, 2u);
  EXPECT_EQ(rig.diag, (std::vector<DiagCall>{{"send_stall", kSid, R"({"ms":2000})"}, {"send_stall", kSid, R"({"ms":10000})"}}));
  EXPECT_EQ(rig.close_trace(),
            (std::vector<std::string>{R"(main ws/send_stall {"ms":2000})", R"(main ws/send_stall {"ms":10000})"}));
}

TEST(SessionHealth, CaptionClosesCountEachSegmentOnceWithItsLastClose) {
  auto close = [](std::string id, std::optional<std::string> translation, std::optional<Json> same) {
    Json payload = {{"segmentId", id}};
    if (translation) payload["translation"] = {{"finalText", *translation}};
    if (same) payload["sameLanguage"] = *same;
    return Json{{"type", "caption.close"}, {"payload", payload}};
  };
  HealthRig rig("captions");
  auto& h = *rig.health;
  h.note_event(close("a", std::nullopt, std::nullopt), kSid, true);  // untranslated
  h.note_event(close("a", "hallo", std::nullopt), kSid, true);       // now translated
  h.note_event(close("b", "", std::nullopt), kSid, true);            // empty text: untranslated
  h.note_event(close("c", std::nullopt, true), kSid, true);          // same language, not untranslated
  h.note_event(close("d", std::nullopt, Json("yes")), kSid, true);   // not a boolean: untranslated
  // A numeric segmentId is ignored, and caption.update messages do not count as closes.
  h.note_event(Json::parse(R"({"type":"caption.close","payload":{"segmentId":7}})"), kSid, true);
  h.note_event(Json::parse(R"({"type":"caption.update","payload":{"segmentId":"e"}})"), kSid, true);
  auto data = std::move(h).into_data(rig.stats);
  // Segments a, b, c and d each count once; b and d end untranslated, and c ends as same-language.
  EXPECT_EQ(data["captionCloses"], 4);
  EXPECT_EQ(data["untranslatedCloses"], 2);
  EXPECT_EQ(data["sameLanguageCloses"], 1);
}

TEST(SessionHealth, SegmentMapStopsGrowingAt8192) {
  HealthRig rig("segment-cap");
  auto& h = *rig.health;
  for (std::size_t i = 0; i < kMaxCaptionSegments; ++i)
    h.note_event(Json{{"type", "caption.close"}, {"payload", {{"segmentId", std::to_string(i)}}}}, kSid, true);
  h.note_event(Json{{"type", "caption.close"}, {"payload", {{"segmentId", "new"}}}}, kSid, true);
  h.note_event(Json::parse(R"({"type":"caption.close","payload":{"segmentId":"0","translation":{"finalText":"x"}}})"),
               kSid, true);
  EXPECT_EQ(h.caption_segments.size(), kMaxCaptionSegments);
  EXPECT_FALSE(h.caption_segments.contains("new"));
  // At the cap, new ids are ignored, but existing ids still take their latest close.
  EXPECT_FALSE(h.caption_segments["0"].untranslated) << "ids already present keep being updated";
}

TEST(SessionHealth, RoundTripPercentiles) {
  struct Case {
    std::vector<std::uint64_t> rtts;
    Json p50, p95;
  };
  // Percentiles take the sorted element at index n×p, rounded down: for {30,10,20,40}, p50 is
  // index 2 = 30 and p95 is index 3 = 40. No samples gives null, and values above 2^32-1 are
  // reported clamped to 4294967295.
  const Case cases[] = {{{}, nullptr, nullptr},
                        {{10, 30}, 30, 30},
                        {{10, 20, 30}, 20, 30},
                        {{30, 10, 20, 40}, 30, 40},
                        {{std::numeric_limits<std::uint64_t>::max()}, 4294967295u, 4294967295u}};
  for (const auto& c : cases) {
    HealthRig rig("rtt");
    for (auto r : c.rtts) rig.health->note_rtt(r);
    auto data = std::move(*rig.health).into_data(rig.stats);
    EXPECT_EQ(data["rttP50"], c.p50);
    EXPECT_EQ(data["rttP95"], c.p95);
    EXPECT_EQ(data["rttSamples"], c.rtts.size());
  }
  HealthRig rig("rtt-cap");
  for (int i = 0; i < 5000; ++i) rig.health->note_rtt(static_cast<std::uint64_t>(i));
  EXPECT_EQ(rig.health->rtt_samples.size(), kMaxRttSamples);
  // Samples beyond kMaxRttSamples are ignored rather than replacing older ones, so the last kept
  // sample is 4095.
  EXPECT_EQ(rig.health->rtt_samples.back(), 4095u) << "only the first 4096 are kept";
}

TEST(SessionHealth, BacklogIsMeasuredFromTheFirstMetricsAndRestartsAfterAReconnect) {
  HealthRig rig("backlog");
  auto& h = *rig.health;
  rig.clock.advance(1000ms);
  // The offset is elapsed milliseconds minus acknowledged audio: 1000 - 400 = 600 becomes the
  // baseline.
  h.note_event(rig.metrics(400), kSid, true);  // offset 600: the baseline
  rig.clock.advance(1000ms);
  // 2000 - 1100 = 900, which is 300 ms behind the baseline.
  h.note_event(rig.metrics(1100), kSid, true);  // offset 900: 300 behind
  rig.clock.advance(1000ms);
  // 3000 - 2600 = 400 is below the baseline, so the backlog counts as 0 and the maximum stays 300.
  h.note_event(rig.metrics(2600), kSid, true);  // ahead of the baseline: 0
  EXPECT_EQ(h.audio_backlog_ms_max, 300u);
  EXPECT_EQ(h.audio_acked_ms, 2600u);

  h.paused = true;
  h.pause_start = rig.clock.now();
  h.audio_sent_ms = 9000;
  // A reconnect adds its downtime, counts one reconnect, clears the pause, zeroes sent and
  // acknowledged audio, and drops the backlog baseline.
  h.reset_after_reconnect(4500ms);
  EXPECT_EQ(h.downtime_ms, 4500u);
  EXPECT_EQ(h.reconnects, 1u);
  EXPECT_FALSE(h.paused);
  EXPECT_FALSE(h.pause_start);
  EXPECT_EQ(h.audio_sent_ms, 0u);
  EXPECT_EQ(h.audio_acked_ms, 0u);
  rig.clock.advance(1000ms);
  // Elapsed 4000 with nothing acknowledged sets a fresh baseline of 4000.
  h.note_event(rig.metrics(0), kSid, true);  // a new baseline at offset 4000
  rig.clock.advance(100ms);
  h.note_event(rig.metrics(0), kSid, true);
  EXPECT_EQ(h.backlog_baseline, 4000);
  // The next offset of 4100 is only 100 behind, so the earlier maximum of 300 remains.
  EXPECT_EQ(h.audio_backlog_ms_max, 300u);
}

TEST(SessionHealth, RelayNumbersNeverOverflow) {
  HealthRig rig("overflow");
  auto& h = *rig.health;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // 0 - (2^64 - 1) does not fit, so the offset is clamped to the minimum signed value.
  h.note_event(rig.metrics(max), kSid, true);  // offset clamps at the lowest signed value
  EXPECT_EQ(h.backlog_baseline, std::numeric_limits<std::int64_t>::min());
  rig.clock.advance(5s);
  h.note_event(rig.metrics(0), kSid, true);  // offset - baseline exceeds every signed value
  // 5000 minus the minimum signed value is worked out without overflow and stored unsigned as the
  // signed maximum plus 5001.
  EXPECT_EQ(h.audio_backlog_ms_max, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 5001);
  h.note_event(rig.metrics(max), kSid, true);
  // More acknowledged than sent is treated as zero in flight, not a huge wrapped value.
  EXPECT_FALSE(h.paused) << "more acknowledged than sent reads as nothing in flight";
  h.audio_sent_ms = max - 10;
  rig.send(1);
  // 60 ms added to max minus 10 stops at the maximum instead of wrapping.
  EXPECT_EQ(h.audio_sent_ms, max) << "saturates";

  // What is not a non-negative integer changes nothing.
  for (const char* bad : {R"({"type":"session.metrics","metrics":{"audioMsSent":-1}})",
                          R"({"type":"session.metrics","metrics":{"audioMsSent":1.5}})",
                          R"({"type":"session.metrics","metrics":{"audioMsSent":"10"}})",
                          R"({"type":"session.metrics","metrics":7})", R"({"type":"session.metrics"})", "[1,2]",
                          R"({"type":1})"}) {
    auto before = h.audio_acked_ms;
    h.note_event(Json::parse(bad), kSid, true);
    EXPECT_EQ(h.audio_acked_ms, before) << bad;
  }
}

TEST(SessionHealth, HealthReportGolden) {
  HealthRig rig("golden");
  auto& h = *rig.health;
  h.connect_ms.push_back(7);
  h.reconnect_attempts = 3;
  h.note_fed_silence(1500ms);
  h.note_fed_silence(900ms);
  h.note_rtt(12);
  rig.stats.frames_sent = 10;
  rig.stats.frames_dropped = 2;
  rig.stats.frames_gated = 1;
  rig.stats.queue_depth_peak = 250;
  // A rig-free SessionHealth with no connect value and an empty lane, built before capturePath is
  // set, gives null capturePath and an empty connectMs.
  auto without_path = json::dump(SessionHealth(std::nullopt, {}, rig.clock).into_data(rig.stats));
  rig.stats.capture_path.set("microphone-bus");
  // Keys appear in sorted order. connectMs lists the constructor's 42 before the pushed 7,
  // fedSilenceMsMax keeps the larger of the two silences, and counters the test never touched stay
  // at zero.
  EXPECT_EQ(json::dump(std::move(h).into_data(rig.stats)),
            R"({"audioBacklogMsMax":0,"bpFuseReopens":0,"bpInflightMsMax":0,"bpSkippedMs":0,"bpSkips":0,)"
            R"("captionCloses":0,"capturePath":"microphone-bus","connectMs":[42,7],"downtimeMs":0,)"
            R"("fedSilenceMsMax":1500,"framesDropped":2,"framesGated":1,"framesSent":10,"queueDepthPeak":250,)"
            R"("reconnectAttempts":3,"reconnects":0,"rttP50":12,"rttP95":12,"rttSamples":1,"sameLanguageCloses":0,)"
            R"("sendBuckets":[0,0,0,0,0],"sendMsMax":0,"sendStalls":0,"untranslatedCloses":0})");
  EXPECT_NE(without_path.find(R"("capturePath":null)"), std::string::npos);
  EXPECT_NE(without_path.find(R"("connectMs":[])"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::session::ws
