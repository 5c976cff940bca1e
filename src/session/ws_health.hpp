// One relay loop's record of link health: the backpressure gate that pauses the meeting lane's audio while the
// relay lags, and the statistics reported as "session_health" when the meeting lane ends. Owned and used by one
// relay loop task only; no lock. Time comes from the clock given at creation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "session/ws_lane.hpp"

namespace tolvex::session::ws {

// A pause begins when more than this is in flight...
inline constexpr std::uint64_t kPauseAboveMs = 4999;
// ...and ends when no more than this is.
inline constexpr std::uint64_t kResumeAtMs = 2000;
// A pause older than this many whole seconds reopens the gate on the next packet (a pause of 10 s or more).
inline constexpr std::int64_t kFuseAfterWholeSeconds = 9;
// An audio send this long or longer is a stall.
inline constexpr std::uint64_t kSendStallMs = 2000;
inline constexpr std::array<std::uint64_t, 4> kSendBucketBoundsMs = {50, 200, 1000, 2000};
inline constexpr std::size_t kMaxRttSamples = 4096;
inline constexpr std::size_t kMaxCaptionSegments = 8192;

struct SegmentFlags {
  bool untranslated = false;
  bool same_language = false;
};

// Records a diagnostic event (kind, session id, data); diag::record unless a test puts another in.
using DiagRecorder = std::function<void(std::string_view kind, const std::string& session_id, json::Json data)>;

// Whole milliseconds of a duration (negative durations read 0).
std::uint64_t duration_ms(Clock::Duration d);

struct SessionHealth {
  SessionHealth(std::optional<std::uint64_t> first_connect_ms, LaneTrace trace, Clock& clock = system_clock(),
                DiagRecorder diag = {});

  // --- the record, in the order the health report lists its sources.
  std::optional<std::int64_t> backlog_baseline;
  std::vector<std::uint64_t> connect_ms;
  std::vector<std::uint32_t> rtt_samples;
  Clock::Instant created;
  std::optional<Clock::Instant> pause_start;
  std::unordered_map<std::string, SegmentFlags> caption_segments;
  std::uint64_t reconnects = 0;
  std::uint64_t reconnect_attempts = 0;
  std::uint64_t downtime_ms = 0;
  std::array<std::uint64_t, 5> send_buckets{};
  std::uint64_t send_ms_max = 0;
  std::uint64_t send_stalls = 0;
  std::uint64_t fed_silence_ms_max = 0;
  std::uint64_t audio_backlog_ms_max = 0;
  std::uint64_t audio_sent_ms = 0;
  std::uint64_t audio_acked_ms = 0;
  std::uint64_t inflight_at_pause_ms = 0;
  std::uint64_t skipped_in_pause_ms = 0;
  std::uint64_t pauses = 0;
  std::uint64_t skipped_ms = 0;
  std::uint64_t inflight_ms_max = 0;
  std::uint64_t fuse_reopens = 0;
  LaneTrace trace;
  bool paused = false;

  // --- what the relay loop calls. `report` is true on the meeting lane.
  // Every inbound message the role's handler returned; reads "session.metrics" and "caption.close" only.
  void note_event(const json::Json& message, const std::string& session_id, bool report);
  void update_pause(const std::string& session_id, bool report);
  void end_pause(const std::string& session_id, bool report, bool fuse);
  bool fuse_expired() const;
  // Once per audio send, whatever its outcome.
  void note_send(Clock::Duration elapsed, const std::string& session_id, bool report);
  void note_rtt(std::uint64_t rtt_ms);

  // The gate before sending one audio packet of `packet_ms` on the meeting lane: false when it is dropped (the
  // drop is counted here and in `stats`); true when it may be sent, reopening a pause whose fuse has expired.
  bool admit_packet(std::uint64_t packet_ms, SessionStats& stats, const std::string& session_id);
  // After a send of `packet_ms` that took `elapsed`, on either lane.
  void note_audio_send(Clock::Duration elapsed, bool sent, std::uint64_t packet_ms, const std::string& session_id,
                       bool report);
  // After a successful reconnect that followed an outage of `outage`.
  void reset_after_reconnect(Clock::Duration outage);
  // The relay silence seen at a loop tick while audio was being fed.
  void note_fed_silence(Clock::Duration silence);

  // The data of "session_health"; keys in byte order.
  json::Json into_data(const SessionStats& stats) &&;

 private:
  Clock* clock_;
  DiagRecorder diag_;
};

// Index round((n - 1) * q) of the sorted samples, halves away from zero; none without samples.
std::optional<std::uint32_t> percentile(std::vector<std::uint32_t> samples, double q);

}  // namespace tolvex::session::ws
