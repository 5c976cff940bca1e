// The messages between a page and the core over the bridge socket: parsing what a page sends (outside input,
// capped at 1 MiB) and building what the core sends back. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tolvex::platform::webview::bridge {

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// The desktop the pages are told they run on.
inline constexpr std::string_view kPlatform = "mac";

struct InvokeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  json::Json args;  // an object when the page sent none
};
struct EmitMessage {
  std::string target;
  std::string event;
  json::Json payload;
};
struct LogMessage {
  std::string level;
  std::string message;
};
struct OpenMessage {
  std::string url;
};
using PageMessage = std::variant<InvokeMessage, EmitMessage, LogMessage, OpenMessage>;

// One text frame from a page; the error says what is wrong without quoting the frame.
Result<PageMessage> parse_page_message(std::string_view text);

// {"kind":"result","id":N,"ok":true,"value":V} with V spliced in as given (JSON text).
std::string result_ok(std::uint64_t id, std::string_view value_json);
// {"kind":"result","id":N,"ok":false,"error":TEXT}
std::string result_error(std::uint64_t id, std::string_view error);
// {"kind":"event","event":NAME,"payload":P} with P spliced in as given ("null" when empty).
std::string event_frame(std::string_view event, std::string_view payload_json);
// The binary result frame: 8-byte little-endian id, then the bytes.
std::string bytes_frame(std::uint64_t id, std::span<const std::uint8_t> bytes);

}  // namespace tolvex::platform::webview::bridge
