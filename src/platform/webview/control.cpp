/*
 * Serves the control API that tests and the shell use to drive the desktop: handle parses one JSON
 * request, looks its `op` up in a table of handlers and answers with the request's id plus either
 * a value or an error text. Each handler reads its arguments through Request, which turns a wrong
 * or missing field into the failure text the controller sees. The handler then acts on the App or
 * on the audio, microphone and alert test controls. Handlers that take several arguments check all
 * of them before acting, so a rejected request changes nothing.
 */
#include "platform/webview/control.hpp"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "common/json.hpp"
#include "platform/avfoundation/capture_device.hpp"
#include "platform/coreaudio/control.hpp"
#include "platform/osascript/osascript.hpp"

namespace tolvex::platform::webview::control {
namespace {

namespace ca = platform::coreaudio::control;
namespace av = platform::avfoundation;
using json::Json;

// The arguments of one request, read with the failure text the controller sees.
class Request {
 public:
  // Holds a reference, not a copy, so the body must outlive the Request; handle builds it from the
  // parsed request, which lives through the handler call.
  explicit Request(const Json& body) : body_(body) {}

  Result<std::string> text(std::string_view key) const {
    auto* v = json::member(body_, key);
    if (!v || !v->is_string()) return fail(fmt::format("`{}` must be a string", key));
    return v->get<std::string>();
  }
  // Absent and null both mean no value; only a present value of another type is an error.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    auto* v = json::member(body_, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(fmt::format("`{}` must be a string or null", key));
    return std::optional<std::string>(v->get<std::string>());
  }
  Result<bool> boolean(std::string_view key) const {
    auto* v = json::member(body_, key);
    if (!v || !v->is_boolean()) return fail(fmt::format("`{}` must be a boolean", key));
    return v->get<bool>();
  }
  // Only an absent key takes the fallback; a present key must hold a JSON number.
  Result<double> number(std::string_view key, double fallback) const {
    auto* v = json::member(body_, key);
    if (!v) return fallback;
    if (!v->is_number()) return fail(fmt::format("`{}` must be a number", key));
    return v->get<double>();
  }
  // Works like number, but a present value must be something json::as_u64 accepts, so counts can
  // be compared and cast without a sign check.
  Result<std::uint64_t> count(std::string_view key, std::uint64_t fallback) const {
    auto* v = json::member(body_, key);
    if (!v) return fallback;
    auto n = json::as_u64(*v);
    if (!n) return fail(fmt::format("`{}` must be an unsigned integer", key));
    return *n;
  }
  const Json* member(std::string_view key) const { return json::member(body_, key); }

