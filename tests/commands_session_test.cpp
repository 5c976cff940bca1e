// The session commands through the dispatcher: the slot refusals of start and stop, dropping an utterance at the
// playback thread and the relay, lane mode and monitor gain, the keybind capture, the raw-voice lane settings
// and the voice-mode hotkey.
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "audio/playback.hpp"
#include "commands.hpp"
#include "common/log.hpp"
#include "passthrough.hpp"
#include "platform/avfoundation/capture_device.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"
#include "relay.hpp"
#include "run/inner.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "state.hpp"
#include "support/test_relay_runtime.hpp"

namespace tolvex::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::playback::PlaybackCmd;
using platform::webview::App;
using platform::webview::AppHandle;
using platform::webview::InvokeAnswer;
using platform::webview::Invocation;
using platform::webview::Paths;
using platform::webview::Resolver;

class SessionCommands : public ::testing::Test {
 protected:
  // Each test uses a fresh app with the real dispatcher, its own app state and a playback channel
  // whose receiver the test keeps. Commands sent to the playback thread can therefore be inspected
  // rather than played.
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("commands-session-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    app_ = App::create({}, Paths{root_ / "data", root_ / "logs"});
    app_->set_command_handler(run::inner::invoke_handler);
    state_ = std::make_shared<state::AppState>();
    app_->manage(state_);
    auto [tx, rx] = unbounded_channel<PlaybackCmd>();
    playback_rx_ = std::move(rx);
    app_->manage(std::make_shared<audio::playback::PlaybackHandle>(audio::playback::PlaybackHandle{std::move(tx)}));
  }
  void TearDown() override {
    // The slot is emptied first, dropping any session the test left there, before the
    // capture-device simulation is reset.
    state_->session_slot->lock_blocking()->reset();
    platform::avfoundation::control::reset();
    fs::remove_all(root_);
  }

  // Starts a command and returns its answer as a future, for commands the test must answer or
  // cancel while they wait; call waits on it at once.
  std::future<std::string> start_call(const std::string& cmd, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    app_->invoke(Invocation{app_, cmd, *json::parse(args), "main", Resolver([promise](InvokeAnswer a) {
                              promise->set_value((a.kind == InvokeAnswer::Kind::Error ? "error:" : "value:") + a.text);
                            })});
    return answer;
  }
  std::string call(const std::string& cmd, std::string_view args = "{}") { return start_call(cmd, args).get(); }

  // An interpreter session in the slot whose voice lane's commands the test reads.
  Receiver<session::ws::VoiceCmd> put_voice_session(std::string id) {
    // The voice lane's command sender goes into the session and the receiver is returned, so the
    // test sees what the commands send on the lane; the session replaces whatever the slot held.
    auto session = std::make_shared<session::ActiveSession>(std::move(id), std::make_shared<std::atomic<bool>>(false),
                                                            std::nullopt);
    auto [tx, rx] = unbounded_channel<session::ws::VoiceCmd>();
    session->voice.emplace();
    session->voice->commands = std::move(tx);
    *state_->session_slot->lock_blocking() = session;
    return std::move(rx);
  }
  void set_last_utterance(std::uint32_t id, std::string status) {
    // Sets the snapshot's last utterance under snapshot_mutex, with fixed languages and the given
    // status.
    std::lock_guard lock(state_->snapshot_mutex);
    state_->snapshot.last_utterance = state::Utterance{id, "src", "dst", std::move(status)};
  }
  // The next playback command, waiting for it.
  PlaybackCmd next_playback() {
    // Waits up to 10 s for the next command. On timeout the test fails and Shutdown is returned,
    // so a caller's get_if for any other command yields null and its assertion stops the test.
    auto got = playback_rx_.recv_until(system_clock(), system_clock().now() + 10s);
    EXPECT_TRUE(got.is_item());
    return got.is_item() ? std::move(*got.item) : PlaybackCmd{audio::playback::Shutdown{}};
  }

  fs::path root_;
  AppHandle app_;
  std::shared_ptr<state::AppState> state_;
  Receiver<PlaybackCmd> playback_rx_;
};

