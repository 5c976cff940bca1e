// Feeds one input to the readers of the program's own record files, as a damaged or hostile file would reach
// them: a history file (listing summary and merged read) and the diagnostics spool (its lines as events).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diag.hpp"
#include "session/history.hpp"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto summary = session::history::summarize_text("1-a.jsonl", text)) {
    if (summary->ended_at_ms < summary->started_at_ms) __builtin_trap();
    (void)json::dump(session::history::to_json(*summary));
  }
  json::Json merged = session::history::read_text(text);
  if (!merged["entries"].is_array()) __builtin_trap();
  (void)json::dump(merged);
  (void)session::history::validate_file_name(text);

  for (const diag::DiagEvent& event : diag::parse_pending_events(text)) {
    // A spool line written back is read again as the same event.
    auto again = diag::parse_event_line(json::dump(diag::to_spool_json(event)));
    if (!again || again->uuid != event.uuid || again->ts != event.ts || again->kind != event.kind ||
        again->message != event.message || again->session_id != event.session_id || again->code != event.code)
      __builtin_trap();
    (void)json::dump(diag::to_upload_json(event));
  }
  (void)diag::redact(text);
  return 0;
}
