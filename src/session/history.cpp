/*
 * Keeps per-session caption history as JSON Lines files named "{startedAtMs}-{sessionId}.jsonl":
 * the first line is a session.meta object, and each later line is a caption row. HistoryWriter
 * builds the meta object up front but creates the file only on the first recorded caption, so a
 * session without captions leaves no file. record_status appends status-only rows to a file that
 * already exists. On the reading side, summarize_text and list build per-file summaries sorted
 * newest first, and read_text merges one file's rows into one entry per segment. read and
 * delete_file accept only names that pass validate_file_name, while delete_all removes every
 * .jsonl file whose name is UTF-8.
 */
#include "session/history.hpp"

#include "common/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"

namespace tolvex::session::history {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kTarget = "tolvex_lib::session::history";
// Every history file name ends with this; listing, validation and deletion all key on it.
constexpr std::string_view kSuffix = ".jsonl";

// Takes the errno value as an argument, so callers can save it before a close changes it.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Loops because write may take fewer bytes than it was given. EINTR is retried, and any other
// error returns false, possibly after part of the bytes were written.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lines split at "\n", each without a "\r" before it; a last line without "\n" counts when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a "\r" directly before a "\n" is dropped: "a\r\nb" gives "a","b", but a final "b\r"
    // with no newline keeps its "\r". Inner empty lines stay as entries ("a\n\nb" gives
    // "a","","b"), and a trailing "\n" adds nothing.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Any line that json::parse rejects, an empty one included, becomes nullopt, and callers skip it.
std::optional<Json> parse_line(std::string_view line) {
  auto parsed = json::parse(line, line.size());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The whole file as UTF-8 text; the error is the system's text, or a note that the bytes are not UTF-8.
Result<std::string> read_utf8(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The whole text is checked at once, so one invalid byte anywhere makes the file unreadable, and
  // list then leaves it out.
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// True only when the key holds a string equal to value; an absent key or a non-string value gives
// false.
bool is_string(const Json& row, std::string_view key, std::string_view value) {
  const Json* v = json::member(row, key);
  auto s = v ? json::as_str(*v) : std::nullopt;
  return s && *s == value;
}

// A row counts as a full caption when sourceText or translatedText is a non-empty string; the
// status-only rows written by record_status have neither.
bool has_text(const Json& row) {
  for (std::string_view key : {"sourceText", "translatedText"}) {
    const Json* v = json::member(row, key);
    if (auto s = v ? json::as_str(*v) : std::nullopt; s && !s->empty()) return true;
  }
  return false;
}

// A numeric or other non-string segmentId counts as none, so such rows are never merged by id.
std::optional<std::string> string_segment_id(const Json& row) {
  const Json* v = json::member(row, "segmentId");
  if (auto s = v ? json::as_str(*v) : std::nullopt) return std::string(*s);
  return std::nullopt;
}

// "dropped" and "error" are final: once an entry has one, later rows in read_text do not replace
// it.
bool is_sticky(const Json* status) {
  if (!status) return false;
  auto s = json::as_str(*status);
  return s && (*s == "dropped" || *s == "error");
}

std::optional<std::string> meta_text(const Json& meta, std::string_view key) {
  const Json* v = json::member(meta, key);
  if (auto s = v ? json::as_str(*v) : std::nullopt) return std::string(*s);
  return std::nullopt;
}

// Copies the value whenever the key is present, null included; the fallback applies only when the
// key is absent. Example: {"targetLanguage":null} keeps null.
Json copied_or(const Json& object, std::string_view key, Json fallback) {
  const Json* v = json::member(object, key);
  return v ? *v : std::move(fallback);
}

}  // namespace

// Only ASCII letters, digits, "-" and "_" pass, so no "/" or "." can appear; an empty id passes,
// because all_of over nothing is true.
bool session_id_fits_file_name(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// ------------------------------------------------------------------------------------------------------ writer

HistoryWriter::HistoryWriter(std::optional<fs::path> dir, std::string session_id, std::uint64_t started_at_ms,
                             const Json& config, std::string kind, Clock& clock)
    : clock_(clock) {
  // Without a folder, or with an unusable id, path_ stays empty and append writes nothing; the
  // meta object is still built.
  if (dir) {
    if (session_id_fits_file_name(session_id)) {
      // Example: a start of 42 with id "abc" gives "42-abc.jsonl".
      path_ = *dir / fmt::format("{}-{}{}", started_at_ms, session_id, kSuffix);
    } else {
      log::warn(kTarget, "history disabled: session id is not usable in a file name (allowed: A-Z a-z 0-9 - _)");
    }
  }
  meta_ = Json::object();
  meta_["gameProfile"] = copied_or(config, "gameProfile", nullptr);
  meta_["kind"] = std::move(kind);
  meta_["sessionId"] = std::move(session_id);
  // sourceLanguage defaults to "auto" when the config lacks it, gameProfile and targetLanguage
  // default to null, and userId is always null.
  meta_["sourceLanguage"] = copied_or(config, "sourceLanguage", "auto");
  meta_["startedAtMs"] = started_at_ms;
  meta_["targetLanguage"] = copied_or(config, "targetLanguage", nullptr);
  meta_["type"] = "session.meta";
  meta_["userId"] = nullptr;
}

HistoryWriter::~HistoryWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Only caption.close messages that carry a payload are recorded. Texts come from /source/finalText
// and /translation/finalText and are null when a pointer is absent or the payload is not an
// object. The optional keys are copied only when present. create=true makes this the call that
// opens the file.
void HistoryWriter::record(const Json& message) {
  if (!is_string(message, "type", "caption.close")) return;
  const Json* payload = json::member(message, "payload");
  if (!payload) return;
  Json row = Json::object();
  row["type"] = "caption";
  row["tsMs"] = clock_.epoch_ms();
  row["segmentId"] = copied_or(*payload, "segmentId", nullptr);
  row["startMs"] = copied_or(*payload, "startMs", nullptr);
  row["endMs"] = copied_or(*payload, "endMs", nullptr);
  const Json* source = json::at_pointer(*payload, "/source/finalText");
  const Json* translated = json::at_pointer(*payload, "/translation/finalText");
  row["sourceText"] = payload->is_object() && source ? *source : Json(nullptr);
  row["translatedText"] = payload->is_object() && translated ? *translated : Json(nullptr);
  for (std::string_view key :
       {"speaker", "speakerLabel", "direction", "status", "sourceSegmentId", "sourceStart", "sourceEnd"}) {
    if (const Json* v = json::member(*payload, key)) row[std::string(key)] = *v;
  }
  append(row, true);
}

// Passes create=false, so a status for a session with no recorded caption is dropped instead of
// starting a file with no captions.
void HistoryWriter::record_status(std::string_view segment_id, std::string_view status) {
  Json row = Json::object();
  row["type"] = "caption";
  row["tsMs"] = clock_.epoch_ms();
  row["segmentId"] = segment_id;
  row["status"] = status;
  append(row, false);
}

// The mutex serializes opening and writing, so concurrent records cannot open the file twice or
// mix the bytes of two rows. The meta line is always the first thing written to a freshly opened
// file. O_APPEND keeps every write at the end, and a failed row write is ignored.
void HistoryWriter::append(const Json& row, bool create) {
  std::lock_guard lock(file_mutex_);
  if (fd_ < 0) {
    if (!create || !path_) return;
    std::error_code ec;
    fs::create_directories(path_->parent_path(), ec);
    if (ec) return;
    int fd = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (!write_all(fd, json::dump(meta_) + "\n")) {
      ::close(fd);
      return;  // the next caption row starts over, meta line first
    }
    fd_ = fd;
  }
  // One unbuffered write per row, so a row is on disk as soon as it is recorded.
  write_all(fd_, json::dump(row) + "\n");
}

// ------------------------------------------------------------------------------------------------------ reading

json::OrderedJson to_json(const HistorySummary& s) {
  // Missing optional strings become JSON null rather than absent keys, so every summary has the
  // same keys, kept in insertion order.
  auto opt = [](const std::optional<std::string>& v) { return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr); };
  json::OrderedJson out = json::OrderedJson::object();
  out["fileName"] = s.file_name;
  out["sessionId"] = s.session_id;
  out["startedAtMs"] = s.started_at_ms;
  out["endedAtMs"] = s.ended_at_ms;
  out["entryCount"] = s.entry_count;
  out["kind"] = opt(s.kind);
  out["gameProfile"] = opt(s.game_profile);
  out["sourceLanguage"] = opt(s.source_language);
  out["targetLanguage"] = opt(s.target_language);
  return out;
}

// A valid name is longer than ".jsonl", ends with it, starts with a digit, and has only letters,
// digits, "-" and "_" before the suffix. Example: "42-abc.jsonl" passes, while "../x.jsonl",
// "abc.jsonl" and ".jsonl" fail. dir/name therefore stays inside dir.
Status validate_file_name(std::string_view name) {
  bool ok = name.size() > kSuffix.size() && name.ends_with(kSuffix) && name[0] >= '0' && name[0] <= '9' &&
            session_id_fits_file_name(name.substr(0, name.size() - kSuffix.size()));
  if (!ok) return fail(std::string(kInvalidFileName));
  return tolvex::ok();
}

// Returns nullopt unless the first line parses as a session.meta object with an unsigned
// startedAtMs. entry_count counts caption rows with text, each string segmentId once and each
// id-less row on its own. Example: segA, segA, an id-less row and a status-only segB give 2.
// ended_at_ms is the largest tsMs among rows with text and is never below startedAtMs.
std::optional<HistorySummary> summarize_text(std::string file_name, std::string_view text) {
  auto lines = split_lines(text);
  if (lines.empty()) return std::nullopt;
  auto meta = parse_line(lines[0]);
  if (!meta || !is_string(*meta, "type", "session.meta")) return std::nullopt;
  const Json* started = json::member(*meta, "startedAtMs");
  auto started_at = started ? json::as_u64(*started) : std::nullopt;
  if (!started_at) return std::nullopt;

  HistorySummary summary;
  summary.file_name = std::move(file_name);
  summary.started_at_ms = *started_at;
  summary.ended_at_ms = *started_at;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto row = parse_line(lines[i]);
    if (!row || !is_string(*row, "type", "caption") || !has_text(*row)) continue;
    if (auto id = string_segment_id(*row)) {
      if (seen.insert(*id).second) ++summary.entry_count;
    } else {
      ++summary.entry_count;
    }
    const Json* ts = json::member(*row, "tsMs");
    if (auto t = ts ? json::as_u64(*ts) : std::nullopt) summary.ended_at_ms = std::max(summary.ended_at_ms, *t);
  }
  // A missing sessionId becomes an empty string; the other missing fields stay empty optionals.
  summary.session_id = meta_text(*meta, "sessionId").value_or("");
  summary.kind = meta_text(*meta, "kind");
  summary.game_profile = meta_text(*meta, "gameProfile");
  summary.source_language = meta_text(*meta, "sourceLanguage");
  summary.target_language = meta_text(*meta, "targetLanguage");
  return summary;
}

// Reads only names that are UTF-8 and end in ".jsonl"; an unreadable file or one with non-UTF-8
// content is skipped, not reported.
std::optional<HistorySummary> summarize(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!utf8::valid(name) || !name.ends_with(kSuffix)) return std::nullopt;
  auto text = read_utf8(entry.path());
  if (!text) return std::nullopt;
  return summarize_text(std::move(name), *text);
}

