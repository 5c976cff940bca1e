// Our desktop framework: the application handle with its registry of shared state objects, the event bus to
// the windows, the main-thread job queue, windows and displays as state, and the tray. Every method may be
// called from any thread; jobs posted with `post` run on the thread that runs the event loop.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "common/panic.hpp"
#include "common/result.hpp"

namespace tolvex::platform::webview {

class App;
class Store;
struct Invocation;  // platform/webview/invoke.hpp

// Takes one invocation from a page; false hands it back, and the framework answers "Command {} not found".
using CommandHandler = std::function<bool(Invocation&&)>;

// A cheap, copyable reference to the application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<App> app) : app_(std::move(app)) {}
  App* operator->() const { return app_.get(); }
  App& operator*() const { return *app_; }
  explicit operator bool() const { return static_cast<bool>(app_); }

 private:
  std::shared_ptr<App> app_;
};

struct AppConfig {
  std::string product_name = "Tolvex";
  std::string version = "1.20.3";
  std::string identifier = "im.tolvex.desktop";
};

// Where the program keeps its files. With TOLVEX_HOME set, everything lives under it.
struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path log_dir;
  static Paths from_environment(const AppConfig& config);
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// A display as the desktop reports it, in physical pixels of the global desktop space.
struct Display {
  std::optional<std::string> name;
  Position position;
  Size size;
  double scale_factor = 1.0;
  bool primary = false;
  std::optional<Rect> work_area;  // without the menu bar and Dock; absent means the whole frame

  Rect frame() const { return {position.x, position.y, size.width, size.height}; }
  Rect work_area_or_frame() const { return work_area.value_or(frame()); }
  bool operator==(const Display&) const = default;
};

// A decoded image: the tray icon and the application's window icon.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> png;  // the encoded bytes it was read from
  bool operator==(const Image&) const = default;

  // Checks the PNG structure (signature, header, chunk checksums, image data, end); the error says what is wrong.
  static Result<Image> from_png(std::span<const std::uint8_t> bytes);
};

struct Event {
  std::string target;  // a window label, or empty for every window
  std::string name;
  std::string payload;  // JSON text, byte for byte as the emitter serialised it
};

using EventListener = std::function<void(const Event&)>;

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  Size size{800, 600};
  std::optional<Position> position;
  bool visible = true;
  bool transparent = false;
  bool always_on_top = false;
  bool decorations = true;
  bool resizable = true;
  bool focused = true;
  bool skip_taskbar = false;
  bool focusable = true;
  bool shadow = true;
  bool content_protected = false;  // excluded from screen capture and sharing
  bool always_on_bottom = false;
};

// The window level an always-on-top window floats at.
inline constexpr std::int64_t kFloatingWindowLevel = 3;

// The native window behind a webview window: its window level and its collection behaviour (which spaces it
// joins, whether it may sit beside full-screen windows).
class NativeWindow {
 public:
  std::int64_t level() const { return level_.load(); }
  void set_level(std::int64_t level) { level_.store(level); }
  std::uint64_t collection_behavior() const { return behavior_.load(); }
  void set_collection_behavior(std::uint64_t behavior) { behavior_.store(behavior); }

 private:
  std::atomic<std::int64_t> level_{0};
  std::atomic<std::uint64_t> behavior_{0};
};

class Window {
 public:
  struct State {
    std::string label;
    std::string url;
    std::string title;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    Position position;
    Size size;
    bool always_on_top = false;
    bool transparent = false;
    bool ignore_cursor_events = false;
    bool visible_on_all_workspaces = false;
    bool closed = false;
    bool decorations = true;
    bool resizable = true;
    bool focusable = true;
    bool shadow = true;
    bool content_protected = false;
    bool always_on_bottom = false;
  };

  explicit Window(const WindowConfig& config);

  const std::string& label() const { return label_; }

  Status show();
  Status hide();
  Status set_focus();
  Status minimize();
  Status unminimize();
  Result<bool> is_visible() const;
  Status set_position(Position position);
  Result<Position> outer_position() const;
  Status set_size(Size size);
  Result<Size> outer_size() const;
  Status set_always_on_top(bool on);
  Status set_ignore_cursor_events(bool ignore);
  Status set_visible_on_all_workspaces(bool on);

