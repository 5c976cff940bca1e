// The command dispatcher through the application's invoke path: name matching, argument decoding with its
// failure texts, synchronous and asynchronous answers, and the commands that are not built yet.
#include "run/inner.hpp"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"

namespace tolvex::run::inner {
namespace {

using platform::webview::App;
using platform::webview::AppHandle;
using platform::webview::InvokeAnswer;
using platform::webview::InvokePayload;
using platform::webview::Invocation;
using platform::webview::Paths;
using platform::webview::Resolver;

// "value:JSON", "error:TEXT" or "bytes:N".
std::string call_payload(const AppHandle& app, const std::string& cmd, InvokePayload payload) {
  // The promise sits behind a shared_ptr so the resolver lambda can hold it by value; whichever
  // thread runs the resolver can then set it without depending on this frame.
  auto promise = std::make_shared<std::promise<InvokeAnswer>>();
  auto answer = promise->get_future();
  // The invocation names "main" as the calling window, and its resolver is the only way the answer
  // comes back.
  app->invoke(Invocation{app, cmd, std::move(payload), "main",
                         Resolver([promise](InvokeAnswer a) { promise->set_value(std::move(a)); })});
  // If a command never calls its resolver, this get blocks indefinitely.
  auto a = answer.get();  // asynchronous commands answer from a runtime thread
  // Each answer kind becomes a tagged string, so a single string comparison can check both the
  // kind and the content.
  switch (a.kind) {
    case InvokeAnswer::Kind::Value:
      return "value:" + a.text;
    case InvokeAnswer::Kind::Error:
      return "error:" + a.text;
    case InvokeAnswer::Kind::Bytes:
      // A bytes answer is reduced to its length, so a two-byte answer reads "bytes:2" and the
      // content itself is never compared.
      return "bytes:" + std::to_string(a.bytes.size());
  }
  // Reached only if kind holds a value outside the three enumerators; the caller then gets an
  // empty string.
  return {};
}

// Parses the argument text and sends it as a JSON payload; a parse failure is reported together
// with the text that failed.
std::string call(const AppHandle& app, const std::string& cmd, std::string_view args) {
  auto parsed = json::parse(args);
  EXPECT_TRUE(parsed) << args;
  return call_payload(app, cmd, InvokePayload(*parsed));
}

// Each case gets a fresh App with data and log folders under the test temp directory and the real
// invoke_handler, but assemble is never called, so no state is managed. A command whose arguments
// decode therefore reaches a state lookup and answers "state not managed", which is how these
// cases tell successful decoding apart from refusal.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first argument is empty, and only the two folders are given.
    app_ = App::create({}, Paths{::testing::TempDir() + "/dispatch/data", ::testing::TempDir() + "/dispatch/logs"});
    app_->set_command_handler(invoke_handler);
  }
  AppHandle app_;
};

