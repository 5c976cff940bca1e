// Feeds one text frame to the bridge as a page (or anything that got hold of a socket) would send it: the
// message parser, and for an invocation the decoding of every argument kind the commands declare.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands.hpp"
#include "platform/webview/bridge.hpp"

using namespace tolvex;
namespace bridge = platform::webview::bridge;
using commands::ArgSpec;
using commands::ArgType;

namespace {

constexpr ArgSpec kEveryKind[] = {
    {"config", ArgType::JsonValue, true}, {"text", ArgType::Text, true},   {"on", ArgType::Bool, true},
    {"gain", ArgType::U8, true},          {"height", ArgType::U32, true}, {"dw", ArgType::F64, true},
    {"layout", ArgType::Record, true},    {"mode", ArgType::LaneMode, true}, {"event", ArgType::ClientEvent, true},
    {"gain", ArgType::U8},                {"text", ArgType::Text},
};

void check_json(std::string_view text) {
  if (!json::parse(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = bridge::parse_page_message(text);
  if (!message) return 0;
  if (auto* invoke = std::get_if<bridge::InvokeMessage>(&*message)) {
    int answers = 0;
    std::string answered;
    commands::Call call(platform::webview::Invocation{
        platform::webview::AppHandle{}, invoke->cmd, invoke->args, "main", platform::webview::Resolver([&](platform::webview::InvokeAnswer a) {
          ++answers;
          answered = a.text;
        })});
    auto reply = commands::pending(call, kEveryKind);
    call.answer(reply);
    call.answer(commands::Reply(commands::null_answer()));  // a second answer must be dropped
    if (answers != 1 || answered.empty()) __builtin_trap();
    // Every frame the core builds is valid JSON, whatever text it carries.
    check_json(bridge::result_error(invoke->id, answered));
    check_json(bridge::result_ok(invoke->id, json::dump(invoke->args)));
    check_json(bridge::event_frame(invoke->cmd, json::dump(invoke->args)));
    if (bridge::bytes_frame(invoke->id, {}).size() != 8) __builtin_trap();
  }
  return 0;
}
