// One relay lane's audio pipeline: it opens the lane's source, mixes every 20 ms frame to mono, cleans and limits
// it, reduces it to 16 kHz 16-bit, encodes it (Opus or PCM16), holds it back while the voice lane is gated and
// queues complete binary frames for the relay loop. run_pipeline runs on the lane's own thread and is the only
// sender of its queue; the queue's receiver (the relay loop) and the shared counters may live on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "audio/capture_bus.hpp"
#include "audio/lane_mode.hpp"
#include "audio/noise.hpp"
#include "audio/sources.hpp"
#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "session/settings.hpp"
#include "session/ws_health.hpp"
#include "session/ws_lane.hpp"

namespace tolvex::audio::coreaudio::input {
class CaptureEngine;
}

namespace tolvex::session::pipeline {

inline constexpr std::string_view kTarget = "tolvex_lib::session::pipeline";
inline constexpr std::string_view kMainThreadName = "audio-pipeline";
inline constexpr std::string_view kVoiceThreadName = "voice-audio-pipeline";

inline constexpr std::size_t kQueueCapacity = 250;  // 5 s of PCM16 frames, 15 s of Opus packets
inline constexpr auto kPullLimit = std::chrono::milliseconds(200);
inline constexpr std::uint64_t kPullLimitMs = 200;
inline constexpr std::uint64_t kFrameMs = 20;
inline constexpr std::size_t kHoldPackets = 15;  // what a gated voice lane sends first once it opens
inline constexpr float kLimiterTarget = 0.95f;
inline constexpr float kVoicedRms = 0.01f;
inline constexpr float kAudiblePeak = 0.0001f;
inline constexpr std::uint64_t kMicSilentAfterMs = 8000;

inline constexpr int kOpusRate = 16'000;
inline constexpr int kOpusBitrate = 32'000;
inline constexpr std::size_t kOpusPacketSamples = 960;  // 60 ms at 16 kHz
inline constexpr std::size_t kOpusMaxPacketBytes = 4000;

struct PipelineQueue;
PipelineQueue pipeline_queue(std::size_t capacity);

// The sending end of a lane's message queue. Audio and warnings never wait; fatal errors and the source's end
// wait for room. It also tells how full the queue is, for the lane's queue-depth peak.
class PipelineSender {
 public:
  PipelineSender() = default;

  SendStatus try_send(PipelineMsg msg) { return tx_.try_send(std::move(msg)); }
  // Waits for room; false when the relay loop has gone.
  bool send(PipelineMsg msg) { return tx_.send(std::move(msg)); }
  // Messages waiting in the queue right now.
  std::size_t depth() const;
  std::size_t capacity() const { return capacity_; }
  explicit operator bool() const { return static_cast<bool>(tx_); }

 private:
  friend PipelineQueue pipeline_queue(std::size_t capacity);
  Sender<PipelineMsg> tx_;
  std::shared_ptr<detail::ChannelCore<PipelineMsg>> core_;
  std::size_t capacity_ = 0;
};

// A lane's queue: the lane's starter hands `sender` to the pipeline and `receiver` to the relay loop, which sees
// the queue close once the pipeline has ended.
struct PipelineQueue {
  PipelineSender sender;
  Receiver<PipelineMsg> receiver;
};
PipelineQueue pipeline_queue(std::size_t capacity = kQueueCapacity);

// The ready channel: the pipeline sends exactly one value, success once it captures or its start-up error.
using ReadySender = Sender<Status>;
std::pair<ReadySender, Receiver<Status>> ready_channel();

// The main lane's level-meter cell: the bit pattern of a non-negative float, raised to each frame's peak.
using AudioLevel = std::atomic<std::uint32_t>;
float read_level(std::uint32_t bits);

// Seams for tests and measurements; the program leaves them empty.
struct PipelineHooks {
  Clock* clock = nullptr;  // paces the sources and stamps lastVoicedMs; system clock when empty
  // Makes the lane's source in place of the setting's own (the capture path is still the setting's).
  std::function<Result<std::unique_ptr<audio::sources::AudioSource>>()> open_source;
  audio::noise::EngineFactory noise_engine;  // the engine behind noise cleanup; the built-in one when empty
  ws::DiagRecorder diag;                     // diag::record when empty
};

// Everything one pipeline is given, in the order its starter has them.
struct PipelineArgs {
  std::string label;  // the lane's session id
  AudioSourceSetting source;
  std::optional<audio::capture_bus::BusSubscription> subscription;  // microphone source only
  bool noise_cleanup = false;
  bool opus = false;
  ReadySender ready;
  PipelineSender messages;
  std::shared_ptr<const std::atomic<bool>> stop;
  std::shared_ptr<SessionStats> stats;
  std::shared_ptr<AudioLevel> audio_level;          // main lane only
  std::shared_ptr<audio::LaneModeState> lane_mode;  // voice lane only
  LaneTrace trace;
  PipelineHooks hooks;
};

// Runs the pipeline on the calling thread until the stop flag, the source's end, a fatal error or the relay
// loop's going; reports only through the ready channel, the queue, the logs and the counters. Drops the queue's
// sender before it returns.
void run_pipeline(PipelineArgs args);

// The lanes' thread bodies: "audio-pipeline" for the main lane, "voice-audio-pipeline" for the voice lane.
Result<std::thread> spawn_main_pipeline(PipelineArgs args);
Result<std::thread> spawn_voice_pipeline(PipelineArgs args);

// The bus subscription a lane's pipeline needs: one for the microphone source (its device, none for the default
// input), none for every other source.
std::optional<audio::capture_bus::BusSubscription> subscribe_source(const audio::coreaudio::input::CaptureEngine& engine,
                                                                    const AudioSourceSetting& source);

}  // namespace tolvex::session::pipeline