// An unreadable folder or an iteration error ends the listing with whatever was gathered, never
// with an error. The stable sort puts the newest first, and equal start times keep directory
// order.
std::vector<HistorySummary> list(const fs::path& dir) {
  std::vector<HistorySummary> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto s = summarize(*it)) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HistorySummary& a, const HistorySummary& b) { return a.started_at_ms > b.started_at_ms; });
  return out;
}

// The first line that parses is taken as meta without checking its type, and unparsable lines
// before it are skipped. If no line parses, meta is null and entries is empty.
Json read_text(std::string_view text) {
  auto lines = split_lines(text);
  Json meta = nullptr;
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    if (auto m = parse_line(lines[i])) {
      meta = std::move(*m);
      break;
    }
  }
  Json entries = Json::array();
  std::map<std::string, std::size_t, std::less<>> index;
  std::map<std::string, Json, std::less<>> pending;
  for (++i; i < lines.size(); ++i) {
    auto row = parse_line(lines[i]);
    if (!row || !is_string(*row, "type", "caption")) continue;
    auto id = string_segment_id(*row);
    // Rows without a string segmentId stay separate entries in file order and are never merged.
    if (!id) {
      entries.push_back(std::move(*row));
      continue;
    }
    bool full = has_text(*row);
    // For a known segment, a full row replaces the entry but keeps an old sticky status, and a
    // status-only row updates the status unless the current one is sticky. Example: caption A,
    // then status "dropped", then caption A with "final" leaves the new row carrying "dropped".
    if (auto at = index.find(*id); at != index.end()) {
      Json& entry = entries[at->second];
      const Json* old_status = json::member(entry, "status");
      if (full) {
        if (is_sticky(old_status)) {
          Json kept = *old_status;
          (*row)["status"] = std::move(kept);
        }
        entry = std::move(*row);
      } else if (!is_sticky(old_status)) {
        if (const Json* status = json::member(*row, "status")) entry["status"] = *status;
      }
      continue;
    }
    // The first full row of a segment fixes the entry's position. A status that arrived earlier is
    // applied only when sticky. Status-only rows for unseen segments wait in pending, where the
    // last one wins, and any left over at the end are discarded.
    if (full) {
      index.emplace(*id, entries.size());
      if (auto p = pending.find(*id); p != pending.end()) {
        if (is_sticky(&p->second)) (*row)["status"] = p->second;
        pending.erase(p);
      }
      entries.push_back(std::move(*row));
    } else if (const Json* status = json::member(*row, "status")) {
      pending[*id] = *status;
    }
  }
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["meta"] = std::move(meta);
  return out;
}

// The name is checked first, so a name like "../x" never reaches the file system; errors are the
// system's text or the UTF-8 note.
Result<Json> read(const fs::path& dir, std::string_view file_name) {
  if (auto ok = validate_file_name(file_name); !ok) return fail(ok.error());
  auto text = read_utf8(dir / file_name);
  if (!text) return fail(text.error());
  return read_text(*text);
}

Status delete_file(const fs::path& dir, std::string_view file_name) {
  if (auto ok = validate_file_name(file_name); !ok) return ok;
  // A missing file is reported as an error through unlink's errno.
  if (::unlink((dir / file_name).c_str()) != 0) return fail(os_error(errno));
  return ok();
}

// Unlike delete_file, this does not require the validated name pattern; it takes any ".jsonl"
// extension with a UTF-8 name. It stops at the first unlink failure and leaves later files in
// place, and an unreadable folder returns ok.
Status delete_all(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string ext = it->path().extension().string();
    if (ext != kSuffix || !utf8::valid(it->path().filename().string())) continue;
    if (::unlink(it->path().c_str()) != 0) return fail(os_error(errno));
  }
  return ok();
}

}  // namespace tolvex::session::history