TEST_F(SessionCommands, StartAndStopKeepTheSlotRules) {
  // Kinds are matched case-sensitively, so Captions is refused and the slot stays empty; stopping
  // with an empty slot still answers null.
  EXPECT_EQ(call("start_session", R"({"config":{"sessionId":"a"},"kind":"Captions"})"),
            "error:unknown session kind: Captions");
  EXPECT_FALSE(*state_->session_slot->lock_blocking());
  EXPECT_EQ(call("stop_session"), "value:null");

  // A session without an id is "<missing>" everywhere; a second one is the same start invoked twice.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  *state_->session_slot->lock_blocking() = std::make_shared<session::ActiveSession>("<missing>", stop, std::nullopt);
  // With <missing> in the slot, a start without sessionId has the same id and counts as a
  // duplicate invoke, while a start with another id is refused as a second session. Neither
  // changes the idle status.
  EXPECT_EQ(call("start_session", R"({"config":{"targetLanguage":"de"}})"),
            "error:session start already in progress (duplicate invoke)");
  EXPECT_EQ(call("start_session", R"({"config":{"sessionId":"b"},"kind":"interpreter"})"),
            "error:session already running; stop it first");
  EXPECT_EQ(state::snapshot(app_).status, "idle");

  // Stopping raises the session's stop flag and empties the slot.
  EXPECT_EQ(call("stop_session"), "value:null");
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(*state_->session_slot->lock_blocking());
  // resume_voice_lane has three refusals: no session, a session without a voice lane, and a voice
  // lane that is not parked.
  EXPECT_EQ(call("resume_voice_lane"), "error:no active session");
  *state_->session_slot->lock_blocking() =
      std::make_shared<session::ActiveSession>("c", std::make_shared<std::atomic<bool>>(false), std::nullopt);
  EXPECT_EQ(call("resume_voice_lane"), "error:voice lane cannot be resumed");
  auto lane = put_voice_session("v");
  EXPECT_EQ(call("resume_voice_lane"), "error:voice lane is not parked");
  EXPECT_EQ(call("stop_session"), "value:null");
  // A relayUrl of the wrong type fails argument parsing before anything starts.
  EXPECT_EQ(call("start_session", R"({"config":{},"relayUrl":5})").rfind("error:invalid args `relayUrl`", 0), 0u);
}

TEST_F(SessionCommands, ACaptionsSessionStartsAgainstTheRelayAndStops) {
  // A token store and a local test relay give the captions session a real endpoint to start
  // against, using the mock audio source.
  testing_relay::TokenStore tokens("token-1");
  auto relay = test_relay::Relay::start({});
  ASSERT_TRUE(relay) << relay.error();
  auto args = json::Json{{"config", {{"sessionId", "s1"}, {"targetLanguage", "de"}, {"audio", {{"source", "mock"}}}}},
                         {"relayUrl", (*relay)->url()}};
  EXPECT_EQ(call("start_session", json::dump(args)), "value:null");
  EXPECT_EQ(state::snapshot(app_).status, "running");
  ASSERT_TRUE(*state_->session_slot->lock_blocking());
  EXPECT_EQ(call("stop_session"), "value:null");
  EXPECT_FALSE(*state_->session_slot->lock_blocking());
}

TEST_F(SessionCommands, DropVoiceUtteranceAsksThePlaybackThreadThenFallsBackToTheSnapshot) {
  // Without a session, or with one that has no voice lane, the command fails and nothing reaches
  // the playback thread.
  EXPECT_EQ(call("drop_voice_utterance", R"({"utteranceId":12})"), "error:no voice lane is running");
  *state_->session_slot->lock_blocking() =
      std::make_shared<session::ActiveSession>("captions", std::make_shared<std::atomic<bool>>(false), std::nullopt);
  EXPECT_EQ(call("drop_voice_utterance"), "error:no voice lane is running");
  EXPECT_FALSE(playback_rx_.try_recv());

  auto relay = put_voice_session("s1");
  struct Case {
    const char* args;
    std::optional<std::uint32_t> asked;   // what the command asks the playback thread for
    std::optional<std::uint32_t> reply;   // what the playback thread answers; none: no reply at all
    bool answer_none;                      // the playback thread answers "nothing queued"
    const char* last_status;
    std::optional<std::uint32_t> dropped;  // sent to the relay and answered
  } cases[] = {
      {R"({"utteranceId":12})", 12, 12, false, "done", 12},
      {"{}", std::nullopt, std::nullopt, true, "speaking", 40},
      {R"({"utteranceId":null})", std::nullopt, std::nullopt, true, "translating", 40},
      {"{}", std::nullopt, std::nullopt, true, "done", std::nullopt},
      {"{}", std::nullopt, std::nullopt, false, "speaking", 40},  // silent playback thread: the 500 ms wait
  };
  // In each case the snapshot's last utterance is 40 with the given status, and the command's
  // first Cancel is checked and answered as scripted. An id answered by the playback thread is
  // dropped as is. Without one, the snapshot's utterance 40 is dropped while it is speaking or
  // translating, but not once done. The last case gets no reply at all and falls back after the
  // wait.
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    set_last_utterance(40, c.last_status);
    auto answer = start_call("drop_voice_utterance", c.args);
    auto cmd = next_playback();
    auto* cancel = std::get_if<audio::playback::Cancel>(&cmd);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->target, c.asked);
    if (c.reply) cancel->reply.try_send(std::optional<std::uint32_t>(*c.reply));
    if (c.answer_none) cancel->reply.try_send(std::optional<std::uint32_t>());
    auto got = answer.get();
    if (!c.dropped) {
      EXPECT_EQ(got, "value:null");
      EXPECT_FALSE(relay.try_recv());
      continue;
    }
    EXPECT_EQ(got, "value:" + std::to_string(*c.dropped));
    if (!c.reply) {  // the fallback cancels the snapshot's utterance too, waiting for no answer
      auto second = next_playback();
      auto* again = std::get_if<audio::playback::Cancel>(&second);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->target, c.dropped);
      // The second Cancel's reply channel is already closed, so the command does not wait for its
      // answer.
      EXPECT_EQ(again->reply.try_send(std::optional<std::uint32_t>()), SendStatus::Closed);
    }
    // Every drop also goes out on the voice lane as a Drop command carrying the dropped id.
    auto sent = relay.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->kind, session::ws::VoiceCmd::Kind::Drop);
    EXPECT_EQ(sent->utterance_id, *c.dropped);
  }
}

