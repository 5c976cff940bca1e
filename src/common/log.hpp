// Logging facade: one named logger per module path ("tolvex_lib::session::pipeline"), all feeding the same
// sinks (standard output, the rotating log file, and capture sinks that tests install). Any thread may log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace tolvex::log {

enum class Level { Error, Warn, Info, Debug };

// Rotation of the log file: a file rolls at this size, and this many old files are kept.
inline constexpr std::size_t kLogFileMaxBytes = 2'000'000;
inline constexpr std::size_t kLogFilesKept = 5;

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// Standard output is on by default; the program turns it off in tests that would flood it.
void set_stdout_enabled(bool enabled);

// Adds the rotating file sink `dir/file_name`; creates `dir`. Called once by the shell at start-up.
Status add_rotating_file(const std::filesystem::path& dir, const std::string& file_name,
                         std::size_t max_bytes = kLogFileMaxBytes, std::size_t files_kept = kLogFilesKept);
void remove_file_sinks();

// Flushes every sink (the file sink buffers).
void flush();

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Records every line logged while it lives; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of one level (and optionally one target), in order.
  std::vector<std::string> messages(Level level, std::string_view target = {}) const;
  bool contains(Level level, std::string_view message) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace tolvex::log
