// The framework's key-value store: one JSON object of top-level keys per file in the data dir, kept in memory
// and written to disk by save(). Any thread may call it; each call takes the store's lock briefly.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tolvex::platform::webview {

class Store {
 public:
  // Reads `path` when it exists (a missing file is an empty store); a file that is not a JSON object fails.
  static Result<std::shared_ptr<Store>> open(std::filesystem::path path);

  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<json::Json> get(std::string_view key) const;
  void set(std::string key, json::Json value);
  bool remove(std::string_view key);
  // Writes the whole object through a temporary file renamed over the old one.
  Status save();

  const std::filesystem::path& path() const { return path_; }
  // Test hook: save() fails with `error` while it is set.
  void fail_saves(std::optional<std::string> error);

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  json::Json values_ = json::Json::object();
  std::optional<std::string> save_failure_;
};

}  // namespace tolvex::platform::webview
