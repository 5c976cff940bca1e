// JSON helpers. `Json` keeps object keys in byte order (objects built at run time); `OrderedJson` keeps
// insertion order (records with a fixed field order). Parsers of outside input cap the text size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tolvex::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

// Parses one JSON document; the error is the JSON library's description.
Result<Json> parse(std::string_view text, std::size_t max_bytes = kMaxMessageBytes);
// Same, and refuses an object that names one key twice ("duplicate key `k`").
Result<Json> parse_unique_keys(std::string_view text, std::size_t max_bytes = kMaxMessageBytes);

// Compact text (no white space between tokens); invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// A JSON integer that is not negative (1.0 and -1 are not).
std::optional<std::uint64_t> as_u64(const Json& value);
std::optional<std::string_view> as_str(const Json& value);
std::optional<bool> as_bool(const Json& value);

// The value at a JSON pointer ("/audio/source"), or nullptr when the path is missing or malformed.
const Json* at_pointer(const Json& value, std::string_view pointer);
// The member `key` of an object, or nullptr when `value` is not an object or has no such member.
const Json* member(const Json& value, std::string_view key);

}  // namespace tolvex::json