TEST_F(SessionCommands, LaneModeMonitorGainAndRestart) {
  app_->manage(std::make_shared<passthrough::PassthroughController>());
  // Direct needs an armed raw-voice lane, which a fresh controller does not have; interpret is
  // accepted.
  EXPECT_EQ(call("set_lane_mode", R"({"mode":"direct"})"),
            "error:Direct needs the raw-voice lane, which is not armed");
  EXPECT_EQ(call("set_lane_mode", R"({"mode":"interpret"})"), "value:null");

  // Gains above 100 are clamped, so 255 is sent and stored as 100 while 0 and 42 pass through;
  // each call also sends SetMonitorGain to the playback thread.
  for (auto [gain, stored] : {std::pair{255, 100}, {0, 0}, {42, 42}}) {
    EXPECT_EQ(call("set_voice_monitor_gain", fmt::format(R"({{"gain":{}}})", gain)), "value:null");
    auto cmd = next_playback();
    auto* set = std::get_if<audio::playback::SetMonitorGain>(&cmd);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->percent, stored);
    EXPECT_EQ(state::snapshot(app_).monitor_gain, stored);
  }

  EXPECT_FALSE(restart_requested());
  // restart_app marks a restart as requested and puts the app into its exiting state.
  EXPECT_EQ(call("restart_app"), "value:null");
  EXPECT_TRUE(restart_requested());
  EXPECT_TRUE(app_->exiting());
}

TEST_F(SessionCommands, CancelEndsARunningKeybindCapture) {
  // Two captures run at once. Each round waits up to 2 ms on the first future and only polls the
  // second, and both captures answer null once cancelled.
  auto first = start_call("begin_capture_keybind");
  auto second = start_call("begin_capture_keybind");
  // Both captures share the flag; one cancel ends whichever runs. Repeat it until they have both started.
  while (first.wait_for(2ms) != std::future_status::ready || second.wait_for(0ms) != std::future_status::ready)
    EXPECT_EQ(call("cancel_capture_keybind"), "value:null");
  EXPECT_EQ(first.get(), "value:null");
  EXPECT_EQ(second.get(), "value:null");
}

TEST_F(SessionCommands, PassthroughConfigFallsBackToInterpretWhenTheLaneIsUnarmed) {
  // Without a managed passthrough controller, the command fails.
  EXPECT_EQ(call("set_passthrough_config", R"({"config":null,"interpreterReady":false})").substr(0, 6), "error:");
  auto controller = std::make_shared<passthrough::PassthroughController>();
  app_->manage(controller);
  // Direct mode is set by hand while the lane is unarmed, and the config call must undo both:
  // direct goes off and the snapshot returns to Interpret.
  controller->lane()->direct.store(true);
  state::set_lane_mode(app_, audio::LaneMode::Direct, 1);
  EXPECT_EQ(call("set_passthrough_config", R"({"config":null,"interpreterReady":false})"), "value:null");
  EXPECT_FALSE(controller->lane()->direct.load());
  EXPECT_EQ(state::snapshot(app_).lane_mode, audio::LaneMode::Interpret);
  EXPECT_FALSE(controller->raw_lane_armed());

  // With capture authorised, validation reaches the config itself: a passthroughVk of 999 is out
  // of range, and a string config fails argument parsing.
  platform::avfoundation::control::set_authorization_status(platform::avfoundation::AVAuthorizationStatus::Authorized);
  EXPECT_EQ(call("set_passthrough_config", R"({"config":{"passthroughVk":999},"interpreterReady":false})"),
            "error:passthroughVk out of range");
  EXPECT_EQ(call("set_passthrough_config", R"({"config":"x","interpreterReady":true})").rfind("error:invalid args `config`", 0),
            0u);
}

