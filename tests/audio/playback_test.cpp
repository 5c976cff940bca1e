/*
 * Tests PlaybackWorker, which queues relay speech chunks and clips, writes them to the
 * virtual-microphone "cable" sink, copies them at a gain to a monitor output and plays earcons
 * there. It reports each change as a "voice-playback" event. The Playback fixture drives the
 * worker synchronously: `send` feeds commands, `step` runs one pass, a ManualClock controls time,
 * and `play_cable` and `play_monitor` run simulated device cycles. ScriptedEngine swaps in sinks
 * whose writes fail on demand. PlaybackThread tests run `spawn` on a real thread and use
 * StatusWaiter to wait for events.
 */
#include "audio/playback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/coreaudio/output.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "audio/earcon.hpp"
#include "audio/lane_mode.hpp"
#include "common/log.hpp"
#include "platform/audiotoolbox/output_unit.hpp"
#include "platform/coreaudio/sim_fixture.hpp"
#include "platform/webview/event_recorder.hpp"
#include "session/history.hpp"
#include "session/trace.hpp"
#include "state.hpp"

namespace tolvex::audio::playback {
namespace {

using namespace std::chrono_literals;
namespace ca = platform::coreaudio;
namespace ctl = platform::coreaudio::control;
namespace fs = std::filesystem;
using json::Json;
using output::OutputEngine;
using output::OutputSink;
using output::OutputTarget;
using output::SinkError;
using output::SinkResult;
using platform::webview::App;
using platform::webview::AppHandle;
using platform::webview::EventRecorder;

constexpr std::string_view kSinkUid = coreaudio::kVirtualMicSinkUid;

// Each test gets its own directory under the process id, emptied first so files from an earlier
// run cannot be read back.
fs::path fresh_dir(const std::string& name) {
  auto dir = fs::path(::testing::TempDir()) / ("playback_" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Reads a JSON-lines file; each line must parse on its own.
std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Samples 1, 2, 3, ... from `first`, so that their order can be checked where they are played.
std::vector<std::int16_t> ramp(std::size_t n, std::int16_t first = 1) {
  std::vector<std::int16_t> v(n);
  // Values wrap every 20000 samples so `first + i` stays inside int16 for the default `first` of
  // 1.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(first + static_cast<int>(i % 20000));
  return v;
}

// Field order of Chunk here is pcm, utterance id, sequence number, end flag.
Chunk chunk(std::uint32_t id, std::uint32_t seq, std::size_t samples, bool end = false) {
  return Chunk{ramp(samples), id, seq, end};
}

// The same s / 32768 conversion the sinks apply, so expected and played floats compare exactly.
std::vector<float> as_played(const std::vector<std::int16_t>& pcm) {
  std::vector<float> v;
  for (auto s : pcm) v.push_back(static_cast<float>(s) / 32768.0f);
  return v;
}

struct Playback : sim_test::SimHal {
  void SetUp() override {
    SimHal::SetUp();
    platform::audiotoolbox::control::reset_units();
    // A one-channel default output, so the monitor can open in every test.
    ASSERT_TRUE(ctl::add_device(sim_test::output_device("spk", 1)));
    ASSERT_TRUE(ctl::set_default_output("spk"));
    // The app must manage app_state for `state::snapshot(app)` to find the last utterance.
    app->manage(app_state);
    events = std::make_unique<EventRecorder>(app);
    make_worker(engine);
  }
  void TearDown() override {
    // The worker goes first, so its sinks are closed while the simulated HAL still exists.
    worker.reset();
    SimHal::TearDown();
  }
  // The old worker is destroyed before the new one is built, so two workers never hold sinks at
  // once. All workers share the same `playing` flag, lane state and clock.
  void make_worker(std::shared_ptr<OutputEngine> with) {
    worker.reset();
    worker = std::make_unique<PlaybackWorker>(app, std::move(with), playing, lane, clock);
  }

  void send(PlaybackCmd cmd) { ASSERT_TRUE(worker->handle(std::move(cmd))); }
  void step() { worker->step(); }
  // The "voice-playback" payloads emitted since the last call.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : events->named("voice-playback")) out.push_back(e.payload);
    events->clear();
    return out;
  }
  // `n` I/O cycles of the virtual-microphone sink device (480 samples each) and of the monitor device.
  void play_cable(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ctl::run_io_cycle(*ctl::device_id(kSinkUid)));
  }
  void play_monitor(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ctl::run_io_cycle(*ctl::device_id("spk")));
  }
  // Sends Cancel and returns its answer (99 when none came).
  std::optional<std::uint32_t> cancel(std::optional<std::uint32_t> target) {
    // Capacity 1 and a non-blocking receive: the worker must answer inside `handle`, before it
    // returns.
    auto [tx, rx] = bounded_channel<std::optional<std::uint32_t>>(1);
    EXPECT_TRUE(worker->handle(Cancel{target, std::move(tx)}));
    auto answer = rx.try_recv();
    EXPECT_TRUE(answer.has_value()) << "every cancel is answered";
    return answer ? *answer : std::optional<std::uint32_t>(99);
  }
  std::vector<std::string> warnings() { return capture.messages(log::Level::Warn, "tolvex_lib::audio::playback"); }

