// The shell's windows, raw-voice lane, alert and key-value store, for fuzz targets whose code links against them
// (the tray's menu handler) but never reaches them from the input being fuzzed.
#include "overlay.hpp"
#include "passthrough.hpp"
#include "platform/osascript/osascript.hpp"
#include "platform/webview/store.hpp"

namespace tolvex::overlay {
void set_overlay_visible(const AppHandle&, bool) {}
void set_overlay_hidden(const AppHandle&, bool) {}
void start_adjust_captions(const AppHandle&) {}
}  // namespace tolvex::overlay

namespace tolvex::passthrough {
json::Json PassthroughController::status() const { return json::Json::object(); }
}  // namespace tolvex::passthrough

namespace tolvex::platform::osascript {
Result<ExitStatus> status(const std::vector<std::string>&) { return fail("not in a fuzz target"); }
}  // namespace tolvex::platform::osascript

namespace tolvex::platform::webview {
Result<std::shared_ptr<Store>> Store::open(std::filesystem::path) { return fail("not in a fuzz target"); }
}  // namespace tolvex::platform::webview