 private:
  const Json& body_;
};

using Op = std::function<Result<Json>(const AppHandle&, const Request&)>;

// Maps a Status to the reply value: success answers null, and a failure carries its text through
// unchanged.
Result<Json> done(Status status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// Reports only the state fields the controller checks, under camelCase keys such as alwaysOnTop;
// title, url and the other style flags are left out.
Json window_json(const Window::State& s) {
  return Json{{"label", s.label},       {"visible", s.visible},     {"focused", s.focused},
              {"minimized", s.minimized}, {"closed", s.closed},     {"x", s.position.x},
              {"y", s.position.y},       {"width", s.size.width},   {"height", s.size.height},
              {"alwaysOnTop", s.always_on_top}, {"ignoreCursorEvents", s.ignore_cursor_events}};
}

// Fields other than name take defaults when absent: position 0,0, size 0x0 and scale 1.0.
// work_area stays empty, so work_area_or_frame() yields the frame.
Result<Display> display_from_json(const Json& d) {
  if (!d.is_object()) return fail("a display must be an object");
  Display out;
  Request r(d);
  auto name = r.optional_text("name");
  if (!name) return fail(name.error());
  out.name = *name;
  auto x = r.number("x", 0), y = r.number("y", 0), w = r.number("width", 0), h = r.number("height", 0),
       scale = r.number("scale", 1.0);
  // All five reads happen first, and the first failure in the order x, y, width, height, scale is
  // the one reported.
  for (auto* v : {&x, &y, &w, &h, &scale})
    if (!*v) return fail(v->error());
  // The casts drop the fraction toward zero, so x = -10.7 becomes -10 and width = 1919.9 becomes
  // 1919.
  out.position = {static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
  out.size = {static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
  out.scale_factor = *scale;
  auto* primary = r.member("primary");
  // A missing or non-boolean `primary` counts as false instead of failing the display.
  out.primary = primary && primary->is_boolean() && primary->get<bool>();
  return out;
}

// Matches the names exactly, so "Denied" with a capital letter is rejected as unknown.
Result<av::AVAuthorizationStatus> permission_from(std::string_view name) {
  if (name == "notDetermined") return av::AVAuthorizationStatus::NotDetermined;
  if (name == "restricted") return av::AVAuthorizationStatus::Restricted;
  if (name == "denied") return av::AVAuthorizationStatus::Denied;
  if (name == "authorized") return av::AVAuthorizationStatus::Authorized;
  return fail(fmt::format("unknown permission state {}", name));
}

// Built once on the first call; initialising a function-local static is thread-safe in C++, so
// concurrent first requests share one table.
const std::map<std::string, Op, std::less<>>& ops() {
  static const std::map<std::string, Op, std::less<>> table = {
      // --- the desktop
      {"tray.click",
       [](const AppHandle& app, const Request& r) -> Result<Json> {
         // Both fields are read before either is checked, so when both are wrong the error names
         // `tray`.
         auto tray = r.text("tray");
         auto item = r.text("item");
         if (!tray) return fail(tray.error());
         if (!item) return fail(item.error());
         return done(app->click_tray_item(*tray, *item));
       }},
      {"window.close",
       [](const AppHandle& app, const Request& r) -> Result<Json> {
         auto label = r.text("label");
         if (!label) return fail(label.error());
         return done(app->request_close(*label));
       }},
      {"window.list",
       [](const AppHandle& app, const Request&) -> Result<Json> {
         Json out = Json::array();
         for (auto& w : app->windows()) out.push_back(window_json(w->state()));
         return out;
       }},
      {"shortcut.press",
       [](const AppHandle& app, const Request& r) -> Result<Json> {
         auto accelerator = r.text("accelerator");
         if (!accelerator) return fail(accelerator.error());
         return done(app->press_shortcut(*accelerator));
       }},
      {"shortcut.list",
       [](const AppHandle& app, const Request&) -> Result<Json> { return Json(app->shortcuts()); }},
      {"displays.set",
       [](const AppHandle& app, const Request& r) -> Result<Json> {
         // Every entry is parsed before set_displays runs, so one bad display fails the whole
         // request and leaves the current list unchanged.
         auto* list = r.member("displays");
         if (!list || !list->is_array()) return fail("`displays` must be an array");
         std::vector<Display> displays;
         for (auto& d : *list) {
           auto display = display_from_json(d);
           if (!display) return fail(display.error());
           displays.push_back(std::move(*display));
         }
         app->set_displays(std::move(displays));
         return Json(nullptr);
       }},
      {"links.opened", [](const AppHandle& app, const Request&) -> Result<Json> { return Json(app->opened_urls()); }},
      // --- audio devices
      {"device.add",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         ca::DeviceSpec spec;
         auto uid = r.text("uid");
         auto name = r.optional_text("name");
         auto inputs = r.count("inputChannels", 0);
         auto outputs = r.count("outputChannels", 0);
         auto rate = r.number("rate", 48000);
         if (!uid) return fail(uid.error());
         if (!name) return fail(name.error());
         if (!inputs) return fail(inputs.error());
         if (!outputs) return fail(outputs.error());
         if (!rate) return fail(rate.error());
         // Caps both counts before the casts to uint32; the rate test is written as a negation so
         // that a NaN fails it as well.
         if (*inputs > 64 || *outputs > 64) return fail("at most 64 channels");
         if (!(*rate >= 8000 && *rate <= 384000)) return fail("`rate` must lie between 8000 and 384000");
         spec.uid = *uid;
         spec.name = *name;
         // Inputs become a single input buffer of that many channels; zero inputs leave
         // input_buffers at its default.
         if (*inputs > 0) spec.input_buffers = {static_cast<std::uint32_t>(*inputs)};
         spec.output_channels = static_cast<std::uint32_t>(*outputs);
         spec.nominal_rate = *rate;
         auto id = ca::add_device(spec);
         if (!id) return fail(id.error());
         // The answer is the id that add_device returns, serialised as JSON.
         return Json(*id);
       }},
      {"device.remove",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto uid = r.text("uid");
         if (!uid) return fail(uid.error());
         return done(ca::remove_device(*uid));
       }},
      {"device.setAlive",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto uid = r.text("uid");
         auto alive = r.boolean("alive");
         if (!uid) return fail(uid.error());
         if (!alive) return fail(alive.error());
         return done(ca::set_alive(*uid, *alive));
       }},
      {"device.setDefaultInput",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto uid = r.optional_text("uid");
         if (!uid) return fail(uid.error());
         // A null or absent uid passes nullopt instead of a device name.
         return done(ca::set_default_input(*uid ? std::optional<std::string_view>(**uid) : std::nullopt));
       }},
      {"device.setDefaultOutput",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto uid = r.optional_text("uid");
         if (!uid) return fail(uid.error());
         return done(ca::set_default_output(*uid ? std::optional<std::string_view>(**uid) : std::nullopt));
       }},
      {"device.feedSilence",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto uid = r.text("uid");
         if (!uid) return fail(uid.error());
         return done(ca::feed_silence(*uid));
       }},
      {"device.feedSine",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto uid = r.text("uid");
         auto frequency = r.number("frequency", 440);
         auto amplitude = r.number("amplitude", 0.5);
         if (!uid) return fail(uid.error());
         if (!frequency) return fail(frequency.error());
         if (!amplitude) return fail(amplitude.error());
         // The defaults are 440 for the frequency and 0.5 for the amplitude; the amplitude is
         // narrowed to float for feed_sine.
         return done(ca::feed_sine(*uid, *frequency, static_cast<float>(*amplitude)));
       }},
      {"device.feedWav",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto uid = r.text("uid");
         auto path = r.text("path");
         if (!uid) return fail(uid.error());
         if (!path) return fail(path.error());
         auto* loop = r.member("loop");
         // `loop` is optional; absent or non-boolean means false.
         return done(ca::feed_wav(*uid, *path, loop && loop->is_boolean() && loop->get<bool>()));
       }},
      {"device.setOtherReaders",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto uid = r.text("uid");
         auto readers = r.count("readers", 0);
         if (!uid) return fail(uid.error());
         if (!readers) return fail(readers.error());
         // The cap of 1000 also keeps the uint32_t cast lossless.
         if (*readers > 1000) return fail("at most 1000 readers");
         return done(ca::set_other_readers(*uid, static_cast<std::uint32_t>(*readers)));
       }},
      {"audio.restart",
       [](const AppHandle&, const Request&) -> Result<Json> {
         ca::restart_audio_service();
         return Json(nullptr);
       }},
      // --- the microphone permission and its prompt
      {"mic.setPermission",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto state = r.text("state");
         if (!state) return fail(state.error());
         auto status = permission_from(*state);
         if (!status) return fail(status.error());
         av::control::set_authorization_status(*status);
         return Json(nullptr);
       }},
      {"mic.answerPrompt",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         auto granted = r.boolean("granted");
         if (!granted) return fail(granted.error());
         av::control::answer_prompt(*granted);
         return Json(nullptr);
       }},
      {"mic.openPrompts",
       [](const AppHandle&, const Request&) -> Result<Json> { return Json(av::control::open_prompts()); }},
      // --- the quit alert: which button the user will press, and what was shown
      {"alert.setAnswer",
       [](const AppHandle&, const Request& r) -> Result<Json> {
         // An absent `button` counts as 0, which passes a null handler to set_alert_handler.
         auto button = r.count("button", 0);
         if (!button) return fail(button.error());
         if (*button == 0) {
           platform::osascript::control::set_alert_handler(nullptr);
         } else {
           std::size_t chosen = *button;
           // The handler ignores the alert it receives and returns the same button number for
           // every alert until it is replaced.
           platform::osascript::control::set_alert_handler([chosen](const auto&) { return chosen; });
         }
         return Json(nullptr);
       }},
      {"alert.shown",
       [](const AppHandle&, const Request&) -> Result<Json> {
         Json out = Json::array();
         for (auto& a : platform::osascript::control::alerts_shown())
           out.push_back(Json{{"title", a.title}, {"message", a.message}, {"buttons", a.buttons}});
         return out;
       }},
  };
  return table;
}