  sim_test::DriverHome home{std::string("1.0.0"), "playback_driver"};
  ManualClock clock;
  // `dir` is declared before `app` because app's initializer uses it; members are built in
  // declaration order.
  fs::path dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  AppHandle app = App::create({}, platform::webview::Paths{dir / "data", dir / "logs"});
  std::shared_ptr<state::AppState> app_state = std::make_shared<state::AppState>();
  std::unique_ptr<EventRecorder> events;
  std::shared_ptr<LaneModeState> lane = LaneModeState::create();
  std::shared_ptr<OutputEngine> engine = std::make_shared<coreaudio::output::CoreAudioEngine>();
  std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);
  log::Capture capture;
  std::unique_ptr<PlaybackWorker> worker;
};

TEST_F(Playback, UtteranceStartsPlaysOutAndIsDone) {
  // Utterance 7 is complete in a single 4800-sample chunk, so it may start at once.
  auto speech = chunk(7, 0, 4800, true);
  auto samples = speech.pcm;
  send(std::move(speech));
  step();
  // (1920 primed + 4800 written) samples / 48 per ms = 140 ms of queue depth.
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"epoch":0,"state":"started","utteranceId":7})",
                                                  R"({"epoch":0,"queueDepthMs":140,"state":"progress"})"}))
      << "140 ms: 1920 primed and 4800 written samples wait in the cable";
  EXPECT_TRUE(playing->load());
  EXPECT_EQ(state::snapshot(app).last_utterance->status, "speaking");

  // 13 cycles play 6240 of the 6720 queued samples, so the utterance is not done yet.
  play_cable(13);
  step();
  EXPECT_TRUE(statuses().empty()) << "the tail is still playing";
  // The 14th cycle reaches 6720 and the next step reports done and a zero depth.
  play_cable(1);
  step();
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"epoch":0,"state":"done","utteranceId":7})",
                                                  R"({"epoch":0,"queueDepthMs":0,"state":"progress"})"}));
  EXPECT_FALSE(playing->load());
  EXPECT_TRUE(worker->cable_open()) << "the cable stays open between utterances";

  // 14 cycles of 480 were played: 1920 zeros of priming, then the utterance samples in order.
  auto played = ctl::take_played(kSinkUid);
  ASSERT_EQ(played.size(), 14u * 480);
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + 1920), std::vector<float>(1920, 0.0f));
  EXPECT_EQ(std::vector<float>(played.begin() + 1920, played.end()), as_played(samples));
  EXPECT_EQ(state::snapshot(app).last_utterance->status, "done");
}

TEST_F(Playback, UtteranceWaitsFor300MsOrItsEnd) {
  // 14399 samples are 299 ms by integer division (14399 / 48 = 299.98), under the 300 ms start
  // threshold. The depth counts only what is queued, since nothing is primed yet.
  send(chunk(1, 0, 14'399));
  step();
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"queueDepthMs":299,"state":"progress"})"});
  EXPECT_FALSE(worker->queue().front().started);
  EXPECT_FALSE(playing->load());
  // One more sample makes 14400 = 300 ms, so the utterance starts.
  send(chunk(1, 1, 1));
  step();
  EXPECT_TRUE(worker->queue().front().started);
  EXPECT_EQ(statuses().front(), R"({"epoch":0,"state":"started","utteranceId":1})");
  EXPECT_TRUE(playing->load());
}

