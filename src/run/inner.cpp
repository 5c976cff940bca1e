/*
 * Dispatches page invocations by name through a fixed table of commands. invoke_handler finds the
 * entry, wraps the invocation in a Call, and either runs a sync body inline and answers at once or
 * spawns run_async on the runtime, which answers when the body's task completes. An entry with
 * neither body answers through commands::pending after decoding its listed arguments.
 * command_names and pending_command_names expose the table's names, built once.
 */
#include "run/inner.hpp"

#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "commands.hpp"
#include "common/runtime.hpp"

namespace tolvex::run::inner {

namespace {

using commands::ArgSpec;
using commands::ArgType;
using commands::AsyncBody;
using commands::Call;
using commands::Reply;
using commands::SyncBody;

enum class Runs { Sync, Async };

// One table row; runs decides inline or spawned execution even for a row whose body is missing.
struct Command {
  std::string_view name;
  Runs runs;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
  std::span<const ArgSpec> pending_args;  // with neither body: the arguments to decode before the refusal
};

constexpr Command sync(std::string_view name, SyncBody body) { return {name, Runs::Sync, body, nullptr, {}}; }
constexpr Command async(std::string_view name, AsyncBody body) { return {name, Runs::Async, nullptr, body, {}}; }
// Builds a row with no body; its reply comes from commands::pending, which decodes args first.
constexpr Command pending(std::string_view name, Runs runs, std::span<const ArgSpec> args = {}) {
  return {name, runs, nullptr, nullptr, args};
}

namespace c = commands;

// The array size must equal the entry count (53): more initializers do not compile, and with fewer
// the trailing rows get empty names that find never matches but both name lists would report.
const std::array<Command, 53> kCommands = {{
    // session
    async("start_session", c::start_session),
    async("stop_session", c::stop_session),
    sync("get_session_state", c::get_session_state),
    async("resume_voice_lane", c::resume_voice_lane),
    async("drop_voice_utterance", c::drop_voice_utterance),
    sync("set_lane_mode", c::set_lane_mode),
    sync("set_voice_monitor_gain", c::set_voice_monitor_gain),
    async("begin_capture_keybind", c::begin_capture_keybind),
    sync("cancel_capture_keybind", c::cancel_capture_keybind),
    sync("restart_app", c::restart_app),
    // devices, checks and the virtual microphone
    async("list_capture_devices", c::list_capture_devices),
    async("probe_virtual_mic", c::probe_virtual_mic),
    sync("installed_driver_version", c::installed_driver_version),
    sync("mic_permission_status", c::mic_permission_status),
    async("request_mic_permission", c::request_mic_permission),
    sync("open_sound_settings", c::open_sound_settings),
    sync("open_privacy_settings", c::open_privacy_settings),
    async("check_microphone_level", c::check_microphone_level),
    async("run_system_audio_check", c::run_system_audio_check),
    async("run_virtual_mic_loopback_test", c::run_virtual_mic_loopback_test),
    async("play_voice_preview", c::play_voice_preview),
    async("play_self_intro", c::play_self_intro),
    async("install_virtual_mic", c::install_virtual_mic),
    async("uninstall_virtual_mic", c::uninstall_virtual_mic),
    // raw-voice lane, voice mode and microphone link
    sync("set_passthrough_config", c::set_passthrough_config),
    sync("set_voice_mode_hotkey", c::set_voice_mode_hotkey),
    sync("get_mic_link_status", c::get_mic_link_status),
    // history
    async("list_history", c::list_history),
    async("read_history", c::read_history),
    async("delete_history", c::delete_history),
    async("delete_all_history", c::delete_all_history),
    // overlay, card and tray
    async("set_overlay_editing", c::set_overlay_editing),
    sync("apply_overlay_layout", c::apply_overlay_layout),
    sync("set_overlay_hidden", c::set_overlay_hidden),
    sync("arm_overlay_drag", c::arm_overlay_drag),
    sync("resize_overlay_box", c::resize_overlay_box),
    sync("open_captions_panel", c::open_captions_panel),
    sync("set_card_visible", c::set_card_visible),
    sync("set_card_collapsed", c::set_card_collapsed),
    sync("report_card_height", c::report_card_height),
    sync("push_mock_caption", c::push_mock_caption),
    sync("set_tray_labels", c::set_tray_labels),
    // account, sign-in and caption fonts
    async("auth_store_token", c::auth_store_token),
    async("auth_get_token", c::auth_get_token),
    async("auth_clear_token", c::auth_clear_token),
    async("start_oauth_listener", c::start_oauth_listener),
    async("ensure_caption_font", c::ensure_caption_font),
    async("read_caption_font", c::read_caption_font),
    // reports and telemetry
    async("submit_report", c::submit_report),
    async("record_env_beacon", c::record_env_beacon),
    sync("record_client_event", c::record_client_event),
    sync("record_caption_latency", c::record_caption_latency),
    sync("installation_id", c::installation_id),
}};

// Bounds of the table's name lengths: "restart_app" is 11 characters and
// "run_virtual_mic_loopback_test" is 29, so a name like "ping" is rejected before the scan; a
// command added outside these bounds would never be found.
constexpr std::size_t kShortestName = 11;
constexpr std::size_t kLongestName = 29;

const Command* find(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

Reply run_sync(const Command& command, Call& call) {
  // A sync row without a body answers through commands::pending on the caller's thread, like any
  // other sync reply.
  if (command.sync) return command.sync(call);
  return commands::pending(call, command.pending_args);
}

// The task of one asynchronous command; the call lives in this frame until it is answered.
boost::asio::awaitable<void> run_async(const Command* command, Call call) {
  // Held in an optional so each branch can fill it and the single answer below happens outside the
  // try block.
  std::optional<Reply> reply;
  if (!command->async) {
    reply = commands::pending(call, command->pending_args);
  } else {
    try {
      // The body's task is created inside the try, so an exception thrown while creating it is
      // caught as well.
      auto task = command->async(call);
      reply = co_await std::move(task);
    } catch (...) {
      // A body must answer with a value or its own text; an escaped exception still answers the page once.
      reply = Reply(std::unexpected(runtime::describe(std::current_exception())));
    }
  }
  // Reached on every path, so the page gets exactly one answer; the call is then destroyed with
  // this frame.
  call.answer(std::move(*reply));
}

}  // namespace

bool invoke_handler(platform::webview::Invocation&& invocation) {
  // An unknown name returns false before the invocation is touched; in App::invoke that becomes
  // the "Command … not found" rejection.
  const Command* command = find(invocation.cmd);
  if (!command) return false;
  Call call(std::move(invocation));
  // Sync bodies run on the calling thread and answer before returning; async ones run on the
  // runtime, and the command pointer they keep points into the static table, which outlives the
  // task.
  if (command->runs == Runs::Sync) {
    auto reply = run_sync(*command, call);
    call.answer(std::move(reply));
  } else {
    runtime::spawn(run_async(command, std::move(call)));
  }
  return true;
}

std::span<const std::string_view> command_names() {
  // Built once on first call; the returned span points into this static and stays valid for the
  // rest of the program.
  static const auto names = [] {
    std::array<std::string_view, kCommands.size()> out{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].name;
    return out;
  }();
  return names;
}

std::span<const std::string_view> pending_command_names() {
  static const auto names = [] {
    std::vector<std::string_view> out;
    // Rows with neither body, in table order.
    for (auto& command : kCommands)
      if (!command.sync && !command.async) out.push_back(command.name);
    return out;
  }();
  return names;
}

}  // namespace tolvex::run::inner
