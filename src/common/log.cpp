/*
 * Sends every module's log lines through one process-wide hub. Each target name gets a cached
 * spdlog logger, and every logger writes into a single distributing sink. That sink fans out to
 * standard output, any rotating file sinks and any live Capture sinks. Sinks are attached and
 * detached at run time. A Capture keeps records in memory until it is destroyed.
 */
#include "common/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <map>

namespace tolvex::log {
namespace {

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  // Reached only for a value outside the four enumerators; it falls back to info.
  return spdlog::level::info;
}

Level from_spd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    // critical folds into Error, and trace or any other spdlog level becomes Debug.
    default: return Level::Debug;
  }
}

// All loggers share one distributing sink, so adding a file or capture sink reaches every module's logger.
struct Hub {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> files;

  Hub() {
    // Timestamp with milliseconds, then level, logger name and message.
    out->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
    dist->add_sink(out);
  }

  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lock(mutex);
    // Lookup by string_view works because the map uses std::less<>. A target's logger is created
    // once, under the hub lock.
    if (auto it = loggers.find(target); it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), dist);
    // The program sets no level filter: every level reaches the sinks.
    logger->set_level(spdlog::level::debug);
    // Lines at warn or above flush the sinks at once, so they reach the file even if the process
    // dies soon after.
    logger->flush_on(spdlog::level::warn);
    loggers.emplace(std::string(target), logger);
    return logger;
  }
};

Hub& hub() {
  static Hub* instance = new Hub();  // never destroyed: threads may log during process exit
  return *instance;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  hub().get(target)->log(to_spd(level), "{}", message);
}

void set_stdout_enabled(bool enabled) {
  auto& h = hub();
  if (enabled) {
    // Removing first means repeated calls never add the stdout sink twice.
    h.dist->remove_sink(h.out);
    h.dist->add_sink(h.out);
  } else {
    h.dist->remove_sink(h.out);
  }
}

Status add_rotating_file(const std::filesystem::path& dir, const std::string& file_name, std::size_t max_bytes,
                         std::size_t files_kept) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("failed to create log dir {}: {}", dir.string(), ec.message()));
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / file_name).string(), max_bytes,
                                                                       files_kept);
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
    auto& h = hub();
    {
      std::lock_guard lock(h.mutex);
      // Kept in files so remove_file_sinks detaches exactly the sinks added here and leaves stdout
      // and captures alone.
      h.files.push_back(sink);
    }
    h.dist->add_sink(sink);
    return ok();
  } catch (const spdlog::spdlog_ex& e) {
    return fail(fmt::format("failed to open log file: {}", e.what()));
  }
}

void remove_file_sinks() {
  auto& h = hub();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> files;
  {
    std::lock_guard lock(h.mutex);
    // The list is swapped out under the hub lock and detached afterwards without it. Calls made
    // meanwhile add to a fresh list.
    files.swap(h.files);
  }
  for (auto& f : files) h.dist->remove_sink(f);
}

void flush() { hub().dist->flush(); }

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;

 protected:
  // base_sink calls this with its own mutex held, so records needs no further lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back({from_spd(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

  friend class Capture;
};

// Attached on construction and detached in the destructor, so a Capture sees only lines written
// during its lifetime.
Capture::Capture() : sink_(std::make_shared<Sink>()) { hub().dist->add_sink(sink_); }

Capture::~Capture() { hub().dist->remove_sink(sink_); }

std::vector<Record> Capture::records() const {
  // Takes the same mutex that guards sink_it_ and returns a copy, so callers iterate without
  // holding it.
  std::lock_guard lock(sink_->mutex_);
  return sink_->records;
}

std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  std::vector<std::string> out;
  // An empty target matches every target.
  for (auto& r : records())
    if (r.level == level && (target.empty() || r.target == target)) out.push_back(r.message);
  return out;
}

// The whole message must match exactly, at the given level.
bool Capture::contains(Level level, std::string_view message) const {
  for (auto& r : records())
    if (r.level == level && r.message == message) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(sink_->mutex_);
  sink_->records.clear();
}

}  // namespace tolvex::log
