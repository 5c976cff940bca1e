// Session transcripts: one JSON-lines file per session in the data directory's "history" folder. The writer is
// shared by the relay loops and the speech playback thread (any thread may call it; rows never interleave); the
// listing, reading and deletion functions are plain blocking calls for the history commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tolvex::session::history {

// True when `id` may become part of a file or folder name: only ASCII letters, digits, "-" and "_". The history,
// trace and WAV capture files skip (with a warning) any session whose id fails this.
bool session_id_fits_file_name(std::string_view id);

class HistoryWriter {
 public:
  // Touches no file: the file "{startedAtMs}-{session id}.jsonl" in `dir` appears with the first caption row.
  // Without a dir, or with a session id unfit for a file name, nothing is ever written.
  HistoryWriter(std::optional<std::filesystem::path> dir, std::string session_id, std::uint64_t started_at_ms,
                const json::Json& config, std::string kind, Clock& clock = system_clock());
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Writes a caption row for a "caption.close" message and ignores every other message.
  void record(const json::Json& message);
  // Writes a status-only row, but only once this writer has written a caption row.
  void record_status(std::string_view segment_id, std::string_view status);
  // Writes one row; creates the file (with its meta line first) only when `create` is set.
  void append(const json::Json& row, bool create);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const json::Json& meta() const { return meta_; }

 private:
  std::optional<std::filesystem::path> path_;
  json::Json meta_;
  Clock& clock_;
  std::mutex file_mutex_;
  int fd_ = -1;  // open once the meta line is on disk
};

// One listed history file, serialised with its keys in this order.
struct HistorySummary {
  std::string file_name;
  std::string session_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::uint64_t entry_count = 0;
  std::optional<std::string> kind;
  std::optional<std::string> game_profile;
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  bool operator==(const HistorySummary&) const = default;
};

json::OrderedJson to_json(const HistorySummary& summary);

inline constexpr std::string_view kInvalidFileName = "invalid history file name";

Status validate_file_name(std::string_view name);

// Every history file that starts with a valid meta row, newest first; an unreadable dir gives an empty list.
std::vector<HistorySummary> list(const std::filesystem::path& dir);
std::optional<HistorySummary> summarize(const std::filesystem::directory_entry& entry);
// The summary of one file's text (what `summarize` does after reading it).
std::optional<HistorySummary> summarize_text(std::string file_name, std::string_view text);

// {"entries": [merged caption rows], "meta": first parseable line or null}.
Result<json::Json> read(const std::filesystem::path& dir, std::string_view file_name);
// The merge of `read` over a file's text.
json::Json read_text(std::string_view text);

// `delete` of the history commands (a C++ keyword, hence the name).
Status delete_file(const std::filesystem::path& dir, std::string_view file_name);
Status delete_all(const std::filesystem::path& dir);

}  // namespace tolvex::session::history
