// How the program reacts to its windows, to a second launch and to its exit.
#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "audio/playback.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "overlay.hpp"
#include "passthrough.hpp"
#include "platform/webview/store.hpp"
#include "run/run.hpp"
#include "session/mod.hpp"
#include "session/slot.hpp"
#include "state.hpp"

namespace tolvex::run {
namespace {

// Any thread: sleeps out the settle delay, then hands the move to the main thread unless another came since.
boost::asio::awaitable<void> settle_overlay_move(AppHandle app, std::uint64_t move_number) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kOverlaySettleDelay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  auto state = app->try_state<state::AppState>();
  if (!state || state->overlay_moves.load() != move_number) co_return;
  (void)app->post([app] { overlay::on_overlay_moved(app); });
}

}  // namespace

void on_window_event(const AppHandle& app, const std::shared_ptr<Window>& window,
                     platform::webview::WindowEvent& event) {
  if (!window || event.kind != platform::webview::WindowEvent::Kind::CloseRequested) return;
  const auto& label = window->label();
  if (label == overlay::kMainLabel) {
    event.prevent_close();
    (void)window->hide();
    overlay::end_overlay_edit(app);
    // With the main window gone the captions may have nowhere to show; the card takes over then.
    overlay::maybe_force_card(app);
  } else if (label == overlay::kCardLabel) {
    event.prevent_close();
    overlay::set_card_collapsed(app, true);
  }
}

void on_window_event(const AppHandle& app, const std::shared_ptr<Window>& window, WindowMoved) {
  if (!window || window->label() != overlay::kOverlayLabel) return;
  auto state = app->try_state<state::AppState>();
  if (!state) return;
  // A drag yields a stream of moves; only the last one, once it has settled, is handled.
  std::uint64_t number = state->overlay_moves.fetch_add(1) + 1;
  runtime::spawn(settle_overlay_move(app, number));
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  log::info(kLogTarget, "second launch blocked; focusing existing main window");
  if (auto main = app->window(overlay::kMainLabel)) {
    (void)main->show();
    (void)main->set_focus();
  }
}

void on_run_event(const AppHandle& app, RunEvent event) {
  if (event != RunEvent::ExitRequested) return;
  if (auto controller = app->try_state<passthrough::PassthroughController>()) controller->disarm();
  if (auto playback = app->try_state<audio::playback::PlaybackHandle>())
    playback->send(audio::playback::Shutdown{});
  // Never wait here: a start may hold the lock while it awaits the relay, and the exit must not hang behind it.
  if (auto state = app->try_state<state::AppState>(); state && state->session_slot) {
    if (auto guard = state->session_slot->try_lock()) {
      std::shared_ptr<session::ActiveSession> active = std::move(**guard);
      **guard = nullptr;
      if (active) {
        if (active->stop) active->stop->store(true);
        active.reset();
      }
    }
  }
  if (auto store = app->store(kStoreFile)) (void)(*store)->save();
}

}  // namespace tolvex::run
