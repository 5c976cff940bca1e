// The overlay, card and tray commands (bodies in the overlay and tray modules), the microphone link status and
// the microphone permission prompt.
#include <future>

#include "commands.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "overlay.hpp"
#include "passthrough.hpp"
#include "platform/avfoundation/capture_device.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace tolvex::commands {

namespace {

// Log target of the warning raised when re-arming after the microphone prompt fails.
constexpr const char* kTarget = "tolvex_lib::commands";

// Converts a Status into a Reply: a failed status becomes a failure carrying its error, success
// becomes an empty (null) answer.
Reply from_status(const Status& status) {
  if (!status) return fail(status.error());
  return null_answer();
}

}  // namespace

// -------------------------------------------------------------------------------------- overlay, card, tray

boost::asio::awaitable<Reply> set_overlay_editing(Call& call) {
  // Every argument here must decode as the requested type; a missing or mistyped value returns the
  // decode error before anything else runs.
  auto on = call.arg<bool>("on");
  if (!on) co_return fail(on.error());
  // The command requires the "state" entry to be present and fails with its lookup error when it
  // is not.
  auto state = call.state<state::AppState>("state");
  if (!state) co_return fail(state.error());
  auto task = overlay::commands::set_overlay_editing(call.app(), *on);
  // The coroutine suspends here until the overlay module's editing task finishes, then maps its
  // Status into the reply.
  auto done = co_await std::move(task);
  co_return from_status(done);
}

Reply apply_overlay_layout(Call& call) {
  auto raw = call.arg<json::Json>("layout");
  if (!raw) return fail(raw.error());
  auto layout = overlay::layout_from_json(*raw);
  // A layout that parses as JSON but not as a layout is reported as invalid arguments for
  // "layout", unlike a missing argument, which returns the decode error unchanged.
  if (!layout) return fail(call.invalid_args("layout", layout.error()));
  return from_status(overlay::commands::apply_overlay_layout(call.app(), *layout));
}

Reply set_overlay_hidden(Call& call) {
  auto hidden = call.arg<bool>("hidden");
  if (!hidden) return fail(hidden.error());
  return from_status(overlay::commands::set_overlay_hidden(call.app(), *hidden));
}

Reply arm_overlay_drag(Call& call) { return from_status(overlay::commands::arm_overlay_drag(call.app())); }

// Arguments are read in order dw, dh, anchor; the first one that fails to decode is the one
// reported.
Reply resize_overlay_box(Call& call) {
  auto dw = call.arg<double>("dw");
  if (!dw) return fail(dw.error());
  auto dh = call.arg<double>("dh");
  if (!dh) return fail(dh.error());
  auto anchor = call.arg<std::string>("anchor");
  if (!anchor) return fail(anchor.error());
  return from_status(overlay::commands::resize_overlay_box(call.app(), *dw, *dh, *anchor));
}

Reply open_captions_panel(Call& call) { return from_status(overlay::commands::open_captions_panel(call.app())); }

Reply set_card_visible(Call& call) {
  auto visible = call.arg<bool>("visible");
  if (!visible) return fail(visible.error());
  return from_status(overlay::commands::set_card_visible(call.app(), *visible));
}

Reply set_card_collapsed(Call& call) {
  auto collapsed = call.arg<bool>("collapsed");
  if (!collapsed) return fail(collapsed.error());
  return from_status(overlay::commands::set_card_collapsed(call.app(), *collapsed));
}

Reply report_card_height(Call& call) {
  auto height = call.arg<std::uint32_t>("height");
  if (!height) return fail(height.error());
  return from_status(overlay::commands::report_card_height(call.app(), *height));
}

Reply push_mock_caption(Call& call) {
  auto state = call.state<state::AppState>("state");
  if (!state) return fail(state.error());
  // The state lookup yields a handle to the AppState; the double dereference passes the AppState
  // itself.
  return from_status(overlay::commands::push_mock_caption(call.app(), **state));
}

Reply set_tray_labels(Call& call) {
  auto raw = call.arg<json::Json>("labels");
  if (!raw) return fail(raw.error());
  auto labels = tray::labels_from_json(*raw);
  if (!labels) return fail(call.invalid_args("labels", labels.error()));
  return from_status(tray::set_labels(call.app(), *labels));
}

// ------------------------------------------------------------------------------- microphone link, permission

Reply get_mic_link_status(Call& call) {
  // Reports the passthrough controller's current status as a JSON value; fails only when that
  // state entry is absent.
  auto controller = call.state<passthrough::PassthroughController>("passthrough");
  if (!controller) return fail(controller.error());
  return value((*controller)->status());
}

boost::asio::awaitable<Reply> request_mic_permission(Call& call) {
  namespace av = platform::avfoundation;
  auto controller = call.state<passthrough::PassthroughController>("passthrough");
  if (!controller) co_return fail(controller.error());
  // The completion handler only hands the answer over; a handler dropped unanswered breaks the promise.
  auto answer = std::make_shared<std::promise<bool>>();
  // A shared future so the blocking task below can take its own copy.
  std::shared_future<bool> granted = answer->get_future().share();
  av::AVCaptureDevice::requestAccessForMediaType(av::AVMediaTypeAudio, [answer](bool ok) {
    try {
      // set_value throws future_error if the promise was already satisfied; that exception is
      // swallowed so a repeated callback does nothing.
      answer->set_value(ok);
    } catch (const std::future_error&) {
    }
  });
  // Drops this coroutine's reference, leaving the completion handler as the only owner, so a
  // discarded handler breaks the promise instead of leaving the wait to run out.
  answer.reset();
  // The wait runs on a blocking thread so the async runtime's threads stay free during the prompt.
  auto job = runtime::run_blocking([granted]() -> std::optional<bool> {
    // Waits at most kPermissionPromptWait and yields nullopt if no answer came.
    if (granted.wait_for(kPermissionPromptWait) != std::future_status::ready) return std::nullopt;
    try {
      return granted.get();
    } catch (const std::future_error&) {
      // Reached when the promise was broken; treated like an unanswered prompt.
      return std::nullopt;
    }
  });
  auto waited = co_await std::move(job);
  // An error here means the blocking task itself failed, not that the user answered.
  if (!waited) co_return fail(fmt::format("permission wait task failed: {}", waited.error()));
  // An empty optional covers both the timeout and the broken promise, and both get this same
  // message.
  if (!*waited) co_return fail("microphone permission prompt timed out");
  // Re-arming is tried whether access was granted or denied; a failure is only logged and does not
  // change the reply.
  if (auto armed = (*controller)->arm(call.app()); !armed)
    log::warn(kTarget, "raw-voice lane not re-armed after the mic prompt: {}", armed.error());
  // The reply carries the user's answer as a JSON boolean.
  co_return value(json::Json(**waited));
}

}  // namespace tolvex::commands
