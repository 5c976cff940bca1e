/*
 * Runs the mic gate. spawn reads the environment once, makes a command channel and starts a
 * detached thread. The watch loop beats, observes through the probe, applies queued commands to
 * the GateMachine, steps it, reports changes, and waits until the next poll or deadline. However
 * the loop ends, the thread then stores Unknown. Readers combine the published state with a
 * BeatWatch that treats a frozen heartbeat as a dead watcher.
 */
#include "audio/occupancy.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"

namespace tolvex::audio::occupancy {

namespace {

constexpr std::string_view kTarget = "tolvex_lib::audio::occupancy";
constexpr std::string_view kThreadName = "vmic-occupancy";
// Heartbeats beyond this are treated as this, so that `created` plus the beat stays representable.
constexpr std::uint64_t kMaxBeatNs = std::uint64_t{1} << 62;

bool gate_enabled_by_environment() {
  const char* value = std::getenv("TOLVEX_MIC_GATE");
  // Only the exact value "0" disables the gate; an unset variable or any other text leaves it
  // enabled.
  return !(value && std::string_view(value) == "0");
}

std::uint64_t saturating_ns(Clock::Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Applies one command; false for Stop.
bool apply(WatcherCommand command, GateMachine& machine, Clock& clock) {
  switch (command) {
    case WatcherCommand::Hold:
      machine.hold(clock.now());
      return true;
    case WatcherCommand::Release:
      machine.release(clock.now());
      return true;
    case WatcherCommand::Wake:
      return true;
    case WatcherCommand::Stop:
      return false;
  }
  return true;
}

Clock::Duration wait_timeout(const GateMachine& machine, bool has_listener, Clock::Instant now) {
  // For example, with no wake listener and a tail due in 100 ms, the wait is 100 ms instead of
  // 250. A deadline already past gives zero.
  Clock::Duration timeout = has_listener ? Clock::Duration(kPollWithListener) : Clock::Duration(kPollWithoutListener);
  std::optional<Clock::Instant> due;
  for (const auto& t : {machine.grace_until, machine.tail_until})
    if (t) due = due ? std::min(*due, *t) : *t;
  if (due) timeout = std::min(timeout, std::max(Clock::Duration::zero(), *due - now));
  return timeout;
}

// The body of the watcher thread; everything it owns is gone when it returns.
void watch(Receiver<WatcherCommand> commands, CommandSender probe_sender, bool enabled,
           std::shared_ptr<Occupancy> occupancy, ProbeFactory make_probe, ChangeHandler on_change, Clock& clock) {
  if (!enabled) log::info(kTarget, "mic gate: disabled by TOLVEX_MIC_GATE=0");
  std::unique_ptr<Probe> probe = make_probe(std::move(probe_sender));
  if (!probe) {
    log::warn(kTarget, "mic gate: no probe on this thread");
    return;
  }
  GateMachine machine;
  machine.enabled = enabled;
  // The loop only tracks the last state it reported; on_change fires whenever the machine differs
  // from it, starting from what the record held.
  MicGateState published = occupancy->load_state();

  for (;;) {
    // The beat is stored before the probe call, so a probe that hangs stops the heartbeat and
    // readers come to see it as stale.
    occupancy->heartbeat.store(saturating_ns(clock.now() - occupancy->created), std::memory_order_release);
    Observation observation = probe->observe();
    // Commands queued during the probe call are applied before stepping, so they count in this
    // pass; a Stop returns at once.
    while (auto command = commands.try_recv())
      if (!apply(*command, machine, clock)) return;

    const auto now = clock.now();
    const MicGateState next = machine.observe(observation.kind, now);
    if (next != published) {
      on_change(published, next, observation.detail);
      published = next;
    }

    // A command received while waiting updates the machine at once, but the state is reported only
    // after the next observation. A closed channel ends the thread.
    auto received = commands.recv_until(clock, now + wait_timeout(machine, probe->has_wake_listener(), now));
    if (received.closed()) return;
    if (received.is_item() && !apply(*received.item, machine, clock)) return;
  }
}

}  // namespace

std::string_view state_name(MicGateState state) {
  switch (state) {
    case MicGateState::Unobserved:
      return "Unobserved";
    case MicGateState::Standby:
      return "Standby";
    case MicGateState::Grace:
      return "Grace";
    case MicGateState::Reader:
      return "Reader";
    case MicGateState::Unknown:
      return "Unknown";
  }
  return "Unobserved";
}

MicGateState state_from_u8(std::uint8_t value) {
  return value <= 4 ? static_cast<MicGateState>(value) : MicGateState::Unobserved;
}

Clock::Instant Occupancy::beat() const {
  auto ns = std::min(heartbeat.load(std::memory_order_acquire), kMaxBeatNs);
  return created + std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(ns));
}

// ---- the state machine ----

void GateMachine::set(MicGateState s) {
  state = s;
  // Only Standby and Reader drop a pending grace deadline. `settled` keeps the last definite state
  // so that Unknown can later resume from it.
  if (s == MicGateState::Standby || s == MicGateState::Reader) grace_until.reset();
  if (s == MicGateState::Standby || s == MicGateState::Grace || s == MicGateState::Reader) settled = s;
}

MicGateState GateMachine::step(Clock::Instant now) {
  // An expired tail is cleared first. For example, a release at t keeps a running device from
  // counting as a reader until the first step at or after t plus 300 ms.
  if (tail_until && now >= *tail_until) tail_until.reset();
  const bool free = holds == 0 && !tail_until;
  const bool grace_running = grace_until && now < *grace_until;

  if (!enabled || last_observation == Observation::Kind::Error) {
    grace_until.reset();
    state = MicGateState::Unknown;
    return state;
  }
  if (!last_observation) return state;

  if (*last_observation == Observation::Kind::Running) {
    if (free) {
      set(MicGateState::Reader);
    } else if (state == MicGateState::Grace && !grace_running) {
      // A hold keeps a running device from counting as a reader, yet a grace that ran out still ends.
      set(MicGateState::Standby);
    }
    return state;
  }

  switch (state) {
    case MicGateState::Grace:
      if (!grace_running) set(MicGateState::Standby);
      break;
    case MicGateState::Reader:
      // A reader that stops starts a grace period: NotRunning at t gives Grace until t plus 30 s,
      // then Standby on the first step after that.
      grace_until = now + kGracePeriod;
      set(MicGateState::Grace);
      break;
    case MicGateState::Unknown:
      // Leaving Unknown with Grace or Reader as the last settled state starts a fresh 30 s grace.
      // Otherwise Standby needs two NotRunning observations in a row, so a single one keeps
      // Unknown.
      if (settled == MicGateState::Grace || settled == MicGateState::Reader) {
        grace_until = now + kGracePeriod;
        set(MicGateState::Grace);
      } else if (misses >= 2) {
        set(MicGateState::Standby);
      }
      break;
    case MicGateState::Unobserved:
    case MicGateState::Standby:
      set(MicGateState::Standby);
      break;
  }
  return state;
}

MicGateState GateMachine::observe(Observation::Kind kind, Clock::Instant now) {
  if (kind == Observation::Kind::NotRunning) {
    if (misses != std::numeric_limits<std::uint32_t>::max()) ++misses;
  } else {
    misses = 0;
  }
  last_observation = kind;
  return step(now);
}

void GateMachine::hold(Clock::Instant now) {
  if (holds != std::numeric_limits<std::uint32_t>::max()) ++holds;
  step(now);
}

void GateMachine::release(Clock::Instant now) {
  if (holds > 0) --holds;
  tail_until = now + kReleaseTail;
  step(now);
}

// ---- the watcher ----

Result<OccupancyWatcher> OccupancyWatcher::spawn(std::shared_ptr<Occupancy> occupancy, ProbeFactory probe,
                                                 ChangeHandler on_change, WatcherHooks hooks) {
  const bool enabled = gate_enabled_by_environment();
  auto [sender, receiver] = unbounded_channel<WatcherCommand>();
  // The thread uses the clock through this raw pointer, so a hook clock must outlive the thread.
  Clock* clock = hooks.clock ? hooks.clock : &system_clock();
  // Move-only pieces travel in one shared box, as the thread body must be copyable.
  struct Box {
    Receiver<WatcherCommand> receiver;
    CommandSender probe_sender;
    std::shared_ptr<Occupancy> occupancy;
    ProbeFactory probe;
    ChangeHandler on_change;
    std::function<void()> on_exit;
  };
  auto box = std::make_shared<Box>(Box{std::move(receiver), sender, std::move(occupancy), std::move(probe),
                                       std::move(on_change), std::move(hooks.on_exit)});
  auto body = [box, enabled, clock] {
    // The record pointer is copied before watch takes the box's one, so it is still here to be set
    // to Unknown after watch returns or panics.
    auto occupancy = box->occupancy;
    auto on_exit = std::move(box->on_exit);
    const bool finished = catch_panic([&] {
      watch(std::move(box->receiver), std::move(box->probe_sender), enabled, std::move(box->occupancy),
            std::move(box->probe), std::move(box->on_change), *clock);
    });
    // Whatever ended the watcher, its record must read open from now on.
    if (!finished) log::warn(kTarget, "mic gate: watcher panicked; keeping the mic open");
    occupancy->store_state(MicGateState::Unknown);
    occupancy.reset();
    if (on_exit) on_exit();
  };
  auto thread = hooks.spawn ? hooks.spawn(std::string(kThreadName), body) : spawn_named(std::string(kThreadName), body);
  if (!thread) return fail("failed to spawn the occupancy watcher: " + thread.error());
  // Nothing joins the thread; it ends only through Stop, a closed channel, a missing probe or a
  // panic.
  thread->detach();
  return OccupancyWatcher(std::move(sender));
}

// ---- readers ----

bool BeatWatch::stale(Clock::Instant now, Clock::Instant beat) {
  if (last_beat != beat) {
    last_beat = beat;
    stalled = Clock::Duration::zero();
    last_check = now;
    return false;
  }
  if (last_check) {
    // Each step adds at most 1 s, and a clock going back adds nothing. For example, at one check
    // every 2 s, a frozen beat turns stale on the sixth equal reading, after 12 s of real time.
    auto step = std::clamp(now - *last_check, Clock::Duration::zero(), Clock::Duration(kStallStepLimit));
    stalled += step;
  }
  last_check = now;
  return stalled > kStallLimit;
}

bool GateView::unobserved_open(Clock::Instant now) const { return now - occupancy->created >= kUnobservedOpenAfter; }

bool GateView::link_open(Clock::Instant now) {
  // stale runs before the always_open check, so the BeatWatch keeps tracking the beat even while
  // the gate is forced open.
  const bool is_stale = watch.stale(now, occupancy->beat());
  if (always_open) return true;
  switch (occupancy->load_state()) {
    case MicGateState::Grace:
    case MicGateState::Reader:
    case MicGateState::Unknown:
      return true;
    case MicGateState::Standby:
      // A watcher that stopped beating while in Standby thus leaves the link open.
      return is_stale;
    case MicGateState::Unobserved:
      // A record that never leaves Unobserved opens 2 s after creation, so a watcher that never
      // publishes cannot keep the link shut.
      return unobserved_open(now);
  }
  return true;
}

bool GateView::writes(Clock::Instant now) {
  const bool is_stale = watch.stale(now, occupancy->beat());
  if (always_open) return true;
  switch (occupancy->load_state()) {
    case MicGateState::Reader:
    case MicGateState::Unknown:
      return true;
    case MicGateState::Standby:
    case MicGateState::Grace:
      // This is the one difference from link_open: during Grace the link stays open, but frames
      // are written only when the heartbeat is stale.
      return is_stale;
    case MicGateState::Unobserved:
      return unobserved_open(now);
  }
  return true;
}

}  // namespace tolvex::audio::occupancy
