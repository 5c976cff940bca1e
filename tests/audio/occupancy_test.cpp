// The mic gate: its state machine and readings as pure rules, and the watcher thread with the Core Audio probe
// on the simulated HAL. Watcher scenarios run on a settle clock: after every change the test waits until the
// watcher has looked at the world and is idle again, so each step's reaction is seen in full.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/coreaudio/occupancy.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "audio/occupancy.hpp"
#include "audio/settle_clock.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::audio::occupancy {
namespace {

using namespace std::chrono_literals;
namespace ca = platform::coreaudio;
namespace ctl = platform::coreaudio::control;
using coreaudio::occupancy::CoreAudioProbe;
using Kind = Observation::Kind;
using S = MicGateState;

// A fixed starting instant for the pure-rule tests; deadlines in them are written as offsets from
// it.
const Clock::Instant t0 = Clock::Instant(std::chrono::hours(1000));

// ---- the state machine ----

GateMachine machine_in(S state, std::optional<Kind> seen = Kind::NotRunning) {
  GateMachine m;
  m.state = state;
  // Only Standby, Grace and Reader count as settled; every other state gets Unobserved as its
  // settled value.
  m.settled = (state == S::Standby || state == S::Grace || state == S::Reader) ? state : S::Unobserved;
  m.last_observation = seen;
  // A Grace machine needs a deadline; 10 s lies past every t0 reading in the table below, so it
  // never runs out there.
  if (state == S::Grace) m.grace_until = t0 + 10s;
  return m;
}

TEST(GateMachine, RunningAndNotRunningFromEveryState) {
  const struct {
    S before;
    Kind seen;
    bool held;
    S after;
  } cases[] = {
      {S::Unobserved, Kind::Running, false, S::Reader},  {S::Unobserved, Kind::Running, true, S::Unobserved},
      {S::Unobserved, Kind::NotRunning, false, S::Standby}, {S::Standby, Kind::Running, false, S::Reader},
      {S::Standby, Kind::Running, true, S::Standby},     {S::Standby, Kind::NotRunning, false, S::Standby},
      {S::Grace, Kind::Running, false, S::Reader},       {S::Grace, Kind::Running, true, S::Grace},
      {S::Grace, Kind::NotRunning, false, S::Grace},     {S::Reader, Kind::Running, false, S::Reader},
      {S::Reader, Kind::Running, true, S::Reader},       {S::Reader, Kind::NotRunning, false, S::Grace},
      {S::Unknown, Kind::Running, false, S::Reader},     {S::Unknown, Kind::Running, true, S::Unknown},
      {S::Unknown, Kind::NotRunning, false, S::Unknown},  // one miss only, nothing settled before
  };
  for (const auto& c : cases) {
    // No earlier observation, so each case judges a single reading on its own.
    GateMachine m = machine_in(c.before, std::nullopt);
    // One active hold, which keeps a Running reading from making the state Reader.
    if (c.held) m.holds = 1;
    EXPECT_EQ(m.observe(c.seen, t0), c.after)
        << state_name(c.before) << " seeing " << static_cast<int>(c.seen) << (c.held ? " held" : "");
    // Standby and Reader never carry a grace deadline.
    if (m.state == S::Standby || m.state == S::Reader) {
      EXPECT_FALSE(m.grace_until);
    }
    // Any state that can be settled becomes the settled value once it is reached.
    if (c.after == S::Standby || c.after == S::Grace || c.after == S::Reader) {
      EXPECT_EQ(m.settled, c.after);
    }
  }
}

TEST(GateMachine, DisabledAndErrorGiveUnknownFromEveryState) {
  for (S before : {S::Unobserved, S::Standby, S::Grace, S::Reader, S::Unknown}) {
    GateMachine errored = machine_in(before);
    // An error sends any state to Unknown and drops a pending grace.
    EXPECT_EQ(errored.observe(Kind::Error, t0), S::Unknown);
    EXPECT_FALSE(errored.grace_until);
    EXPECT_EQ(errored.settled, machine_in(before).settled) << "Unknown leaves settled alone";

    GateMachine disabled = machine_in(before);
    disabled.enabled = false;
    // A disabled gate reads Unknown even while the device is running.
    EXPECT_EQ(disabled.observe(Kind::Running, t0), S::Unknown);
    EXPECT_FALSE(disabled.grace_until);
  }
  GateMachine fresh;
  // step without any observation keeps the initial Unobserved state.
  EXPECT_EQ(fresh.step(t0), S::Unobserved) << "nothing observed yet";
}

TEST(GateMachine, GraceLastsThirtySecondsAfterTheReaderLeft) {
  GateMachine m = machine_in(S::Reader, Kind::Running);
  EXPECT_EQ(m.observe(Kind::NotRunning, t0), S::Grace);
  // The deadline is 30 s after the NotRunning reading that ended Reader.
  EXPECT_EQ(m.grace_until, t0 + 30s);
  EXPECT_EQ(m.observe(Kind::NotRunning, t0 + 30s - 1ns), S::Grace);
  // The boundary is inclusive: at exactly 30 s the grace ends.
  EXPECT_EQ(m.observe(Kind::NotRunning, t0 + 30s), S::Standby);
  EXPECT_FALSE(m.grace_until);

  // A hold keeps a running device from counting, but the grace still runs out.
  GateMachine held = machine_in(S::Reader, Kind::Running);
  held.observe(Kind::NotRunning, t0);
  held.hold(t0 + 1s);
  // Running under a hold is treated like not running, so Grace lasts until the same deadline.
  EXPECT_EQ(held.observe(Kind::Running, t0 + 29s), S::Grace);
  EXPECT_EQ(held.observe(Kind::Running, t0 + 30s), S::Standby);
}

TEST(GateMachine, HoldThenReleaseKeepsA300msTail) {
  GateMachine m = machine_in(S::Standby);
  m.hold(t0);
  EXPECT_EQ(m.observe(Kind::Running, t0 + 1s), S::Standby);
  // Release starts a 300 ms tail during which a running device still does not count.
  m.release(t0 + 2s);
  EXPECT_EQ(m.holds, 0u);
  EXPECT_EQ(m.observe(Kind::Running, t0 + 2s + 299ms), S::Standby);
  // At 2.3 s the tail has passed, so the Running reading counts and the tail deadline is cleared.
  EXPECT_EQ(m.observe(Kind::Running, t0 + 2s + 300ms), S::Reader);
  EXPECT_FALSE(m.tail_until);

  GateMachine extra;  // a Release without a Hold never goes below zero
  extra.release(t0);
  EXPECT_EQ(extra.holds, 0u);
}

TEST(GateMachine, BackFromUnknownDependsOnWhatWasSettled) {
  // It was Reader: the device comes back not running, so a grace starts anew.
  GateMachine reader = machine_in(S::Reader, Kind::Running);
  reader.observe(Kind::Error, t0);
  EXPECT_EQ(reader.observe(Kind::NotRunning, t0 + 5s), S::Grace);
  // The new grace runs from the reading at t0 + 5 s, not from the old one, so it ends at t0 + 35
  // s.
  EXPECT_EQ(reader.grace_until, t0 + 35s);

  // It was Standby: one miss leaves Unknown, the second makes it Standby.
  GateMachine standby = machine_in(S::Standby);
  standby.observe(Kind::Error, t0);
  EXPECT_EQ(standby.observe(Kind::NotRunning, t0 + 1s), S::Unknown);
  EXPECT_EQ(standby.observe(Kind::NotRunning, t0 + 2s), S::Standby);

  // An error between the misses starts the count again.
  GateMachine interrupted = machine_in(S::Standby);
  interrupted.observe(Kind::Error, t0);
  interrupted.observe(Kind::NotRunning, t0 + 1s);
  interrupted.observe(Kind::Error, t0 + 2s);
  // The second Error reset the miss count, so the miss at 3 s counts only as the first.
  EXPECT_EQ(interrupted.observe(Kind::NotRunning, t0 + 3s), S::Unknown);
}

// ---- readings ----

TEST(Occupancy, StoredValuesAndNames) {
  Occupancy occ(t0);
  EXPECT_EQ(occ.load_state(), S::Unobserved);
  EXPECT_EQ(occ.heartbeat.load(), 0u);
  const struct {
    std::uint8_t raw;
    S state;
    const char* name;
  } cases[] = {{0, S::Unobserved, "Unobserved"}, {1, S::Standby, "Standby"}, {2, S::Grace, "Grace"},
               {3, S::Reader, "Reader"},         {4, S::Unknown, "Unknown"}, {5, S::Unobserved, "Unobserved"},
               {255, S::Unobserved, "Unobserved"}};
  for (const auto& c : cases) {
    // Raw bytes above 4 are not valid states and read back as Unobserved.
    occ.state.store(c.raw);
    EXPECT_EQ(occ.load_state(), c.state);
    EXPECT_EQ(state_name(occ.load_state()), c.name);
  }
  // All bits set is the largest heartbeat; beat() must still map it to an instant after t0 instead
  // of wrapping.
  occ.heartbeat.store(~std::uint64_t{0});
  EXPECT_GT(occ.beat(), t0) << "a saturated heartbeat stays representable";
}

TEST(BeatWatch, StallCountsAtMostOneSecondPerCheck) {
  BeatWatch w;
  const auto beat = t0;
  EXPECT_FALSE(w.stale(t0, beat)) << "the first look only learns the beat";
  // Every 10 s: each check adds 1 s, so the sixth check after the first is the first past 5 s.
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(w.stale(t0 + i * 10s, beat)) << "check " << i;
  EXPECT_TRUE(w.stale(t0 + 60s, beat));
  EXPECT_FALSE(w.stale(t0 + 61s, beat + 1ms)) << "a moving beat clears the stall";

  BeatWatch fine;  // checked often: stale only once more than 5 s stood still
  fine.stale(t0, beat);
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(fine.stale(t0 + i * 500ms, beat));
  // Ten half-second checks add exactly 5 s, which is not yet stale; the check 100 ms later brings
  // the stall to 5.1 s.
  EXPECT_TRUE(fine.stale(t0 + 5s + 100ms, beat));
}

TEST(GateView, ReadingsByStateStallAndAlwaysOpen) {
  const struct {
    S state;
    bool stale;
    bool link;
    bool writes;
  } cases[] = {
      {S::Standby, false, false, false}, {S::Standby, true, true, true},  {S::Grace, false, true, false},
      {S::Grace, true, true, true},      {S::Reader, false, true, true},  {S::Unknown, false, true, true},
  };
  // Standby stays closed, Grace opens only the link, Reader and Unknown open both, and a stale
  // heartbeat opens everything.
  for (const auto& c : cases) {
    for (bool always : {false, true}) {
      auto occ = std::make_shared<Occupancy>(t0);
      occ->store_state(c.state);
      // The last field forces the gate open whatever the state, so every expectation ORs it in.
      GateView view{occ, {}, always};
      // A heartbeat that stood still from the start for 7 s of once-a-second checks is stale.
      const int checks = c.stale ? 7 : 1;
      bool link = false, writes = false;
      for (int i = 0; i < checks; ++i) {
        const auto now = t0 + 10s + i * 1s;
        link = view.link_open(now);
        writes = view.writes(now);
        // A live heartbeat stores nanoseconds since t0, so it moves forward on every check.
        if (!c.stale) occ->heartbeat.store(static_cast<std::uint64_t>((now - t0).count()));
      }
      EXPECT_EQ(link, always || c.link) << state_name(c.state) << (c.stale ? " stale" : "") << always;
      EXPECT_EQ(writes, always || c.writes) << state_name(c.state) << (c.stale ? " stale" : "") << always;
    }
  }
}

TEST(GateView, FreshRecordWithoutWatcherOpensAfterTwoWholeSeconds) {
  // Raw 0 is Unobserved and 7 is out of range; both read as Unobserved, as if no watcher had
  // reported.
  for (std::uint8_t raw : {std::uint8_t{0}, std::uint8_t{7}}) {
    auto occ = std::make_shared<Occupancy>(t0);
    occ->state.store(raw);
    GateView view{occ, {}, false};
    EXPECT_FALSE(view.link_open(t0));
    EXPECT_FALSE(view.writes(t0 + 2s - 1ns));
    // Two whole seconds after creation, with the heartbeat never moved, the gate opens; the
    // boundary at exactly 2 s is inclusive.
    EXPECT_TRUE(view.link_open(t0 + 2s));
    EXPECT_TRUE(view.writes(t0 + 2s));
  }
}

// ---- the watcher on the simulated HAL ----

struct Change {
  S from;
  S to;
  std::string detail;
  bool operator==(const Change&) const = default;
};

class Watcher : public sim_test::SimHal {
 protected:
  void TearDown() override {
    stop();
    SimHal::TearDown();
  }

