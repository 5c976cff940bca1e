// Command bodies through the dispatcher: history, telemetry pieces, the installation id, devices, the driver
// probe, permissions and settings links, on a temporary data dir and the simulated audio hardware.
#include "commands.hpp"

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "passthrough.hpp"
#include "platform/avfoundation/capture_device.hpp"
#include "platform/coreaudio/control.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"
#include "run/inner.hpp"
#include "state.hpp"

namespace tolvex::commands {
namespace {

namespace fs = std::filesystem;
using platform::webview::App;
using platform::webview::AppHandle;
using platform::webview::InvokeAnswer;
using platform::webview::Invocation;
using platform::webview::Paths;
using platform::webview::Resolver;

// Each test gets its own app with data and log folders under a temp dir named after the test, with
// the real dispatcher installed, so commands run exactly as from the webview.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps tests apart from each other, and remove_all clears anything
    // an earlier aborted run left behind.
    root_ = fs::path(::testing::TempDir()) /
            ("commands-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    app_ = App::create({}, Paths{root_ / "data", root_ / "logs"});
    app_->set_command_handler(run::inner::invoke_handler);
    // Both simulated audio backends are reset here as well as in TearDown, so devices,
    // authorization and prompts set by any earlier test never carry over.
    platform::coreaudio::control::reset();
    platform::avfoundation::control::reset();
  }
  void TearDown() override {
    platform::coreaudio::control::reset();
    platform::avfoundation::control::reset();
    fs::remove_all(root_);
  }

  // Runs one command and waits for its answer. The resolver may fire on another thread, so the
  // answer passes through a promise that the lambda keeps alive. It is flattened to "value:" or
  // "error:" followed by the answer text, so each check is a single string compare.
  std::string call(const std::string& cmd, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<InvokeAnswer>>();
    auto answer = promise->get_future();
    app_->invoke(Invocation{app_, cmd, *json::parse(args), "main",
                            Resolver([promise](InvokeAnswer a) { promise->set_value(std::move(a)); })});
    auto a = answer.get();
    return (a.kind == InvokeAnswer::Kind::Error ? "error:" : "value:") + a.text;
  }

