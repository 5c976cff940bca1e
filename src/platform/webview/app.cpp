/*
 * Simulates a webview application runtime in-process. App holds windows, tray icons, stores, event
 * listeners, a job queue and a display list, each group behind its own mutex; Window, MenuItem and
 * TrayIcon keep their own state behind a per-object lock. Windows hold a weak reference back to
 * their App for display queries, and ListenerGuard tracks a listener by id so that reset can
 * unlisten it. Jobs posted from any thread run in order on the thread inside run_event_loop until
 * exit sets a code. The fail_* functions inject an error that matching calls return until nullopt
 * clears it.
 */
#include "platform/webview/app.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/webview/store.hpp"

namespace tolvex::platform::webview {

// ---------------------------------------------------------------------------------------------------- paths

Paths Paths::from_environment(const AppConfig& config) {
  // An empty TOLVEX_HOME counts as unset. TOLVEX_HOME=/opt/t gives /opt/t/data and /opt/t/logs.
  if (const char* home = std::getenv("TOLVEX_HOME"); home && *home) {
    std::filesystem::path root(home);
    return {root / "data", root / "logs"};
  }
  std::filesystem::path base;
  // The data directory is base/identifier with logs inside it; HOME=/home/u and identifier app.id
  // give /home/u/.local/share/app.id and /home/u/.local/share/app.id/logs.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* user_home = std::getenv("HOME"); user_home && *user_home) {
    base = std::filesystem::path(user_home) / ".local" / "share";
  } else {
    // Used only when neither XDG_DATA_HOME nor HOME is set and non-empty.
    base = std::filesystem::temp_directory_path();
  }
  auto data = base / config.identifier;
  return {data, data / "logs"};
}

// --------------------------------------------------------------------------------------------------- window

Window::Window(const WindowConfig& config) : label_(config.label) {
  // The initial state is copied from the config field by field.
  state_.label = config.label;
  state_.url = config.url;
  state_.title = config.title;
  state_.visible = config.visible;
  state_.focused = config.visible && config.focused;
  // Without a configured position the window starts at a default-constructed Position.
  state_.position = config.position.value_or(Position{});
  state_.size = config.size;
  state_.always_on_top = config.always_on_top;
  state_.transparent = config.transparent;
  state_.decorations = config.decorations;
  state_.resizable = config.resizable;
  state_.focusable = config.focusable;
  state_.shadow = config.shadow;
  state_.content_protected = config.content_protected;
  state_.always_on_bottom = config.always_on_bottom;
  if (!config.focusable) state_.focused = false;
  // Sets the native window level to match always_on_top at creation, as set_always_on_top does
  // later.
  native_->set_level(config.always_on_top ? kFloatingWindowLevel : 0);
}

// Every mutator goes through here, and f runs under the window's mutex. An injected failure is
// reported ahead of "window closed".
template <class F>
Status Window::change(F&& f) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  if (state_.closed) return fail("window closed");
  f(state_);
  return ok();
}

Status Window::show() {
  return change([](State& s) { s.visible = true; });
}
// Hiding also drops focus; showing does not restore it.
Status Window::hide() {
  return change([](State& s) {
    s.visible = false;
    s.focused = false;
  });
}
// Only the focus flag changes; an invisible window stays invisible.
Status Window::set_focus() {
  return change([](State& s) { s.focused = true; });
}
Status Window::minimize() {
  return change([](State& s) { s.minimized = true; });
}
Status Window::unminimize() {
  return change([](State& s) { s.minimized = false; });
}
Status Window::set_position(Position position) {
  return change([&](State& s) { s.position = position; });
}
Status Window::set_size(Size size) {
  return change([&](State& s) { s.size = size; });
}
Status Window::set_always_on_top(bool on) {
  return change([&](State& s) {
    s.always_on_top = on;
    // After detach_native_window the flag still changes, but no native level is set.
    if (native_) native_->set_level(on ? kFloatingWindowLevel : 0);
  });
}
Status Window::set_ignore_cursor_events(bool ignore) {
  return change([&](State& s) { s.ignore_cursor_events = ignore; });
}
Status Window::set_visible_on_all_workspaces(bool on) {
  return change([&](State& s) { s.visible_on_all_workspaces = on; });
}