  // An empty factory means the real Core Audio probe, bound to the virtual microphone's UID.
  void start(ProbeFactory probe = {}) {
    if (!probe)
      probe = [](CommandSender s) { return std::make_unique<CoreAudioProbe>(std::string(coreaudio::kVirtualMicUid), s); };
    // The exit hook runs when the watcher thread ends; stop waits for it.
    WatcherHooks hooks{&clock, {}, [this] {
                         std::lock_guard lock(mutex);
                         exited = true;
                         exit_cv.notify_all();
                       }};
    auto w = OccupancyWatcher::spawn(
        occ, std::move(probe),
        [this](S from, S to, const std::string& detail) {
          // Writing the new state into occ makes load_state follow each reported change.
          occ->store_state(to);
          std::lock_guard lock(mutex);
          changes.push_back({from, to, detail});
        },
        hooks);
    ASSERT_TRUE(w) << w.error();
    watcher.emplace(std::move(*w));
    // Waiting here records the first observation and its change before the test goes on.
    settle();
  }
  void stop() {
    if (!watcher) return;
    watcher->send(WatcherCommand::Stop);
    // The handle is dropped and the clock poked, so a watcher blocked in a timed wait wakes and
    // takes Stop.
    watcher.reset();
    clock.poke();
    std::unique_lock lock(mutex);
    // A safety net only: the watcher ends as soon as it takes Stop.
    ASSERT_TRUE(exit_cv.wait_for(lock, std::chrono::seconds(30), [&] { return exited; }));
  }
  bool has_exited() {
    std::lock_guard lock(mutex);
    return exited;
  }
  // Passing has_exited lets settling end when the thread is gone, instead of waiting for it to go
  // idle.
  void settle() { clock.settle(1, [&] { return has_exited(); }); }
  // After the test changed the HAL: listeners have run before the watcher looks again.
  void changed() {
    // Delivers pending HAL notifications to the listeners first, then wakes the watcher and waits
    // until it is idle.
    ctl::flush_notifications();
    clock.poke();
    settle();
  }
  // A command the watcher has taken before this returns.
  void command(WatcherCommand c) {
    watcher->send(c);
    clock.poke();
    settle();
  }
  void advance(Clock::Duration d) {
    clock.advance(d);
    settle();
  }
  std::vector<Change> take() {
    std::lock_guard lock(mutex);
    // Hands back the changes recorded since the last take and leaves the list empty.
    return std::exchange(changes, {});
  }
  std::string running(bool on) const {
    // The detail text the probe reports with a running-flag reading, built from the live device
    // id.
    return fmt::format("device {} running somewhere: {}", *ctl::device_id(coreaudio::kVirtualMicUid), on ? 1 : 0);
  }
  void readers(std::uint32_t n) {
    // Sets how many other clients read the virtual microphone, which drives its running flag, then
    // lets the watcher react.
    ASSERT_TRUE(ctl::set_other_readers(coreaudio::kVirtualMicUid, n));
    changed();
  }

