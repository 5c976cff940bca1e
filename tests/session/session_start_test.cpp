/*
 * Tests session start, first its pure pieces and then the start and stop commands run against a
 * local test relay. The pure tests cover how a meeting config becomes the interpreter's voice
 * config, how a thrown value becomes an error message, and what the start watchdog logs. StartTest
 * starts a fresh relay for each test, drives start_session and stop_session on its own runtime,
 * and checks the relay's connections, the session slot, the emitted status events and the captured
 * logs. TearDown always stops the session, so a test may end with one still running.
 */
#include "session/mod.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/log.hpp"
#include "relay.hpp"
#include "session/slot.hpp"
#include "session/voice.hpp"
#include "support/test_relay_lane.hpp"
#include "support/test_relay_runtime.hpp"

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test_relay::Relay;
using test_relay::Script;
using testing_relay::AppFixture;
using testing_relay::Runtime;
using testing_relay::TokenStore;

// ---------------------------------------------------------------------------------------------- pure pieces

TEST(BuildVoiceConfig, SwapsTheLanguagesAndTakesTheMicrophone) {
  // The meeting translates en to de; the voice lane must run the other way, from the microphone.
  Json meeting = Json::parse(R"({"sessionId":"s1","sourceLanguage":"en","targetLanguage":"de","keep":1,
    "audio":{"source":"system-loopback","captureDeviceId":"spk"}})");
  // An empty micDeviceId yields no captureDeviceId, and with no voice given the voice defaults to
  // "male".
  auto built = voice::build_voice_config(meeting, Json::parse(R"({"micDeviceId":""})"));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->first, "en");
  // The voice config copies unknown keys such as keep, appends "-voice" to the sessionId, and
  // swaps the two languages.
  EXPECT_EQ(built->second, Json::parse(R"({"sessionId":"s1-voice","sourceLanguage":"de","targetLanguage":"en","keep":1,
    "audio":{"source":"microphone"},"preprocessing":{"noiseCleanup":"off"},"speakerDiarization":false,
    "voiceOut":{"mode":"auto","segmentRanges":true,"voice":"male"}})"));
  auto with_mic = voice::build_voice_config(meeting, Json::parse(R"({"micDeviceId":"usb-1","voice":"female"})"));
  ASSERT_TRUE(with_mic);
  EXPECT_EQ(with_mic->second["audio"]["captureDeviceId"], "usb-1");
  EXPECT_EQ(with_mic->second["voiceOut"]["voice"], "female");
}

// Each case breaks more than one rule, so the expected error shows which check runs first.
TEST(BuildVoiceConfig, RefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* config;
    const char* voice_out;
    const char* error;
  } cases[] = {
      {R"({})", R"({"voice":"robot"})", "unknown voiceOut.voice: robot"},
      {R"({"targetLanguage":"de"})", R"({"voice":7})", "config.sessionId is required"},
      {R"({"sessionId":"s","sourceLanguage":"en"})", "{}", "config.targetLanguage is required"},
      {R"({"sessionId":"s","targetLanguage":"de"})", "{}", "voice out needs an explicit source language for the meeting"},
      {R"({"sessionId":"s","sourceLanguage":"en","targetLanguage":"de","audio":3})", "{}",
       "config.audio is required for voice out"},
  };
  // An unknown voice name is refused before any config field, but a non-string voice (7) is not
  // refused ahead of the missing sessionId.
  for (const auto& c : cases) {
    auto built = voice::build_voice_config(Json::parse(c.config), Json::parse(c.voice_out));
    ASSERT_FALSE(built) << c.config;
    EXPECT_EQ(built.error(), c.error);
  }
}

// Throwing by value makes "static" a const char*, so the string, C-string and unknown (int)
// branches are each exercised.
TEST(PanicToMessage, NamesWhatWasThrown) {
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_to_message(std::current_exception());
    }
  };
  EXPECT_EQ(of(std::runtime_error("boom")), "session start panicked: boom");
  EXPECT_EQ(of(std::string("owned")), "session start panicked: owned");
  EXPECT_EQ(of("static"), "session start panicked: static");
  EXPECT_EQ(of(42), "session start panicked: unknown panic");
}

// The resolved watchdog must log nothing, and the dropped one must warn exactly once for each
// condition.
TEST(StartWatchdog, WarnsOnceWhenUnresolvedAndWhenDropped) {
  log::Capture logs;
  {
    auto resolved = StartWatchdog::arm("a", 20ms);
    resolved.resolve();
  }
  {
    auto dropped = StartWatchdog::arm("b", 20ms);
    // Sleeping five times the 20ms deadline lets the check run before the watchdog is dropped.
    std::this_thread::sleep_for(100ms);  // lets the watchdog thread look once
  }
  auto warnings = logs.messages(log::Level::Warn, "tolvex_lib::session");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "session b: start unresolved after 20s (future parked or runtime stalled)",
                          "session b: start future dropped before completing (cancelled)"}));
}

// ---------------------------------------------------------------------------------------------- the commands

class StartTest : public ::testing::Test, public AppFixture {
 public:
  void SetUp() override {
    auto started = Relay::start({});
    ASSERT_TRUE(started) << started.error();
    relay = std::move(*started);
  }
  void TearDown() override { rt.run(stop_session(app)); }

