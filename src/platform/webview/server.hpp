// The loopback server of the desktop framework: the pages' static files at http://127.0.0.1:PORT/, the page
// bridge at ws://127.0.0.1:PORT/bridge and the control API at ws://127.0.0.1:PORT/control. It runs on a
// thread of its own ("webview-server"); invocations go to the application's command handler on the main
// thread, events of the application go to the bridge clients of the window they address. Methods: any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::platform::webview {

struct ServerOptions {
  std::filesystem::path root;  // the built pages (ui/dist)
  std::uint16_t port = 0;      // 0: the system picks one
  // Where the control token's file goes (the data dir); empty: the application's data dir.
  std::filesystem::path control_token_dir;
};

inline constexpr std::string_view kControlTokenFile = "control-token";
inline constexpr std::size_t kMaxHttpHeadBytes = 16 * 1024;
// A client that does not read its frames is dropped once this much waits for it.
inline constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

class Server {
 public:
  // Binds 127.0.0.1, writes the control token file (mode 0600) and starts serving.
  static Result<std::unique_ptr<Server>> start(AppHandle app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", the only Origin the bridge admits.
  std::string origin() const;

  // A new 256-bit token for the window `label` (its previous token stops working) and the window's address,
  // http://127.0.0.1:PORT/?window=LABEL#t=TOKEN.
  Result<std::string> add_window(std::string_view label);
  // Forgets the window's token and disconnects its pages.
  void remove_window(std::string_view label);

  const std::string& control_token() const;
  std::filesystem::path control_token_path() const;

  // Closes every connection and the listener; the destructor calls it.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvex::platform::webview
