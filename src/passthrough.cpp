/*
 * Forwards microphone audio to the virtual mic on a detached lane thread, opening the link only
 * while the mic gate says a meeting reads that mic (or the config keeps it always open).
 * PassthroughController keeps the config, and arm builds a LaneThread plus a RawLane handle that
 * share stop and retry flags and a StatusCell with it. The lane alternates between standby and one
 * link at a time, publishing each state change to the "main" window through the StatusCell. A
 * separate occupancy watcher feeds the shared Occupancy, and its GateChange handler wakes the lane
 * through retry_now and resyncs the virtual mic when a reader arrives. Stopping sets the stop flag
 * under the status lock, so a lane that is being stopped cannot publish afterwards.
 */
#include "passthrough.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "audio/coreaudio/input.hpp"
#include "audio/coreaudio/occupancy.hpp"
#include "audio/coreaudio/output.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "audio/output.hpp"
#include "audio/playback.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/avfoundation/capture_device.hpp"
#include "session/watch.hpp"

namespace tolvex::passthrough {

namespace {

constexpr std::string_view kTarget = "tolvex_lib::passthrough";
constexpr std::string_view kLaneThreadName = "voice-passthrough";
constexpr std::string_view kStatusEvent = "voice-link-status";
// Upper bound of the pause before a virtual-mic resync; the slack is added to the time since the
// reader left (see reader_resync_pause).
constexpr auto kReaderPause = std::chrono::milliseconds(1050);
constexpr auto kReaderPauseSlack = std::chrono::milliseconds(300);

using audio::occupancy::GateView;
using audio::occupancy::MicGateState;
using audio::output::OutputSink;
using audio::output::OutputTarget;
namespace av = platform::avfoundation;
using platform::webview::AppHandle;

// A status without a message; its "up" is false, and it is used for "standby" and "off".
json::Json status_of(std::string_view state) { return json::Json{{"state", std::string(state)}, {"up", false}}; }
json::Json down_status(const std::string& message) {
  return json::Json{{"message", message}, {"state", "down"}, {"up", false}};
}

template <class T>
void saturating_add(T& value, T amount) {
  // Clamps at the type's maximum instead of wrapping: for a uint32_t of 4294967290 plus 10, max
  // minus amount is 4294967285, which is below the value, so the result is 4294967295.
  value = value > std::numeric_limits<T>::max() - amount ? std::numeric_limits<T>::max() : value + amount;
}

// What the change handler of the mic gate does; lives on the watcher thread.
struct GateChange {
  AppHandle app;
  std::shared_ptr<Occupancy> occupancy;
  Clock* clock;
  // When the reader last left; it is consumed (reset) by the next resync.
  std::optional<Clock::Instant> reader_left_at;

  static bool idle(MicGateState s) {
    return s == MicGateState::Unobserved || s == MicGateState::Standby || s == MicGateState::Grace;
  }

  // Runs on the watcher thread for each gate transition.
  void operator()(MicGateState from, MicGateState to, const std::string& detail) {
    log::info(kTarget, "mic gate: {} -> {} ({})", audio::occupancy::state_name(from),
              audio::occupancy::state_name(to), detail);
    occupancy->store_state(to);
    // Wakes the lane from its current wait so it rechecks the gate at once rather than after its
    // poll.
    if (auto controller = app->try_state<PassthroughController>()) controller->retry_now();
    const auto now = clock->now();
    // The virtual mic is resynced only when a reader appears after an idle state; std::exchange
    // clears the stored time, so a later arrival with no recorded leave uses the full pause.
    if (idle(from) && to == MicGateState::Reader) {
      auto left = std::exchange(reader_left_at, std::nullopt);
      auto pause = reader_resync_pause(left ? std::optional<Clock::Duration>(now - *left) : std::nullopt);
      audio::coreaudio::output::resync_virtual_mic(pause, audio::coreaudio::output::ResyncHooks{clock, {}});
    }
    // Only leaving Reader records a time; leaving Unknown clears it, so the next resync uses the
    // full pause.
    if ((from == MicGateState::Reader || from == MicGateState::Unknown) && idle(to))
      reader_left_at = from == MicGateState::Reader ? std::optional<Clock::Instant>(now) : std::nullopt;
  }
};

}  // namespace

// ---- status ----

// The link status with its lock; shared by the controller and its lane thread.
struct StatusCell {
  std::mutex mutex;
  json::Json value;  // null until the first status