  // The displays as this window sees them; the current one is the display holding most of the window (none
  // when the window lies on no display).
  Result<std::vector<Display>> available_monitors() const;
  Result<std::optional<Display>> primary_monitor() const;
  Result<std::optional<Display>> current_monitor() const;
  // The native window; null when the native view has no window.
  Result<std::shared_ptr<NativeWindow>> ns_window() const;

  State state() const;
  void mark_closed();
  // Test hook: every later call fails with `error` (none restores normal behaviour).
  void fail_calls(std::optional<std::string> error);
  // Test hook: the native view loses its window.
  void detach_native_window();

 private:
  friend class App;
  template <class F>
  Status change(F&& f);

  const std::string label_;
  std::weak_ptr<const App> app_;
  std::shared_ptr<NativeWindow> native_ = std::make_shared<NativeWindow>();
  mutable std::mutex mutex_;
  State state_;
  std::optional<std::string> failure_;
};

class MenuItem {
 public:
  MenuItem(std::string id, std::string text, bool enabled);

  const std::string& id() const { return id_; }
  Result<std::string> text() const;
  bool enabled() const;
  Status set_text(std::string text);
  Status set_enabled(bool enabled);
  void fail_calls(std::optional<std::string> error);

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
  std::optional<std::string> failure_;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<std::shared_ptr<MenuItem>> menu;
  bool menu_on_left_click = true;
  bool icon_as_template = false;
  bool has_icon = false;
  std::optional<Image> icon;
};

using MenuHandler = std::function<void(AppHandle, const std::string& item_id)>;

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind = Kind::CloseRequested;
  bool close_prevented = false;  // set by a CloseRequested handler that keeps the window open
  void prevent_close() { close_prevented = true; }
};
using WindowEventHandler = std::function<void(AppHandle, const std::shared_ptr<Window>&, WindowEvent&)>;
using ShortcutHandler = std::function<void(AppHandle, const std::string& accelerator)>;

class TrayIcon {
 public:
  TrayIcon(TrayConfig config, MenuHandler handler);

  const std::string& id() const { return config_.id; }
  std::string tooltip() const;
  Status set_tooltip(std::string tooltip);
  const std::vector<std::shared_ptr<MenuItem>>& menu() const { return config_.menu; }
  std::shared_ptr<MenuItem> item(std::string_view id) const;
  const MenuHandler& handler() const { return handler_; }
  std::optional<Image> icon() const;
  bool menu_on_left_click() const { return config_.menu_on_left_click; }
  bool icon_as_template() const { return config_.icon_as_template; }

 private:
  mutable std::mutex mutex_;
  TrayConfig config_;
  MenuHandler handler_;
};

// Guard of an event listener; removing it waits for nothing, and no callback starts after it is gone.
class ListenerGuard {
 public:
  ListenerGuard() = default;
  ListenerGuard(std::weak_ptr<App> app, std::uint64_t id) : app_(std::move(app)), id_(id) {}
  ListenerGuard(ListenerGuard&& o) noexcept : app_(std::move(o.app_)), id_(std::exchange(o.id_, 0)) {}
  ListenerGuard& operator=(ListenerGuard&& o) noexcept;
  ~ListenerGuard() { reset(); }
  void reset();

 private:
  std::weak_ptr<App> app_;
  std::uint64_t id_ = 0;
};

class App : public std::enable_shared_from_this<App> {
 public:
  static AppHandle create(AppConfig config = {}, std::optional<Paths> paths = std::nullopt);

  App(AppConfig config, Paths paths);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  const AppConfig& config() const { return config_; }
  const Paths& paths() const { return paths_; }