TEST_F(Playback, StarvedUtterancesAreAbandonedAfterFiveSeconds) {
  // Waiting to start: exactly 5 s is not too long.
  send(chunk(2, 0, 100));
  step();
  statuses();
  clock.advance(5s);
  step();
  EXPECT_EQ(worker->queue().size(), 1u);
  statuses();
  // One millisecond past 5 s it is abandoned, reported with the reason and logged as a warning.
  clock.advance(1ms);
  step();
  EXPECT_EQ(statuses().front(), R"({"epoch":0,"reason":"no audio arrived","state":"error","utteranceId":2})");
  EXPECT_EQ(warnings(), std::vector<std::string>{"tts-playback: abandoning utterance: no audio arrived"});

  // Started, then no more samples: counted from the last write.
  send(chunk(3, 0, 14'400));
  step();
  play_cable(20);
  step();  // the rest is written
  ASSERT_TRUE(worker->queue().front().samples.empty());
  statuses();
  // The stall timer counts from that last write, not from the start.
  clock.advance(5s);
  step();
  for (auto& s : statuses()) EXPECT_EQ(s.find("error"), std::string::npos) << s;
  clock.advance(1ms);
  step();
  auto last = statuses();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.front(), R"({"epoch":0,"reason":"stalled mid-utterance","state":"error","utteranceId":3})");
  // Both abandoned utterances are remembered as dropped.
  EXPECT_EQ(worker->dropped_ids(), (std::deque<std::uint32_t>{2, 3}));
}

TEST_F(Playback, ChunksMustComeInOrderFromChunkZero) {
  // No chunk 0 has been seen for utterance 4, so these are ignored without a warning.
  send(chunk(4, 1, 10));
  send(chunk(4, 2, 10));
  EXPECT_TRUE(worker->queue().empty());
  EXPECT_TRUE(warnings().empty()) << "chunks of an utterance never begun are ignored quietly";
  send(chunk(4, 0, 10));
  send(chunk(4, 1, 10));
  // Seq 0 and 1 are accepted (20 samples), seq 3 is rejected with a warning because 2 is expected
  // next.
  send(chunk(4, 3, 10));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"tts-playback: dropping out-of-order chunk (utterance 4, seq 3, expected 2)"});
  ASSERT_EQ(worker->queue().size(), 1u);
  EXPECT_EQ(worker->queue().front().samples.size(), 20u);
  EXPECT_EQ(worker->queue().front().next_seq, 2u);

  // Only the last queued entry takes chunks: once 8 queued behind 4, the rest of 4 is ignored.
  send(chunk(8, 0, 10));
  send(chunk(4, 2, 10));
  EXPECT_EQ(worker->queue().front().samples.size(), 20u);
  EXPECT_EQ(warnings().size(), 1u);
  // Utterance 4 never started (20 samples, no end), so it times out with "no audio arrived".
  clock.advance(5s + 1ms);
  step();
  EXPECT_EQ(statuses().front(), R"({"epoch":0,"reason":"no audio arrived","state":"error","utteranceId":4})");
}

TEST_F(Playback, OwnVoiceDropsSpeechOncePerUtteranceUntilANewEpoch) {
  for (bool ptt : {false, true}) {
    SCOPED_TRACE(ptt ? "push-to-talk held" : "direct mode");
    // A fresh worker per pass; `statuses()` throws away the previous pass's events.
    make_worker(engine);
    statuses();
    (ptt ? *lane->ptt_held : lane->direct).store(true);
    // While the user's own voice lane is active, speech is dropped: three chunks give a single
    // "interrupted" status.
    for (std::uint32_t seq = 0; seq < 3; ++seq) send(chunk(7, seq, 100));
    EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"state":"interrupted","utteranceId":7})"});
    (ptt ? *lane->ptt_held : lane->direct).store(false);
    // Even a new chunk 0 after the lane is released is ignored, because 7 is in the dropped list.
    send(chunk(7, 3, 100));
    send(chunk(7, 0, 100));
    EXPECT_TRUE(worker->queue().empty()) << "utterance 7 is still remembered as dropped";
    EXPECT_TRUE(statuses().empty());
    // A new epoch clears the dropped list, so chunk 0 of 7 is accepted again.
    send(SetEpoch{1});
    send(chunk(7, 0, 100));
    EXPECT_EQ(worker->queue().size(), 1u);
    EXPECT_EQ(worker->epoch(), 1u);
  }
}

TEST_F(Playback, RemembersTheSixteenNewestDroppedIds) {
  // 17 distinct ids exceed the 16 remembered, so id 1 is pushed out.
  for (std::uint32_t id = 1; id <= 17; ++id) send(Discard{id});
  // A duplicate is not added again and does not change the order.
  send(Discard{9});  // never twice
  std::deque<std::uint32_t> want;
  for (std::uint32_t id = 2; id <= 17; ++id) want.push_back(id);
  EXPECT_EQ(worker->dropped_ids(), want);
  send(chunk(1, 0, 10));
  EXPECT_EQ(worker->queue().size(), 1u) << "the first id was forgotten";
  // Id 2 is still remembered, so its chunk is ignored and the queue stays at 1.
  send(chunk(2, 0, 10));
  EXPECT_EQ(worker->queue().size(), 1u);
  EXPECT_TRUE(statuses().empty()) << "Discard sends no status";
}

TEST_F(Playback, EmptyFinalChunkStartsAndEndsAfterThePrimedSilence) {
  // An empty chunk with the end flag starts at once; only the 1920 primed samples stand between
  // start and done.
  send(Chunk{{}, 9, 0, true});
  step();
  EXPECT_EQ(statuses().front(), R"({"epoch":0,"state":"started","utteranceId":9})");
  // 3 cycles play 1440 of the 1920 primed samples, so it is still queued; the 4th cycle finishes
  // it.
  play_cable(3);
  step();
  EXPECT_EQ(worker->queue().size(), 1u);
  play_cable(1);
  step();
  EXPECT_EQ(statuses().front(), R"({"epoch":0,"state":"done","utteranceId":9})");
}