// Decoding failures all take the form "invalid args `KEY` for command `CMD`: " followed by the
// reader's text. For an unsigned 8-bit value, 256 and 300 are out of range, and 2.5, 250.0 and 1e2
// are refused by type even when whole; 1e2 is echoed as `100.0`. An extra key is ignored, and an
// array such as [true] is not read by position, so it counts as a missing key. Keys are checked in
// declared order, which is why `kind` fails before `relayUrl` whatever order the JSON uses.
TEST_F(DispatcherTest, DecodesArgumentsOrRefusesWithTheWrappedReaderText) {
  // One row: command name, argument JSON text, and the full tagged answer expected from call.
  struct Case {
    const char* cmd;
    const char* args;
    std::string answer;
  } cases[] = {
      // unsigned 8-bit
      {"set_voice_monitor_gain", "{}",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: command set_voice_monitor_gain missing "
       "required key gain"},
      {"set_voice_monitor_gain", R"({"gain":300})",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: invalid value: integer `300`, expected an "
       "unsigned 8-bit integer"},
      {"set_voice_monitor_gain", R"({"gain":256})",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: invalid value: integer `256`, expected an "
       "unsigned 8-bit integer"},
      {"set_voice_monitor_gain", R"({"gain":2.5})",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: invalid type: floating point `2.5`, expected "
       "an unsigned 8-bit integer"},
      {"set_voice_monitor_gain", R"({"gain":250.0})",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: invalid type: floating point `250.0`, "
       "expected an unsigned 8-bit integer"},
      {"set_voice_monitor_gain", R"({"gain":1e2})",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: invalid type: floating point `100.0`, "
       "expected an unsigned 8-bit integer"},
      {"set_voice_monitor_gain", R"({"gain":-1})",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: invalid value: integer `-1`, expected an "
       "unsigned 8-bit integer"},
      {"set_voice_monitor_gain", R"({"gain":null})",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: invalid type: null, expected an unsigned "
       "8-bit integer"},
      {"set_voice_monitor_gain", R"({"gain":"5"})",
       "error:invalid args `gain` for command `set_voice_monitor_gain`: invalid type: string \"5\", expected an "
       "unsigned 8-bit integer"},
      {"set_voice_monitor_gain", R"({"gain":250,"extra":[1]})", "error:state not managed for parameter `playback` of command `set_voice_monitor_gain`"},
      {"set_voice_monitor_gain", R"({"gain":0})", "error:state not managed for parameter `playback` of command `set_voice_monitor_gain`"},
      // boolean
      {"set_card_visible", R"({"visible":"yes"})",
       "error:invalid args `visible` for command `set_card_visible`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"set_card_visible", R"({"visible":1})",
       "error:invalid args `visible` for command `set_card_visible`: invalid type: integer `1`, expected a boolean"},
      {"set_card_visible", "[true]",
       "error:invalid args `visible` for command `set_card_visible`: command set_card_visible missing required key "
       "visible"},
      // unsigned 32-bit
      {"drop_voice_utterance", R"({"utteranceId":4294967295})", "error:state not managed for parameter `state` of command `drop_voice_utterance`"},
      {"report_card_height", R"({"height":4294967296})",
       "error:invalid args `height` for command `report_card_height`: invalid value: integer `4294967296`, expected "
       "an unsigned 32-bit integer"},
      // optional: absent, null and a value all run the body
      {"drop_voice_utterance", "{}", "error:state not managed for parameter `state` of command `drop_voice_utterance`"},
      {"drop_voice_utterance", R"({"utteranceId":null})", "error:state not managed for parameter `state` of command `drop_voice_utterance`"},
      {"drop_voice_utterance", R"({"utteranceId":7})", "error:state not managed for parameter `state` of command `drop_voice_utterance`"},
      {"drop_voice_utterance", R"({"utteranceId":-7})",
       "error:invalid args `utteranceId` for command `drop_voice_utterance`: invalid value: integer `-7`, expected "
       "an unsigned 32-bit integer"},
      {"drop_voice_utterance", R"({"utteranceId":7.5})",
       "error:invalid args `utteranceId` for command `drop_voice_utterance`: invalid type: floating point `7.5`, "
       "expected an unsigned 32-bit integer"},
      // 64-bit float: any number
      {"resize_overlay_box", R"({"dw":1,"dh":-2.5,"anchor":"se"})", "error:overlay window not found"},
      {"resize_overlay_box", R"({"dw":"1","dh":0,"anchor":"se"})",
       "error:invalid args `dw` for command `resize_overlay_box`: invalid type: string \"1\", expected a 64-bit "
       "float"},
      {"resize_overlay_box", R"({"dw":1,"dh":0})",
       "error:invalid args `anchor` for command `resize_overlay_box`: command resize_overlay_box missing required "
       "key anchor"},
      // enumerations
      {"set_lane_mode", R"({"mode":"direct"})", "error:Direct needs the raw-voice lane, which is not armed"},
      {"set_lane_mode", R"({"mode":"Direct"})",
       "error:invalid args `mode` for command `set_lane_mode`: unknown variant `Direct`, expected `interpret` or "
       "`direct`"},
      {"record_client_event", R"({"event":"signed_out"})",
       "error:invalid args `event` for command `record_client_event`: unknown variant \"signed_out\", expected a "
       "client event name"},
      {"record_client_event", R"({"event":3})",
       "error:invalid args `event` for command `record_client_event`: invalid type: integer `3`, expected a client "
       "event name"},
      // JSON value: null is a value; a further key is ignored; declared order decides which failure comes first
      {"start_session", R"({"config":null,"sessionId":"x"})", "error:state not managed for parameter `state` of command `start_session`"},
      {"start_session", "{}",
       "error:invalid args `config` for command `start_session`: command start_session missing required key config"},
      {"start_session", R"({"kind":3,"config":{}})",
       "error:invalid args `kind` for command `start_session`: invalid type: integer `3`, expected a string"},
      {"start_session", R"({"config":{},"relayUrl":false,"kind":3})",
       "error:invalid args `relayUrl` for command `start_session`: invalid type: boolean `false`, expected a string"},
      // records of other modules arrive as objects
      {"set_passthrough_config", R"({"config":[1],"interpreterReady":true})",
       "error:invalid args `config` for command `set_passthrough_config`: invalid type: a sequence, expected a map"},
      {"set_passthrough_config", R"({"config":null})",
       "error:invalid args `interpreterReady` for command `set_passthrough_config`: command set_passthrough_config "
       "missing required key interpreterReady"},
      // text
      {"read_history", "{}",
       "error:invalid args `fileName` for command `read_history`: command read_history missing required key "
       "fileName"},
      {"open_privacy_settings", R"({"pane":{}})",
       "error:invalid args `pane` for command `open_privacy_settings`: invalid type: a map, expected a string"},
  };
  // A failing row prints its command and arguments, so a broken case can be found in the table.
  for (auto& c : cases) EXPECT_EQ(call(app_, c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
}

// With a bytes payload, a command that declares JSON arguments fails on its first key with a
// bytes-specific text. mic_permission_status declares none, so it still runs and answers a value.
TEST_F(DispatcherTest, ABytesPayloadFailsEveryJsonArgumentButNotACommandWithoutOne) {
  EXPECT_EQ(call_payload(app_, "set_card_visible", InvokePayload(std::vector<std::uint8_t>{1, 2})),
            "error:invalid args `visible` for command `set_card_visible`: command set_card_visible expected a value "
            "for key visible but the IPC call used a bytes payload");
  // Only the "value:" prefix is compared, so the value's content is left unchecked.
  EXPECT_EQ(call_payload(app_, "mic_permission_status", InvokePayload(std::vector<std::uint8_t>{1})).substr(0, 6), "value:");
}

// Lookup is byte-exact: changed case, a leading or trailing space, a hyphen for an underscore, a
// truncated or extended name, a trailing newline and the empty name all get the not-found text.
TEST_F(DispatcherTest, NamesMatchExactlyOrAreNotFound) {
  // The loop variable is a std::string so it can be concatenated into the expected error text.
  for (std::string name : {"Get_session_state", "get_session_state ", " get_session_state", "get-session-state",
                           "x", "", "get_session_stat", "record_caption_latency_", "start_oauth_listener\n"})
    EXPECT_EQ(call(app_, name, "{}"), "error:Command " + name + " not found") << name;
  // The correctly spelled name is answered, which shows the refusals above come from the spelling
  // alone.
  EXPECT_EQ(call(app_, "get_session_state", "{}").substr(0, 6), "value:");
}

// The table is checked for its size, for no repeated names and for name lengths, and every pending
// command must be one of its entries.
TEST(CommandTable, HoldsFiftyThreeDistinctNamesOfElevenToTwentyNineCharacters) {
  auto names = command_names();
  ASSERT_EQ(names.size(), 53u);
  // A duplicate would collapse in the set and leave it smaller than 53, failing the next check.
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 53u);
  for (auto name : names) {
    EXPECT_GE(name.size(), 11u) << name;
    EXPECT_LE(name.size(), 29u) << name;
  }
  // Every pending name must also be a registered command, so pending ones are dispatched like the
  // rest and differ only in their answer.
  for (auto name : pending_command_names()) EXPECT_TRUE(distinct.contains(name)) << name;
}

// Pending commands decode their arguments first and then refuse with "not available yet: NAME", so
// a single object must satisfy every one of them.
TEST_F(DispatcherTest, EveryPendingCommandAnswersItsNotAvailableTextOnceItsArgumentsDecode) {
  // Arguments that satisfy every pending command's declared keys.
  auto args = json::parse(R"({"config":{},"mode":"interpret","gain":1,"interpreterReady":true,"id":"x",
      "on":true,"layout":{},"hidden":true,"dw":0,"dh":0,"anchor":"n","visible":true,"collapsed":true,
      "height":1,"labels":{},"text":"t"})");
  // Without this check, a typo in the shared JSON would show up as a wrong answer for every
  // pending command.
  ASSERT_TRUE(args);
  // Extra keys are ignored during decoding, so each command takes only the keys it declares from
  // the shared object.
  for (auto name : pending_command_names())
    EXPECT_EQ(call_payload(app_, std::string(name), InvokePayload(*args)), "error:not available yet: " + std::string(name));
}

}  // namespace
}  // namespace tolvex::run::inner
