// The mic gate: whether any application reads the virtual microphone right now. One "vmic-occupancy" watcher
// thread owns the probe and the gate's state machine and publishes state and heartbeat in an `Occupancy`
// record; readers (the raw-voice lane) read that record without locking, through a `GateView` of their own.
// A record whose watcher is disabled, failed or gone reads `Unknown`, which every reader treats as open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"

namespace tolvex::audio::occupancy {

enum class MicGateState : std::uint8_t { Unobserved = 0, Standby = 1, Grace = 2, Reader = 3, Unknown = 4 };

// The names the state changes log with.
std::string_view state_name(MicGateState state);
// Stored values of 5 or more read as Unobserved.
MicGateState state_from_u8(std::uint8_t value);

// One per started gate; any thread reads it, only its watcher writes it.
struct Occupancy {
  explicit Occupancy(Clock::Instant created_at) : created(created_at) {}
  static std::shared_ptr<Occupancy> create(const Clock& clock) { return std::make_shared<Occupancy>(clock.now()); }

  MicGateState load_state() const { return state_from_u8(state.load(std::memory_order_acquire)); }
  void store_state(MicGateState s) { state.store(static_cast<std::uint8_t>(s), std::memory_order_release); }
  // `created` plus the published heartbeat.
  Clock::Instant beat() const;

  const Clock::Instant created;
  std::atomic<std::uint64_t> heartbeat{0};  // ns from `created` to the watcher's latest pass; saturates
  std::atomic<std::uint8_t> state{0};
};

enum class WatcherCommand : std::uint8_t { Wake = 0, Hold = 1, Release = 2, Stop = 3 };
using CommandSender = Sender<WatcherCommand>;

struct Observation {
  enum class Kind : std::uint8_t { NotRunning = 0, Running = 1, Error = 2 };
  Kind kind = Kind::Error;
  std::string detail;  // for the log
};

inline constexpr auto kGracePeriod = std::chrono::seconds(30);
inline constexpr auto kReleaseTail = std::chrono::milliseconds(300);
inline constexpr auto kPollWithListener = std::chrono::seconds(2);
inline constexpr auto kPollWithoutListener = std::chrono::milliseconds(250);

// The watcher's private state machine. Pure: every step is given the current instant.
struct GateMachine {
  std::optional<Clock::Instant> grace_until;
  std::optional<Clock::Instant> tail_until;
  std::uint32_t holds = 0;
  std::uint32_t misses = 0;  // consecutive NotRunning observations, saturating
  bool enabled = true;
  std::optional<Observation::Kind> last_observation;
  MicGateState state = MicGateState::Unobserved;
  MicGateState settled = MicGateState::Unobserved;  // the last Standby, Grace or Reader entered

  MicGateState step(Clock::Instant now);
  // Records an observation made at `now` and steps.
  MicGateState observe(Observation::Kind kind, Clock::Instant now);
  void hold(Clock::Instant now);
  void release(Clock::Instant now);

 private:
  void set(MicGateState s);
};

// What the watcher reads the device through.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual Observation observe() = 0;
  // Whether a listener wakes the watcher on a change; without one it polls faster.
  virtual bool has_wake_listener() const = 0;
};

// Runs on the watcher thread; given the commands' sender for the probe's listeners. Null: no probe here.
using ProbeFactory = std::function<std::unique_ptr<Probe>(CommandSender)>;
// Runs on the watcher thread at every change of state, with the old state, the new one and the detail text
// of the observation. It publishes the new state into the record.
using ChangeHandler = std::function<void(MicGateState from, MicGateState to, const std::string& detail)>;

// Test seams of the watcher thread: its clock, how it is started, and a call as the very last thing it does.
struct WatcherHooks {
  Clock* clock = nullptr;                                                         // none: the system clock
  std::function<Result<std::thread>(std::string, std::function<void()>)> spawn;  // none: spawn_named
  std::function<void()> on_exit;
};

// The handle of a running watcher: its command sender. Sending Stop (and dropping the handle) ends it.
class OccupancyWatcher {
 public:
  // Reads TOLVEX_MIC_GATE once ("0" disables the gate), starts the detached "vmic-occupancy" thread. The error is
  // "failed to spawn the occupancy watcher: {}".
  static Result<OccupancyWatcher> spawn(std::shared_ptr<Occupancy> occupancy, ProbeFactory probe,
                                        ChangeHandler on_change, WatcherHooks hooks = {});

  void send(WatcherCommand command) { (void)sender_.try_send(command); }
  // A clone of the command sender, for a holder that later sends Release.
  CommandSender sender() const { return sender_; }

 private:
  explicit OccupancyWatcher(CommandSender sender) : sender_(std::move(sender)) {}
  CommandSender sender_;
};

inline constexpr auto kStallLimit = std::chrono::seconds(5);
inline constexpr auto kStallStepLimit = std::chrono::seconds(1);
inline constexpr auto kUnobservedOpenAfter = std::chrono::seconds(2);

// A reader's memory of the heartbeat; single-threaded, owned by the reader.
struct BeatWatch {
  std::optional<Clock::Instant> last_beat;
  std::optional<Clock::Instant> last_check;
  Clock::Duration stalled{};

  // Whether the heartbeat has stood still for more than 5 s of this reader's time; each call counts at most 1 s.
  bool stale(Clock::Instant now, Clock::Instant beat);
};

// What the raw-voice lane reads the gate through. Readings never block.
struct GateView {
  std::shared_ptr<Occupancy> occupancy;
  BeatWatch watch;
  bool always_open = false;

  // May the link to the virtual microphone be open?
  bool link_open(Clock::Instant now);
  // May frames be written into it?
  bool writes(Clock::Instant now);

 private:
  bool unobserved_open(Clock::Instant now) const;
};

}  // namespace tolvex::audio::occupancy
