// The raw-voice lane: the user's own microphone carried into the virtual microphone whenever no interpreted
// speech is due, on its own "voice-passthrough" thread, while the mic gate says a meeting reads it. The
// controller (one shared state object) arms and disarms the lane, switches the mic gate and keeps the link
// status; its operations may be called from any thread and take its locks only briefly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/capture_bus.hpp"
#include "audio/lane_mode.hpp"
#include "audio/occupancy.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "session/input_watch.hpp"

namespace tolvex::passthrough {

// ---- configuration ----

struct PassthroughConfig {
  std::optional<std::uint32_t> passthroughVk;  // push-to-talk virtual key code; the lane accepts 1..254
  std::optional<std::string> micDeviceId;      // none: the system's default input
  bool micAlwaysOpen = false;                  // write whatever the mic gate says

  bool operator==(const PassthroughConfig&) const = default;

  // None unless the setup wizard is done and the lane is not switched off; `without_key` ignores the stored
  // push-to-talk key.
  static std::optional<PassthroughConfig> from_settings(const json::Json& settings, bool without_key);
};

// The command argument: an object, an array [vk, micDeviceId(, micAlwaysOpen)] or null (none). The errors are
// the JSON decoder's texts ("invalid type: ..., expected ...", "invalid length ...").
Result<std::optional<PassthroughConfig>> config_from_json(const json::Json& value);

// ---- the mic gate ----

using audio::occupancy::CommandSender;
using audio::occupancy::Occupancy;
using audio::occupancy::OccupancyWatcher;

// The sink pause when a reader arrives: 1.05 s, or the time since the last reader left plus 300 ms when that is
// shorter (a meeting that only blinked needs less of its backlog dropped).
Clock::Duration reader_resync_pause(std::optional<Clock::Duration> since_reader_left);

// Starts the mic-gate watcher on the virtual microphone for `occupancy`. At every change it logs, publishes the
// state, lets the registered controller's lane look again at once and resyncs the sinks when a reader arrives.
Result<OccupancyWatcher> spawn_mic_gate(std::shared_ptr<Occupancy> occupancy, platform::webview::AppHandle app,
                                        audio::occupancy::WatcherHooks hooks = {});

// ---- the controller ----

inline constexpr std::uint32_t kPrimeSamples = 1920;         // 40 ms of silence before the first write
inline constexpr std::size_t kMaxQueuedSamples = 5760;       // 120 ms: more than this and a frame is skipped
inline constexpr std::uint64_t kCloseAfterUnwritten = 58080;  // about 1.2 s unwritten with the gate closed
inline constexpr std::uint64_t kTimeoutSamples = 12000;      // what one receive time-out counts as unwritten
inline constexpr std::uint32_t kSilentTimeouts = 12;          // 3 s without a frame reports no audio
inline constexpr auto kRecvLimit = std::chrono::milliseconds(250);
inline constexpr auto kStandbyPoll = std::chrono::milliseconds(100);
inline constexpr auto kWaitCheck = std::chrono::milliseconds(100);
inline constexpr auto kAvailabilityInterval = std::chrono::seconds(3);
inline constexpr std::string_view kNoAudioText = "the microphone is not delivering audio";

// The wait after the n-th consecutive failure: 1 s while under 2, 5 s while under 8, else 30 s.
Clock::Duration backoff_delay(std::uint32_t failures);

// The microphone subscription the lane reads; none when no capture engine can serve it.
using MicSubscriber = std::function<std::optional<audio::capture_bus::BusSubscription>(const std::optional<std::string>&)>;

// Test seams: the clock everything here runs by, how the lane thread is started, a call as the very last thing
// the lane thread does, the gate watcher's and the key watch's own seams, and the lane's microphone.
struct PassthroughHooks {
  Clock* clock = nullptr;                                                         // none: the system clock
  std::function<Result<std::thread>(std::string, std::function<void()>)> spawn;  // none: spawn_named
  std::function<void()> on_lane_exit;
  audio::occupancy::WatcherHooks gate;  // its clock defaults to the one above
  session::input_watch::WatchHooks ptt;
  MicSubscriber subscribe;  // none: the registered CaptureEngine
};

struct StatusCell;
struct RawLane;

class PassthroughController {
 public:
  explicit PassthroughController(PassthroughHooks hooks = {});
  // Stops the lane and the gate watcher.
  ~PassthroughController();
  PassthroughController(const PassthroughController&) = delete;
  PassthroughController& operator=(const PassthroughController&) = delete;

  // Stores the configuration and arms the lane from it.
  Status set_config(platform::webview::AppHandle app, std::optional<PassthroughConfig> config);
  // Brings the lane in line with the configuration, the microphone permission and the current gate record; a
  // running lane with the same configuration and record is left alone. Errors: "passthroughVk out of range",
  // the key watch's, "failed to spawn passthrough thread: {}".
  Status arm(platform::webview::AppHandle app);
  // Stops the lane; the status stays.
  void disarm();
  bool raw_lane_armed() const;
  // Ends the lane's current wait (standby poll or back-off) at its next 100 ms check.
  void retry_now() const;
  // The last link status; null before the first.
  json::Json status() const;
  // On: a fresh gate record and its watcher, unless one runs. Off: stops a running watcher.
  void set_mic_gate(platform::webview::AppHandle app, bool on);
  // With a watcher running: sends it Hold and returns the sender on which the holder sends Release.
  std::optional<CommandSender> hold_mic_gate();

  const std::shared_ptr<audio::LaneModeState>& lane() const { return lane_; }
  // The gate record a newly armed lane reads.
  std::shared_ptr<Occupancy> occupancy() const;

 private:
  void stop_lane_locked();
  void set_status(platform::webview::AppHandle& app, json::Json status);

  PassthroughHooks hooks_;
  Clock* clock_;
  const std::shared_ptr<audio::LaneModeState> lane_;
  mutable std::mutex config_mutex_;
  std::optional<PassthroughConfig> config_;
  mutable std::mutex raw_lane_mutex_;
  std::unique_ptr<RawLane> raw_lane_;
  const std::shared_ptr<StatusCell> status_;
  mutable std::mutex occupancy_mutex_;
  std::shared_ptr<Occupancy> occupancy_;
  mutable std::mutex watcher_mutex_;
  std::optional<OccupancyWatcher> watcher_;
};

}  // namespace tolvex::passthrough