TEST_F(Playback, InterruptCutsWhatPlaysAndReportsIt) {
  send(Interrupt{});
  EXPECT_TRUE(statuses().empty()) << "nothing queued, nothing in the cable";

  // A clip has no utterance id, so it reports only progress, never "started" or "done".
  send(PlayClip{ramp(4800)});
  step();
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"queueDepthMs":140,"state":"progress"})"})
      << "a clip reports no start";
  // Interrupting a clip reports "interrupted" without an id and flushes the cable, so the next
  // cycle plays silence.
  send(Interrupt{});
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"state":"interrupted"})"});
  play_cable(1);
  EXPECT_EQ(ctl::take_played(kSinkUid), std::vector<float>(480, 0.0f)) << "the cable was flushed";

  // Utterance 5 starts (ends at once); 6 queues behind it.
  send(chunk(5, 0, 20'000, true));
  send(chunk(6, 0, 100));
  step();
  statuses();
  send(Interrupt{});
  // Only the front utterance is named in the status, but both ids enter the dropped list.
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"state":"interrupted","utteranceId":5})"});
  EXPECT_TRUE(worker->queue().empty());
  EXPECT_EQ(worker->dropped_ids(), (std::deque<std::uint32_t>{5, 6}));

  // A new epoch cuts too, reported under the old epoch, and forgets the dropped ids.
  send(chunk(8, 0, 100));
  send(SetEpoch{4});
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"state":"interrupted"})"});
  EXPECT_TRUE(worker->dropped_ids().empty());
  send(SetEpoch{5});
  EXPECT_TRUE(statuses().empty()) << "an empty queue cuts nothing";
}

TEST_F(Playback, CancelAnswersWhatItCancelled) {
  // With only a clip queued, an untargeted Cancel cancels nothing, answers nullopt and sends no
  // status.
  send(PlayClip{ramp(100)});
  EXPECT_EQ(cancel(std::nullopt), std::nullopt);
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(worker->queue().size(), 1u) << "a clip is not cancelled";

  // A targeted Cancel of an unknown id still answers that id, reports it as "dropped" and
  // remembers it.
  EXPECT_EQ(cancel(42), 42u);
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"reason":"dropped","state":"interrupted","utteranceId":42})"});
  EXPECT_EQ(worker->dropped_ids(), std::deque<std::uint32_t>{42});

  // Clears the clip, so utterance 5 is at the front when the untargeted Cancel runs.
  send(Interrupt{});
  send(chunk(5, 0, 100));
  statuses();
  EXPECT_EQ(cancel(std::nullopt), 5u) << "without a target: the front relay utterance, started or not";
  EXPECT_TRUE(worker->queue().empty());
}

TEST_F(Playback, MonitorGetsAScaledCopyAndEarconsRegardlessOfGain) {
  // At 50% each sample is halved toward zero: -3 becomes -1 (not -2), 1001 becomes 500, 32767
  // becomes 16383, and -32768 becomes -16384. Gains of 100 and 250 leave these samples unchanged.
  const struct {
    std::uint8_t percent;
    std::vector<std::int16_t> in;
    std::vector<std::int16_t> want;
  } cases[] = {
      {250, {-3, 1001, 32767, -32768}, {-3, 1001, 32767, -32768}},
      {100, {-3, 1001}, {-3, 1001}},
      {50, {-3, 1001, 32767, -32768}, {-1, 500, 16383, -16384}},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.percent));
    send(SetMonitorGain{c.percent});
    send(Chunk{c.in, id++, 0, true});
    // Every chunk ends at once, so the step starts it and copies it to the monitor.
    step();
    play_monitor(5);
    auto played = ctl::take_played("spk");
    // A newly opened monitor output first plays its primed silence; the copy follows it.
    auto it = std::find_if(played.begin(), played.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(it, played.end());
    std::vector<float> got(it, it + static_cast<std::ptrdiff_t>(c.want.size()));
    EXPECT_EQ(got, as_played(c.want));
    // Both outputs are played out and the monitor's played samples are discarded, so the next case
    // starts clean.
    play_cable(5);
    play_monitor(5);
    step();
    ctl::take_played("spk");
  }
  EXPECT_TRUE(worker->monitor_open()) << "an idle monitor output stays open";

  // Gain 0 closes the monitor at once and stops copies altogether.
  send(SetMonitorGain{0});
  EXPECT_FALSE(worker->monitor_open());
  send(Chunk{{1000, 1000}, id++, 0, true});
  step();
  EXPECT_EQ(worker->monitor_backlog(), 0u);
  EXPECT_FALSE(worker->monitor_open()) << "no copies at gain 0";
  // An earcon is queued for the monitor even at gain 0; the next step opens the monitor for it.
  send(Earcon{1});
  EXPECT_EQ(worker->monitor_backlog(), earcon::two_tone(330.0f, 440.0f).size());
  step();
  EXPECT_TRUE(worker->monitor_open());
  play_monitor(20);
  auto played = ctl::take_played("spk");
  // The reopened monitor plays its 1920 primed samples, then the 5760 earcon samples.
  ASSERT_GE(played.size(), 1920u + 5760u);
  EXPECT_EQ(std::vector<float>(played.begin() + 1920, played.begin() + 1920 + 5760),
            as_played(earcon::two_tone(330.0f, 440.0f)));
}