  // The caller must hold mutex. The value is stored even when the emit fails, since the emit
  // result is discarded.
  void publish_locked(AppHandle& app, json::Json status) {
    value = std::move(status);
    (void)app->emit_to("main", kStatusEvent, json::dump(value));
  }
  void publish(AppHandle& app, json::Json status) {
    std::lock_guard lock(mutex);
    publish_locked(app, std::move(status));
  }
  // A lane that is being stopped publishes nothing.
  void publish_if_running(AppHandle& app, const std::atomic<bool>& stop, json::Json status) {
    std::lock_guard lock(mutex);
    if (stop.load(std::memory_order_acquire)) return;
    publish_locked(app, std::move(status));
  }
};

// The handle of one lane thread. Dropping it stops the thread (within 250 ms) and the key watch.
struct RawLane {
  // Compared with the new config in arm to decide whether the running lane can be kept.
  PassthroughConfig config;
  std::shared_ptr<Occupancy> occupancy;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> retry;
  std::optional<session::input_watch::InputWatcher> ptt;

  // The thread itself is detached; setting stop is the only way to end it. Resetting ptt drops the
  // push-to-talk key watcher.
  ~RawLane() {
    stop->store(true, std::memory_order_release);
    ptt.reset();
  }
};

// ---- the mic gate ----

Clock::Duration reader_resync_pause(std::optional<Clock::Duration> since_reader_left) {
  // Examples: the reader left 200 ms ago gives 200 + 300 = 500 ms; 2 s ago gives min(2300, 1050) =
  // 1050 ms; unknown gives 1050 ms.
  if (!since_reader_left) return kReaderPause;
  return std::min<Clock::Duration>(*since_reader_left + kReaderPauseSlack, kReaderPause);
}

Result<OccupancyWatcher> spawn_mic_gate(std::shared_ptr<Occupancy> occupancy, AppHandle app,
                                        audio::occupancy::WatcherHooks hooks) {
  // The chosen clock is written back into the hooks so the watcher and the change handler run on
  // the same clock.
  Clock* clock = hooks.clock ? hooks.clock : &system_clock();
  hooks.clock = clock;
  // Held in a shared_ptr so every copy of the callback shares one reader_left_at.
  auto change = std::make_shared<GateChange>(GateChange{std::move(app), occupancy, clock, std::nullopt});
  return OccupancyWatcher::spawn(
      std::move(occupancy),
      [](CommandSender commands) -> std::unique_ptr<audio::occupancy::Probe> {
        // The watcher builds its probe from its own command sender; the probe watches the virtual
        // mic by its UID.
        return std::make_unique<audio::coreaudio::occupancy::CoreAudioProbe>(
            std::string(audio::coreaudio::kVirtualMicUid), std::move(commands));
      },
      [change](MicGateState from, MicGateState to, const std::string& detail) { (*change)(from, to, detail); },
      std::move(hooks));
}

// ---- the lane thread ----

Clock::Duration backoff_delay(std::uint32_t failures) {
  // open_failed increments before calling this, so the first failure waits 1 s, failures 2 to 7
  // wait 5 s, and the eighth onward wait 30 s.
  if (failures < 2) return std::chrono::seconds(1);
  if (failures < 8) return std::chrono::seconds(5);
  return std::chrono::seconds(30);
}

namespace {

// stop, retry and status are shared with the controller's RawLane; subscribe yields a fresh
// capture subscription for each link.
struct LaneInputs {
  AppHandle app;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> retry;
  std::shared_ptr<audio::output::OutputEngine> engine;
  std::shared_ptr<std::atomic<bool>> playing;
  std::optional<std::string> mic;
  std::shared_ptr<audio::LaneModeState> lane;
  std::shared_ptr<Occupancy> occupancy;
  bool always_open = false;
  Clock* clock = nullptr;
  MicSubscriber subscribe;
};

class LaneThread {
 public:
  // gate_ is built from in_.occupancy, which depends on in_ being declared before gate_ among the
  // fields.
  explicit LaneThread(LaneInputs in) : in_(std::move(in)), gate_{in_.occupancy, {}, in_.always_open} {}