  // The default config has no sourceLanguage, which captions accept but voice out refuses.
  static Json config(const std::string& id = "s1") {
    return {{"sessionId", id}, {"targetLanguage", "de"}, {"audio", {{"source", "mock"}}}};
  }
  Status start(Json cfg, std::optional<std::string> kind = std::nullopt, std::optional<Json> voice_out = std::nullopt) {
    return rt.run(start_session(app, std::move(cfg), relay->url(), std::nullopt, std::move(voice_out),
                                std::move(kind), timing));
  }
  // Locks the session slot and returns a copy of its pointer, which is empty when no session is
  // held.
  std::shared_ptr<ActiveSession> active() {
    auto guard = rt.run(state->session_slot->lock());
    return *guard;
  }
  // Keeps only session.status events sent to the main window, in the order they were emitted.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (auto& p : payloads("main", "session-event"))
      if (p.find(R"("type":"session.status")") != std::string::npos) out.push_back(p);
    return out;
  }

  TokenStore tokens;
  std::unique_ptr<Relay> relay;
  StartTiming timing{.connect = {500ms, 50ms}};
  log::Capture logs;
  Runtime rt;
};

TEST_F(StartTest, ACaptionsSessionRunsUntilStopped) {
  ASSERT_TRUE(start(config()));
  EXPECT_EQ(snapshot().status, "running");
  ASSERT_TRUE(active());
  EXPECT_EQ(active()->session_id, "s1");
  // At least three audio frames show the capture loop is streaming, not just connected.
  ASSERT_TRUE(relay->wait_until([](auto& c, auto&) { return !c.empty() && c[0].audio.size() >= 3; }));
  EXPECT_NE(relay->connections()[0].texts[0].find(R"("type":"session.start")"), std::string::npos);

  // A second start with the same id counts as a duplicate invoke, while a different id is told to
  // stop first.
  EXPECT_EQ(start(config()).error(), "session start already in progress (duplicate invoke)");
  EXPECT_EQ(start(config("s2")).error(), "session already running; stop it first");

  rt.run(stop_session(app));
  EXPECT_FALSE(active());
  // Stopping sends session.stop with the session's id and then closes the socket.
  ASSERT_TRUE(relay->wait_until([](auto& c, auto&) { return c[0].close_received; }));
  auto texts = relay->connections()[0].texts;
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"sessionId":"s1","type":"session.stop"})"), texts.end());
  EXPECT_TRUE(logs.contains(log::Level::Info, "stop_session command: signalling session s1"));
}

TEST_F(StartTest, RefusalsBeforeAnythingStarts) {
  // Kind names are matched exactly, so "Captions" is unknown.
  EXPECT_EQ(start(config(), "Captions").error(), "unknown session kind: Captions");
  EXPECT_EQ(start(config(), "interpreter").error(), "an interpreter session requires voiceOut");
  // Even an empty voiceOut object is refused for a captions session.
  EXPECT_EQ(start(config(), std::nullopt, Json::object()).error(), "a captions session cannot carry voiceOut");
  // No connection was accepted, so every refusal happened before any connect.
  EXPECT_EQ(relay->counts().accepted, 0u);
  EXPECT_FALSE(active());
  rt.run(stop_session(app));
  EXPECT_TRUE(logs.contains(log::Level::Info, "stop_session command: no active session"));
}

TEST_F(StartTest, AFailedStartEmptiesTheSlotAndReportsTheError) {
  Script refuse;
  refuse.refuse = test_relay::Refusal{503};
  relay->set_default_script(refuse);
  auto result = start(config());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("HTTP error: 503"), std::string::npos) << result.error();
  // The 503 is retried once before the start fails, so the relay refuses two connections.
  EXPECT_EQ(relay->counts().refused, 2u) << "two attempts";
  EXPECT_FALSE(active());
  ASSERT_FALSE(statuses().empty());
  EXPECT_NE(statuses().back().find(R"("state":"error")"), std::string::npos);
  EXPECT_EQ(snapshot().status, "error");
}

TEST_F(StartTest, AStopDuringTheConnectCancelsTheStart) {
  Script hang;
  hang.hang = test_relay::Hang::BeforeWebSocket;
  relay->set_default_script(hang);
  auto pending = rt.spawn(start_session(app, config(), relay->url(), std::nullopt, std::nullopt, std::nullopt, timing));
  // A connection that hangs before its upgrade changes no record, so the counts are polled.
  for (int i = 0; i < 4000 && relay->counts().accepted == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(relay->counts().accepted, 1u);
  rt.run(stop_session(app));
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto answer = pending.get();
  // A start cancelled by stop answers success with no value, not an error.
  EXPECT_TRUE(answer) << "a cancelled start answers null, not: " << (answer ? "" : answer.error());
  EXPECT_EQ(relay->counts().accepted, 1u) << "no second attempt after the stop";
  EXPECT_EQ(snapshot().status, "stopped");
  EXPECT_FALSE(active());
}

// The meeting lane connects first, so its failure must also close that lane again.
TEST_F(StartTest, AnInterpreterStartFailsWholeWhenItsVoiceLaneCannotStart) {
  Json meeting = config();
  // Voice out refuses a meeting without an explicit source language, so one is set here.
  meeting["sourceLanguage"] = "en";
  auto result = start(meeting, "interpreter", Json::object());  // no playback thread is registered
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "interpreter voice lane failed to start: TTS playback is not available");
  ASSERT_TRUE(relay->wait_until([](auto& c, auto&) { return !c.empty() && c[0].close_received; }))
      << "the connected meeting lane is closed again";
  EXPECT_FALSE(active());
}

}  // namespace
}  // namespace tolvex::session
