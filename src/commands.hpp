// The pages' named commands: one call's arguments as the dispatcher decodes them (`Call`), what a command
// answers (`Reply`), and the bodies. Synchronous bodies run on the main thread; asynchronous ones run as tasks
// of the async runtime, moving blocking work to its blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "audio/lane_mode.hpp"
#include "audio/output.hpp"
#include "audio/sources.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview/invoke.hpp"

namespace tolvex::passthrough {
class PassthroughController;
struct PassthroughConfig;
}  // namespace tolvex::passthrough

namespace tolvex::commands {

using platform::webview::AppHandle;
using platform::webview::Invocation;

// A value answer as JSON text, or raw bytes (answered as the bridge's binary frame).
struct Answer {
  std::string json = "null";
  std::optional<std::vector<std::uint8_t>> bytes;
};
using Reply = Result<Answer>;

inline Answer null_answer() { return {}; }
template <class J>
Answer value(const J& v) {
  return {json::dump(v), std::nullopt};
}
inline Answer bytes_answer(std::vector<std::uint8_t> bytes) { return {{}, std::move(bytes)}; }

// The names of the pages' client events, in declaration order.
enum class ClientEvent {
  SignedIn,
  WizardStep,
  DriverInstall,
  VirtualMicProbe,
  MicCheck,
  SessionStart,
  FirstCaption,
  InterpreterSummary
};
std::string_view client_event_name(ClientEvent event);
std::optional<ClientEvent> client_event_from_name(std::string_view name);

// A record of another module's, taken as its JSON object and handed on as it is.
struct RecordArg {
  json::Json value;
};

// --- decoding one JSON argument: the value, or the reader's description of the mismatch.
std::string describe_found(const json::Json& value);
Result<std::string> decode_text(const json::Json& value);
Result<bool> decode_bool(const json::Json& value);
Result<std::uint8_t> decode_u8(const json::Json& value);
Result<std::uint32_t> decode_u32(const json::Json& value);
Result<double> decode_f64(const json::Json& value);
Result<ClientEvent> decode_client_event(const json::Json& value);
Result<RecordArg> decode_record(const json::Json& value);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Result<T> decode(const json::Json& value) {
  if constexpr (std::is_same_v<T, std::string>) return decode_text(value);
  else if constexpr (std::is_same_v<T, bool>) return decode_bool(value);
  else if constexpr (std::is_same_v<T, std::uint8_t>) return decode_u8(value);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return decode_u32(value);
  else if constexpr (std::is_same_v<T, double>) return decode_f64(value);
  else if constexpr (std::is_same_v<T, json::Json>) return value;
  else if constexpr (std::is_same_v<T, audio::LaneMode>) return audio::lane_mode_from_json(value);
  else if constexpr (std::is_same_v<T, ClientEvent>) return decode_client_event(value);
  else if constexpr (std::is_same_v<T, RecordArg>) return decode_record(value);
  else static_assert(sizeof(T) == 0, "no decoder for this argument type");
}

// One call, owned from dispatch to answer.
class Call {
 public:
  explicit Call(Invocation invocation) : invocation_(std::move(invocation)) {}

  const std::string& command() const { return invocation_.cmd; }
  const AppHandle& app() const { return invocation_.app; }
  const std::string& window() const { return invocation_.window; }

  // The argument under `key`; T = std::optional<U> takes an absent key or null as none. The error is the
  // whole answer ("invalid args `key` for command `name`: ...").
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return fail(wrap(key, found.error()));
    const json::Json* v = *found;
    if constexpr (is_optional<T>::value) {
      if (!v || v->is_null()) return T{};
      auto decoded = decode<typename T::value_type>(*v);
      if (!decoded) return fail(wrap(key, decoded.error()));
      return T{std::move(*decoded)};
    } else {
      if (!v) return fail(wrap(key, fmt::format("command {} missing required key {}", command(), key)));
      auto decoded = decode<T>(*v);
      if (!decoded) return fail(wrap(key, decoded.error()));
      return std::move(*decoded);
    }
  }

  // A managed state object; its absence is a build fault, answered with the parameter's and command's names.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view parameter) const {
    auto found = app()->template try_state<T>();
    if (!found) return fail(state_not_managed(parameter));
    return found;
  }

  // Answers the page (once; later answers are dropped).
  void answer(Reply reply);

  // The argument failure text for `key` with a detail of another module's reader.
  std::string invalid_args(std::string_view key, std::string_view detail) const { return wrap(key, detail); }

 private:
  // The argument's JSON, nullptr when absent; an error text for a bytes payload.
  Result<const json::Json*> lookup(std::string_view key) const;
  std::string wrap(std::string_view key, std::string_view detail) const;
  std::string state_not_managed(std::string_view parameter) const;

  Invocation invocation_;
};