  // Installs a simulated driver, so the virtual microphone is published when the watcher starts.
  sim_test::DriverHome home{std::string("1.0.0"), "occupancy_driver"};
  test_clock::SettleClock clock;
  // Created on the test clock, so the heartbeat measures simulated time.
  std::shared_ptr<Occupancy> occ = Occupancy::create(clock);
  std::optional<OccupancyWatcher> watcher;
  std::mutex mutex;
  std::condition_variable exit_cv;
  std::vector<Change> changes;
  bool exited = false;
  log::Capture logs;
};

TEST_F(Watcher, MeetingOpensClosesAndGraceRunsOut) {
  start();
  // The first look finds the device idle, so Unobserved goes straight to Standby.
  EXPECT_EQ(take(), (std::vector<Change>{{S::Unobserved, S::Standby, running(false)}}));

  readers(1);
  EXPECT_EQ(take(), (std::vector<Change>{{S::Standby, S::Reader, running(true)}}));
  readers(0);
  EXPECT_EQ(take(), (std::vector<Change>{{S::Reader, S::Grace, running(false)}}));
  // 29 s into the 30 s grace nothing changes; the final second ends it.
  advance(29s);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(occ->load_state(), S::Grace);
  advance(1s);
  EXPECT_EQ(take(), (std::vector<Change>{{S::Grace, S::Standby, running(false)}}));
  // The heartbeat counts nanoseconds of simulated time since creation; the advances add up to 30
  // s.
  EXPECT_EQ(occ->heartbeat.load(), static_cast<std::uint64_t>(std::chrono::nanoseconds(30s).count()));
}

TEST_F(Watcher, OwnHoldIsNotAMeetingUntilTheTailPassed) {
  start();
  take();
  command(WatcherCommand::Hold);
  readers(1);  // our own read of the virtual microphone
  // Under the hold, the running device is not reported as a reader.
  EXPECT_TRUE(take().empty());
  command(WatcherCommand::Release);
  // Release starts the 300 ms tail; one millisecond short of it, nothing changes.
  advance(299ms);
  EXPECT_TRUE(take().empty());
  advance(1ms);
  EXPECT_EQ(take(), (std::vector<Change>{{S::Standby, S::Reader, running(true)}}));
}

TEST_F(Watcher, UnpublishedDeviceReadsUnknownAndRebindsAfterRestart) {
  start();
  readers(1);
  take();
  const auto old_id = *ctl::device_id(coreaudio::kVirtualMicUid);
  home.uninstall();
  // Uninstalling the driver and restarting the audio service removes the device, which the probe
  // reports as unpublished.
  ctl::restart_audio_service();
  changed();
  EXPECT_EQ(take(), (std::vector<Change>{{S::Reader, S::Unknown, "Tolvex Microphone is not published"}}));

  home.install("1.0.0");
  ctl::restart_audio_service();
  changed();
  // The reinstalled device has a new id, so the probe must look it up again.
  ASSERT_NE(*ctl::device_id(coreaudio::kVirtualMicUid), old_id);
  EXPECT_EQ(take(), (std::vector<Change>{{S::Unknown, S::Grace, running(false)}})) << "it was a reader before";
  readers(1);
  EXPECT_EQ(take(), (std::vector<Change>{{S::Grace, S::Reader, running(true)}})) << "listens to the new device";
}

TEST_F(Watcher, WithoutListenersItPollsEvery250ms) {
  // Listener registration fails, which leaves the watcher with no wake-up from HAL changes.
  ctl::fail_call(ctl::Call::AddPropertyListener, ca::kAudioHardwareUnspecifiedError, 4);
  start();
  take();
  EXPECT_TRUE(logs.contains(log::Level::Warn, fmt::format("mic gate: restart listener failed: {}",
                                                          ca::kAudioHardwareUnspecifiedError)));
  EXPECT_TRUE(logs.contains(log::Level::Warn, fmt::format("mic gate: listener 0x676f6e65 failed: {}",
                                                          ca::kAudioHardwareUnspecifiedError)));
  ASSERT_TRUE(ctl::set_other_readers(coreaudio::kVirtualMicUid, 1));
  // Notifications are flushed but the clock is not poked, so only the timed poll can notice the
  // change.
  ctl::flush_notifications();
  advance(249ms);
  EXPECT_TRUE(take().empty()) << "nothing wakes it";
  advance(1ms);
  // The change is seen exactly at the 250 ms poll.
  EXPECT_EQ(take(), (std::vector<Change>{{S::Standby, S::Reader, running(true)}}));
}

TEST_F(Watcher, UnreadableFlagIsUnknown) {
  start();
  take();
  // One read of the running flag fails, so the next look reports Unknown with the device id in its
  // detail.
  ctl::fail_call(ctl::Call::GetPropertyData, ca::kAudioHardwareUnspecifiedError, 1,
                 ca::kAudioDevicePropertyDeviceIsRunningSomewhere);
  advance(2s);
  EXPECT_EQ(take(), (std::vector<Change>{{S::Standby, S::Unknown,
                                          fmt::format("device {}: running flag unreadable",
                                                      *ctl::device_id(coreaudio::kVirtualMicUid))}}));
  advance(2s);
  EXPECT_TRUE(take().empty()) << "first miss after Standby";
  advance(2s);
  // Two clean readings after the error bring the machine back to Standby, as in the pure-rule
  // test.
  EXPECT_EQ(take().size(), 1u);
  EXPECT_EQ(occ->load_state(), S::Standby);
}

TEST_F(Watcher, EnvironmentSwitch) {
  const struct {
    const char* value;  // null: unset
    bool disabled;
  } cases[] = {{"0", true}, {"00", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    // Only the exact value 0 disables the gate; "00", empty and unset leave it on.
    if (c.value)
      ::setenv("TOLVEX_MIC_GATE", c.value, 1);
    else
      ::unsetenv("TOLVEX_MIC_GATE");
    // Each round needs a fresh exit flag and record, since the previous round's watcher has
    // stopped.
    exited = false;
    occ = Occupancy::create(clock);
    logs.clear();
    start();
    readers(1);
    EXPECT_EQ(logs.contains(log::Level::Info, "mic gate: disabled by TOLVEX_MIC_GATE=0"), c.disabled);
    // A disabled gate reports Unknown even with a reader present.
    EXPECT_EQ(occ->load_state(), c.disabled ? S::Unknown : S::Reader) << (c.value ? c.value : "unset");
    take();
    stop();
    // Clears the reader after the watcher is gone, so the next round starts from an idle device.
    readers(0);
  }
  ::unsetenv("TOLVEX_MIC_GATE");
}

TEST_F(Watcher, EveryEndLeavesUnknown) {
  struct Throwing final : Probe {
    // observe panics on the first look, which drives the watcher down its panic path.
    Observation observe() override { panic("probe broke"); }
    bool has_wake_listener() const override { return false; }
  };
  const struct {
    const char* name;
    ProbeFactory probe;
    const char* warning;
  } cases[] = {
      {"stop", {}, nullptr},
      {"no probe", [](CommandSender) { return std::unique_ptr<Probe>(); }, "mic gate: no probe on this thread"},
      {"panic", [](CommandSender) { return std::make_unique<Throwing>(); },
       "mic gate: watcher panicked; keeping the mic open"},
  };
  // Silences panic reports for the Throwing case and restores the previous hook afterwards.
  auto hook = take_panic_hook();
  set_panic_hook([](const PanicInfo&) {});
  for (const auto& c : cases) {
    exited = false;
    occ = Occupancy::create(clock);
    // Each case starts from Standby, so the final Unknown comes from the watcher's end.
    occ->store_state(S::Standby);
    start(c.probe);
    stop();
    EXPECT_EQ(occ->load_state(), S::Unknown) << c.name;
    if (c.warning) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, c.warning)) << c.name;
    }
  }
  set_panic_hook(hook);
  EXPECT_EQ(ctl::live_counts().listeners, 0u) << "the probe removed its listeners";
}

TEST(WatcherSpawn, ThreadThatCannotStart) {
  WatcherHooks hooks;
  // A spawn hook that returns an error, so no thread is started.
  hooks.spawn = [](std::string, std::function<void()>) -> Result<std::thread> {
    return fail("Resource temporarily unavailable");
  };
  auto w = OccupancyWatcher::spawn(std::make_shared<Occupancy>(t0), {}, {}, hooks);
  ASSERT_FALSE(w);
  // The spawn error is wrapped with a prefix naming the occupancy watcher.
  EXPECT_EQ(w.error(), "failed to spawn the occupancy watcher: Resource temporarily unavailable");
}

}  // namespace
}  // namespace tolvex::audio::occupancy