  // --- shared state objects, looked up by type; each type is registered once.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!manage_any(std::type_index(typeid(T)), std::shared_ptr<void>(value)))
      panic(std::string("state for type ") + typeid(T).name() + " is already managed");
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(lookup(std::type_index(typeid(T))));
  }

  // --- events to the windows. A failed emit returns its reason; callers that may ignore it do.
  Status emit(std::string_view event, std::string payload_json);
  Status emit_to(std::string_view label, std::string_view event, std::string payload_json);
  ListenerGuard listen(EventListener listener);
  // Test hook: emits fail with `error` while it is set.
  void fail_emits(std::optional<std::string> error);

  // --- the main thread's job queue.
  Status post(std::function<void()> job);
  // Runs the jobs queued so far on the calling thread; returns how many ran. Tests drive the queue with it.
  std::size_t run_pending();
  // Runs jobs on the calling thread until exit(); returns the exit code.
  int run_event_loop();
  void exit(int code);
  bool exiting() const { return exit_code().has_value(); }
  std::optional<int> exit_code() const;
  bool on_main_thread() const;

  // --- windows.
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // --- displays, set by the shell's control API or by tests.
  void set_displays(std::vector<Display> displays);
  std::vector<Display> displays() const;
  std::optional<Display> primary_display() const;
  enum class DisplayQuery { List, Primary, Current };
  // Test hook: the windows' display queries of that kind fail with `error` while it is set.
  void fail_display_query(DisplayQuery query, std::optional<std::string> error);
  std::optional<std::string> display_query_failure(DisplayQuery query) const;

  // --- the application's default window icon (none unless the bundle carries one).
  void set_default_window_icon(std::optional<Image> icon);
  std::optional<Image> default_window_icon() const;

  // --- key-value store files in the data dir ("settings.json"); one shared object per file name.
  Result<std::shared_ptr<Store>> store(std::string_view file_name);
  // Test hook: opening a store fails with `error` while it is set.
  void fail_store_open(std::optional<std::string> error);

  // --- tray.
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config, MenuHandler handler);
  std::shared_ptr<TrayIcon> tray(std::string_view id) const;
  void remove_tray(std::string_view id);
  // Acts as the user's click on a tray menu item: the menu handler runs on the main thread.
  Status click_tray_item(std::string_view tray_id, std::string item_id);

  // --- the pages' commands (platform/webview/invoke.hpp). The handler runs on the thread that calls invoke,
  // the main thread in the program.
  void set_command_handler(CommandHandler handler);
  void invoke(Invocation&& invocation);

  // --- window events: the user's close of a window reaches the handler on the main thread; unless the handler
  // prevents it, the window closes and the handler then hears Destroyed.
  void set_window_event_handler(WindowEventHandler handler);
  Status request_close(std::string_view label);

  // --- global shortcuts: a press runs the shortcut's handler on the main thread.
  Status register_shortcut(std::string accelerator, ShortcutHandler handler);
  Status unregister_shortcut(std::string_view accelerator);
  std::vector<std::string> shortcuts() const;
  Status press_shortcut(std::string_view accelerator);

  // --- link opener: http, https, mailto, tel and system-settings addresses. This desktop has no browser of its
  // own; it keeps the list of what it was asked to open, which the control API reads.
  Status open_url(std::string_view url);
  std::vector<std::string> opened_urls() const;

 private:
  friend class ListenerGuard;

  bool manage_any(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> lookup(std::type_index type) const;
  Status deliver(Event event);
  void unlisten(std::uint64_t id);

  const AppConfig config_;
  const Paths paths_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex listeners_mutex_;
  std::map<std::uint64_t, std::shared_ptr<EventListener>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::optional<std::string> emit_failure_;

  mutable std::mutex jobs_mutex_;
  std::condition_variable jobs_ready_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> exit_code_;
  std::thread::id main_thread_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::vector<Display> displays_;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays_;
  std::map<DisplayQuery, std::string> display_failures_;
  std::optional<Image> window_icon_;

  mutable std::mutex stores_mutex_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
  std::optional<std::string> store_failure_;

  mutable std::mutex services_mutex_;
  std::shared_ptr<CommandHandler> command_handler_;
  std::shared_ptr<WindowEventHandler> window_event_handler_;
  std::map<std::string, std::shared_ptr<ShortcutHandler>, std::less<>> shortcuts_;
  std::vector<std::string> opened_urls_;
};

}  // namespace tolvex::platform::webview
