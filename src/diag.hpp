// Diagnostic events: any thread records them without waiting (they queue for the uploader task, which appends
// them to a spool file and uploads the spool when a flush asks for it). Panics go synchronously to a panic log
// that the next start folds into the spool. Until diag::init has run, recording and flushing do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/panic.hpp"

namespace tolvex::diag {

struct DiagEvent {
  std::string uuid;
  std::uint64_t ts = 0;
  std::optional<std::string> session_id;
  std::string kind;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<json::Json> data;
  bool operator==(const DiagEvent&) const = default;
};

// The spool and panic-log form: keys in field order, absent fields left out.
json::OrderedJson to_spool_json(const DiagEvent& event);
// The upload form: keys in byte order, absent fields left out.
json::Json to_upload_json(const DiagEvent& event);

struct Flush {};
// A message on the diagnostics queue: an event to append, or a request for one upload pass.
using Cmd = std::variant<DiagEvent, Flush>;

inline constexpr std::uint64_t kSpoolMaxBytes = 524288;
inline constexpr std::size_t kBatchSize = 200;
inline constexpr auto kRequestTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kEventsPath = "/api/diag/events";
inline constexpr std::string_view kOs = "macos aarch64";
// The relay service's WebSocket endpoint, a setting of the build; the uploader derives its HTTP origin from it.
inline constexpr std::string_view kDefaultRelayUrl = "wss://relay.tolvex.im/ws";

// --- entry points (any thread).
void init(const std::filesystem::path& data_dir, std::string_view version);
bool enabled();
void record(std::string_view kind, std::optional<std::string> session_id = std::nullopt,
            std::optional<std::string> code = std::nullopt, std::optional<std::string> message = std::nullopt,
            std::optional<json::Json> data = std::nullopt);
void flush();
// Records `kind` once per data directory: false when diagnostics are off, the marker exists or cannot be made.
bool mark_once(const std::filesystem::path& folder, std::string_view marker, std::string_view kind);

// Masks user folder names in paths and bearer tokens.
std::string redact(std::string_view text);
// A new event: fresh UUID, the time now, the message redacted.
DiagEvent new_event(std::string_view kind, std::optional<std::string> session_id, std::optional<std::string> code,
                    std::optional<std::string> message, std::optional<json::Json> data);
// Appends one event to the spool, deleting a spool above kSpoolMaxBytes first. Failures lose the event.
void append_event(const std::filesystem::path& spool, const DiagEvent& event);
// Writes the panic to the panic log (once init set it), then runs the hook that was installed before.
void panic_hook(const PanicInfo& info);

// --- the upload.
std::string relay_ws_to_http_base(std::string_view url);
std::vector<DiagEvent> parse_pending_events(std::string_view text);
std::optional<DiagEvent> parse_event_line(std::string_view line);

enum class UploadOutcome { Accepted, Unauthorized, RetryLater, Refused };
// The class of one request's outcome: its HTTP status, or none when no response came.
UploadOutcome classify(std::optional<long> status);
std::string upload_body(std::string_view version, std::span<const DiagEvent> batch);

struct UploaderConfig {
  std::filesystem::path spool;
  std::string version;
  std::string http_base;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// The uploader task with its unbounded queue, on a thread of its own ("diag-uploader"). Commands are handled one
// after another in queue order; a flush runs one upload pass.
class Uploader {
 public:
  static std::shared_ptr<Uploader> start(UploaderConfig config);
  ~Uploader();  // close(), then waits for the task to end
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Never blocks; dropped once the queue is closed.
  void send(Cmd cmd);
  // The task ends after the commands already queued.
  void close();
  void join();

  struct State;

 private:
  explicit Uploader(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tolvex::diag
