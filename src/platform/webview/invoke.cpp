/*
 * Implements the answer-once rule for a page command. Every copy of a Resolver points at one
 * shared block holding the sink and a done flag, so whichever copy answers first wins on any
 * thread.
 */
#include "platform/webview/invoke.hpp"

namespace tolvex::platform::webview {

Resolver::Resolver(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

bool Resolver::answer(InvokeAnswer answer) {
  // `exchange` sets the flag and returns its old value, so only the first caller gets past it; a
  // default-built resolver has no block and always returns false.
  if (!shared_ || shared_->done.exchange(true)) return false;
  if (shared_->sink) shared_->sink(std::move(answer));
  return true;
}

bool Resolver::resolve_json(std::string json_text) {
  return answer({InvokeAnswer::Kind::Value, std::move(json_text), {}});
}

bool Resolver::resolve_bytes(std::vector<std::uint8_t> bytes) {
  return answer({InvokeAnswer::Kind::Bytes, {}, std::move(bytes)});
}

bool Resolver::reject(std::string error) { return answer({InvokeAnswer::Kind::Error, std::move(error), {}}); }

bool Resolver::answered() const { return shared_ && shared_->done.load(); }

}  // namespace tolvex::platform::webview
