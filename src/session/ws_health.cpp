/*
 * Gathers a relay session's health figures and exports them as a JSON summary. On the send path,
 * admit_packet decides whether each packet may go out, and note_audio_send records the send time
 * and the audio sent. For incoming messages, note_event takes the relay's acknowledged audio and
 * caption closes. Sent minus acknowledged milliseconds drives a backpressure pause that resumes
 * under hysteresis or is forced open by a timed fuse. Every figure from the relay passes through
 * 128-bit arithmetic or saturation. reset_after_reconnect restarts the per-connection counters,
 * and into_data, callable only on an rvalue, consumes the object.
 */
#include "session/ws_health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "diag.hpp"
#include "session/trace.hpp"

namespace tolvex::session {

// Without a writer, events are dropped.
void LaneTrace::event(std::string_view stage, std::string_view kind, json::Json data) const {
  if (writer) writer->event(lane, stage, kind, std::move(data));
}

}  // namespace tolvex::session

namespace tolvex::session::ws {
namespace {

using Wide = __int128;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps a 128-bit value into the target range, so arithmetic on relay numbers saturates instead
// of wrapping.
std::int64_t clamp_i64(Wide v) { return static_cast<std::int64_t>(std::clamp<Wide>(v, kI64Min, kI64Max)); }
std::uint64_t clamp_u64(Wide v) { return static_cast<std::uint64_t>(std::clamp<Wide>(v, 0, kU64Max)); }
// For example, add_sat(kU64Max - 1, 5) gives kU64Max.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool type_is(const json::Json& message, std::string_view type) {
  const json::Json* t = json::member(message, "type");
  // A missing or non-string "type" never matches.
  return t && json::as_str(*t) == std::optional<std::string_view>(type);
}

void default_diag(std::string_view kind, const std::string& session_id, json::Json data) {
  diag::record(kind, session_id, std::nullopt, std::nullopt, std::move(data));
}

}  // namespace