// The answer for a command whose body this build does not carry yet: "not available yet: {name}".
Reply not_available(const Call& call);

// --- bodies. Each decodes its own arguments from the call, in their declared order.
using SyncBody = Reply (*)(Call&);
using AsyncBody = boost::asio::awaitable<Reply> (*)(Call&);

// session state
Reply get_session_state(Call& call);
// session start, stop and control
boost::asio::awaitable<Reply> start_session(Call& call);
boost::asio::awaitable<Reply> stop_session(Call& call);
boost::asio::awaitable<Reply> resume_voice_lane(Call& call);
boost::asio::awaitable<Reply> drop_voice_utterance(Call& call);
Reply set_lane_mode(Call& call);
Reply set_voice_monitor_gain(Call& call);
boost::asio::awaitable<Reply> begin_capture_keybind(Call& call);
Reply cancel_capture_keybind(Call& call);
Reply restart_app(Call& call);
inline constexpr auto kDropReplyWait = std::chrono::milliseconds(500);
// checks, voice preview and self-introduction
boost::asio::awaitable<Reply> check_microphone_level(Call& call);
boost::asio::awaitable<Reply> run_system_audio_check(Call& call);
boost::asio::awaitable<Reply> run_virtual_mic_loopback_test(Call& call);
boost::asio::awaitable<Reply> play_voice_preview(Call& call);
boost::asio::awaitable<Reply> play_self_intro(Call& call);
// raw-voice lane settings and voice-mode hotkey
Reply set_passthrough_config(Call& call);
Reply set_voice_mode_hotkey(Call& call);
// history
boost::asio::awaitable<Reply> list_history(Call& call);
boost::asio::awaitable<Reply> read_history(Call& call);
boost::asio::awaitable<Reply> delete_history(Call& call);
boost::asio::awaitable<Reply> delete_all_history(Call& call);
// reports and telemetry
boost::asio::awaitable<Reply> submit_report(Call& call);
boost::asio::awaitable<Reply> record_env_beacon(Call& call);
Reply record_client_event(Call& call);
Reply record_caption_latency(Call& call);
Reply installation_id(Call& call);
// devices, driver probe and permissions
boost::asio::awaitable<Reply> list_capture_devices(Call& call);
boost::asio::awaitable<Reply> probe_virtual_mic(Call& call);
Reply installed_driver_version(Call& call);
Reply mic_permission_status(Call& call);
Reply open_sound_settings(Call& call);
Reply open_privacy_settings(Call& call);
// driver installer, account, sign-in, caption fonts
boost::asio::awaitable<Reply> install_virtual_mic(Call& call);
boost::asio::awaitable<Reply> uninstall_virtual_mic(Call& call);
boost::asio::awaitable<Reply> auth_store_token(Call& call);
boost::asio::awaitable<Reply> auth_get_token(Call& call);
boost::asio::awaitable<Reply> auth_clear_token(Call& call);
boost::asio::awaitable<Reply> start_oauth_listener(Call& call);
boost::asio::awaitable<Reply> ensure_caption_font(Call& call);
boost::asio::awaitable<Reply> read_caption_font(Call& call);

// overlay, card and tray
boost::asio::awaitable<Reply> set_overlay_editing(Call& call);
Reply apply_overlay_layout(Call& call);
Reply set_overlay_hidden(Call& call);
Reply arm_overlay_drag(Call& call);
Reply resize_overlay_box(Call& call);
Reply open_captions_panel(Call& call);
Reply set_card_visible(Call& call);
Reply set_card_collapsed(Call& call);
Reply report_card_height(Call& call);
Reply push_mock_caption(Call& call);
Reply set_tray_labels(Call& call);
// microphone link and permission
Reply get_mic_link_status(Call& call);
boost::asio::awaitable<Reply> request_mic_permission(Call& call);
inline constexpr auto kPermissionPromptWait = std::chrono::seconds(300);

// --- pieces of the bodies, pure.
// `text` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);
inline constexpr std::size_t kReportChars = 4096;
// The first `max_chars` Unicode scalar values of `text`.
std::string first_chars(std::string_view text, std::size_t max_chars);
// The caption latency record of `data`: five keys, each null unless the argument carries the right form.
json::Json latency_object(const json::Json& data);
// Client event data with top-level strings redacted and cut, or {"truncated":true} when too long.
json::Json client_event_data(json::Json data);
inline constexpr std::size_t kClientStringChars = 128;
inline constexpr std::size_t kClientDataBytes = 1536;
inline constexpr std::size_t kEnvTextChars = 64;