TEST_F(Playback, EarconKinds) {
  const struct {
    std::uint8_t kind;
    std::vector<std::int16_t> want;
  } cases[] = {{0, earcon::failure_tone()}, {1, earcon::two_tone(330, 440)}, {2, earcon::two_tone(440, 330)},
               {200, earcon::two_tone(440, 330)}};
  for (const auto& c : cases) {
    // A fresh worker per case, so the backlog holds only that case's earcon.
    make_worker(engine);
    send(Earcon{c.kind});
    EXPECT_EQ(worker->monitor_backlog(), c.want.size()) << int(c.kind);
  }
}

TEST_F(Playback, ProgressAtMostOnceASecondAndOnceWithZeroWhenEmpty) {
  home.uninstall();
  ctl::reset();  // no cable can open
  // Utterance 5 has 100 samples and no end, so it never starts and no cable open is tried. The
  // depth is (100 + 95900) / 48 = 2000 ms.
  send(chunk(5, 0, 100));
  send(PlayClip{ramp(95'900)});
  step();
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"queueDepthMs":2000,"state":"progress"})"});
  // 999 ms after the last report is too soon; exactly 1 s gives the next one.
  clock.advance(999ms);
  step();
  EXPECT_TRUE(statuses().empty());
  clock.advance(1ms);
  step();
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"epoch":0,"queueDepthMs":2000,"state":"progress"})"});
  // Emptying the queue gives one report with a zero depth, and no more on later steps.
  send(Interrupt{});
  step();
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"epoch":0,"state":"interrupted"})",
                                                  R"({"epoch":0,"queueDepthMs":0,"state":"progress"})"}));
  step();
  EXPECT_TRUE(statuses().empty()) << "the zero report comes once";
}

TEST_F(Playback, CableOpenFailureAbandonsAndTheFailureEarconFollowsRelaySpeechOnly) {
  home.uninstall();
  ctl::reset();
  // The reset also removed the speaker, so it is added back for the monitor.
  ASSERT_TRUE(ctl::add_device(sim_test::output_device("spk", 1)));
  ASSERT_TRUE(ctl::set_default_output("spk"));
  // Turns on the failure earcon for relay speech.
  send(FailureEarcon{true});
  send(PlayClip{ramp(100)});
  // The cable cannot open: the clip is abandoned with no id, nothing is added to the dropped list,
  // and no earcon plays.
  step();
  EXPECT_EQ(statuses().front(),
            R"({"epoch":0,"reason":"the virtual microphone driver is not installed","state":"error"})");
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "tts-playback: cable open failed: the virtual microphone driver is not installed",
                            "tts-playback: abandoning utterance: the virtual microphone driver is not installed"}));
  EXPECT_EQ(worker->monitor_backlog(), 0u) << "a clip sounds no failure earcon";
  EXPECT_TRUE(worker->dropped_ids().empty());

  send(chunk(6, 0, 10, true));
  // A relay utterance fails the same way, but this time the failure tone is queued for the
  // monitor.
  step();
  EXPECT_EQ(statuses().front(),
            R"({"epoch":0,"reason":"the virtual microphone driver is not installed","state":"error","utteranceId":6})");
  EXPECT_EQ(worker->monitor_backlog(), earcon::failure_tone().size());
  step();
  EXPECT_TRUE(worker->monitor_open()) << "the earcon goes to the monitor at once";

  // With the earcon off, utterance 7 still fails and is remembered alongside 6.
  send(FailureEarcon{false});
  send(chunk(7, 0, 10, true));
  step();
  EXPECT_EQ(worker->dropped_ids(), (std::deque<std::uint32_t>{6, 7}));
}

