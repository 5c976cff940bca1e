// The framework services of App beside its state, events and windows: the command handler, window events,
// global shortcuts and the link opener.
#include <fmt/format.h>

#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"

namespace tolvex::platform::webview {

// -------------------------------------------------------------------------------------------------- commands

void App::set_command_handler(CommandHandler handler) {
  // Kept behind a shared_ptr so invoke() can copy the pointer under the lock and call it after
  // unlocking; a replacement set meanwhile does not destroy a handler that is still running.
  std::lock_guard lock(services_mutex_);
  command_handler_ = std::make_shared<CommandHandler>(std::move(handler));
}

void App::invoke(Invocation&& invocation) {
  std::shared_ptr<CommandHandler> handler;
  {
    std::lock_guard lock(services_mutex_);
    // Only the pointer is copied under the lock; the handler runs without it, so a handler that
    // calls set_command_handler or another method taking services_mutex_ does not deadlock.
    handler = command_handler_;
  }
  // The handler owns the invocation; a copy of the resolver lets us answer one it hands back.
  Resolver resolver = invocation.resolver;
  // The name is copied before the move, because the invocation belongs to the handler once it is
  // passed on.
  std::string name = invocation.cmd;
  // Unhandled means no handler was set, the handler object is empty, or it returned false; the
  // page then gets exactly one rejection, e.g. "Command foo not found".
  bool handled = handler && *handler && (*handler)(std::move(invocation));
  if (!handled) resolver.reject(fmt::format("Command {} not found", name));
}

// ---------------------------------------------------------------------------------------------- window events

void App::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(services_mutex_);
  window_event_handler_ = std::make_shared<WindowEventHandler>(std::move(handler));
}

Status App::request_close(std::string_view label) {
  // The window is looked up now, so an unknown label fails at once; the close itself runs later
  // through post().
  auto target = window(label);
  if (!target) return fail(fmt::format("no window `{}`", label));
  return post([self = handle(), target] {
    std::shared_ptr<WindowEventHandler> handler;
    {
      std::lock_guard lock(self->services_mutex_);
      handler = self->window_event_handler_;
    }
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    // The event is passed by reference, so a veto the handler records on it is seen on the next
    // line.
    if (handler && *handler) (*handler)(self, target, event);
    // The closed check turns a second queued request into a no-op, so Destroyed is sent at most
    // once per window; mark_closed comes first so the Destroyed handler already sees the window
    // closed.
    if (event.close_prevented || target->state().closed) return;
    target->mark_closed();
    WindowEvent destroyed{WindowEvent::Kind::Destroyed};
    if (handler && *handler) (*handler)(self, target, destroyed);
  });
}

// --------------------------------------------------------------------------------------------------- shortcuts

Status App::register_shortcut(std::string accelerator, ShortcutHandler handler) {
  std::lock_guard lock(services_mutex_);
  // Duplicates are refused rather than replaced; unregister first to swap a handler.
  if (accelerator.empty()) return fail("empty shortcut");
  if (shortcuts_.contains(accelerator)) return fail(fmt::format("shortcut {} is already registered", accelerator));
  shortcuts_.emplace(std::move(accelerator), std::make_shared<ShortcutHandler>(std::move(handler)));
  return ok();
}

Status App::unregister_shortcut(std::string_view accelerator) {
  std::lock_guard lock(services_mutex_);
  auto it = shortcuts_.find(accelerator);
  if (it == shortcuts_.end()) return fail(fmt::format("shortcut {} is not registered", accelerator));
  shortcuts_.erase(it);
  return ok();
}

std::vector<std::string> App::shortcuts() const {
  std::lock_guard lock(services_mutex_);
  std::vector<std::string> out;
  for (auto& [accelerator, handler] : shortcuts_) out.push_back(accelerator);
  return out;
}

Status App::press_shortcut(std::string_view accelerator) {
  std::shared_ptr<ShortcutHandler> handler;
  {
    std::lock_guard lock(services_mutex_);
    auto it = shortcuts_.find(accelerator);
    if (it == shortcuts_.end()) return fail(fmt::format("shortcut {} is not registered", accelerator));
    handler = it->second;
  }
  // An unknown accelerator failed synchronously above; a known one returns post()'s status. The
  // handler pointer is captured, so unregistering before the task runs still lets this press fire,
  // and the accelerator is copied because the view may not outlive the call.
  return post([self = handle(), handler, name = std::string(accelerator)] {
    if (*handler) (*handler)(self, name);
  });
}

// ------------------------------------------------------------------------------------------------ link opener

namespace {

bool opener_allows(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:", "x-apple.systempreferences:"})
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  return false;
}

}  // namespace

Status App::open_url(std::string_view url) {
  // The scheme check runs before the lock; an allowed URL is only appended to the list that
  // opened_urls() copies out.
  if (!opener_allows(url)) return fail("scheme not allowed by the link opener");
  std::lock_guard lock(services_mutex_);
  opened_urls_.emplace_back(url);
  return ok();
}

std::vector<std::string> App::opened_urls() const {
  std::lock_guard lock(services_mutex_);
  return opened_urls_;
}

}  // namespace tolvex::platform::webview