// The getters check only the injected failure, so a closed window still answers and reports itself
// not visible.
Result<bool> Window::is_visible() const {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return state_.visible;
}

Result<Position> Window::outer_position() const {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return state_.position;
}

Result<Size> Window::outer_size() const {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return state_.size;
}

// The window's lock is released before the App is used, so this mutex and the App's windows_mutex_
// are never held together. The call fails once the App has been destroyed.
Result<std::vector<Display>> Window::available_monitors() const {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
  }
  auto app = app_.lock();
  if (!app) return fail("the application has ended");
  if (auto error = app->display_query_failure(App::DisplayQuery::List)) return fail(*error);
  return app->displays();
}

Result<std::optional<Display>> Window::primary_monitor() const {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
  }
  auto app = app_.lock();
  if (!app) return fail("the application has ended");
  if (auto error = app->display_query_failure(App::DisplayQuery::Primary)) return fail(*error);
  return app->primary_display();
}

// Copies the window's rectangle under the lock, then returns the display it overlaps most.
Result<std::optional<Display>> Window::current_monitor() const {
  Rect rect;
  {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    rect = {state_.position.x, state_.position.y, state_.size.width, state_.size.height};
  }
  auto app = app_.lock();
  if (!app) return fail("the application has ended");
  if (auto error = app->display_query_failure(App::DisplayQuery::Current)) return fail(*error);
  // Overlap area is computed in 64 bits so that x + width cannot overflow int. A window at
  // (100,100) of 800x600 on a display at (0,0) of 1920x1080 gives w = min(900,1920) − max(100,0) =
  // 800 and h = 600, for an area of 480000.
  auto overlap = [&](const Display& d) {
    auto lo = [](std::int64_t a, std::int64_t b) { return std::max(a, b); };
    auto hi = [](std::int64_t a, std::int64_t b) { return std::min(a, b); };
    std::int64_t w = hi(std::int64_t(rect.x) + rect.width, std::int64_t(d.position.x) + d.size.width) -
                     lo(rect.x, d.position.x);
    std::int64_t h = hi(std::int64_t(rect.y) + rect.height, std::int64_t(d.position.y) + d.size.height) -
                     lo(rect.y, d.position.y);
    return w > 0 && h > 0 ? w * h : std::int64_t{0};
  };
  std::optional<Display> best;
  // Because best_area starts at 0, a display the window does not touch is never chosen. With no
  // overlap the result is empty, and on a tie the first display is kept.
  std::int64_t best_area = 0;
  for (auto& d : app->displays()) {
    if (auto area = overlap(d); area > best_area) {
      best = d;
      best_area = area;
    }
  }
  return best;
}

// The result is null after detach_native_window.
Result<std::shared_ptr<NativeWindow>> Window::ns_window() const {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return native_;
}

void Window::detach_native_window() {
  std::lock_guard lock(mutex_);
  native_.reset();
}

// A snapshot copy, returned even while a failure is injected.
Window::State Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Later mutators then fail with "window closed"; the window stays in the App's map.
void Window::mark_closed() {
  std::lock_guard lock(mutex_);
  state_.closed = true;
  state_.visible = false;
}