  void run() {
    // True only for the first standby round after start or after a link, so standby resets its
    // counters once per stay.
    bool entering_standby = true;
    while (!stopped()) {
      if (!gate_.link_open(in_.clock->now())) {
        standby(std::exchange(entering_standby, false));
      } else {
        // linked returns false only when link_down finds the thread stopped.
        if (!linked()) break;
        entering_standby = true;
      }
    }
    log::info(kTarget, "passthrough: thread exiting");
  }

 private:
  enum class Flow { NotReported, Flowing, Down };

  bool stopped() const { return in_.stop->load(std::memory_order_acquire); }
  void publish(json::Json status) { in_.status->publish_if_running(in_.app, *in_.stop, std::move(status)); }

  // Waits `total` in steps of 100 ms; a stop or a retry request ends it early (the request is used up).
  void wait(Clock::Duration total) {
    const auto deadline = in_.clock->now() + total;
    for (;;) {
      const auto now = in_.clock->now();
      in_.clock->sleep_until(std::min<Clock::Instant>(now + kWaitCheck, deadline));
      // The exchange consumes a retry request, so one request shortens only one wait.
      if (stopped() || in_.retry->exchange(false, std::memory_order_acq_rel)) return;
      if (in_.clock->now() >= deadline) return;
    }
  }

  void standby(bool entering) {
    // Clearing memo_ and last_check_ makes the first round check the mic and publish even if the
    // status equals the last one.
    if (entering) {
      log::info(kTarget, "passthrough: standing by until a meeting reads the virtual mic");
      failures_ = 0;
      last_error_.reset();
      memo_.reset();
      last_check_.reset();
    }
    const auto now = in_.clock->now();
    // Availability is probed at most once per kAvailabilityInterval; memo_ suppresses publishing
    // an unchanged status.
    if (!last_check_ || now - *last_check_ >= kAvailabilityInterval) {
      const bool available = audio::coreaudio::input::capture_available(in_.mic);
      last_check_ = now;
      json::Json status = available ? status_of("standby") : down_status(std::string(kNoAudioText));
      if (memo_ != status) {
        publish(status);
        if (status.contains("message"))
          log::warn(kTarget, "passthrough: standing by, but the mic cannot open: {}", status["message"].get<std::string>());
        memo_ = std::move(status);
      }
    }
    wait(kStandbyPoll);
  }

  // One link from opening to its end; false when the thread is to end.
  bool linked() {
    // A missing engine counts as an open failure and takes the same backoff path.
    Result<std::unique_ptr<OutputSink>> sink = in_.engine ? in_.engine->open(OutputTarget::VirtualMic, true)
                                                          : fail("no output engine is registered");
    if (!sink) {
      open_failed(sink.error());
      return true;
    }
    auto subscription = in_.subscribe(in_.mic);
    if (!subscription) {
      open_failed("no capture engine is registered");
      return true;
    }
    // The failure count resets only once both the sink and the subscription exist.
    failures_ = 0;
    last_error_.reset();
    const std::string name = (*sink)->device_name();
    // Kept for carry, which publishes it only when the first frame arrives, not at open time.
    up_ = json::Json{{"deviceName", name}, {"state", "up"}, {"up", true}};
    log::info(kTarget, "passthrough: link open ({})", name);
    auto outcome = carry(**sink, *subscription);
    // The sink and subscription are released before returning, so the next round opens them
    // afresh.
    up_.reset();
    sink->reset();
    subscription.reset();
    if (outcome.closed) {
      log::info(kTarget, "passthrough: no meeting reads the virtual mic; link closed");
      last_error_.reset();
      return true;
    }
    // An outcome with neither closed nor an error means carry saw the stop flag; run's loop then
    // exits.
    if (!outcome.error) return true;  // stopped
    return link_down(*outcome.error);
  }

  struct Outcome {
    bool closed = false;                // nobody reads: back to standby
    std::optional<std::string> error;  // the link went down
  };

