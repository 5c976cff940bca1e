/*
 * Decodes command arguments from JSON, producing error texts of the form "invalid type: …,
 * expected …" or "invalid value: …, expected …", and maps client events to and from their names.
 * `Call` looks up a key in the invocation's payload, and `Call::arg` wraps any lookup or decode
 * failure with the key and the command's name. `answer` sends a reply to the resolver's reject,
 * bytes or JSON path. `first_chars` cuts text to a count of characters rather than bytes.
 */
#include "commands.hpp"

#include <array>
#include <limits>

#include "common/utf8.hpp"

namespace tolvex::commands {

namespace {

// The order must match the declaration order of `ClientEvent`, because a name's index is cast to
// the enumerator and back.
constexpr std::array<std::string_view, 8> kClientEventNames = {
    "signed_in", "wizard_step", "driver_install", "virtual_mic_probe",
    "mic_check", "session_start", "first_caption", "interpreter_summary"};

std::string mismatch(const json::Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(value), expected);
}

std::string out_of_range(const json::Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_found(value), expected);
}

// Example for `std::uint8_t`: 300 gives "invalid value: integer `300`". -1 fails the unsigned
// test, is still an integer, and so is out of range too. 1.5 or "7" gives "invalid type".
template <class T>
Result<T> decode_unsigned(const json::Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail(out_of_range(value, expected));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) return fail(out_of_range(value, expected));  // negative
  return fail(mismatch(value, expected));
}

}  // namespace

// The enumerator's value is used directly as the index into the name table.
std::string_view client_event_name(ClientEvent event) { return kClientEventNames[static_cast<std::size_t>(event)]; }

// This is a linear scan with exact, case-sensitive comparison. An unknown name gives none, which
// `decode_client_event` turns into an "unknown variant" error.
std::optional<ClientEvent> client_event_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kClientEventNames.size(); ++i)
    if (kClientEventNames[i] == name) return static_cast<ClientEvent>(i);
  return std::nullopt;
}

// Strings and numbers are shown through `json::dump`, so a string appears quoted and escaped: a
// found "x" reads as string "x".
std::string describe_found(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::Json::value_t::string:
      return fmt::format("string {}", json::dump(value));
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_integer:
      return fmt::format("integer `{}`", json::dump(value));
    case json::Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::dump(value));
    case json::Json::value_t::array:
      return "a sequence";
    case json::Json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

Result<std::string> decode_text(const json::Json& value) {
  if (!value.is_string()) return fail(mismatch(value, "a string"));
  return value.get<std::string>();
}

Result<bool> decode_bool(const json::Json& value) {
  if (!value.is_boolean()) return fail(mismatch(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint8_t> decode_u8(const json::Json& value) {
  return decode_unsigned<std::uint8_t>(value, "an unsigned 8-bit integer");
}

Result<std::uint32_t> decode_u32(const json::Json& value) {
  return decode_unsigned<std::uint32_t>(value, "an unsigned 32-bit integer");
}

// Any JSON number is accepted here, so integers pass as doubles.
Result<double> decode_f64(const json::Json& value) {
  if (!value.is_number()) return fail(mismatch(value, "a 64-bit float"));
  return value.get<double>();
}

Result<ClientEvent> decode_client_event(const json::Json& value) {
  if (!value.is_string()) return fail(mismatch(value, "a client event name"));
  auto event = client_event_from_name(value.get_ref<const std::string&>());
  if (!event) return fail(fmt::format("unknown variant {}, expected a client event name", json::dump(value)));
  return *event;
}

// Only the outer shape is checked. The object's contents are passed on unchecked, for the
// receiving module to read.
Result<RecordArg> decode_record(const json::Json& value) {
  if (!value.is_object()) return fail(mismatch(value, "a map"));
  return RecordArg{value};
}

// ------------------------------------------------------------------------------------------------------ call

Result<const json::Json*> Call::lookup(std::string_view key) const {
  // A bytes payload fails every key lookup. That includes optional arguments, because `arg` wraps
  // this error before it tests for absence.
  if (std::holds_alternative<std::vector<std::uint8_t>>(invocation_.payload))
    return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            command(), key));
  // A payload that is not an object carries no keys.
  return json::member(std::get<json::Json>(invocation_.payload), key);
}

std::string Call::wrap(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), detail);
}

std::string Call::state_not_managed(std::string_view parameter) const {
  return fmt::format("state not managed for parameter `{}` of command `{}`", parameter, command());
}

// An error rejects the call. When bytes are present they go out as a binary frame and the JSON
// text is ignored. Otherwise the JSON text goes out, "null" by default.
void Call::answer(Reply reply) {
  auto& resolver = invocation_.resolver;
  if (!reply) {
    resolver.reject(std::move(reply.error()));
  } else if (reply->bytes) {
    resolver.resolve_bytes(std::move(*reply->bytes));
  } else {
    resolver.resolve_json(std::move(reply->json));
  }
}

Reply not_available(const Call& call) { return fail(fmt::format("not available yet: {}", call.command())); }

// ---------------------------------------------------------------------------------------------------- pieces

std::string first_chars(std::string_view text, std::size_t max_chars) {
  // Each step counts one character and advances by the magnitude of the length `utf8::sequence`
  // reports, so negative results also move on. The cut therefore falls on a step boundary, never
  // inside a sequence.
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < max_chars) {
    int len = utf8::sequence(text, i);
    i += static_cast<std::size_t>(len > 0 ? len : -len);
    ++count;
  }
  // `substr` stops at the end of the text, so a final step that runs past the end cannot overrun
  // it.
  return std::string(text.substr(0, i));
}

}  // namespace tolvex::commands
