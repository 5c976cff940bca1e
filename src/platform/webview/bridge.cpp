/*
 * Turns page frames into typed messages by reading the `kind` member and then the fields that kind
 * needs, and formats the core's replies as JSON text or as a binary frame. Value and payload JSON
 * are spliced into the replies unparsed, while error texts and event names go through json::dump
 * so they arrive quoted and escaped.
 */
#include "platform/webview/bridge.hpp"

#include <fmt/format.h>

namespace tolvex::platform::webview::bridge {
namespace {

// Missing and non-string members give the same error, naming the key, e.g. "`cmd` must be a
// string".
Result<std::string> text_field(const json::Json& message, std::string_view key) {
  auto* value = json::member(message, key);
  if (!value || !value->is_string()) return fail(fmt::format("`{}` must be a string", key));
  return value->get<std::string>();
}

json::Json payload_field(const json::Json& message) {
  auto* value = json::member(message, "payload");
  return value ? *value : json::Json(nullptr);
}

}  // namespace

Result<PageMessage> parse_page_message(std::string_view text) {
  auto parsed = json::parse(text, kMaxMessageBytes);
  if (!parsed) return fail("not JSON");
  const json::Json& message = *parsed;
  if (!message.is_object()) return fail("not an object");
  auto kind = text_field(message, "kind");
  if (!kind) return fail(kind.error());

  if (*kind == "invoke") {
    auto* id = json::member(message, "id");
    auto id_value = id ? json::as_u64(*id) : std::nullopt;
    if (!id_value) return fail("`id` must be an unsigned integer");
    auto cmd = text_field(message, "cmd");
    if (!cmd) return fail(cmd.error());
    InvokeMessage out{*id_value, std::move(*cmd), json::Json::object()};
    // A missing or null `args` keeps the empty object; any other value, even an array or a number,
    // is taken as it is.
    if (auto* args = json::member(message, "args"); args && !args->is_null()) out.args = *args;
    return out;
  }
  if (*kind == "emit") {
    auto target = text_field(message, "target");
    if (!target) return fail(target.error());
    auto event = text_field(message, "event");
    if (!event) return fail(event.error());
    return EmitMessage{std::move(*target), std::move(*event), payload_field(message)};
  }
  if (*kind == "log") {
    auto level = text_field(message, "level");
    if (!level) return fail(level.error());
    auto text_value = text_field(message, "message");
    if (!text_value) return fail(text_value.error());
    return LogMessage{std::move(*level), std::move(*text_value)};
  }
  if (*kind == "open") {
    auto url = text_field(message, "url");
    if (!url) return fail(url.error());
    return OpenMessage{std::move(*url)};
  }
  return fail("unknown kind");
}

// An empty value_json becomes null, so result_ok(7, "") gives
// {"kind":"result","id":7,"ok":true,"value":null}; the doubled braces are fmt's escape for literal
// ones.
std::string result_ok(std::uint64_t id, std::string_view value_json) {
  return fmt::format(R"({{"kind":"result","id":{},"ok":true,"value":{}}})", id,
                     value_json.empty() ? std::string_view("null") : value_json);
}

std::string result_error(std::uint64_t id, std::string_view error) {
  return fmt::format(R"({{"kind":"result","id":{},"ok":false,"error":{}}})", id, json::dump(json::Json(error)));
}

std::string event_frame(std::string_view event, std::string_view payload_json) {
  return fmt::format(R"({{"kind":"event","event":{},"payload":{}}})", json::dump(json::Json(event)),
                     payload_json.empty() ? std::string_view("null") : payload_json);
}

std::string bytes_frame(std::uint64_t id, std::span<const std::uint8_t> bytes) {
  std::string out(8 + bytes.size(), '\0');
  // Writes the id lowest byte first: id 258 becomes 02 01 followed by six zero bytes, then the
  // payload bytes unchanged.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((id >> (8 * i)) & 0xff);
  std::copy(bytes.begin(), bytes.end(), out.begin() + 8);
  return out;
}

}  // namespace tolvex::platform::webview::bridge