// Sets exactly one of value and error, chosen by ok; id is copied as given, and is null when the
// request had no usable one.
std::string answer(const Json& id, const Result<Json>& result) {
  Json out;
  out["id"] = id;
  out["ok"] = result.has_value();
  if (result)
    out["value"] = *result;
  else
    out["error"] = result.error();
  return json::dump(out);
}

}  // namespace

std::string handle(const AppHandle& app, std::string_view request) {
  auto parsed = json::parse(request);
  if (!parsed || !parsed->is_object()) return answer(nullptr, fail("request must be a JSON object"));
  auto* id_field = json::member(*parsed, "id");
  // The id is echoed only when json::as_u64 accepts it; any other id, or none, is answered with
  // null so the reply is still well-formed.
  Json id = id_field && json::as_u64(*id_field) ? *id_field : Json(nullptr);
  auto* op = json::member(*parsed, "op");
  if (!op || !op->is_string()) return answer(id, fail("`op` must be a string"));
  // Example: {"id":5,"op":"links.opened"} finds its handler here and is answered with id 5, ok
  // true and the list of opened URLs; an unknown op such as "foo" fails with "unknown op foo".
  auto it = ops().find(op->get<std::string>());
  if (it == ops().end()) return answer(id, fail(fmt::format("unknown op {}", op->get<std::string>())));
  return answer(id, it->second(app, Request(*parsed)));
}

}  // namespace tolvex::platform::webview::control