TEST_F(Playback, VanishedCableAbandonsThenReopensForTheNext) {
  send(chunk(1, 0, 20'000, true));
  step();
  statuses();
  // The cable device dies mid-utterance. After the notification, the next step abandons utterance
  // 1 with the sink's error and closes the cable.
  ASSERT_TRUE(ctl::set_alive(kSinkUid, false));
  ctl::flush_notifications();
  step();
  EXPECT_EQ(statuses().front(), R"({"epoch":0,"reason":"render device invalidated","state":"error","utteranceId":1})");
  EXPECT_FALSE(worker->cable_open());
  ASSERT_TRUE(ctl::set_alive(kSinkUid, true));
  // The device is alive again, so a new utterance opens a new cable and starts.
  send(chunk(2, 0, 100, true));
  step();
  EXPECT_EQ(statuses().front(), R"({"epoch":0,"state":"started","utteranceId":2})");
  EXPECT_TRUE(worker->cable_open());
}

// A sink whose operations fail on demand; everything else is a plain counter.
struct ScriptedSink final : OutputSink {
  // Points at the engine's `fail_write`, so the test can switch write failures on and off after
  // the sink is open.
  std::optional<SinkError>* fail_write;
  std::size_t queued = 0;
  explicit ScriptedSink(std::optional<SinkError>* f) : fail_write(f) {}
  SinkResult<std::size_t> queued_frames() override { return queued; }
  // Reports room as 9600 minus what is counted as queued.
  SinkResult<std::size_t> writable_frames() override { return 9600 - queued; }
  SinkResult<std::size_t> write(std::span<const std::int16_t> pcm) override {
    // While a failure is set, every write fails and nothing is counted.
    if (*fail_write) return std::unexpected(**fail_write);
    queued += pcm.size();
    return pcm.size();
  }
  // The stereo and silence writes only report success; they do not touch `queued`.
  SinkResult<std::size_t> write_f32_stereo(std::span<const float> f) override { return f.size() / 2; }
  SinkResult<std::uint32_t> prime_silence(std::uint32_t n) override { return n; }
  SinkResult<void> discard_queued() override {
    queued = 0;
    return {};
  }
  std::string device_name() const override { return "scripted"; }
};

struct ScriptedEngine final : OutputEngine {
  std::optional<SinkError> fail_write;
  // Raw pointers for inspection; each is valid only while the worker still holds the sink.
  std::vector<ScriptedSink*> opened;  // owned by the worker
  bool keep = true;
  // Every open succeeds and hands over ownership; the target and stereo flag are ignored.
  Result<std::unique_ptr<OutputSink>> open(OutputTarget, bool) override {
    opened.push_back(new ScriptedSink(&fail_write));
    return std::unique_ptr<OutputSink>(opened.back());
  }
  bool keep_monitor_open() override { return keep; }
};

TEST_F(Playback, FailedCableWriteAbandonsButKeepsTheCable) {
  auto scripted = std::make_shared<ScriptedEngine>();
  make_worker(scripted);
  // The first write of utterance 3 fails. It is abandoned with the sink's text, but the cable
  // stays open and is not reopened.
  scripted->fail_write = SinkError::failed("sink jammed");
  send(chunk(3, 0, 100, true));
  step();
  auto sent = statuses();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"epoch":0,"reason":"sink jammed","state":"error","utteranceId":3})");
  EXPECT_TRUE(worker->cable_open());
  EXPECT_EQ(scripted->opened.size(), 1u);

  // An engine that does not keep an idle monitor open gets it closed once it has played out.
  scripted->fail_write.reset();
  // Idle monitors are no longer kept open by this engine; the monitor opened for utterance 4 is
  // the second sink.
  scripted->keep = false;
  send(SetMonitorGain{100});
  send(chunk(4, 0, 100, true));
  step();
  EXPECT_TRUE(worker->monitor_open());
  ASSERT_EQ(scripted->opened.size(), 2u);
  step();
  EXPECT_TRUE(worker->monitor_open()) << "its samples are still queued";
  // Marks the monitor's samples as played out, so the next step can close it.
  scripted->opened[1]->queued = 0;
  step();
  EXPECT_FALSE(worker->monitor_open());
}

TEST_F(Playback, MonitorOpenFailureWaitsFiveSecondsBeforeTrying) {
  // No default device, so the monitor open fails.
  ASSERT_TRUE(ctl::set_default_output(std::nullopt));
  send(SetMonitorGain{100});
  const std::string unavailable = fmt::format("tts-playback: monitor output unavailable: AudioUnitInitialize failed: {}",
                                              ca::kAudioHardwareBadDeviceError);
  std::uint32_t id = 1;
  // Each round speaks one short utterance: 5 cycles play 2400 samples, enough for the 1920 primed
  // plus 100 written.
  auto speak = [&] {
    send(chunk(id++, 0, 100, true));
    step();
    play_cable(5);
    step();
    ASSERT_TRUE(worker->queue().empty());
  };
  speak();
  EXPECT_EQ(warnings(), std::vector<std::string>{unavailable});
  // A copy that cannot reach the monitor is dropped, not kept for later.
  EXPECT_EQ(worker->monitor_backlog(), 0u) << "the copy was dropped";
  ASSERT_TRUE(ctl::set_default_output("spk"));
  // 4999 ms after the failure no new open is tried, even though the device is back.
  clock.advance(4999ms);
  speak();
  EXPECT_FALSE(worker->monitor_open()) << "no attempt before 5 s";
  EXPECT_EQ(worker->monitor_backlog(), 0u);
  EXPECT_EQ(warnings().size(), 1u);
  // At 5 s the open is retried and succeeds.
  clock.advance(1ms);
  speak();
  EXPECT_TRUE(worker->monitor_open());
}