// --- restart: the command asks the application to exit; the program entry starts it anew when this is set.
bool restart_requested();

// --- voice-mode hotkey. The accelerator this program holds, changed only by apply_voice_mode_hotkey.
struct VoiceModeHotkeyState {
  std::mutex mutex;
  std::optional<std::string> accelerator;
};
inline constexpr std::string_view kDefaultVoiceModeHotkey = "cmd-ctrl-i";
inline std::string_view default_voice_mode_hotkey() { return kDefaultVoiceModeHotkey; }
// The accelerator of a preset: none for "none"; the error for an id outside the table.
Result<std::optional<std::string>> hotkey_accelerator(std::string_view preset);
// The stored settings' "voiceModeHotkey" when it is a string.
std::optional<std::string> saved_voice_mode_hotkey(const json::Json* settings);
// Registers the preset's accelerator in place of the current one (the start-up sequence calls it too); the
// state object is registered on first use. Main thread.
Status apply_voice_mode_hotkey(const AppHandle& app, std::string_view preset);
Status register_voice_mode_hotkey(const AppHandle& app, const std::string& accelerator);
// The hotkey press: resumes a parked voice lane, otherwise flips the lane mode.
void on_voice_mode_hotkey(const AppHandle& app);
// The raw-voice lane's configuration and mic gate; the lane mode returns to interpret when the lane is unarmed.
// `config` null: none.
Status set_passthrough_config(const AppHandle& app, passthrough::PassthroughController& controller,
                              const passthrough::PassthroughConfig* config, bool interpreter_ready);

// --- microphone check: the accumulation of one check's frames and its verdict.
inline constexpr auto kMicCheckLength = std::chrono::seconds(5);
inline constexpr auto kMicCheckRecvWait = std::chrono::milliseconds(200);
inline constexpr float kVoicedRms = 0.01f;
inline constexpr float kClippedMagnitude = 0.98f;
inline constexpr std::uint64_t kMinSpeechMs = 1500;
inline constexpr double kLoudClipRatio = 0.001;
inline constexpr float kOkRmsDb = -26.0f;

struct MicCheckResult {
  std::optional<float> voiced_rms_db;
  std::uint64_t speech_ms = 0;
  std::string verdict;
};
// {"voicedRmsDb", "speechMs", "verdict", "osVolumePercent", "muted"}; the last two are always null here.
json::OrderedJson to_json(const MicCheckResult& result);

class MicCheckMeter {
 public:
  // Adds one frame; the meter level to emit after every fifth frame.
  std::optional<float> add(std::span<const audio::sources::StereoPair> samples);
  MicCheckResult result() const;

 private:
  std::uint32_t voiced_frames_ = 0;
  double rms_sum_ = 0;
  std::uint64_t voiced_pairs_ = 0;
  std::uint64_t clipped_pairs_ = 0;
  float peak_ = 0;
  std::uint32_t counter_ = 0;
};
// Listens to the capture engine for five seconds, emitting "mic-check-level" to "main".
MicCheckResult run_mic_check(const AppHandle& app, std::optional<std::string> device_uid,
                             Clock& clock = system_clock());

// --- the self-introduction recordings.
std::string_view intro_file_name(const std::optional<std::string>& voice);
Result<std::vector<std::int16_t>> load_intro_pcm(const AppHandle& app, const std::optional<std::string>& voice);
// Plays `pcm` into `sink` and waits until it has been played out; the sink's error text otherwise.
inline constexpr auto kPreviewPoll = std::chrono::milliseconds(10);
inline constexpr auto kPreviewStallLimit = std::chrono::seconds(5);
Status play_out(audio::output::OutputSink& sink, std::span<const std::int16_t> pcm, Clock& clock = system_clock());

namespace probe_virtual_mic_detail {
// The probe's record {cable, bundlePresent, sinkFound, installedVersion, driverOutdated, krispPresent}.
json::OrderedJson probe_blocking();
}  // namespace probe_virtual_mic_detail

}  // namespace tolvex::commands

namespace tolvex::commands {

// --- commands whose bodies this build does not carry yet: their arguments are still decoded as declared,
// so a page meets the same argument failures it will meet later, and then "not available yet: {name}".
enum class ArgType { Text, Bool, U8, U32, F64, JsonValue, Record, LaneMode, ClientEvent };
struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};
Reply pending(Call& call, std::span<const ArgSpec> args);

}  // namespace tolvex::commands
