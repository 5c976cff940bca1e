// Devices, the virtual-microphone probe, permissions and settings links; the driver installer, the account
// token, the sign-in listener and the caption fonts, whose bodies live in their own modules.
#include <filesystem>

#include "audio/coreaudio/mod.hpp"
#include "auth.hpp"
#include "commands.hpp"
#include "common/runtime.hpp"
#include "driver.hpp"
#include "fonts.hpp"
#include "oauth.hpp"
#include "platform/avfoundation/capture_device.hpp"
#include "platform/webview/path_service.hpp"

namespace tolvex::commands {

namespace {

namespace ca = platform::coreaudio;
namespace av = platform::avfoundation;
using json::Json;

// Core Audio UIDs that probe_blocking translates to device ids. The first, when found, fills the
// "cable" entry; the second only sets "sinkFound".
constexpr std::string_view kVirtualMicUid = "im.tolvex.virtualmic.device";
constexpr std::string_view kVirtualMicSinkUid = "im.tolvex.virtualmic.sink";
// Used as the cable's name when the device's name property cannot be read.
constexpr std::string_view kVirtualMicFallbackName = "Tolvex Microphone";
// Whether anything sits at this path, without following a symlink, is reported as "krispPresent".
constexpr std::string_view kKrispDriver = "/Library/Audio/Plug-Ins/HAL/KrispAudio.driver";

// Settings deep links passed to the app's open_url. open_privacy_settings picks between the two
// privacy panes by its "pane" argument.
constexpr std::string_view kSoundSettingsUrl = "x-apple.systempreferences:com.apple.Sound-Settings.extension";
constexpr std::string_view kMicrophonePaneUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
constexpr std::string_view kSystemAudioPaneUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// Turns a Status into a reply: its error on failure, otherwise a null answer.
Reply from_status(const Status& status) {
  if (!status) return fail(status.error());
  return null_answer();
}

}  // namespace

namespace probe_virtual_mic_detail {

// Makes blocking filesystem and Core Audio calls, so probe_virtual_mic runs it on the blocking
// pool. Keys go into an OrderedJson in a fixed order, and the reply keeps that order.
json::OrderedJson probe_blocking() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload reports a filesystem error as "not a directory" instead of throwing,
  // so bundlePresent is then false.
  bool bundle_present = fs::is_directory(platform::webview::system_path(driver::kInstalledBundle), ec);
  json::OrderedJson cable = nullptr;
  if (auto id = audio::coreaudio::translate_uid_to_device(kVirtualMicUid)) {
    auto name = audio::coreaudio::get_cf_string(*id, ca::kAudioObjectPropertyName);
    cable = {{"id", kVirtualMicUid}, {"name", name ? *name : std::string(kVirtualMicFallbackName)}};
  }
  bool sink_found = audio::coreaudio::translate_uid_to_device(kVirtualMicSinkUid).has_value();
  auto version = driver::installed_driver_version();
  // The driver counts as outdated only when the bundle exists and its version is unreadable or
  // differs from kShippedVersion. With no bundle this is false even when no version is found. With
  // a bundle but no readable version it is true.
  bool outdated = bundle_present && !(version && *version == driver::kShippedVersion);
  // symlink_status does not follow links, so a dangling symlink still counts as present. A lookup
  // error gives a status that exists() reports as false.
  bool krisp = fs::exists(fs::symlink_status(platform::webview::system_path(kKrispDriver), ec));
  json::OrderedJson out;
  out["cable"] = std::move(cable);
  out["bundlePresent"] = bundle_present;
  out["sinkFound"] = sink_found;
  // null when no installed version could be read.
  out["installedVersion"] = version ? json::OrderedJson(*version) : json::OrderedJson(nullptr);
  out["driverOutdated"] = outdated;
  out["krispPresent"] = krisp;
  return out;
}

}  // namespace probe_virtual_mic_detail

// ------------------------------------------------------------------------------------------------- devices

boost::asio::awaitable<Reply> list_capture_devices(Call&) {
  // Enumeration blocks, so it runs on the blocking pool. An error in devices means the job itself
  // failed, not that the list was empty.
  auto job = runtime::run_blocking([] { return audio::coreaudio::input_devices(); });
  auto devices = co_await std::move(job);
  if (!devices) co_return fail(fmt::format("device enumeration task failed: {}", devices.error()));
  json::OrderedJson out = json::OrderedJson::array();
  for (auto& device : *devices) out.push_back(audio::coreaudio::to_json(device));
  co_return value(out);
}

boost::asio::awaitable<Reply> probe_virtual_mic(Call&) {
  // Awaits the probe on the blocking pool; only a failure of the job turns into an error reply.
  auto job = runtime::run_blocking([] { return probe_virtual_mic_detail::probe_blocking(); });
  auto status = co_await std::move(job);
  if (!status) co_return fail(fmt::format("virtual mic probe task failed: {}", status.error()));
  co_return value(*status);
}

