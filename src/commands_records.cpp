// History, report and telemetry commands, and the session snapshot.
#include <sys/utsname.h>

#include <atomic>
#include <thread>

#include "commands.hpp"
#include "diag.hpp"
#include "install_id.hpp"
#include "session/history.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "state.hpp"
#include "common/utf8.hpp"

namespace tolvex::commands {

namespace {

using json::Json;

// The app's data directory. An empty path counts as missing and fails, and so do history_dir and
// installation_id's lookup.
Result<std::filesystem::path> data_dir(const AppHandle& app) {
  const auto& dir = app->paths().data_dir;
  if (dir.empty()) return fail("no data directory");
  return dir;
}

Result<std::filesystem::path> history_dir(const AppHandle& app) {
  auto dir = data_dir(app);
  if (!dir) return fail(dir.error());
  return *dir / "history";
}

// Set by the first record_env_beacon call that gets past its argument checks. exchange makes later
// or concurrent calls return early.
std::atomic<bool> SENT{false};

Json text_or_null(const std::optional<std::string>& text) {
  // Present text is cut to kEnvTextChars characters; absent text becomes JSON null.
  return text ? Json(first_chars(*text, kEnvTextChars)) : Json(nullptr);
}

// "{name} {version} ({edition}) ({codename}) [{bitness}]", the unknown parts left out.
std::string os_description() {
  // Built from uname's sysname and release, then a bitness tag from the pointer size. For example,
  // sysname "X" and release "1.0" in a 64-bit build give "X 1.0 [64-bit]". If uname fails the name
  // is "unknown", but the bitness tag is still added.
  std::string out;
  struct utsname names {};
  if (::uname(&names) == 0) {
    out = names.sysname;
    if (*names.release) out += fmt::format(" {}", names.release);
  } else {
    out = "unknown";
  }
  out += sizeof(void*) == 8 ? " [64-bit]" : sizeof(void*) == 4 ? " [32-bit]" : " [unknown bitness]";
  return out;
}

Json environment(const AppHandle& app, const std::optional<std::string>& locale,
                 const std::optional<std::string>& timezone) {
  // Several fields are fixed rather than measured: arch, the null default devices, memoryMb 0,
  // osEdition and webview. cpuCores is 0 when hardware_concurrency cannot tell.
  Json env = Json::object();
  env["arch"] = "aarch64";
  env["cpuCores"] = std::thread::hardware_concurrency();
  env["defaultCapture"] = nullptr;
  env["defaultRender"] = nullptr;
  env["locale"] = text_or_null(locale);
  env["memoryMb"] = 0;
  env["monitors"] = app->displays().size();
  env["os"] = os_description();
  env["osEdition"] = nullptr;
  if (auto primary = app->primary_display())
    env["primaryMonitor"] = Json{{"height", primary->size.height}, {"scale", primary->scale_factor},
                                 {"width", primary->size.width}};
  else
    env["primaryMonitor"] = nullptr;
  env["timezone"] = text_or_null(timezone);
  env["webview"] = "unknown";
  return env;
}

Json non_negative_integer(const Json& data, std::string_view key) {
  // Copies the member only when it is an unsigned JSON integer. A missing, negative, fractional or
  // string value becomes null.
  auto* v = json::member(data, key);
  if (!v || !v->is_number_unsigned()) return nullptr;
  return *v;
}

}  // namespace

Reply get_session_state(Call& call) { return value(state::to_json(state::snapshot(call.app()))); }

// ------------------------------------------------------------------------------------------------- history

boost::asio::awaitable<Reply> list_history(Call& call) {
  auto dir = history_dir(call.app());
  if (!dir) co_return fail(dir.error());
  json::OrderedJson out = json::OrderedJson::array();
  // The history listing runs directly in the coroutine, not on the blocking pool.
  for (auto& summary : session::history::list(*dir)) out.push_back(session::history::to_json(summary));
  co_return value(out);
}

boost::asio::awaitable<Reply> read_history(Call& call) {
  auto file_name = call.arg<std::string>("fileName");
  if (!file_name) co_return fail(file_name.error());
  auto dir = history_dir(call.app());
  if (!dir) co_return fail(dir.error());
  // The caller's file name is handed to the history module as given, joined to the history
  // directory there.
  auto read = session::history::read(*dir, *file_name);
  if (!read) co_return fail(read.error());
  co_return value(*read);
}

boost::asio::awaitable<Reply> delete_history(Call& call) {
  auto file_name = call.arg<std::string>("fileName");
  if (!file_name) co_return fail(file_name.error());
  auto dir = history_dir(call.app());
  if (!dir) co_return fail(dir.error());
  auto removed = session::history::delete_file(*dir, *file_name);
  if (!removed) co_return fail(removed.error());
  co_return null_answer();
}

boost::asio::awaitable<Reply> delete_all_history(Call& call) {
  auto dir = history_dir(call.app());
  if (!dir) co_return fail(dir.error());
  auto removed = session::history::delete_all(*dir);
  if (!removed) co_return fail(removed.error());
  co_return null_answer();
}

// --------------------------------------------------------------------------------------- reports, telemetry

namespace {

bool unicode_space(char32_t c) {
  // These code points are exactly Unicode's White_Space set: the C0 controls 09–0D, space, NEL,
  // NBSP, Ogham space, the 2000–200A spaces, the line and paragraph separators, narrow NBSP,
  // medium math space and ideographic space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar value of the well-formed sequence at `i` and its length; a broken byte counts as itself.
std::pair<char32_t, std::size_t> scalar_at(std::string_view s, std::size_t i) {
  // A length of 1 or less means ASCII or a broken byte, returned as its own value.
  int len = utf8::sequence(s, i);
  if (len <= 1) return {static_cast<unsigned char>(s[i]), 1};
  // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4. For
  // "é" (C3 A9), 0xC3&0x1F = 0x03, and (0x03<<6)|(0xA9&0x3F) = 0xE9.
  char32_t c = static_cast<unsigned char>(s[i]) & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, static_cast<std::size_t>(len)};
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // The first loop skips leading spaces. The second remembers the end of the last non-space
  // scalar. For "␠␠a b␠", begin is 2 and the result is "a b". An all-space input leaves begin at
  // size and returns an empty view. The result points into text, so it lives only as long as text
  // does.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = scalar_at(text, begin);
    if (!unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [c, len] = scalar_at(text, i);
    i += len;
    if (!unicode_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

boost::asio::awaitable<Reply> submit_report(Call& call) {
  auto text = call.arg<std::string>("text");
  if (!text) co_return fail(text.error());
  auto state = call.state<state::AppState>("state");
  if (!state) co_return fail(state.error());
  // With diagnostics off even an empty report gets this answer.
  if (!diag::enabled()) co_return fail("diag_disabled");
  // Trimming happens before the length cut, so kReportChars counts only the report's visible
  // content.
  auto trimmed = trim_unicode(*text);
  if (trimmed.empty()) co_return fail("empty report");
  std::string report = first_chars(trimmed, kReportChars);
  std::optional<std::string> session_id;
  {
    // The slot handle is copied so the lock is taken on it. The session id is copied only when a
    // session exists.
    auto slot = (*state)->session_slot;
    auto locking = slot->lock();
    auto guard = co_await std::move(locking);
    if (*guard) session_id = (*guard)->session_id;
  }  // the lock is held only to copy the id
  diag::record("user_report", std::move(session_id), std::nullopt, std::move(report));
  diag::flush();
  co_return null_answer();
}

boost::asio::awaitable<Reply> record_env_beacon(Call& call) {
  auto locale = call.arg<std::optional<std::string>>("locale");
  // Arguments are checked before SENT, so a malformed call does not use up the single beacon.
  if (!locale) co_return fail(locale.error());
  auto timezone = call.arg<std::optional<std::string>>("timezone");
  if (!timezone) co_return fail(timezone.error());
  // One environment event per run, whether or not diagnostics were on at the first call.
  if (SENT.exchange(true)) co_return null_answer();
  diag::record("env", std::nullopt, std::nullopt, std::nullopt, environment(call.app(), *locale, *timezone));
  co_return null_answer();
}

Json client_event_data(Json data) {
  // Only top-level string values are redacted and then cut to kClientStringChars. Nested values
  // stay as they are. If the serialized result is still over kClientDataBytes, the whole payload
  // becomes {"truncated": true}.
  if (data.is_object()) {
    for (auto& [key, v] : data.items())
      if (v.is_string()) v = first_chars(diag::redact(v.get_ref<const std::string&>()), kClientStringChars);
  }
  if (json::dump(data).size() > kClientDataBytes) return Json{{"truncated", true}};
  return data;
}

Reply record_client_event(Call& call) {
  auto event = call.arg<ClientEvent>("event");
  if (!event) return fail(event.error());
  auto session_id = call.arg<std::optional<std::string>>("sessionId");
  if (!session_id) return fail(session_id.error());
  auto data = call.arg<std::optional<Json>>("data");
  if (!data) return fail(data.error());
  if (*event == ClientEvent::FirstCaption) {
    // The activation mark is skipped silently when there is no data directory. The event is still
    // recorded.
    if (auto dir = data_dir(call.app())) diag::mark_once(*dir, "activated", "activated");
  }
  std::optional<Json> recorded;
  // Absent data is recorded as an empty optional, not as JSON null.
  if (*data) recorded = client_event_data(std::move(**data));
  diag::record(client_event_name(*event), std::move(*session_id), std::nullopt, std::nullopt, std::move(recorded));
  diag::flush();
  return null_answer();
}

Json latency_object(const Json& data) {
  // Always yields the same five keys whatever data holds. captionMode is kept only if it is a
  // string. The four counters are kept only as non-negative integers, and any other keys are
  // dropped.
  Json out = Json::object();
  auto* mode = json::member(data, "captionMode");
  out["captionMode"] = mode && mode->is_string() ? *mode : Json(nullptr);
  for (std::string_view key : {"maxMs", "p50Ms", "p95Ms", "samples"})
    out[std::string(key)] = non_negative_integer(data, key);
  return out;
}

Reply record_caption_latency(Call& call) {
  auto session_id = call.arg<std::optional<std::string>>("sessionId");
  if (!session_id) return fail(session_id.error());
  auto data = call.arg<Json>("data");
  if (!data) return fail(data.error());
  diag::record("caption_latency", std::move(*session_id), std::nullopt, std::nullopt, latency_object(*data));
  diag::flush();
  return null_answer();
}

Reply installation_id(Call& call) {
  auto dir = data_dir(call.app());
  // With no data directory the answer is null rather than an error.
  if (!dir) return null_answer();
  return value(install_id::to_json(install_id::installation_ids(*dir)));
}

}  // namespace tolvex::commands
