// The speech playback queue's vocabulary: the commands other parts send to the "tts-playback" thread and the
// shared handle they send them through. Any thread may send; sending never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/channel.hpp"

namespace tolvex::session::trace {
class TraceWriter;
}

namespace tolvex::audio::playback {

enum class EarconKind : std::uint8_t { Failure = 0, Rising = 1, Falling = 2 };

// Samples are signed 16-bit PCM, mono, 48 kHz.
struct Chunk {
  std::vector<std::int16_t> pcm;
  std::uint32_t utterance_id = 0;
  std::uint32_t seq = 0;  // the chunk's number within the utterance, from 0
  bool end = false;       // last chunk of the utterance
};
struct PlayClip {
  std::vector<std::int16_t> pcm;
};
struct Interrupt {};
struct SetEpoch {
  std::uint32_t epoch = 0;
};
struct Discard {
  std::uint32_t utterance_id = 0;
};
struct Cancel {
  std::optional<std::uint32_t> target;  // none: the utterance now playing
  Sender<std::optional<std::uint32_t>> reply;
};
struct SetMonitorGain {
  std::uint8_t percent = 0;
};
struct Earcon {
  std::uint8_t kind = 0;  // 0 failure, 1 rising, any other value falling
};
struct FailureEarcon {
  bool enabled = false;
};
struct SetTrace {
  std::shared_ptr<session::trace::TraceWriter> trace;
};
struct Shutdown {};

using PlaybackCmd = std::variant<Chunk, PlayClip, Interrupt, SetEpoch, Discard, Cancel, SetMonitorGain, Earcon,
                                 FailureEarcon, SetTrace, Shutdown>;

struct PlaybackHandle {
  Sender<PlaybackCmd> tx;
  std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);

  // Queues one command; once the playback thread has gone the command is dropped silently.
  void send(PlaybackCmd cmd) { (void)tx.try_send(std::move(cmd)); }
};

}  // namespace tolvex::audio::playback
