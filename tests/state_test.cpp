/*
 * Tests the session snapshot and the free updater functions that change it through an application
 * handle. Plain SessionSnapshot tests call its methods directly and compare to_json_text output or
 * fields. Fixture tests manage a shared AppState in a real app, record emitted events, and check
 * that each updater leaves exactly one "session-state" event whose payload equals the snapshot
 * read back afterwards. The last groups cover an app with no AppState managed and the starting
 * values of AppState fields.
 */
#include "state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/webview/event_recorder.hpp"

namespace tolvex::state {
namespace {

using json::Json;
using platform::webview::App;
using platform::webview::EventRecorder;

// The exact JSON text of a default-constructed SessionSnapshot, key order included; later tests
// compare against it to show that rejected input left the state byte-for-byte untouched.
constexpr const char* kDefaultSnapshot =
    R"({"sessionId":null,"kind":"captions","status":"idle","startedAtMs":null,"languagePair":null,"monitorGain":20,)"
    R"("laneMode":"interpret","directSinceMs":null,"lastUtterance":null,"voiceLane":"off","voiceLaneCode":null,)"
    R"("overlayLocked":true,"overlayHidden":false,"cardVisible":true,"cardCollapsed":false,"cardForced":false})";

// Each test gets a fresh app and AppState. SetUp registers the state with the app before attaching
// the recorder, so every updater in the test body reaches this state and its emits are captured.
struct Fixture : ::testing::Test {
  AppHandle app = App::create({}, platform::webview::Paths{"/tmp/tolvex-state/data", "/tmp/tolvex-state/logs"});
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<EventRecorder> events;