  // Forwards microphone frames until the link closes, fails or the thread is stopped.
  Outcome carry(OutputSink& sink, audio::capture_bus::BusSubscription& subscription) {
    if (auto primed = sink.prime_silence(kPrimeSamples); !primed) return {false, primed.error().text()};
    // Starts at the threshold, so a gate that is already closed ends the link at once. While the
    // gate is closed, unwritten frames and timeouts add up until they reach the threshold, which
    // lets the queued tail play out first.
    std::uint64_t unwritten = kCloseAfterUnwritten;
    std::uint32_t timeouts = 0;
    Flow flow = Flow::NotReported;
    while (!stopped()) {
      const bool open = gate_.link_open(in_.clock->now());
      if (!open && unwritten >= kCloseAfterUnwritten) return {true, {}};
      auto received = subscription.recv_timeout(kRecvLimit);
      using Kind = audio::capture_bus::RecvOutcome::Kind;
      if (received.kind == Kind::Timeout) {
        saturating_add(unwritten, kTimeoutSamples);
        saturating_add(timeouts, std::uint32_t{1});
        // Reported down once per silent stretch; flow == Down blocks repeats until a frame
        // arrives.
        if (timeouts >= kSilentTimeouts && flow != Flow::Down) {
          log::warn(kTarget, "passthrough: no microphone audio; link reported down");
          publish(down_status(std::string(kNoAudioText)));
          flow = Flow::Down;
        }
        continue;
      }
      if (received.kind == Kind::Closed) {
        // The capture ending while no one reads counts as a normal close, not an error.
        if (!open) return {true, {}};
        return {false, std::string("microphone capture ended")};
      }
      timeouts = 0;
      // After a Down report, the next frame publishes up_ again.
      if (flow != Flow::Flowing) {
        log::info(kTarget, "passthrough: microphone audio flowing");
        publish(*up_);
        flow = Flow::Flowing;
      }
      const auto& pairs = received.frame.samples;
      bool written = false;
      // A frame is written only when the gate is open and allows writes, and raw_voice_may_write
      // accepts the lane mode and the playback flag.
      if (open && gate_.writes(in_.clock->now()) &&
          audio::raw_voice_may_write(*in_.lane, in_.playing->load(std::memory_order_acquire))) {
        auto queued = sink.queued_frames();
        if (!queued) return {false, queued.error().text()};
        // A frame that finds more than kMaxQueuedSamples queued is dropped and counts toward
        // unwritten; an empty queue is primed with silence first.
        if (*queued <= kMaxQueuedSamples) {
          if (*queued == 0) {
            if (auto primed = sink.prime_silence(kPrimeSamples); !primed) return {false, primed.error().text()};
          }
          // Each sample pair is read as two contiguous floats, giving pairs.size() * 2 interleaved
          // values.
          std::span<const float> interleaved(reinterpret_cast<const float*>(pairs.data()), pairs.size() * 2);
          if (auto wrote = sink.write_f32_stereo(interleaved); !wrote) return {false, wrote.error().text()};
          written = true;
        }
      }
      if (written)
        unwritten = 0;
      else
        saturating_add(unwritten, static_cast<std::uint64_t>(pairs.size()));
    }
    return {};
  }

  // failures_ was reset when the link opened, so this wait is the 1 s step.
  bool link_down(const std::string& error) {
    if (stopped()) return false;
    log::warn(kTarget, "passthrough: link down: {}", error);
    publish(down_status(error));
    last_error_.reset();
    wait(backoff_delay(failures_));
    return true;
  }

  void open_failed(const std::string& error) {
    saturating_add(failures_, std::uint32_t{1});
    // A repeated identical error logs at debug, but its status is still published and the backoff
    // still grows.
    if (last_error_ == error)
      log::debug(kTarget, "passthrough: open still failing ({}): {}", failures_, error);
    else
      log::warn(kTarget, "passthrough: open failed: {}", error);
    last_error_ = error;
    publish(down_status(error));
    wait(backoff_delay(failures_));
  }