TEST_F(SessionCommands, VoiceModeHotkeyKeepsOneShortcutAndTheOldOneOnARefusal) {
  using List = std::vector<std::string>;
  struct Step {
    const char* id;
    const char* answer;
    List registered;
  } steps[] = {
      {"none", "value:null", {}},
      {"cmd-ctrl-i", "value:null", {"cmd+ctrl+i"}},
      {"cmd-ctrl-i", "value:null", {"cmd+ctrl+i"}},
      {"CMD-CTRL-I", "error:unknown hotkey preset: CMD-CTRL-I", {"cmd+ctrl+i"}},
      {"cmd-alt-m", "value:null", {"cmd+alt+m"}},
      {"none", "value:null", {}},
      {"alt-shift-space", "value:null", {"alt+shift+space"}},
  };
  // Preset ids are matched exactly, so cmd-ctrl-i registers cmd+ctrl+i. none unregisters, the same
  // preset twice keeps a single registration, a new preset replaces the old one, and an unknown id
  // is refused with the old shortcut kept.
  for (auto& s : steps) {
    EXPECT_EQ(call("set_voice_mode_hotkey", fmt::format(R"({{"id":"{}"}})", s.id)), s.answer) << s.id;
    EXPECT_EQ(app_->shortcuts(), s.registered) << s.id;
  }

  // Another holder of the wanted accelerator makes the service refuse it; the old shortcut keeps working.
  ASSERT_TRUE(app_->register_shortcut("cmd+shift+i", [](AppHandle, const std::string&) {}));
  EXPECT_EQ(call("set_voice_mode_hotkey", R"({"id":"cmd-shift-i"})"),
            "error:could not register cmd+shift+i: shortcut cmd+shift+i is already registered");
  // The refused accelerator stays with its other holder, and the state still records
  // alt+shift+space.
  EXPECT_EQ(app_->shortcuts(), (List{"alt+shift+space", "cmd+shift+i"}));
  EXPECT_EQ(app_->try_state<VoiceModeHotkeyState>()->accelerator, "alt+shift+space");

  // A press flips the lane mode; with the raw-voice lane unarmed direct is refused and the mode stays.
  app_->manage(std::make_shared<passthrough::PassthroughController>());
  // The press queues exactly one task, which run_pending runs here.
  ASSERT_TRUE(app_->press_shortcut("alt+shift+space"));
  EXPECT_EQ(app_->run_pending(), 1u);
  EXPECT_EQ(state::snapshot(app_).lane_mode, audio::LaneMode::Interpret);

  // With the voice lane parked the press resumes it instead; a failed resume is only logged.
  log::Capture logs;
  *state_->session_slot->lock_blocking() =
      std::make_shared<session::ActiveSession>("s1", std::make_shared<std::atomic<bool>>(false), std::nullopt);
  // The slot holds a session without a voice lane but is marked parked, so the press tries to
  // resume and fails.
  state::set_voice_lane_parked(app_);
  ASSERT_TRUE(app_->press_shortcut("alt+shift+space"));
  EXPECT_EQ(app_->run_pending(), 1u);
  // The warning may arrive after run_pending returns, so the test polls the log capture until it
  // appears, then checks it is the only warning from the commands target.
  while (!logs.contains(log::Level::Warn, "hotkey resume failed: voice lane cannot be resumed"))
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs.messages(log::Level::Warn, "tolvex_lib::commands"),
            std::vector<std::string>{"hotkey resume failed: voice lane cannot be resumed"});
  EXPECT_EQ(state::snapshot(app_).lane_mode, audio::LaneMode::Interpret);

  // voiceModeHotkey is read from the settings; null settings and a non-string value both give
  // nothing.
  EXPECT_EQ(saved_voice_mode_hotkey(nullptr), std::nullopt);
  auto settings = *json::parse(R"({"voiceModeHotkey":"cmd-alt-m"})");
  EXPECT_EQ(saved_voice_mode_hotkey(&settings), "cmd-alt-m");
  auto wrong = *json::parse(R"({"voiceModeHotkey":3})");
  EXPECT_EQ(saved_voice_mode_hotkey(&wrong), std::nullopt);
}

}  // namespace
}  // namespace tolvex::commands
