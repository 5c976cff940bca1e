/*
 * Turns either the stored settings or a command's JSON argument into a PassthroughConfig.
 * from_settings reads top-level flags and a nested key object, and it quietly drops any value that
 * fails its checks. config_from_json accepts null, an object, or an array of two or three
 * elements, and stops at the first bad field with a decoder-style message built by unexpected and
 * invalid_type. The object and array forms share read_key, read_device and read_always_open, so
 * both forms give the same texts.
 */
#include <fmt/format.h>

#include "passthrough.hpp"

namespace tolvex::passthrough {

namespace {

// Only from_settings applies these bounds; read_key accepts any u32, so a command value of 300
// passes here.
constexpr std::uint32_t kLowestKey = 1;
constexpr std::uint32_t kHighestKey = 254;
constexpr std::string_view kStructName = "struct PassthroughConfig";

// How the decoder names a value it did not expect.
std::string unexpected(const json::Json& v) {
  // Integers of either signedness are printed through json::dump, so -3 gives "integer `-3`".
  // Strings keep the quotes dump adds, and any type not listed falls to "unit value".
  switch (v.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_integer:
      return fmt::format("integer `{}`", json::dump(v));
    case json::Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::dump(v));
    case json::Json::value_t::string:
      return fmt::format("string {}", json::dump(v));
    case json::Json::value_t::array:
      return "sequence";
    case json::Json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

std::string invalid_type(const json::Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

// Null means no key. An unsigned value above UINT32_MAX, such as 4294967296, and any negative
// integer are reported as invalid values. Floats, strings and other types are reported as invalid
// types.
Result<std::optional<std::uint32_t>> read_key(const json::Json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > UINT32_MAX) return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
  }
  if (v.is_number_integer()) return fail(fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
  return fail(invalid_type(v, "u32"));
}

Result<std::optional<std::string>> read_device(const json::Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return fail(invalid_type(v, "a string"));
}

// Null is not accepted here: it yields "invalid type: null, expected a boolean".
Result<bool> read_always_open(const json::Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(invalid_type(v, "a boolean"));
}

}  // namespace

std::optional<PassthroughConfig> PassthroughConfig::from_settings(const json::Json& settings, bool without_key) {
  // Yields none when the key is missing or json::as_bool gives no value, so a missing flag and a
  // non-boolean flag are treated the same way.
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    const json::Json* v = json::member(settings, key);
    return v ? json::as_bool(*v) : std::nullopt;
  };
  // The wizard flag must be exactly true. The enabled flag blocks only when it is explicitly
  // false, so a missing flag leaves the lane on.
  if (flag("voiceWizardDone") != true) return std::nullopt;
  if (flag("voicePassthroughEnabled") == false) return std::nullopt;

  PassthroughConfig config;
  if (!without_key) {
    constexpr std::string_view kKey = "voicePassthroughKey";
    const json::Json* name = json::at_pointer(settings, fmt::format("/{}/name", kKey));
    const json::Json* vk = json::at_pointer(settings, fmt::format("/{}/vk", kKey));
    auto code = vk ? json::as_u64(*vk) : std::nullopt;
    auto text = name ? json::as_str(*name) : std::nullopt;
    // The key is kept only when its name is a non-empty string and its vk lies in 1..254. A vk of
    // 255 or an empty name leaves passthroughVk unset without failing.
    if (text && !text->empty() && code && *code >= kLowestKey && *code <= kHighestKey)
      config.passthroughVk = static_cast<std::uint32_t>(*code);
  }
  if (const json::Json* mic = json::member(settings, "selfMicDeviceId")) {
    if (auto id = json::as_str(*mic); id && !id->empty()) config.micDeviceId = std::string(*id);
  }
  // Inverted: a gate flag of false sets micAlwaysOpen to true. A missing gate flag keeps the
  // default of false.
  if (auto gate = flag("voiceMicGateEnabled")) config.micAlwaysOpen = !*gate;
  return config;
}

Result<std::optional<PassthroughConfig>> config_from_json(const json::Json& value) {
  PassthroughConfig config;
  if (value.is_null()) return std::optional<PassthroughConfig>();
  if (value.is_object()) {
    // Missing keys take their defaults; keys of other names are ignored.
    if (auto it = value.find("passthroughVk"); it != value.end()) {
      auto key = read_key(*it);
      if (!key) return fail(key.error());
      config.passthroughVk = *key;
    }
    if (auto it = value.find("micDeviceId"); it != value.end()) {
      auto device = read_device(*it);
      if (!device) return fail(device.error());
      config.micDeviceId = std::move(*device);
    }
    if (auto it = value.find("micAlwaysOpen"); it != value.end()) {
      auto open = read_always_open(*it);
      if (!open) return fail(open.error());
      config.micAlwaysOpen = *open;
    }
    return std::optional<PassthroughConfig>(std::move(config));
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    // The array must have two or three elements. [65] fails with "invalid length 1, expected
    // struct PassthroughConfig with 3 elements", and four elements fail with the "fewer elements"
    // text.
    if (n < 2) return fail(fmt::format("invalid length {}, expected {} with 3 elements", n, kStructName));
    if (n > 3) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    auto key = read_key(value[0]);
    if (!key) return fail(key.error());
    auto device = read_device(value[1]);
    if (!device) return fail(device.error());
    // Fields are assigned only after both reads succeed, and a bad first element is reported
    // before the second is looked at.
    config.passthroughVk = *key;
    config.micDeviceId = std::move(*device);
    if (n == 3) {
      auto open = read_always_open(value[2]);
      if (!open) return fail(open.error());
      config.micAlwaysOpen = *open;
    }
    return std::optional<PassthroughConfig>(std::move(config));
  }
  // Numbers, strings and booleans end here, for example "invalid type: boolean `true`, expected
  // struct PassthroughConfig".
  return fail(invalid_type(value, kStructName));
}

}  // namespace tolvex::passthrough