// Passing nullopt makes calls succeed again.
void Window::fail_calls(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

// ---------------------------------------------------------------------------------------------------- image

namespace {

// The CRC-32 that PNG defines, taken over the chunk type and then the chunk data without
// concatenating them. The table is built on the first call; a static's initialisation runs only
// once even across threads.
std::uint32_t crc32_of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // PNG's CRC starts from all ones and inverts the result at the end.
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto part : {a, b})
    for (auto byte : part) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// PNG stores lengths and sizes as big-endian 32-bit integers.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

// Walks the chunks, each a 4-byte length, a 4-byte type, the data and a 4-byte CRC (12 bytes plus
// the data), and stops at IEND. Pixel data is not decompressed; only the width and height are
// read, and the input bytes are kept.
Result<Image> Image::from_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()))
    return fail("Format error decoding Png: invalid PNG signature");
  Image image;
  bool header = false, data = false;
  std::size_t at = kSignature.size();
  while (true) {
    // at never exceeds bytes.size(), because the length check below bounds each step, so this
    // subtraction cannot wrap.
    if (bytes.size() - at < 12) return fail("Format error decoding Png: unexpected end of data");
    std::uint32_t length = be32(&bytes[at]);
    // The check uses a subtraction instead of at + 12 + length, so a huge length cannot wrap the
    // sum.
    if (length > bytes.size() - at - 12) return fail("Format error decoding Png: unexpected end of data");
    auto type = bytes.subspan(at + 4, 4);
    auto body = bytes.subspan(at + 8, length);
    if (crc32_of(type, body) != be32(&bytes[at + 8 + length]))
      return fail("Format error decoding Png: CRC error");
    std::string name(type.begin(), type.end());
    // The first chunk must be IHDR; other chunk types are skipped once their CRC matches.
    if (!header && name != "IHDR") return fail("Format error decoding Png: first chunk is not IHDR");
    if (name == "IHDR") {
      // IHDR is always 13 bytes, and width and height are its first two integers.
      if (length != 13) return fail("Format error decoding Png: invalid IHDR length");
      image.width = be32(&body[0]);
      image.height = be32(&body[4]);
      if (image.width == 0 || image.height == 0) return fail("Format error decoding Png: zero-sized image");
      header = true;
    } else if (name == "IDAT") {
      data = true;
    } else if (name == "IEND") {
      // IEND before any IDAT is rejected. Bytes after IEND are not parsed but are still copied
      // below.
      if (!data) return fail("Format error decoding Png: no image data");
      break;
    }
    at += 12 + length;
  }
  image.png.assign(bytes.begin(), bytes.end());
  return image;
}

// ------------------------------------------------------------------------------------------------- menu, tray

MenuItem::MenuItem(std::string id, std::string text, bool enabled)
    : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}

// text honours an injected failure, and enabled does not.
Result<std::string> MenuItem::text() const {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return text_;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

Status MenuItem::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  text_ = std::move(text);
  return ok();
}

Status MenuItem::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  enabled_ = enabled;
  return ok();
}

void MenuItem::fail_calls(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

TrayIcon::TrayIcon(TrayConfig config, MenuHandler handler) : config_(std::move(config)), handler_(std::move(handler)) {}

std::string TrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return config_.tooltip;
}

// Always succeeds, since the tray has no failure to inject.
Status TrayIcon::set_tooltip(std::string tooltip) {
  std::lock_guard lock(mutex_);
  config_.tooltip = std::move(tooltip);
  return ok();
}

std::optional<Image> TrayIcon::icon() const {
  std::lock_guard lock(mutex_);
  return config_.icon;
}

// Reads the menu without taking the mutex; none of these methods changes config_.menu after
// construction. It returns the first item with a matching id, or null.
std::shared_ptr<MenuItem> TrayIcon::item(std::string_view id) const {
  for (auto& item : config_.menu)
    if (item->id() == id) return item;
  return nullptr;
}

// ------------------------------------------------------------------------------------------------- listeners

