// The application-wide session state: the snapshot every window shows, and the updaters that are the only
// writers of it. Updaters run on any thread; each locks the snapshot briefly, copies it, then refreshes the
// tray and emits "session-state" after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/lane_mode.hpp"
#include "common/json.hpp"
#include "platform/webview/app.hpp"

namespace tolvex::session {
class SessionSlot;
namespace history {
class HistoryWriter;
}
}  // namespace tolvex::session

namespace tolvex::overlay {
struct OverlayLayout;
}

namespace tolvex::state {

using platform::webview::AppHandle;

struct Utterance {
  std::uint32_t id = 0;
  std::string source_text;
  std::string translated_text;
  std::string status;
  bool operator==(const Utterance&) const = default;
};

struct LanguagePair {
  std::string theirs;
  std::string mine;
  bool operator==(const LanguagePair&) const = default;
};

inline constexpr std::size_t kMaxUtterances = 16;

struct SessionSnapshot {
  std::optional<std::string> session_id;
  std::string kind = "captions";
  std::string status = "idle";
  std::optional<std::uint64_t> started_at_ms;
  std::optional<LanguagePair> language_pair;
  std::uint8_t monitor_gain = 20;
  audio::LaneMode lane_mode = audio::LaneMode::Interpret;
  std::optional<std::uint64_t> direct_since_ms;
  std::optional<Utterance> last_utterance;
  std::string voice_lane = "off";
  std::optional<std::string> voice_lane_code;
  bool overlay_locked = true;
  bool overlay_hidden = false;
  bool card_visible = true;
  bool card_collapsed = false;
  bool card_forced = false;
  std::vector<Utterance> utterances;  // never serialised; oldest first

  void begin(std::string session_id, std::string kind, std::optional<LanguagePair> pair);
  void note_playback(const json::Json& status);
  void note_relay_utterance(const json::Json& message);
  Utterance& utterance_mut(std::uint32_t id);
};

json::OrderedJson to_json(const SessionSnapshot& snapshot);
std::string to_json_text(const SessionSnapshot& snapshot);

struct OverlayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CardState {
  std::uint32_t height = 420;
  std::optional<bool> collapsed;
};

struct AppState {
  AppState();
  ~AppState();

  std::shared_ptr<std::atomic<bool>> capture_cancel = std::make_shared<std::atomic<bool>>(false);
  // The active-session slot behind the lock that serialises session start, stop, parking and resuming.
  std::shared_ptr<session::SessionSlot> session_slot;

  std::mutex snapshot_mutex;
  SessionSnapshot snapshot;
  // Set when a change of the snapshot failed half-way; watchers then treat the session as not running.
  std::atomic<bool> snapshot_broken{false};

  std::mutex history_mutex;
  std::shared_ptr<session::history::HistoryWriter> history;

  // Owned by the shell's overlay and card code.
  std::atomic<std::uint64_t> overlay_moves{0};
  std::atomic<bool> overlay_editing{false};
  std::atomic<bool> overlay_drag_armed{false};
  std::mutex overlay_rect_mutex;
  std::optional<OverlayRect> overlay_rect;
  std::mutex overlay_layout_mutex;
  std::shared_ptr<overlay::OverlayLayout> overlay_layout;
  std::mutex overlay_padding_mutex;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> overlay_padding;
  std::mutex card_mutex;
  CardState card_state;
};

// A copy of the snapshot, or the default one when AppState is not registered.
SessionSnapshot snapshot(const AppHandle& app);

void begin_session(const AppHandle& app, std::string session_id, bool interpreter, std::optional<LanguagePair> pair);
void set_session_status(const AppHandle& app, const std::string& session_id, const std::string& status);
void mark_stopped(const AppHandle& app, const std::string& session_id);
void reset_overlay_flags(const AppHandle& app);
void set_lane_mode(const AppHandle& app, audio::LaneMode mode, std::optional<std::uint64_t> direct_since_ms);
void set_monitor_gain(const AppHandle& app, std::uint8_t percent);
void set_voice_lane_starting(const AppHandle& app);
void set_voice_lane_running(const AppHandle& app);
void set_voice_lane_parked(const AppHandle& app);
void end_voice_lane(const AppHandle& app, std::optional<std::string> code);
void fail_voice_lane(const AppHandle& app, std::optional<std::string> code);
void clear_utterances(const AppHandle& app);
void note_relay_utterance(const AppHandle& app, const json::Json& message);
void note_playback(const AppHandle& app, const json::Json& status);
void set_card_visible(const AppHandle& app, bool visible);
void set_card_collapsed(const AppHandle& app, bool collapsed);
void set_card_state(const AppHandle& app, std::optional<bool> visible, std::optional<bool> collapsed);
void force_card(const AppHandle& app);
void set_overlay_hidden(const AppHandle& app, bool hidden);
void set_overlay_locked(const AppHandle& app, bool locked);

}  // namespace tolvex::state
