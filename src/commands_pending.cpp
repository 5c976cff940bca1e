/*
 * Validates a not-yet-available command's declared arguments, then answers not-available. pending
 * walks the ArgSpecs in order, and check_arg maps each ArgType to a C++ type. check then decodes
 * that argument through call.arg, as an optional when the spec marks it optional. The first decode
 * error is returned, so callers see the same argument errors a working command would give.
 */
#include "commands.hpp"

namespace tolvex::commands {

namespace {

template <class T>
Status check(const Call& call, const ArgSpec& spec) {
  if (spec.optional) {
    auto decoded = call.arg<std::optional<T>>(spec.key);
    if (!decoded) return fail(decoded.error());
  } else {
    auto decoded = call.arg<T>(spec.key);
    if (!decoded) return fail(decoded.error());
  }
  return ok();
}

Status check_arg(const Call& call, const ArgSpec& spec) {
  switch (spec.type) {
    case ArgType::Text:
      return check<std::string>(call, spec);
    case ArgType::Bool:
      return check<bool>(call, spec);
    case ArgType::U8:
      return check<std::uint8_t>(call, spec);
    case ArgType::U32:
      return check<std::uint32_t>(call, spec);
    case ArgType::F64:
      return check<double>(call, spec);
    case ArgType::JsonValue:
      return check<json::Json>(call, spec);
    case ArgType::Record:
      return check<RecordArg>(call, spec);
    case ArgType::LaneMode:
      return check<audio::LaneMode>(call, spec);
    case ArgType::ClientEvent:
      return check<ClientEvent>(call, spec);
  }
  // Reached only for an ArgType value outside the listed cases, which passes unchecked.
  return ok();
}

}  // namespace

Reply pending(Call& call, std::span<const ArgSpec> args) {
  for (auto& spec : args)
    if (auto checked = check_arg(call, spec); !checked) return fail(checked.error());
  return not_available(call);
}

}  // namespace tolvex::commands