ListenerGuard& ListenerGuard::operator=(ListenerGuard&& o) noexcept {
  if (this != &o) {
    reset();
    app_ = std::move(o.app_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// Does nothing for an empty guard. If the App is already gone there is nothing to unlisten, and
// the guard still clears itself.
void ListenerGuard::reset() {
  if (id_ == 0) return;
  if (auto app = app_.lock()) app->unlisten(id_);
  id_ = 0;
  app_.reset();
}

// ------------------------------------------------------------------------------------------------------- app

namespace {
// Depth of deliveries running on this thread; unlisten reads it to see whether it is being called
// from inside a listener.
thread_local int t_delivering = 0;
}  // namespace

// Explicit paths take precedence over the environment lookup.
AppHandle App::create(AppConfig config, std::optional<Paths> paths) {
  Paths p = paths ? *paths : Paths::from_environment(config);
  return AppHandle(std::make_shared<App>(std::move(config), std::move(p)));
}

// The creating thread counts as the main thread until run_event_loop records its own.
App::App(AppConfig config, Paths paths)
    : config_(std::move(config)), paths_(std::move(paths)), main_thread_(std::this_thread::get_id()) {}

// Holds one value per type. A second value for the same type is dropped, the first is kept, and
// the call returns false.
bool App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::lookup(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

// An empty label marks a broadcast. deliver passes every event to every listener, so acting on the
// label is up to the listeners.
Status App::emit(std::string_view event, std::string payload_json) {
  return deliver(Event{{}, std::string(event), std::move(payload_json)});
}

Status App::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  return deliver(Event{std::string(label), std::string(event), std::move(payload_json)});
}

// The shared_ptrs are copied under the lock, so a listener removed during delivery stays alive
// until this loop is done with it; unlisten on another thread watches that reference count.
Status App::deliver(Event event) {
  std::vector<std::shared_ptr<EventListener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    if (emit_failure_) return fail(*emit_failure_);
    targets.reserve(listeners_.size());
    for (auto& [id, listener] : listeners_) targets.push_back(listener);
  }
  // Listeners run outside the lock so that one may emit or unlisten in turn.
  ++t_delivering;
  for (auto& listener : targets) (*listener)(event);
  --t_delivering;
  return ok();
}

// Ids count up from next_listener_. The guard holds only a weak reference, so a guard that
// outlives the App does nothing.
ListenerGuard App::listen(EventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_shared<EventListener>(std::move(listener)));
  return ListenerGuard(weak_from_this(), id);
}

// An unknown or already removed id returns at once, so unlisten can be called more than once.
void App::unlisten(std::uint64_t id) {
  std::shared_ptr<EventListener> entry;
  {
    std::lock_guard lock(listeners_mutex_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    entry = std::move(it->second);
    listeners_.erase(it);
  }
  // Wait out deliveries in flight on other threads, so the listener's owner may go once this returns. A
  // listener that unlistens from inside a delivery cannot wait for itself.
  if (t_delivering > 0) return;
  while (entry.use_count() > 1) std::this_thread::yield();
}

// While set, emit and emit_to fail before any listener runs.
void App::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(listeners_mutex_);
  emit_failure_ = std::move(error);
}

// Posting fails once exit has set a code, so no job is queued that the loop would never run.
Status App::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    if (exit_code_) return fail("the event loop has ended");
    jobs_.push_back(std::move(job));
  }
  jobs_ready_.notify_one();
  return ok();
}

// Runs only the jobs queued when it was called; jobs those jobs post wait for the next call. The
// swap lets the jobs run without the lock, and the count returned is the number run.
std::size_t App::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(jobs_mutex_);
    batch.swap(jobs_);
  }
  for (auto& job : batch) catch_panic(job);
  return batch.size();
}

int App::run_event_loop() {
  {
    std::lock_guard lock(jobs_mutex_);
    // Set under jobs_mutex_ because on_main_thread reads it under the same lock.
    main_thread_ = std::this_thread::get_id();
  }
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mutex_);
      // An exit code is checked before the queue, so jobs still queued when exit is called are
      // never run.
      jobs_ready_.wait(lock, [&] { return exit_code_ || !jobs_.empty(); });
      if (exit_code_) return *exit_code_;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs without the lock, so it may post more jobs or call exit.
    catch_panic(job);
  }
}