  fs::path root_;
  AppHandle app_;
};

TEST_F(CommandsTest, HistoryCommandsWorkBeforeAnyTranscriptAndRefuseNamesOutsideTheFolder) {
  EXPECT_EQ(call("list_history"), "value:[]");
  EXPECT_EQ(call("delete_all_history"), "value:null");
  // Names that climb out of the history folder or contain a separator fail on the name alone,
  // before any file is touched.
  EXPECT_EQ(call("read_history", R"({"fileName":"../settings.json"})"), "error:invalid history file name");
  EXPECT_EQ(call("delete_history", R"({"fileName":"a/b.jsonl"})"), "error:invalid history file name");
  // A well-formed name for a file that does not exist passes the name check and fails at the read.
  // The error therefore carries the operating system's message instead of the name error.
  auto missing = call("read_history", R"({"fileName":"1-s.jsonl"})");
  EXPECT_TRUE(missing.starts_with("error:") && missing.find("os error 2") != std::string::npos) << missing;

  fs::create_directories(root_ / "data" / "history");
  std::ofstream(root_ / "data" / "history" / "1700000000000-s1.jsonl")
      << R"({"type":"session.meta","sessionId":"s1","startedAtMs":1700000000000})" << "\n";
  // substr(6) strips the "value:" prefix that call adds.
  auto listed = json::parse(call("list_history").substr(6));
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(call("delete_history", R"({"fileName":"1700000000000-s1.jsonl"})"), "value:null");
  EXPECT_EQ(call("list_history"), "value:[]");
}

// The whole answer text is compared, so the second call must return the same id instead of
// producing a new one.
TEST_F(CommandsTest, InstallationIdIsTheSameForTheWholeRun) {
  auto first = call("installation_id");
  ASSERT_TRUE(first.starts_with("value:{\"installationId\":")) << first;
  EXPECT_EQ(call("installation_id"), first);
}

// No AppState is managed in this test. Each recorder still answers null, including a beacon with
// no locale key at all.
TEST_F(CommandsTest, TelemetryCommandsAnswerNullWithDiagnosticsOff) {
  EXPECT_EQ(call("record_caption_latency", R"({"data":{"p50Ms":1}})"), "value:null");
  EXPECT_EQ(call("record_client_event", R"({"event":"first_caption","sessionId":null,"data":null})"), "value:null");
  EXPECT_EQ(call("record_env_beacon", R"({"locale":"de-CH"})"), "value:null");
  EXPECT_EQ(call("record_env_beacon", "{}"), "value:null");
}

// Case one keeps 120 and 12, but nulls 450.5 for its fraction, -1 for its sign and the missing
// captionMode. Case two rejects 12.0 despite its whole value and the string "9", and drops the
// unknown key. A non-object gives an all-null record. Keys dump in sorted order.
TEST(CommandPieces, LatencyObjectKeepsOnlyNonNegativeIntegersAndAStringMode) {
  struct Case {
    const char* data;
    const char* record;
  } cases[] = {
      {R"({"p50Ms":120,"p95Ms":450.5,"maxMs":-1,"samples":12})",
       R"({"captionMode":null,"maxMs":null,"p50Ms":120,"p95Ms":null,"samples":12})"},
      {R"({"captionMode":"live","p50Ms":12.0,"maxMs":"9","other":1})",
       R"({"captionMode":"live","maxMs":null,"p50Ms":null,"p95Ms":null,"samples":null})"},
      {"[1,2]", R"({"captionMode":null,"maxMs":null,"p50Ms":null,"p95Ms":null,"samples":null})"},
  };
  for (auto& c : cases) EXPECT_EQ(json::dump(latency_object(*json::parse(c.data))), c.record) << c.data;
}

// Only top-level strings are cut, from 300 to 128 characters. The nested string and the number
// pass through unchanged, and a non-object scalar is returned as it was.
TEST(CommandPieces, ClientEventDataCutsTopLevelStringsAndReplacesOversizedData) {
  std::string long_text(300, 'a');
  auto cut = client_event_data(json::Json{{"step", long_text}, {"nested", {{"deep", long_text}}}, {"n", 3}});
  EXPECT_EQ(cut["step"], std::string(128, 'a'));
  EXPECT_EQ(cut["nested"]["deep"], long_text);
  EXPECT_EQ(cut["n"], 3);
  // 200 ten-character strings make data large enough that the whole value is replaced by the
  // truncated marker instead of being cut.
  json::Json big = json::Json::array();
  for (int i = 0; i < 200; ++i) big.push_back("0123456789");
  EXPECT_EQ(json::dump(client_event_data(big)), R"({"truncated":true})");
  EXPECT_EQ(json::dump(client_event_data(json::Json("plain"))), R"("plain")");
}

// Besides ASCII whitespace, no-break space, ideographic space, line separator and paragraph
// separator are trimmed at both ends. An em space inside the text stays.
TEST(CommandPieces, TrimUnicodeDropsEveryKindOfSpaceAtTheEndsOnly) {
  EXPECT_EQ(trim_unicode(" \t\n report \r\n"), "report");
  EXPECT_EQ(trim_unicode("\u00a0\u3000two words\u2029"), "two words");
  EXPECT_EQ(trim_unicode("inner\u2003space"), "inner\u2003space");
  EXPECT_EQ(trim_unicode(" \n \u2028 "), "");
  EXPECT_EQ(trim_unicode(""), "");
}

// Even blank text answers diag_disabled, so the diagnostics check comes before any check on the
// text. A missing key fails earlier still, in argument decoding, with the dispatcher's own
// message.
TEST_F(CommandsTest, SubmitReportAnswersDiagDisabledFirstWhileDiagnosticsAreOff) {
  app_->manage(std::make_shared<state::AppState>());
  EXPECT_EQ(call("submit_report", R"({"text":"  \n "})"), "error:diag_disabled");
  EXPECT_EQ(call("submit_report", R"({"text":"the captions stopped"})"), "error:diag_disabled");
  EXPECT_EQ(call("submit_report", "{}"),
            "error:invalid args `text` for command `submit_report`: command submit_report missing required key text");
}

// Counting is by code point rather than byte: "é" takes two UTF-8 bytes but counts once. A limit
// beyond the text's length returns the whole text.
TEST(CommandPieces, FirstCharsCountsScalarValues) {
  EXPECT_EQ(first_chars("héllo", 2), "hé");
  EXPECT_EQ(first_chars("日本語テキスト", 3), "日本語");
  EXPECT_EQ(first_chars("ab", 64), "ab");
  EXPECT_EQ(first_chars("", 3), "");
}

// Only the exact lowercase pane names map to a settings URL. A wrong case or an empty name is
// refused and opens nothing.
TEST_F(CommandsTest, PrivacyAndSoundLinksOpenOnlyTheKnownPanes) {
  struct Case {
    const char* args;
    std::string answer;
    const char* opened;
  } cases[] = {
      {R"({"pane":"microphone"})", "value:null",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {R"({"pane":"systemAudio"})", "value:null",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {R"({"pane":"Microphone"})", "error:unknown privacy pane: Microphone", nullptr},
      {R"({"pane":""})", "error:unknown privacy pane: ", nullptr},
  };
  for (auto& c : cases) {
    // opened_urls accumulates across calls, so the count taken before each call isolates that
    // case's effect.
    auto before = app_->opened_urls().size();
    EXPECT_EQ(call("open_privacy_settings", c.args), c.answer) << c.args;
    auto urls = app_->opened_urls();
    if (c.opened) {
      ASSERT_EQ(urls.size(), before + 1);
      EXPECT_EQ(urls.back(), c.opened);
    } else {
      EXPECT_EQ(urls.size(), before);
    }
  }
  EXPECT_EQ(call("open_sound_settings"), "value:null");
  EXPECT_EQ(app_->opened_urls().back(), "x-apple.systempreferences:com.apple.Sound-Settings.extension");
}

// Four authorization statuses map to three answers, with Restricted reported the same as Denied.
TEST_F(CommandsTest, MicPermissionStatusNamesTheThreeStates) {
  namespace av = platform::avfoundation;
  struct Case {
    av::AVAuthorizationStatus status;
    const char* answer;
  } cases[] = {{av::AVAuthorizationStatus::Authorized, R"(value:"granted")"},
               {av::AVAuthorizationStatus::NotDetermined, R"(value:"undetermined")"},
               {av::AVAuthorizationStatus::Denied, R"(value:"denied")"},
               {av::AVAuthorizationStatus::Restricted, R"(value:"denied")"}};
  for (auto& c : cases) {
    av::control::set_authorization_status(c.status);
    EXPECT_EQ(call("mic_permission_status"), c.answer);
  }
}

// Only devices with input buffers are listed, so the output-only speaker is left out. A device
// without a name is shown under its uid, and isDefault follows set_default_input. With no virtual
// driver added, the probe reports every field as absent or false.
TEST_F(CommandsTest, DevicesListInputsAndTheProbeReportsAMachineWithoutTheDriver) {
  namespace ca = platform::coreaudio::control;
  ca::DeviceSpec mic{.uid = "mic-1", .name = "Built-in Microphone", .input_buffers = {1}};
  ca::DeviceSpec unnamed{.uid = "usb-2", .name = std::nullopt, .input_buffers = {2}};
  ca::DeviceSpec speaker{.uid = "spk-1", .name = "Speakers", .output_channels = 2};
  ASSERT_TRUE(ca::add_device(mic));
  ASSERT_TRUE(ca::add_device(unnamed));
  ASSERT_TRUE(ca::add_device(speaker));
  ASSERT_TRUE(ca::set_default_input("usb-2"));
  EXPECT_EQ(call("list_capture_devices"),
            R"(value:[{"id":"mic-1","name":"Built-in Microphone","isDefault":false},)"
            R"({"id":"usb-2","name":"usb-2","isDefault":true}])");
  EXPECT_EQ(call("probe_virtual_mic"),
            R"(value:{"cable":null,"bundlePresent":false,"sinkFound":false,"installedVersion":null,)"
            R"("driverOutdated":false,"krispPresent":false})");
  EXPECT_EQ(call("installed_driver_version"), "value:null");
}

TEST_F(CommandsTest, MicPromptAnswersTheUsersChoiceAndRearmsTheRawVoiceLane) {
  namespace av = platform::avfoundation;
  // Until a PassthroughController is managed, commands that take it fail in the dispatcher, which
  // names the missing parameter.
  EXPECT_EQ(call("get_mic_link_status"),
            "error:state not managed for parameter `passthrough` of command `get_mic_link_status`");
  EXPECT_EQ(call("request_mic_permission"),
            "error:state not managed for parameter `passthrough` of command `request_mic_permission`");
  app_->manage(std::make_shared<passthrough::PassthroughController>());
  EXPECT_EQ(call("get_mic_link_status"), "value:null");

  struct Case {
    av::AVAuthorizationStatus before;
    std::optional<bool> answer;
    const char* result;
  } cases[] = {
      {av::AVAuthorizationStatus::NotDetermined, true, "value:true"},
      {av::AVAuthorizationStatus::NotDetermined, false, "value:false"},
      {av::AVAuthorizationStatus::Authorized, std::nullopt, "value:true"},
      {av::AVAuthorizationStatus::Denied, std::nullopt, "value:false"},
  };
  // An undecided status prompts and returns the simulated answer. Authorized and Denied answer
  // straight from the status with no prompt answer set; a prompt that opened with no answer would
  // stay open until dropped.
  for (auto& c : cases) {
    // The reset between cases clears the prompt state left by the previous case.
    av::control::reset();
    av::control::set_authorization_status(c.before);
    av::control::set_prompt_answer(c.answer);
    EXPECT_EQ(call("request_mic_permission"), c.result);
  }
  // The lane was armed again after the answers: without a configuration it reports its link off.
  EXPECT_NE(call("get_mic_link_status"), "value:null");

  // A prompt closed without an answer ends the wait at once.
  av::control::reset();
  av::control::set_prompt_answer(std::nullopt);
  // The call blocks while the prompt is open, so it runs on another thread. The spin makes sure
  // the prompt exists before it is dropped.
  auto pending = std::async(std::launch::async, [this] { return call("request_mic_permission"); });
  while (av::control::open_prompts() == 0) std::this_thread::yield();
  // Dropping the prompt closes it with no answer, and the command returns the timeout text at once
  // instead of waiting out any clock.
  av::control::drop_prompts();
  EXPECT_EQ(pending.get(), "error:microphone permission prompt timed out");
}

// Wrongly typed arguments fail in decoding, with the field and command named and the reader's
// message appended. A well-formed list of nine labels gets past decoding and fails in the body,
// because this app has no tray.
TEST_F(CommandsTest, TrayLabelsAndOverlayLayoutRefuseMalformedRecordsWithTheirReadersText) {
  auto labels = call("set_tray_labels", R"({"labels":7})");
  EXPECT_TRUE(labels.starts_with("error:invalid args `labels` for command `set_tray_labels`: ")) << labels;
  auto layout = call("apply_overlay_layout", R"({"layout":"big"})");
  EXPECT_TRUE(layout.starts_with("error:invalid args `layout` for command `apply_overlay_layout`: ")) << layout;
  EXPECT_EQ(call("set_tray_labels", R"({"labels":["a","b","c","d","e","f","g","h","i"]})"),
            "error:tray not initialized");
}

}  // namespace
}  // namespace tolvex::commands
