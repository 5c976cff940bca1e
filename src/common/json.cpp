/*
 * Wraps the nlohmann JSON library for outside input. Parsing is size-capped, and library
 * exceptions become Result errors. A second parser also rejects repeated keys, using the library's
 * parse callback and a stack of key sets, one set per open object. The rest is compact dumping
 * that replaces bad UTF-8, typed accessors, and lookups by JSON pointer or member name.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace tolvex::json {

Result<Json> parse(std::string_view text, std::size_t max_bytes) {
  // The cap is checked before the library sees the text; a text of exactly max_bytes is still
  // parsed.
  if (text.size() > max_bytes) return fail(fmt::format("message of {} bytes exceeds {} bytes", text.size(), max_bytes));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<Json> parse_unique_keys(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return fail(fmt::format("message of {} bytes exceeds {} bytes", text.size(), max_bytes));
  // Nested objects push their own set, so the same key in a parent and a child object is not a
  // duplicate.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert returns false on a repeat. Only the first repeated key is kept, and parsing goes
        // on to the end because the callback always returns true.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), check);
    // A syntax error thrown by the parser takes precedence, since a duplicate is only reported
    // after a complete parse.
    if (duplicate) return fail(fmt::format("duplicate key `{}`", *duplicate));
    return value;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

// Indent -1 gives compact text; error_handler_t::replace substitutes invalid UTF-8 instead of
// throwing.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A non-negative value stored as signed still counts: 5 passes here and -1 fails the check,
  // while 1.0 is neither unsigned nor integer.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> as_str(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

const Json* at_pointer(const Json& value, std::string_view pointer) {
  const Json* cur = &value;
  if (pointer.empty()) return cur;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    auto next = pointer.find('/', pos);
    // The token runs to the next '/' or the end, so "/a//b" looks up an empty key in the middle.
    std::string token(pointer.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    // Undo the pointer escapes "~1" -> "/" and "~0" -> "~".
    std::string key;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // A '~' not followed by 0 or 1 is kept as is. Example: "a~1b" becomes "a/b" and "x~01"
      // becomes "x~1".
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        key.push_back(token[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        key.push_back(token[i]);
      }
    }
    if (cur->is_object()) {
      auto it = cur->find(key);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Indices must be plain decimal with no leading zero: "0" and "12" pass, while "01", "-1"
      // and "" fail.
      if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos || (key.size() > 1 && key[0] == '0'))
        return nullptr;
      std::size_t index = 0;
      try {
        // A digit string too long for unsigned long makes stoul throw, which also yields nullptr.
        index = std::stoul(key);
      } catch (...) {
        return nullptr;
      }
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
    // A trailing '/' leaves one more empty token to resolve.
    if (next == std::string_view::npos) return cur;
    pos = next + 1;
  }
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace tolvex::json
