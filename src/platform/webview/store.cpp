/*
 * Loads a JSON object from a file into memory, serves get, set and remove on it under one mutex,
 * and writes it back on save(). open() builds the Store before reading, so a missing file still
 * yields an empty store that the first save() creates. save() serializes a snapshot under the lock
 * and does the disk work outside it, writing a temporary file that is then renamed over the
 * target.
 */
#include "platform/webview/store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tolvex::platform::webview {
namespace {

// A store file is small; anything larger than this is not one of ours.
constexpr std::size_t kMaxStoreBytes = 8 << 20;

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

Result<std::shared_ptr<Store>> Store::open(std::filesystem::path path) {
  auto store = std::make_shared<Store>(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is only a hint after an ifstream failure, so existence is checked too; a file that
    // exists but cannot be opened fails.
    if (errno == ENOENT || !std::filesystem::exists(path)) return store;
    return fail(fmt::format("failed to read store {}: {}", path.filename().string(), os_error(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str(), kMaxStoreBytes);
  if (!parsed) return fail(fmt::format("failed to parse store {}: {}", path.filename().string(), parsed.error()));
  // A valid JSON array or scalar is refused, so values_ stays an object for find and operator[] in
  // the other methods.
  if (!parsed->is_object())
    return fail(fmt::format("failed to parse store {}: not a JSON object", path.filename().string()));
  store->values_ = std::move(*parsed);
  return store;
}

std::optional<json::Json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string key, json::Json value) {
  std::lock_guard lock(mutex_);
  values_[std::move(key)] = std::move(value);
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

Status Store::save() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (save_failure_) return fail(*save_failure_);
    // Sets made after this snapshot are not part of this save; the disk work below runs without
    // the lock, so get and set never wait on it.
    text = json::dump(values_);
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  auto temp = path_;
  // For "settings.json" the text goes to "settings.json.tmp"; the file is closed at the end of the
  // next block, before the rename, and a failed write leaves the old file untouched.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(os_error(errno));
    out << text;
    out.flush();
    if (!out) return fail(os_error(errno));
  }
  std::filesystem::rename(temp, path_, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return ok();
}

void Store::fail_saves(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  save_failure_ = std::move(error);
}

}  // namespace tolvex::platform::webview