  LaneInputs in_;
  GateView gate_;
  std::uint32_t failures_ = 0;
  std::optional<std::string> last_error_;
  std::optional<json::Json> memo_;
  std::optional<Clock::Instant> last_check_;
  std::optional<json::Json> up_;
};

MicSubscriber registered_capture_engine(AppHandle app) {
  // The engine is looked up on every call, so one registered later is found by the next link.
  return [app](const std::optional<std::string>& mic) -> std::optional<audio::capture_bus::BusSubscription> {
    auto engine = app->try_state<audio::coreaudio::input::CaptureEngine>();
    if (!engine) return std::nullopt;
    return engine->subscribe(mic);
  };
}

}  // namespace

// ---- the controller ----

PassthroughController::PassthroughController(PassthroughHooks hooks)
    : hooks_(std::move(hooks)),
      clock_(hooks_.clock ? hooks_.clock : &system_clock()),
      lane_(audio::LaneModeState::create()),
      status_(std::make_shared<StatusCell>()),
      occupancy_(Occupancy::create(*clock_)) {
  // The gate's clock defaults to the controller's clock, as the occupancy does.
  if (!hooks_.gate.clock) hooks_.gate.clock = clock_;
}

PassthroughController::~PassthroughController() {
  // The lane is stopped before the watcher, whose change handler can call retry_now.
  disarm();
  std::lock_guard lock(watcher_mutex_);
  if (watcher_) watcher_->send(audio::occupancy::WatcherCommand::Stop);
  watcher_.reset();
}

Status PassthroughController::set_config(AppHandle app, std::optional<PassthroughConfig> config) {
  {
    std::lock_guard lock(config_mutex_);
    config_ = std::move(config);
  }
  return arm(std::move(app));
}

Status PassthroughController::arm(AppHandle app) {
  // Held for the whole call, so two arms cannot build lanes at once.
  std::lock_guard lane_lock(raw_lane_mutex_);
  std::optional<PassthroughConfig> config;
  {
    std::lock_guard lock(config_mutex_);
    config = config_;
  }

  const auto authorization = av::AVCaptureDevice::authorizationStatusForMediaType(av::AVMediaTypeAudio);
  // Missing permission matters only when a config is set; the lane is stopped and the permission
  // state published instead.
  if (authorization != av::AVAuthorizationStatus::Authorized && config) {
    const char* permission = authorization == av::AVAuthorizationStatus::NotDetermined ? "undetermined" : "denied";
    stop_lane_locked();
    set_status(app, json::Json{{"permission", permission}, {"state", "permission"}, {"up", false}});
    return ok();
  }
  if (!config) {
    stop_lane_locked();
    bool already_off = false;
    {
      std::lock_guard lock(status_->mutex);
      // Publishing "off" only when the state is not already "off" avoids repeating the same event.
      already_off = status_->value.is_object() && status_->value.value("state", "") == "off";
    }
    if (!already_off) set_status(app, status_of("off"));
    return ok();
  }

  std::shared_ptr<Occupancy> occupancy = this->occupancy();
  // The occupancy is replaced whenever set_mic_gate starts a watcher, so that alone forces a new
  // lane.
  if (raw_lane_ && raw_lane_->config == *config && raw_lane_->occupancy == occupancy) return ok();
  stop_lane_locked();

  // The previous lane is already stopped here, so an out-of-range key returns with no lane
  // running.
  if (config->passthroughVk && (*config->passthroughVk < 1 || *config->passthroughVk > 254))
    return fail("passthroughVk out of range");
  std::optional<session::input_watch::InputWatcher> ptt;
  if (config->passthroughVk) {
    // The key watcher writes lane_->ptt_held, which the lane reads through raw_voice_may_write.
    auto watcher = session::input_watch::InputWatcher::spawn(
        {0, *config->passthroughVk}, lane_->ptt_held, session::ptt_change_callback(app), hooks_.ptt);
    if (!watcher) return fail(watcher.error());
    ptt.emplace(std::move(*watcher));
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto retry = std::make_shared<std::atomic<bool>>(false);
  auto engine = app->try_state<audio::output::OutputEngineHandle>();
  auto playback = app->try_state<audio::playback::PlaybackHandle>();
  LaneInputs inputs{app,
                    status_,
                    stop,
                    retry,
                    engine ? engine->engine : nullptr,
                    playback ? playback->playing : std::make_shared<std::atomic<bool>>(false),
                    config->micDeviceId,
                    lane_,
                    occupancy,
                    config->micAlwaysOpen,
                    clock_,
                    hooks_.subscribe ? hooks_.subscribe : registered_capture_engine(app)};
  // The LaneThread lives only inside the thread body and is released before on_exit runs.
  auto body = [lane = std::make_shared<LaneThread>(std::move(inputs)), on_exit = hooks_.on_lane_exit]() mutable {
    lane->run();
    lane.reset();  // the sink, the subscription and every reference go before the thread ends
    if (on_exit) on_exit();
  };
  auto thread = hooks_.spawn ? hooks_.spawn(std::string(kLaneThreadName), std::move(body))
                             : spawn_named(std::string(kLaneThreadName), std::move(body));
  if (!thread) return fail("failed to spawn passthrough thread: " + thread.error());
  thread->detach();
  // The RawLane is stored only after the thread has spawned; an earlier failure leaves no lane
  // armed.
  raw_lane_.reset(new RawLane{*config, std::move(occupancy), stop, retry, std::move(ptt)});
  return ok();
}

void PassthroughController::disarm() {
  std::lock_guard lock(raw_lane_mutex_);
  stop_lane_locked();
}

// The caller must hold raw_lane_mutex_.
void PassthroughController::stop_lane_locked() {
  std::unique_ptr<RawLane> lane;
  {
    // Under the status lock, so the stopping lane cannot publish after this.
    std::lock_guard lock(status_->mutex);
    lane = std::move(raw_lane_);
    if (lane) lane->stop->store(true, std::memory_order_release);
  }
  // Destroying the RawLane outside the status lock sets stop again and drops the key watcher.
  lane.reset();
}

bool PassthroughController::raw_lane_armed() const {
  std::lock_guard lock(raw_lane_mutex_);
  return static_cast<bool>(raw_lane_);
}

void PassthroughController::retry_now() const {
  std::lock_guard lock(raw_lane_mutex_);
  if (raw_lane_) raw_lane_->retry->store(true, std::memory_order_release);
}

json::Json PassthroughController::status() const {
  std::lock_guard lock(status_->mutex);
  // Null until the first status is published.
  return status_->value;
}

void PassthroughController::set_status(AppHandle& app, json::Json status) { status_->publish(app, std::move(status)); }

std::shared_ptr<Occupancy> PassthroughController::occupancy() const {
  std::lock_guard lock(occupancy_mutex_);
  return occupancy_;
}

void PassthroughController::set_mic_gate(AppHandle app, bool on) {
  std::lock_guard lock(watcher_mutex_);
  if (on && !watcher_) {
    // Each start of the watcher gets a fresh Occupancy; the running lane keeps the old one until
    // the next arm sees the mismatch.
    auto fresh = Occupancy::create(*clock_);
    {
      std::lock_guard occupancy_lock(occupancy_mutex_);
      occupancy_ = fresh;
    }
    auto watcher = spawn_mic_gate(fresh, std::move(app), hooks_.gate);
    if (!watcher) {
      log::warn(kTarget, "mic gate unavailable, keeping the mic open: {}", watcher.error());
      // On failure the fresh Occupancy stays current with state Unknown and no watcher is kept.
      fresh->store_state(MicGateState::Unknown);
      return;
    }
    watcher_.emplace(std::move(*watcher));
  } else if (!on && watcher_) {
    log::info(kTarget, "mic gate: watcher stopped");
    watcher_->send(audio::occupancy::WatcherCommand::Stop);
    watcher_.reset();
  }
}

// Sends Hold and returns the watcher's sender so the caller can send its later commands; nullopt
// when no watcher runs.
std::optional<CommandSender> PassthroughController::hold_mic_gate() {
  std::lock_guard lock(watcher_mutex_);
  if (!watcher_) return std::nullopt;
  watcher_->send(audio::occupancy::WatcherCommand::Hold);
  return watcher_->sender();
}

}  // namespace tolvex::passthrough