std::uint64_t duration_ms(Clock::Duration d) {
  // Zero and negative durations both give 0.
  if (d <= Clock::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::optional<std::uint32_t> percentile(std::vector<std::uint32_t> samples, double q) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  // Uses the nearest rank with rounding. With 5 samples, q = 0.5 gives index round(2.0) = 2, the
  // median, and q = 0.95 gives round(3.8) = 4, the largest. The vector is a by-value copy, so
  // sorting does not touch the caller's samples.
  auto index = static_cast<std::size_t>(std::llround(static_cast<double>(samples.size() - 1) * q));
  return samples[std::min(index, samples.size() - 1)];
}

SessionHealth::SessionHealth(std::optional<std::uint64_t> first_connect_ms, LaneTrace lane_trace, Clock& clock,
                             DiagRecorder diag)
    : created(clock.now()), trace(std::move(lane_trace)), clock_(&clock), diag_(diag ? std::move(diag) : default_diag) {
  if (first_connect_ms) connect_ms.push_back(*first_connect_ms);
}

void SessionHealth::note_event(const json::Json& message, const std::string& session_id, bool report) {
  if (type_is(message, "session.metrics")) {
    const json::Json* sent = json::at_pointer(message, "/metrics/audioMsSent");
    auto audio_ms_sent = sent ? json::as_u64(*sent) : std::nullopt;
    if (!audio_ms_sent) return;
    // The relay's numbers are outside input: work in a wider type and saturate, never wrap.
    std::int64_t offset = clamp_i64(Wide(duration_ms(clock_->now() - created)) - Wide(*audio_ms_sent));
    // The first metrics message sets the baseline, so backlog is growth over it. For example,
    // baseline 800 and a later offset of 1300 give 500; an offset below the baseline clamps to 0.
    if (!backlog_baseline) backlog_baseline = offset;
    std::uint64_t backlog = clamp_u64(Wide(offset) - Wide(*backlog_baseline));
    audio_backlog_ms_max = std::max(audio_backlog_ms_max, backlog);
    // The relay's figure replaces the acknowledged total; it is not added to it.
    audio_acked_ms = *audio_ms_sent;
    update_pause(session_id, report);
    return;
  }
  if (type_is(message, "caption.close")) {
    const json::Json* payload = json::member(message, "payload");
    const json::Json* id = payload ? json::member(*payload, "segmentId") : nullptr;
    if (!id || !id->is_string()) return;
    std::string segment = id->get<std::string>();
    // Once the cap is reached, new segments are ignored, but a segment already seen can still be
    // updated.
    if (caption_segments.size() >= kMaxCaptionSegments && !caption_segments.contains(segment)) return;
    const json::Json* same = json::member(*payload, "sameLanguage");
    bool same_language = same && json::as_bool(*same).value_or(false);
    const json::Json* translation = json::at_pointer(*payload, "/translation/finalText");
    bool empty_translation = !translation || !translation->is_string() || translation->get_ref<const std::string&>().empty();
    // A segment counts as untranslated only when its final translation is missing or empty and it
    // is not same-language. A later close for the same id overwrites its flags.
    caption_segments[std::move(segment)] = SegmentFlags{empty_translation && !same_language, same_language};
  }
}

void SessionHealth::update_pause(const std::string& session_id, bool report) {
  std::uint64_t inflight = sub_sat(audio_sent_ms, audio_acked_ms);
  inflight_ms_max = std::max(inflight_ms_max, inflight);
  // Hysteresis: a running lane pauses above kPauseAboveMs, and a paused lane stays paused while
  // in-flight audio exceeds kResumeAtMs.
  bool now_paused = inflight > (paused ? kResumeAtMs : kPauseAboveMs);
  if (now_paused == paused) return;
  paused = now_paused;
  if (!paused) {
    end_pause(session_id, report, false);
    return;
  }
  ++pauses;
  // These per-pause figures restart for each new pause and feed end_pause's report.
  skipped_in_pause_ms = 0;
  inflight_at_pause_ms = inflight;
  pause_start = clock_->now();
  trace.event("bp", "pause", {{"inflightMs", inflight}});
}

void SessionHealth::end_pause(const std::string& session_id, bool report, bool fuse) {
  // Without a recorded start, the pause counts as 0 ms.
  std::uint64_t paused_ms = pause_start ? duration_ms(clock_->now() - *pause_start) : 0;
  pause_start.reset();
  trace.event("bp", "resume", {{"fuse", fuse}, {"pausedMs", paused_ms}, {"skippedMs", skipped_in_pause_ms}});
  if (report)
    diag_("backpressure_skip", session_id,
          {{"fuse", fuse},
           {"inflightAtPause", inflight_at_pause_ms},
           {"pausedMs", paused_ms},
           {"skippedMs", skipped_in_pause_ms}});
}

bool SessionHealth::fuse_expired() const {
  if (!paused || !pause_start) return false;
  // The fraction is truncated and the count must exceed the limit; with a limit of N, the fuse
  // trips only once N + 1 whole seconds have passed.
  auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - *pause_start).count();
  return whole_seconds > kFuseAfterWholeSeconds;
}

void SessionHealth::note_send(Clock::Duration elapsed, const std::string& session_id, bool report) {
  std::uint64_t ms = duration_ms(elapsed);
  std::size_t bucket = 0;
  while (bucket < kSendBucketBoundsMs.size() && ms >= kSendBucketBoundsMs[bucket]) ++bucket;
  ++send_buckets[bucket];
  send_ms_max = std::max(send_ms_max, ms);
  if (ms < kSendStallMs) return;
  ++send_stalls;
  trace.event("ws", "send_stall", {{"ms", ms}});
  if (report) diag_("send_stall", session_id, {{"ms", ms}});
}

void SessionHealth::note_rtt(std::uint64_t rtt_ms) {
  if (rtt_samples.size() >= kMaxRttSamples) return;
  // Values above the 32-bit range are stored as the 32-bit maximum.
  rtt_samples.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt_ms, 4294967295u)));
}

