// What one relay lane's parts hand each other: the pipeline's messages to the relay loop, the lane's shared
// counters, why a relay loop ended, and the lane's optional trace sink with its lane label. Plain data; the
// counters are atomics that any thread may update.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/once.hpp"

namespace tolvex::session::trace {
class TraceWriter;
}

namespace tolvex::session {

// --- the pipeline's messages to its relay loop.
struct Audio {
  std::vector<std::uint8_t> frame;  // one complete binary frame: 12-byte header and payload
};
struct Warning {
  std::string text;
};
struct Fatal {
  std::string text;
};
struct SourceEnded {
  std::string text;
};
using PipelineMsg = std::variant<Audio, Warning, Fatal, SourceEnded>;

// One lane's counters, shared by its pipeline, its relay loop and the watchers (relaxed ordering throughout).
struct SessionStats {
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  std::atomic<std::uint64_t> frames_gated{0};
  std::atomic<std::uint64_t> queue_depth_peak{0};
  OnceCell<std::string> capture_path;  // set once; the first writer wins
  std::atomic<std::uint64_t> last_voiced_ms{0};
  std::atomic<std::uint64_t> voiced_frames{0};
  std::atomic<std::uint64_t> voiced_rms_micros{0};

  // A packet the pipeline counted as sent that the relay loop threw away.
  void move_sent_to_dropped() {
    frames_sent.fetch_sub(1, std::memory_order_relaxed);
    frames_dropped.fetch_add(1, std::memory_order_relaxed);
  }
};

// --- why a relay loop ended.
namespace outcome {
struct SocketDead {
  std::string reason;
};
struct PipelineEnded {};
struct SourceEnded {
  std::string text;
};
struct PipelineFatal {
  std::string text;
};
struct RelayEnded {
  std::string code;
};
struct RelayFatal {
  std::string code;
  std::string message;
};
}  // namespace outcome

using SessionOutcome = std::variant<outcome::SocketDead, outcome::PipelineEnded, outcome::SourceEnded,
                                    outcome::PipelineFatal, outcome::RelayEnded, outcome::RelayFatal>;

// --- the lane's trace sink: present only while a session trace runs.
struct LaneTrace {
  std::shared_ptr<trace::TraceWriter> writer;
  std::string lane;  // "main" or "voice"

  explicit operator bool() const { return static_cast<bool>(writer); }
  // One trace line under this lane; nothing without a writer. Never waits.
  void event(std::string_view stage, std::string_view kind, json::Json data) const;
};

}  // namespace tolvex::session