// The first code wins: exit(2) followed by exit(0) makes the loop return 2. notify_all wakes every
// waiting loop.
void App::exit(int code) {
  {
    std::lock_guard lock(jobs_mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  jobs_ready_.notify_all();
}

std::optional<int> App::exit_code() const {
  std::lock_guard lock(jobs_mutex_);
  return exit_code_;
}

bool App::on_main_thread() const {
  std::lock_guard lock(jobs_mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// Labels are unique. The App link is set before the window is published in the map, so every
// window other threads can find already has it.
Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
  std::lock_guard lock(windows_mutex_);
  if (windows_.contains(config.label))
    return fail("a window with label `" + config.label + "` already exists");
  auto window = std::make_shared<Window>(config);
  window->app_ = weak_from_this();
  windows_.emplace(config.label, window);
  return window;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

void App::set_displays(std::vector<Display> displays) {
  std::lock_guard lock(windows_mutex_);
  displays_ = std::move(displays);
}

std::vector<Display> App::displays() const {
  std::lock_guard lock(windows_mutex_);
  return displays_;
}

// Picks the first display marked primary, then the first display of any kind, then none.
std::optional<Display> App::primary_display() const {
  std::lock_guard lock(windows_mutex_);
  for (auto& d : displays_)
    if (d.primary) return d;
  if (!displays_.empty()) return displays_.front();
  return std::nullopt;
}

// Passing nullopt clears the injected failure for that query.
void App::fail_display_query(DisplayQuery query, std::optional<std::string> error) {
  std::lock_guard lock(windows_mutex_);
  if (error)
    display_failures_[query] = std::move(*error);
  else
    display_failures_.erase(query);
}

std::optional<std::string> App::display_query_failure(DisplayQuery query) const {
  std::lock_guard lock(windows_mutex_);
  auto it = display_failures_.find(query);
  if (it == display_failures_.end()) return std::nullopt;
  return it->second;
}

void App::set_default_window_icon(std::optional<Image> icon) {
  std::lock_guard lock(windows_mutex_);
  window_icon_ = std::move(icon);
}

std::optional<Image> App::default_window_icon() const {
  std::lock_guard lock(windows_mutex_);
  return window_icon_;
}

// Keeps one Store per file name, opened under the data directory. An injected failure is checked
// before the cache, so cached stores fail too. A failed open is not cached, and the next call
// tries again.
Result<std::shared_ptr<Store>> App::store(std::string_view file_name) {
  std::lock_guard lock(stores_mutex_);
  if (store_failure_) return fail(*store_failure_);
  if (auto it = stores_.find(file_name); it != stores_.end()) return it->second;
  auto opened = Store::open(paths_.data_dir / std::string(file_name));
  if (!opened) return fail(opened.error());
  stores_.emplace(std::string(file_name), *opened);
  return *opened;
}

void App::fail_store_open(std::optional<std::string> error) {
  std::lock_guard lock(stores_mutex_);
  store_failure_ = std::move(error);
}

// Tray ids are unique; the id is copied before config is moved into the TrayIcon.
Result<std::shared_ptr<TrayIcon>> App::create_tray(TrayConfig config, MenuHandler handler) {
  std::lock_guard lock(windows_mutex_);
  if (trays_.contains(config.id)) return fail("a tray icon with id `" + config.id + "` already exists");
  auto id = config.id;
  auto tray = std::make_shared<TrayIcon>(std::move(config), std::move(handler));
  trays_.emplace(std::move(id), tray);
  return tray;
}

std::shared_ptr<TrayIcon> App::tray(std::string_view id) const {
  std::lock_guard lock(windows_mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// An unknown id is ignored. Holders of the removed tray's shared_ptr can still use it.
void App::remove_tray(std::string_view id) {
  std::lock_guard lock(windows_mutex_);
  if (auto it = trays_.find(id); it != trays_.end()) trays_.erase(it);
}

// The handler does not run in the caller; it runs later as a job on the event loop. The tray is
// captured now, so removing it afterwards does not cancel the click. The call fails if the loop
// has already ended.
Status App::click_tray_item(std::string_view tray_id, std::string item_id) {
  auto icon = tray(tray_id);
  if (!icon) return fail("no tray icon `" + std::string(tray_id) + "`");
  return post([self = handle(), icon, item_id = std::move(item_id)] {
    if (icon->handler()) icon->handler()(self, item_id);
  });
}

}  // namespace tolvex::platform::webview
