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

// The overlay's physical window rectangle as placement last set it.
using OverlayRect = platform::webview::Rect;

// The edit-mode margins included in the applied rectangle; pad_x and band count only while editing.
struct OverlayPadding {
  bool editing = false;
  std::int32_t pad_x = 0;
  std::int32_t band = 0;
  bool operator==(const OverlayPadding&) const = default;
};

struct CardState {
  std::uint32_t height = 420;        // points, as the card page last reported it
  std::optional<bool> collapsed;     // the form the card was last placed in; none before the first placement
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
  OverlayPadding overlay_padding;
  std::mutex card_mutex;
  CardState card_state;
  std::atomic<std::uint64_t> demo_captions{0};
};

// A copy of the snapshot, or the default one when AppState is not registered.
SessionSnapshot snapshot(const AppHandle& app);

void begin_session(const AppHandle& app, std::string session_id, bool interpreter, std::optional<LanguagePair> pair);
void set_session_status(const AppHandle& app, const std::string& session_id, const std::string& status);
void mark_stopped(const AppHandle& app, const std::string& session_id);
// Clears the user's hide switch and the forced card when a session ends.
void clear_overlay_overrides(const AppHandle& app);
void reset_overlay_flags(const AppHandle& app);  // the same as clear_overlay_overrides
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
