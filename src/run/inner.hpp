// The command dispatcher: the application's command handler. It owns every invocation it is given, answers
// it once (at once for synchronous commands, from a task of the async runtime for asynchronous ones), and
// hands back the ones whose name it does not know. Called on the main thread.
#pragma once

#include <span>
#include <string_view>

#include "platform/webview/invoke.hpp"

namespace tolvex::run::inner {

// True when the name is a command's: the invocation is then answered by it. False: unknown name.
bool invoke_handler(platform::webview::Invocation&& invocation);

// Every command name, in table order.
std::span<const std::string_view> command_names();
// The commands whose bodies this build does not carry yet (they answer "not available yet: {name}").
std::span<const std::string_view> pending_command_names();

}  // namespace tolvex::run::inner