TEST_F(Playback, StalledMonitorIsClosedAfterTwoSeconds) {
  send(SetMonitorGain{100});
  // 40000 samples run longer than the cable's room, so copies keep coming while the monitor device
  // is never cycled.
  send(PlayClip{ramp(40'000)});
  step();  // cable and monitor both take 7,680 after their primed silence
  play_cable(20);
  step();  // 9,600 more copied, but the monitor device never plays
  ASSERT_TRUE(worker->monitor_open());
  ASSERT_GT(worker->monitor_backlog(), 0u);
  // Exactly 2 s of no progress is allowed; 1 ms more drops the backlog and logs a warning.
  clock.advance(2s);
  step();
  EXPECT_TRUE(worker->monitor_open()) << "2.000 s is not more than 2 s";
  clock.advance(1ms);
  step();
  EXPECT_EQ(warnings(), std::vector<std::string>{"tts-playback: monitor engine stalled; dropping its backlog"});
  EXPECT_EQ(worker->monitor_backlog(), 0u);
}

TEST_F(Playback, StatusesReachTheHistoryTraceAndSnapshot) {
  auto history_dir = dir / "history";
  // The history file is named from the session id and start value given here; the caption row
  // checks that non-voice rows are filtered out below.
  auto writer = std::make_shared<session::history::HistoryWriter>(history_dir, "s1", 1700000000123, Json::object(),
                                                                  "interpreter", clock);
  writer->record(Json::parse(R"({"type":"caption.close","payload":{"segmentId":"c1","status":"done"}})"));
  {
    std::lock_guard lock(app_state->history_mutex);
    app_state->history = writer;
  }
  auto trace = session::trace::TraceWriter::spawn(dir / "trace", Json::object());
  ASSERT_TRUE(trace);
  auto trace_done = trace->finished();
  // The worker gets its own reference; dropping the test's and later sending SetTrace{nullptr}
  // lets the trace writer finish.
  send(SetTrace{trace});
  trace.reset();

  send(chunk(7, 0, 20'000, true));
  step();
  // Started utterance 7 is cut: one history row "voice-0-7" with status "dropped".
  send(Interrupt{});         // started 7: "dropped"
  send(PlayClip{ramp(10)});  // a clip's interruption writes no row
  // Interrupting the clip emits a trace event but writes no history row.
  send(Interrupt{});
  // The queue is already empty, so the epoch change cuts nothing.
  send(SetEpoch{3});
  send(Discard{8});
  // Under epoch 3, the cancel of 8 writes the row "voice-3-8".
  EXPECT_EQ(cancel(8), 8u);  // "interrupted" for 8 under epoch 3
  send(SetTrace{nullptr});
  // Waits until the trace writer has flushed and stopped before reading its file.
  ASSERT_EQ(trace_done.wait_for(30s), std::future_status::ready);

  std::vector<std::pair<std::string, std::string>> rows;
  for (auto& line : json_lines(history_dir / "1700000000123-s1.jsonl"))
    if (line.value("segmentId", "").starts_with("voice-")) rows.emplace_back(line["segmentId"], line["status"]);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"voice-0-7", "dropped"}, {"voice-3-8", "dropped"}}));

  std::vector<std::string> kinds;
  for (auto& line : json_lines(dir / "trace" / "events.jsonl")) {
    if (line.value("stage", "") != "playback") continue;
    EXPECT_EQ(line["lane"], "voice");
    EXPECT_TRUE(line["data"].contains("epoch"));
    kinds.push_back(line["kind"]);
  }
  // Five playback events: started and progress of 7, then the three interruptions of 7, the clip
  // and 8.
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "progress", "interrupted", "interrupted", "interrupted"}));
  EXPECT_EQ(state::snapshot(app).last_utterance->status, "dropped");
}

