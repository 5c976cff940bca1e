// Helpers shared by the overlay and session-card sources; not for use outside them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/webview/app.hpp"

namespace tolvex::state {
struct AppState;
struct SessionSnapshot;
}  // namespace tolvex::state

namespace tolvex::overlay::detail {

using platform::webview::AppHandle;

// Rounds to the nearest integer, halves away from zero.
double round_half_away(double v);
// Saturating conversions of a rounded value; NaN gives 0.
std::int32_t to_i32(double v);
std::uint32_t to_u32(double v);
// Posts `job` to the main thread without waiting; a failure to post drops it.
void post_main(const AppHandle& app, std::function<void(const AppHandle&)> job);
bool session_active(const state::SessionSnapshot& s);
std::shared_ptr<state::AppState> app_state(const AppHandle& app);
bool editing(const AppHandle& app);

}  // namespace tolvex::overlay::detail