bool SessionHealth::admit_packet(std::uint64_t packet_ms, SessionStats& stats, const std::string& session_id) {
  if (!paused) return true;
  if (fuse_expired()) {
    ++fuse_reopens;
    // Treating all sent audio as acknowledged zeroes in-flight, so the next update_pause does not
    // pause again at once. A fuse reopening is always reported, whatever the caller's `report`.
    audio_acked_ms = audio_sent_ms;
    paused = false;
    end_pause(session_id, true, true);
    return true;
  }
  // A skipped packet is moved from the sent count to the dropped count, and its duration is added
  // to both skip totals.
  stats.move_sent_to_dropped();
  skipped_ms = add_sat(skipped_ms, packet_ms);
  skipped_in_pause_ms = add_sat(skipped_in_pause_ms, packet_ms);
  return false;
}

void SessionHealth::note_audio_send(Clock::Duration elapsed, bool sent, std::uint64_t packet_ms,
                                    const std::string& session_id, bool report) {
  note_send(elapsed, session_id, report);
  // An unsent packet still counts for send timing, but not toward in-flight audio.
  if (!sent) return;
  audio_sent_ms = add_sat(audio_sent_ms, packet_ms);
  update_pause(session_id, report);
}

void SessionHealth::reset_after_reconnect(Clock::Duration outage) {
  downtime_ms = add_sat(downtime_ms, duration_ms(outage));
  ++reconnects;
  // Clearing the baseline makes the next metrics message set a new one. Sent and acknowledged are
  // zeroed together, so in-flight starts at 0. A pause cut off here ends without a resume event or
  // a report.
  backlog_baseline.reset();
  audio_sent_ms = 0;
  audio_acked_ms = 0;
  paused = false;
  pause_start.reset();
}

void SessionHealth::note_fed_silence(Clock::Duration silence) {
  fed_silence_ms_max = std::max(fed_silence_ms_max, duration_ms(silence));
}

// Tallies the flags of the distinct closed segments. The output keys are written in byte order.
json::Json SessionHealth::into_data(const SessionStats& stats) && {
  std::uint64_t untranslated = 0;
  std::uint64_t same_language = 0;
  for (const auto& [id, flags] : caption_segments) {
    untranslated += flags.untranslated ? 1 : 0;
    same_language += flags.same_language ? 1 : 0;
  }
  auto optional_json = [](std::optional<std::uint32_t> v) { return v ? json::Json(*v) : json::Json(nullptr); };
  const std::string* capture_path = stats.capture_path.get();
  json::Json data = json::Json::object();
  data["audioBacklogMsMax"] = audio_backlog_ms_max;
  data["bpFuseReopens"] = fuse_reopens;
  data["bpInflightMsMax"] = inflight_ms_max;
  data["bpSkippedMs"] = skipped_ms;
  data["bpSkips"] = pauses;
  data["captionCloses"] = caption_segments.size();
  data["capturePath"] = capture_path ? json::Json(*capture_path) : json::Json(nullptr);
  // Holds one entry per recorded connect duration; the first comes from the constructor.
  data["connectMs"] = connect_ms;
  data["downtimeMs"] = downtime_ms;
  data["fedSilenceMsMax"] = fed_silence_ms_max;
  data["framesDropped"] = stats.frames_dropped.load(std::memory_order_relaxed);
  data["framesGated"] = stats.frames_gated.load(std::memory_order_relaxed);
  data["framesSent"] = stats.frames_sent.load(std::memory_order_relaxed);
  data["queueDepthPeak"] = stats.queue_depth_peak.load(std::memory_order_relaxed);
  data["reconnectAttempts"] = reconnect_attempts;
  data["reconnects"] = reconnects;
  data["rttP50"] = optional_json(percentile(rtt_samples, 0.5));
  data["rttP95"] = optional_json(percentile(rtt_samples, 0.95));
  data["rttSamples"] = rtt_samples.size();
  data["sameLanguageCloses"] = same_language;
  data["sendBuckets"] = send_buckets;
  data["sendMsMax"] = send_ms_max;
  data["sendStalls"] = send_stalls;
  data["untranslatedCloses"] = untranslated;
  return data;
}

}  // namespace tolvex::session::ws