// Collects "voice-playback" payloads from any thread and lets the test wait (bounded, in real time) for one.
class StatusWaiter {
 public:
  // `guard_` is the last member, so the listener is registered only after the mutex, condition
  // variable and vector exist, and is removed first on destruction.
  explicit StatusWaiter(AppHandle app)
      : guard_(app->listen([this](const platform::webview::Event& e) {
          if (e.name != "voice-playback") return;
          std::lock_guard lock(mutex_);
          seen_.push_back(e.payload);
          cv_.notify_all();
        })) {}
  // Waits at most 10 s in real time; returns false if no payload containing the fragment arrived.
  bool wait_for(const std::string& fragment) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](auto& p) { return p.find(fragment) != std::string::npos; });
    });
  }
  // Returns a copy taken under the lock, since events may arrive from the playback thread.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  platform::webview::ListenerGuard guard_;
};

struct PlaybackThread : Playback {
  PlaybackHooks hooks() {
    // The last hook fulfils `exited` when the thread ends, which `wait_exit` waits on for at most
    // 10 s.
    return PlaybackHooks{nullptr, {}, [this] { exited.set_value(); }};
  }
  bool wait_exit() { return exited_future.wait_for(10s) == std::future_status::ready; }
  std::promise<void> exited;
  std::future<void> exited_future = exited.get_future();
};

TEST_F(PlaybackThread, PlaysSpeechAtTheDevicePaceAndShutsDown) {
  // Devices run on the system clock here, so the thread must pace its writes to real device reads;
  // stepped I/O is restored afterwards.
  ctl::use_clocked_io(system_clock());
  StatusWaiter waiter(app);
  auto handle = spawn(app, engine, lane, hooks());
  auto speech = chunk(1, 0, 4800, true);
  auto samples = speech.pcm;
  handle.send(std::move(speech));
  ASSERT_TRUE(waiter.wait_for(R"("state":"done")"));
  handle.send(Shutdown{});
  ASSERT_TRUE(wait_exit());
  ctl::use_stepped_io();
  EXPECT_FALSE(handle.playing->load());
  EXPECT_TRUE(capture.contains(log::Level::Info, "tts-playback: thread exiting"));

  auto played = ctl::take_played(kSinkUid);
  // The ramp's first sample is 1, so the first non-zero value marks where the utterance begins,
  // after at least 1920 primed zeros.
  auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0.0f; });
  ASSERT_GE(played.end() - first, 4800);
  EXPECT_GE(first - played.begin(), 1920) << "the primed silence plays first";
  EXPECT_EQ(std::vector<float>(first, first + 4800), as_played(samples));
  auto seen = waiter.seen();
  EXPECT_EQ(seen.front(), R"({"epoch":0,"state":"started","utteranceId":1})");
}

TEST_F(PlaybackThread, ShutdownWithSpeechQueuedReportsNothingMore) {
  StatusWaiter waiter(app);
  auto handle = spawn(app, engine, lane, hooks());
  // Stepped devices never run, so the utterance is still playing when shutdown arrives.
  handle.send(chunk(1, 0, 20'000, true));  // never drains: the stepped devices do not run
  handle.send(PlayClip{ramp(100)});
  ASSERT_TRUE(waiter.wait_for(R"("state":"started")"));
  handle.send(Shutdown{});
  ASSERT_TRUE(wait_exit());
  // Shutdown ends playback without reporting it as done or interrupted.
  for (auto& s : waiter.seen()) {
    EXPECT_EQ(s.find("done"), std::string::npos) << s;
    EXPECT_EQ(s.find("interrupted"), std::string::npos) << s;
  }
  EXPECT_FALSE(handle.playing->load());
  EXPECT_TRUE(handle.tx.is_closed()) << "later commands are dropped";
  // The channel is closed, so this command is dropped; the thread has already closed its sinks.
  handle.send(Interrupt{});
  EXPECT_EQ(ctl::live_counts().io_procs, 0u) << "the thread closed its sinks";
}

TEST_F(PlaybackThread, EndsWhenEveryHandleIsGone) {
  {
    auto handle = spawn(app, engine, lane, hooks());
    // Two handles share the channel; the thread exits only once both are destroyed at the end of
    // the scope.
    auto copy = handle;
    handle.send(Interrupt{});
  }
  EXPECT_TRUE(wait_exit());
}

TEST_F(PlaybackThread, SpawnFailureLeavesADeadHandle) {
  // The thread-creation hook refuses, so spawn logs the error and returns a handle whose channel
  // is closed.
  PlaybackHooks refusing{nullptr,
                         [](std::string, std::function<void()>) -> Result<std::thread> {
                           return fail("Resource temporarily unavailable");
                         },
                         {}};
  auto handle = spawn(app, engine, lane, refusing);
  EXPECT_TRUE(capture.contains(log::Level::Error, "failed to spawn tts-playback thread: Resource temporarily unavailable"));
  EXPECT_TRUE(handle.tx.is_closed());
  // Sending to the dead handle does nothing and `playing` stays false.
  handle.send(chunk(1, 0, 100, true));
  EXPECT_FALSE(handle.playing->load());
}

}  // namespace
}  // namespace tolvex::audio::playback
