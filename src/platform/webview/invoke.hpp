// One command call from a page: its name, its arguments, the window that sent it, and the resolver through
// which it is answered exactly once. The resolver may be moved to and answered from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::platform::webview {

// What goes back to the page: a JSON value (as text), raw bytes, or an error text.
struct InvokeAnswer {
  enum class Kind { Value, Bytes, Error };
  Kind kind = Kind::Value;
  std::string text;  // Value: the JSON text; Error: the error text
  std::vector<std::uint8_t> bytes;
};

class Resolver {
 public:
  using Sink = std::function<void(InvokeAnswer)>;

  Resolver() = default;
  explicit Resolver(Sink sink);

  // The first answer goes to the sink; later ones do nothing and return false. Copies share the answer.
  bool resolve_json(std::string json_text);
  bool resolve(const json::Json& value) { return resolve_json(json::dump(value)); }
  bool resolve(const json::OrderedJson& value) { return resolve_json(json::dump(value)); }
  bool resolve_bytes(std::vector<std::uint8_t> bytes);
  bool reject(std::string error);
  bool answered() const;

 private:
  bool answer(InvokeAnswer answer);

  struct Shared {
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Shared> shared_;
};

using InvokePayload = std::variant<json::Json, std::vector<std::uint8_t>>;

struct Invocation {
  AppHandle app;
  std::string cmd;
  InvokePayload payload = json::Json::object();
  std::string window;  // the label of the window whose page called
  Resolver resolver;
};

}  // namespace tolvex::platform::webview