Reply installed_driver_version(Call&) {
  auto version = driver::installed_driver_version();
  // A missing version answers null rather than failing.
  return version ? value(Json(*version)) : null_answer();
}

Reply mic_permission_status(Call&) {
  // Authorized maps to "granted" and NotDetermined to "undetermined". Every other status,
  // including restricted, answers "denied".
  switch (av::AVCaptureDevice::authorizationStatusForMediaType(av::AVMediaTypeAudio)) {
    case av::AVAuthorizationStatus::Authorized:
      return value(Json("granted"));
    case av::AVAuthorizationStatus::NotDetermined:
      return value(Json("undetermined"));
    default:
      return value(Json("denied"));
  }
}

Reply open_sound_settings(Call& call) {
  if (auto opened = call.app()->open_url(kSoundSettingsUrl); !opened)
    return fail(fmt::format("failed to open sound settings: {}", opened.error()));
  return null_answer();
}

// Only "microphone" and "systemAudio" are accepted. Any other value fails before a URL is opened.
Reply open_privacy_settings(Call& call) {
  auto pane = call.arg<std::string>("pane");
  if (!pane) return fail(pane.error());
  std::string_view url;
  if (*pane == "microphone")
    url = kMicrophonePaneUrl;
  else if (*pane == "systemAudio")
    url = kSystemAudioPaneUrl;
  else
    return fail(fmt::format("unknown privacy pane: {}", *pane));
  if (auto opened = call.app()->open_url(url); !opened)
    return fail(fmt::format("failed to open privacy settings: {}", opened.error()));
  return null_answer();
}

// ----------------------------------------------------------------------------------- driver, account, fonts

boost::asio::awaitable<Reply> install_virtual_mic(Call& call) {
  // Waits for the driver module and replies with its outcome serialized by driver::to_json, or
  // with its error.
  auto task = driver::install_virtual_mic(call.app());
  auto outcome = co_await std::move(task);
  if (!outcome) co_return fail(outcome.error());
  co_return Answer{driver::to_json(*outcome), std::nullopt};
}

boost::asio::awaitable<Reply> uninstall_virtual_mic(Call& call) {
  auto task = driver::uninstall_virtual_mic(call.app());
  auto outcome = co_await std::move(task);
  if (!outcome) co_return fail(outcome.error());
  co_return Answer{driver::to_json(*outcome), std::nullopt};
}

boost::asio::awaitable<Reply> auth_store_token(Call& call) {
  auto token = call.arg<std::string>("token");
  if (!token) co_return fail(token.error());
  // The token is moved into the auth module, and the store's status becomes the reply through
  // from_status.
  auto task = auth::auth_store_token(std::move(*token));
  auto stored = co_await std::move(task);
  co_return from_status(stored);
}

boost::asio::awaitable<Reply> auth_get_token(Call&) {
  auto task = auth::auth_get_token();
  auto token = co_await std::move(task);
  if (!token) co_return fail(token.error());
  // The result wraps an optional, so a missing stored token answers null instead of an error.
  co_return *token ? value(Json(**token)) : null_answer();
}

boost::asio::awaitable<Reply> auth_clear_token(Call&) {
  auto task = auth::auth_clear_token();
  auto cleared = co_await std::move(task);
  co_return from_status(cleared);
}

boost::asio::awaitable<Reply> start_oauth_listener(Call& call) {
  // heading and body are optional: absent ones pass on as empty optionals, and only a wrong type
  // fails. The reply is the port number returned by the listener.
  auto heading = call.arg<std::optional<std::string>>("heading");
  if (!heading) co_return fail(heading.error());
  auto body = call.arg<std::optional<std::string>>("body");
  if (!body) co_return fail(body.error());
  auto task = oauth::start_oauth_listener(call.app(), std::move(*heading), std::move(*body));
  auto port = co_await std::move(task);
  if (!port) co_return fail(port.error());
  co_return value(Json(*port));
}

boost::asio::awaitable<Reply> ensure_caption_font(Call& call) {
  auto lang = call.arg<std::string>("lang");
  if (!lang) co_return fail(lang.error());
  // force is optional and is passed on as an optional, absent when the caller leaves it out.
  auto force = call.arg<std::optional<bool>>("force");
  if (!force) co_return fail(force.error());
  auto task = fonts::ensure_caption_font(call.app(), std::move(*lang), *force);
  auto ensured = co_await std::move(task);
  co_return from_status(ensured);
}

boost::asio::awaitable<Reply> read_caption_font(Call& call) {
  auto lang = call.arg<std::string>("lang");
  if (!lang) co_return fail(lang.error());
  auto task = fonts::read_caption_font(call.app(), std::move(*lang));
  auto bytes = co_await std::move(task);
  if (!bytes) co_return fail(bytes.error());
  // The font file's bytes go back as a bytes answer rather than JSON.
  co_return bytes_answer(std::move(*bytes));
}

}  // namespace tolvex::commands