  void SetUp() override {
    app->manage(state);
    events = std::make_unique<EventRecorder>(app);
  }
  SessionSnapshot snap() { return snapshot(app); }
  // The helpers parse raw text so tests can feed malformed shapes, such as a string or fractional
  // id, exactly as written.
  void relay(const char* text) { note_relay_utterance(app, Json::parse(text)); }
  void playback(const char* text) { note_playback(app, Json::parse(text)); }
};

TEST(SessionSnapshot, DefaultSerialisesByteForByte) { EXPECT_EQ(to_json_text(SessionSnapshot{}), kDefaultSnapshot); }

// Every optional field is set, so each key appears with a value; the expected text also shows that
// begin sets status to connecting and that monitorGain keeps its default 20.
TEST(SessionSnapshot, FullSnapshotKeepsKeyOrder) {
  SessionSnapshot s;
  s.begin("s-1", "interpreter", LanguagePair{"auto", "de"});
  s.started_at_ms = 1700000000000;
  s.lane_mode = audio::LaneMode::Direct;
  s.direct_since_ms = 1700000000500;
  s.last_utterance = Utterance{3, "hi", "hallo", "speaking"};
  s.voice_lane_code = "auth_required";
  EXPECT_EQ(to_json_text(s),
            R"({"sessionId":"s-1","kind":"interpreter","status":"connecting","startedAtMs":1700000000000,)"
            R"("languagePair":{"theirs":"auto","mine":"de"},"monitorGain":20,"laneMode":"direct",)"
            R"("directSinceMs":1700000000500,"lastUtterance":{"id":3,"sourceText":"hi","translatedText":"hallo",)"
            R"("status":"speaking"},"voiceLane":"off","voiceLaneCode":"auth_required","overlayLocked":true,)"
            R"("overlayHidden":false,"cardVisible":true,"cardCollapsed":false,"cardForced":false})");
}

// Both user choices and per-session fields get non-default values first. This shows which fields
// begin keeps (lane mode, direct-since time, gain, lock, card collapse and visibility) and which
// it resets.
TEST(SessionSnapshot, BeginKeepsUserChoicesAndResetsTheSessionView) {
  SessionSnapshot s;
  s.lane_mode = audio::LaneMode::Direct;
  s.direct_since_ms = 42;
  s.monitor_gain = 55;
  s.overlay_locked = false;
  s.card_collapsed = true;
  s.card_visible = false;
  s.overlay_hidden = true;
  s.card_forced = true;
  s.voice_lane = "ended";
  s.voice_lane_code = "x";
  s.started_at_ms = 9;
  // Adds a list entry so the test can check that begin empties the utterance list.
  s.utterance_mut(1);
  s.last_utterance = Utterance{1, "", "", "done"};

  s.begin("new", "captions", std::nullopt);
  EXPECT_EQ(s.lane_mode, audio::LaneMode::Direct);
  EXPECT_EQ(s.direct_since_ms, 42u);
  EXPECT_EQ(s.monitor_gain, 55);
  EXPECT_FALSE(s.overlay_locked);
  EXPECT_TRUE(s.card_collapsed);
  EXPECT_FALSE(s.card_visible);
  EXPECT_EQ(s.status, "connecting");
  EXPECT_EQ(s.voice_lane, "off");
  EXPECT_FALSE(s.voice_lane_code || s.started_at_ms || s.last_utterance);
  EXPECT_FALSE(s.overlay_hidden || s.card_forced);
  EXPECT_TRUE(s.utterances.empty());
  EXPECT_EQ(s.session_id, "new");
}

// Seventeen ids go in and sixteen remain, so id 1 is the one dropped and ids 2 to 17 stay in
// arrival order.
TEST(SessionSnapshot, UtteranceListKeepsTheNewestSixteen) {
  SessionSnapshot s;
  for (std::uint32_t id = 1; id <= 17; ++id)
    s.note_relay_utterance(Json{{"utteranceId", id}, {"status", "translating"}});
  ASSERT_EQ(s.utterances.size(), 16u);
  EXPECT_EQ(s.utterances.front().id, 2u);
  EXPECT_EQ(s.utterances.back().id, 17u);
}

// The id given is 2^32 + 5; its low 32 bits are 5, which is the id kept.
TEST(SessionSnapshot, UtteranceIdUsesTheLowThirtyTwoBits) {
  SessionSnapshot s;
  s.note_playback(Json{{"utteranceId", (1ull << 32) + 5}, {"state", "started"}});
  ASSERT_TRUE(s.last_utterance);
  EXPECT_EQ(s.last_utterance->id, 5u);
}

// Each updater runs alone after the recorder is cleared, so the single event belongs to it. Its
// payload must equal the snapshot read right after, meaning the emit carries the state the updater
// left rather than the one before.
TEST_F(Fixture, EveryUpdaterEmitsTheSnapshotItLeft) {
  std::vector<std::pair<const char*, std::function<void()>>> updaters = {
      {"begin_session", [&] { begin_session(app, "s", true, LanguagePair{"en", "fr"}); }},
      {"set_session_status", [&] { set_session_status(app, "s", "running"); }},
      {"mark_stopped", [&] { mark_stopped(app, "s"); }},
      {"reset_overlay_flags", [&] { reset_overlay_flags(app); }},
      {"set_lane_mode", [&] { set_lane_mode(app, audio::LaneMode::Direct, 77); }},
      {"set_monitor_gain", [&] { set_monitor_gain(app, 100); }},
      {"set_voice_lane_starting", [&] { set_voice_lane_starting(app); }},
      {"set_voice_lane_running", [&] { set_voice_lane_running(app); }},
      {"set_voice_lane_parked", [&] { set_voice_lane_parked(app); }},
      {"end_voice_lane", [&] { end_voice_lane(app, "relay_fatal"); }},
      {"fail_voice_lane", [&] { fail_voice_lane(app, std::nullopt); }},
      {"clear_utterances", [&] { clear_utterances(app); }},
      {"note_relay_utterance", [&] { relay(R"({"utteranceId":1,"status":"translating"})"); }},
      {"note_playback", [&] { playback(R"({"utteranceId":1,"state":"started"})"); }},
      {"set_card_visible", [&] { set_card_visible(app, false); }},
      {"set_card_collapsed", [&] { set_card_collapsed(app, true); }},
      {"set_card_state", [&] { set_card_state(app, true, std::nullopt); }},
      {"force_card", [&] { force_card(app); }},
      {"set_overlay_hidden", [&] { set_overlay_hidden(app, true); }},
      {"set_overlay_locked", [&] { set_overlay_locked(app, false); }},
  };
  for (auto& [name, run] : updaters) {
    events->clear();
    run();
    auto emitted = events->events();
    ASSERT_EQ(emitted.size(), 1u) << name;
    EXPECT_EQ(emitted[0].name, "session-state") << name;
    EXPECT_EQ(emitted[0].target, "") << name;  // to every window
    EXPECT_EQ(emitted[0].payload, to_json_text(snap())) << name;
  }
  // The updaters ran in list order, so these checks read the last write of each field. Gain 100,
  // the forced card, the hidden overlay and the unlocked overlay are not undone by later entries.
  auto final_state = snap();
  EXPECT_EQ(final_state.voice_lane, "ended");
  EXPECT_EQ(final_state.voice_lane_code, "relay_fatal");  // a failure without a code keeps the earlier one
  EXPECT_EQ(final_state.monitor_gain, 100);
  EXPECT_TRUE(final_state.card_forced && final_state.overlay_hidden && !final_state.overlay_locked);
}

// started_at_ms is stamped on the first running status; going back to connecting and then to
// running again keeps that first stamp.
TEST_F(Fixture, StatusChangesOnlyTheOwnSessionAndStampsTheFirstRun) {
  begin_session(app, "s1", false, std::nullopt);
  set_session_status(app, "s1", "running");
  auto first = snap().started_at_ms;
  ASSERT_TRUE(first);
  set_session_status(app, "s1", "connecting");
  set_session_status(app, "s1", "running");
  EXPECT_EQ(snap().started_at_ms, first);

  events->clear();
  // A session id that does not match leaves status unchanged, yet both calls still emit.
  set_session_status(app, "other", "error");
  mark_stopped(app, "other");
  EXPECT_EQ(snap().status, "running");
  EXPECT_EQ(events->count("session-state"), 2u);  // still emitted
  mark_stopped(app, "s1");
  EXPECT_EQ(snap().status, "stopped");
}

TEST_F(Fixture, PlaybackStatusWithoutUsableIdChangesNothingAndEmitsNothing) {
  // Four id shapes are rejected: negative, fractional, missing and string-typed. None emits, and
  // the snapshot stays identical to the default.
  for (const char* bad : {R"({"utteranceId":-1,"state":"started"})", R"({"utteranceId":2.5,"state":"started"})",
                          R"({"state":"started"})", R"({"utteranceId":"3","state":"started"})"})
    playback(bad);
  EXPECT_EQ(events->events().size(), 0u);
  EXPECT_EQ(to_json_text(snap()), kDefaultSnapshot);
  playback(R"({"utteranceId":3,"state":"progress"})");  // a usable id emits, even when nothing changes
  EXPECT_EQ(events->count("session-state"), 1u);
}

// Once playback has started, a later relay "done" for the same id replaces the translated text but
// keeps the speaking status, both in the shown utterance and in its list entry.
TEST_F(Fixture, SpeakingSurvivesTheRelaysDone) {
  relay(R"({"utteranceId":5,"status":"translating","sourceText":"hola","translatedText":"hello"})");
  playback(R"({"utteranceId":5,"state":"started"})");
  relay(R"({"utteranceId":5,"status":"done","translatedText":"hello there"})");
  auto s = snap();
  ASSERT_TRUE(s.last_utterance);
  EXPECT_EQ(*s.last_utterance, (Utterance{5, "hola", "hello there", "speaking"}));
  EXPECT_EQ(state->snapshot.utterances.back().status, "speaking");
}

// Ids 5, 6 and 7 are announced. Interrupting 5 while it is shown marks its entry dropped and moves
// the shown utterance to 6, the next newer id in the list.
TEST_F(Fixture, InterruptedShownUtteranceMovesToTheNextNewer) {
  for (int id : {5, 6, 7}) relay(("{\"utteranceId\":" + std::to_string(id) + ",\"status\":\"translating\"}").c_str());
  playback(R"({"utteranceId":5,"state":"started"})");
  playback(R"({"utteranceId":5,"state":"interrupted"})");
  auto s = snap();
  EXPECT_EQ(s.last_utterance->id, 6u);
  EXPECT_EQ(state->snapshot.utterances.front().status, "dropped");
}

// Playback for id 9, never announced by the relay, creates an entry with empty texts and speaking
// status.
TEST_F(Fixture, PlaybackOfAnUnannouncedUtteranceAddsIt) {
  playback(R"({"utteranceId":9,"state":"started"})");
  EXPECT_EQ(*snap().last_utterance, (Utterance{9, "", "", "speaking"}));
}

// In these cases, a different id replaces the shown utterance only when the shown one is finished
// and the new message is translating. A speaking one stays, and a done message alone never shows
// anything.
TEST(SessionSnapshot, RelayUtteranceDecidesWhatIsShown) {
  struct Case {
    const char* name;
    std::optional<Utterance> shown;
    const char* message;
    std::optional<Utterance> expected;
  } cases[] = {
      {"nothing shown, translating shows it", std::nullopt,
       R"({"utteranceId":1,"status":"translating","sourceText":"a"})", Utterance{1, "a", "", "translating"}},
      {"nothing shown, done shows nothing", std::nullopt, R"({"utteranceId":1,"status":"done"})", std::nullopt},
      {"same id finished, translating again replaces", Utterance{1, "old", "", "done"},
       R"({"utteranceId":1,"status":"translating","sourceText":"new"})", Utterance{1, "new", "", "translating"}},
      {"same id updates texts and keeps status", Utterance{1, "", "", "speaking"},
       R"({"utteranceId":1,"status":"done","translatedText":"t"})", Utterance{1, "", "t", "speaking"}},
      {"same id error marks it", Utterance{1, "", "", "speaking"}, R"({"utteranceId":1,"status":"error"})",
       Utterance{1, "", "", "error"}},
      {"other speaking stays", Utterance{2, "", "", "speaking"}, R"({"utteranceId":3,"status":"translating"})",
       Utterance{2, "", "", "speaking"}},
      {"other finished yields to translating", Utterance{2, "", "", "done"},
       R"({"utteranceId":3,"status":"translating"})", Utterance{3, "", "", "translating"}},
      {"other finished stays for done", Utterance{2, "", "", "done"}, R"({"utteranceId":3,"status":"done"})",
       Utterance{2, "", "", "done"}},
      {"status not a string counts as empty", std::nullopt, R"({"utteranceId":4,"status":1})", std::nullopt},
      {"negative id is ignored", Utterance{2, "", "", "done"}, R"({"utteranceId":-3,"status":"translating"})",
       Utterance{2, "", "", "done"}},
  };
  for (auto& c : cases) {
    SessionSnapshot s;
    if (c.shown) {
      // Seeds the list entry for the id with the same value as the shown utterance, so the list
      // and the shown copy agree before the message arrives.
      s.utterance_mut(c.shown->id) = *c.shown;
      s.last_utterance = c.shown;
    }
    s.note_relay_utterance(Json::parse(c.message));
    EXPECT_EQ(s.last_utterance, c.expected) << c.name;
  }
}

// set_card_state with a null visible keeps the earlier false while setting collapsed.
// fail_voice_lane without a code keeps auth_required and with a code replaces it, while
// end_voice_lane without a code clears it.
TEST_F(Fixture, CardStateAndVoiceLaneCodes) {
  set_card_visible(app, false);
  set_card_state(app, std::nullopt, true);
  EXPECT_FALSE(snap().card_visible);
  EXPECT_TRUE(snap().card_collapsed);

  end_voice_lane(app, "auth_required");
  fail_voice_lane(app, std::nullopt);
  EXPECT_EQ(snap().voice_lane_code, "auth_required");
  fail_voice_lane(app, "relay_fatal");
  EXPECT_EQ(snap().voice_lane_code, "relay_fatal");
  end_voice_lane(app, std::nullopt);
  EXPECT_EQ(snap().voice_lane_code, std::nullopt);
  set_voice_lane_parked(app);
  EXPECT_EQ(snap().voice_lane, "parked");
}

// clear_utterances empties the list, but the utterance already shown remains.
TEST_F(Fixture, ClearUtterancesKeepsTheShownOne) {
  relay(R"({"utteranceId":1,"status":"translating"})");
  clear_utterances(app);
  EXPECT_TRUE(state->snapshot.utterances.empty());
  EXPECT_TRUE(snap().last_utterance);
}

// The app is made to fail every emit; the gain change is still stored.
TEST_F(Fixture, EmitFailureKeepsTheChange) {
  app->fail_emits("closed");
  set_monitor_gain(app, 70);
  EXPECT_EQ(snap().monitor_gain, 70);
}

// No AppState is managed here, so the updaters emit nothing and snapshot returns the default.
TEST(AppStateMissing, UpdatersDoNothingAndSnapshotIsDefault) {
  auto app = App::create({}, platform::webview::Paths{"/tmp/x", "/tmp/y"});
  EventRecorder events(app);
  begin_session(app, "s", true, std::nullopt);
  note_playback(app, Json::parse(R"({"utteranceId":1,"state":"started"})"));
  EXPECT_EQ(events.events().size(), 0u);
  EXPECT_EQ(to_json_text(snapshot(app)), kDefaultSnapshot);
}

TEST(AppStateFields, StartValues) {
  AppState s;
  EXPECT_FALSE(s.capture_cancel->load());
  EXPECT_EQ(s.card_state.height, 420u);
  EXPECT_FALSE(s.card_state.collapsed);
  EXPECT_FALSE(s.overlay_rect || s.overlay_layout || s.history);
  EXPECT_EQ(s.overlay_padding, OverlayPadding{});
  EXPECT_EQ(s.overlay_moves, 0u);
  EXPECT_EQ(s.demo_captions, 0u);
  EXPECT_FALSE(s.overlay_editing || s.overlay_drag_armed);
}

}  // namespace
}  // namespace tolvex::state
