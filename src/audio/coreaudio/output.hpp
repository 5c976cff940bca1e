// The Core Audio output engine: the virtual-microphone sink (an I/O procedure on the driver's sink device) and the
// monitor sink (the default output unit), the process-wide registry of open virtual-microphone sinks, and the
// resync that pauses all of them when a new reader arrives. Sinks belong to one owner thread; their rings are
// drained on Core Audio's threads. Every start and stop of a registered device happens under the registry mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "audio/output.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"

namespace tolvex::audio::coreaudio::output {

using audio::output::OutputEngine;
using audio::output::OutputSink;
using audio::output::OutputTarget;

inline constexpr std::uint32_t kSinkBufferFrames = 480;
inline constexpr std::string_view kSinkFallbackName = "Tolvex Microphone Sink";
inline constexpr std::string_view kMonitorFallbackName = "System Default Output";
// Later resync requests never push the resume past this long after the pause began.
inline constexpr auto kMaxResyncPause = std::chrono::seconds(3);

class CoreAudioEngine final : public OutputEngine {
 public:
  Result<std::unique_ptr<OutputSink>> open(OutputTarget target, bool stereo) override;
  bool keep_monitor_open() override { return true; }
};

// Test seams of the resync: the clock it reads and sleeps by, and how its thread is started.
struct ResyncHooks {
  Clock* clock = nullptr;  // none: the system clock
  std::function<Result<std::thread>(std::string, std::function<void()>)> spawn;  // none: spawn_named
};

// Stops every registered virtual-microphone sink for `pause`, then the "vmic-resync" thread starts them again.
// A request during a pause only moves the resume later, at most kMaxResyncPause after the pause began.
void resync_virtual_mic(Clock::Duration pause, const ResyncHooks& hooks = {});
// The body of the "vmic-resync" thread: sleeps until the resume time (which may move) and restarts the sinks.
void resume_after_pause(Clock& clock);

// What the registry holds right now; for tests and diagnostics.
struct RegistryView {
  std::size_t entries = 0;
  std::optional<Clock::Instant> paused_since;
  std::optional<Clock::Instant> resume_at;
};
RegistryView registry_view();
// Blocks (in real time, at most `limit`) until no pause is in progress; false when the limit passed first.
bool wait_until_resumed(std::chrono::milliseconds limit);

}  // namespace tolvex::audio::coreaudio::output
