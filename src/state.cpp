/*
 * Keeps the one session snapshot that every window shows, along with the updaters that change it.
 * Every updater goes through update(): it takes snapshot_mutex, runs the change and copies the
 * result, then after unlocking refreshes the tray from the copy and broadcasts "session-state".
 * The snapshot also tracks recent utterances. Relay messages and playback reports both land in a
 * capped list, and last_utterance, a separate copy, follows the one being spoken or translated.
 * to_json produces the window form, which leaves out the utterance list.
 */
#include "state.hpp"

#include "session/slot.hpp"
#include "session/ws.hpp"
#include "tray.hpp"

namespace tolvex::state {
namespace {

std::optional<std::uint32_t> utterance_id_of(const json::Json& message) {
  const json::Json* id = json::member(message, "utteranceId");
  // A missing id, or one that as_u64 rejects, means no id.
  auto value = id ? json::as_u64(*id) : std::nullopt;
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);  // the low 32 bits
}

// These are the statuses after which an utterance no longer changes, unless the relay reports it
// as translating again.
bool is_final(const std::string& status) { return status == "done" || status == "error" || status == "dropped"; }

json::OrderedJson utterance_json(const Utterance& u) {
  json::OrderedJson j;
  j["id"] = u.id;
  j["sourceText"] = u.source_text;
  j["translatedText"] = u.translated_text;
  j["status"] = u.status;
  return j;
}

template <class T, class F>
json::OrderedJson optional_json(const std::optional<T>& value, F&& convert) {
  // An empty optional becomes JSON null, so each of these keys is always present.
  return value ? json::OrderedJson(convert(*value)) : json::OrderedJson(nullptr);
}

// The one pattern behind every updater: lock, change, copy, unlock, refresh the tray, emit.
template <class F>
void update(const AppHandle& app, F&& change) {
  // With no app or no registered AppState, the change is silently dropped and no event goes out.
  if (!app) return;
  auto state = app->try_state<AppState>();
  if (!state) return;
  SessionSnapshot copy;
  {
    std::lock_guard lock(state->snapshot_mutex);
    try {
      change(state->snapshot);
    } catch (...) {
      // A throwing change may leave the snapshot half-written; the flag records that before the
      // exception goes on, and no tray refresh or event follows.
      state->snapshot_broken = true;
      throw;
    }
    copy = state->snapshot;
  }
  // The tray and the event work from the copy outside the lock, so neither runs while
  // snapshot_mutex is held.
  tray::refresh_from_snapshot(app, copy);
  (void)app->emit("session-state", to_json_text(copy));
}

}  // namespace

// ------------------------------------------------------------------------------------------- snapshot methods

void SessionSnapshot::begin(std::string id, std::string session_kind, std::optional<LanguagePair> pair) {
  // Only the display settings below carry over. Everything else returns to its default, including
  // the utterance list, last_utterance, voice_lane, started_at_ms, overlay_hidden and card_forced.
  SessionSnapshot fresh;
  fresh.monitor_gain = monitor_gain;
  fresh.overlay_locked = overlay_locked;
  fresh.card_visible = card_visible;
  fresh.card_collapsed = card_collapsed;
  fresh.lane_mode = lane_mode;
  fresh.direct_since_ms = direct_since_ms;
  fresh.session_id = std::move(id);
  fresh.kind = std::move(session_kind);
  fresh.status = "connecting";
  fresh.language_pair = std::move(pair);
  *this = std::move(fresh);
}

Utterance& SessionSnapshot::utterance_mut(std::uint32_t id) {
  // This is a linear search; the list holds at most kMaxUtterances entries.
  for (auto& u : utterances)
    if (u.id == id) return u;
  utterances.push_back(Utterance{id, "", "", ""});
  while (utterances.size() > kMaxUtterances) utterances.erase(utterances.begin());
  return utterances.back();
}

void SessionSnapshot::note_playback(const json::Json& status) {
  auto id = utterance_id_of(status);
  if (!id) return;
  const json::Json* state_value = json::member(status, "state");
  auto state_text = state_value ? json::as_str(*state_value) : std::nullopt;
  if (!state_text) return;

  if (*state_text == "started") {
    Utterance& entry = utterance_mut(*id);
    entry.status = "speaking";
    // last_utterance is a copy, not a reference, so later changes to the entry must be copied into
    // it by hand.
    last_utterance = entry;
    return;
  }
  // States other than started, done, error and interrupted are ignored, and "interrupted" is
  // stored as "dropped".
  std::string t;
  if (*state_text == "done")
    t = "done";
  else if (*state_text == "error")
    t = "error";
  else if (*state_text == "interrupted")
    t = "dropped";
  else
    return;

  utterance_mut(*id).status = t;
  // When the finished utterance is the one shown, the display moves to the first later id in list
  // order, if there is one. Example: with ids 3, 4 and 5 and 4 shown, "done" for 4 shows a copy of
  // 5; with no later id, 4 stays shown as done.
  if (last_utterance && last_utterance->id == *id) {
    last_utterance->status = t;
    for (auto& u : utterances) {
      if (u.id > *id) {
        last_utterance = u;
        break;
      }
    }
  }
}

void SessionSnapshot::note_relay_utterance(const json::Json& message) {
  auto id = utterance_id_of(message);
  if (!id) return;
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const json::Json* v = json::member(message, key);
    auto s = v ? json::as_str(*v) : std::nullopt;
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
  };
  // A message without a string status yields an empty status here.
  std::string st = text_of("status").value_or("");
  auto source = text_of("sourceText");
  auto translated = text_of("translatedText");

  Utterance& entry = utterance_mut(*id);
  if (source) entry.source_text = *source;
  if (translated) entry.translated_text = *translated;
  // A relay "done" does not override "speaking", so playback owns the status until it reports its
  // own end.
  if (!(st == "done" && entry.status == "speaking")) entry.status = st;

  if (last_utterance && last_utterance->id == *id) {
    // A finished utterance that the relay reports as translating again is replaced by the fresh
    // entry, which brings its status back too.
    if (is_final(last_utterance->status) && st == "translating") {
      last_utterance = entry;
    } else {
      // Otherwise only the texts follow the entry, and the shown status can change only to
      // "error".
      last_utterance->source_text = entry.source_text;
      last_utterance->translated_text = entry.translated_text;
      if (st == "error") last_utterance->status = "error";
    }
  } else if (!last_utterance) {
    if (st == "translating") last_utterance = entry;
  } else if (last_utterance->status != "speaking" && last_utterance->status != "translating") {
    if (st == "translating") last_utterance = entry;
  }
}

json::OrderedJson to_json(const SessionSnapshot& s) {
  // OrderedJson keeps keys in insertion order, so windows always receive them in this order.
  json::OrderedJson j;
  j["sessionId"] = optional_json(s.session_id, [](const std::string& v) { return v; });
  j["kind"] = s.kind;
  j["status"] = s.status;
  j["startedAtMs"] = optional_json(s.started_at_ms, [](std::uint64_t v) { return v; });
  j["languagePair"] = optional_json(s.language_pair, [](const LanguagePair& p) {
    json::OrderedJson pair;
    pair["theirs"] = p.theirs;
    pair["mine"] = p.mine;
    return pair;
  });
  j["monitorGain"] = s.monitor_gain;
  j["laneMode"] = s.lane_mode;
  j["directSinceMs"] = optional_json(s.direct_since_ms, [](std::uint64_t v) { return v; });
  j["lastUtterance"] = optional_json(s.last_utterance, utterance_json);
  j["voiceLane"] = s.voice_lane;
  j["voiceLaneCode"] = optional_json(s.voice_lane_code, [](const std::string& v) { return v; });
  j["overlayLocked"] = s.overlay_locked;
  j["overlayHidden"] = s.overlay_hidden;
  j["cardVisible"] = s.card_visible;
  j["cardCollapsed"] = s.card_collapsed;
  j["cardForced"] = s.card_forced;
  return j;
}

std::string to_json_text(const SessionSnapshot& snapshot) { return json::dump(to_json(snapshot)); }

// ----------------------------------------------------------------------------------------------------- AppState

AppState::AppState() : session_slot(std::make_shared<session::SessionSlot>()) {}
AppState::~AppState() = default;

SessionSnapshot snapshot(const AppHandle& app) {
  // The copy is made under the lock, so the caller can read it without holding snapshot_mutex.
  auto state = app ? app->try_state<AppState>() : nullptr;
  if (!state) return {};
  std::lock_guard lock(state->snapshot_mutex);
  return state->snapshot;
}

// ----------------------------------------------------------------------------------------------------- updaters

void begin_session(const AppHandle& app, std::string session_id, bool interpreter, std::optional<LanguagePair> pair) {
  update(app, [&](SessionSnapshot& s) {
    s.begin(std::move(session_id), interpreter ? "interpreter" : "captions", std::move(pair));
  });
}

void set_session_status(const AppHandle& app, const std::string& session_id, const std::string& status) {
  update(app, [&](SessionSnapshot& s) {
    // A status for any other session id is ignored, so a status from an ended loop cannot
    // overwrite a newer session.
    if (s.session_id != session_id) return;
    // The start time is set only on the first "running"; any later "running" keeps it.
    if (status == "running" && !s.started_at_ms) s.started_at_ms = session::ws::now_epoch_ms();
    s.status = status;
  });
}

void mark_stopped(const AppHandle& app, const std::string& session_id) {
  update(app, [&](SessionSnapshot& s) {
    if (s.session_id == session_id) s.status = "stopped";
  });
}

void clear_overlay_overrides(const AppHandle& app) {
  update(app, [](SessionSnapshot& s) {
    s.overlay_hidden = false;
    s.card_forced = false;
  });
}

void reset_overlay_flags(const AppHandle& app) { clear_overlay_overrides(app); }

void set_lane_mode(const AppHandle& app, audio::LaneMode mode, std::optional<std::uint64_t> direct_since_ms) {
  update(app, [&](SessionSnapshot& s) {
    s.lane_mode = mode;
    s.direct_since_ms = direct_since_ms;
  });
}

void set_monitor_gain(const AppHandle& app, std::uint8_t percent) {
  update(app, [&](SessionSnapshot& s) { s.monitor_gain = percent; });
}

void set_voice_lane_starting(const AppHandle& app) {
  update(app, [](SessionSnapshot& s) {
    s.voice_lane = "starting";
    s.voice_lane_code.reset();
  });
}

void set_voice_lane_running(const AppHandle& app) {
  update(app, [](SessionSnapshot& s) { s.voice_lane = "running"; });
}

void set_voice_lane_parked(const AppHandle& app) {
  update(app, [](SessionSnapshot& s) {
    s.voice_lane = "parked";
    s.voice_lane_code.reset();
  });
}

void end_voice_lane(const AppHandle& app, std::optional<std::string> code) {
  update(app, [&](SessionSnapshot& s) {
    s.voice_lane = "ended";
    // A none code clears any earlier code, whereas fail_voice_lane keeps it.
    s.voice_lane_code = std::move(code);
  });
}

void fail_voice_lane(const AppHandle& app, std::optional<std::string> code) {
  update(app, [&](SessionSnapshot& s) {
    s.voice_lane = "ended";
    if (code) s.voice_lane_code = std::move(code);
  });
}

void clear_utterances(const AppHandle& app) {
  update(app, [](SessionSnapshot& s) { s.utterances.clear(); });
}

void note_relay_utterance(const AppHandle& app, const json::Json& message) {
  update(app, [&](SessionSnapshot& s) { s.note_relay_utterance(message); });
}

void note_playback(const AppHandle& app, const json::Json& status) {
  // Without a usable utterance id nothing at all happens: no lock, no event.
  if (!utterance_id_of(status)) return;
  update(app, [&](SessionSnapshot& s) { s.note_playback(status); });
}

void set_card_visible(const AppHandle& app, bool visible) {
  update(app, [&](SessionSnapshot& s) { s.card_visible = visible; });
}

void set_card_collapsed(const AppHandle& app, bool collapsed) {
  update(app, [&](SessionSnapshot& s) { s.card_collapsed = collapsed; });
}

void set_card_state(const AppHandle& app, std::optional<bool> visible, std::optional<bool> collapsed) {
  update(app, [&](SessionSnapshot& s) {
    // A none argument leaves that field as it is.
    if (visible) s.card_visible = *visible;
    if (collapsed) s.card_collapsed = *collapsed;
  });
}

void force_card(const AppHandle& app) {
  update(app, [](SessionSnapshot& s) { s.card_forced = true; });
}

void set_overlay_hidden(const AppHandle& app, bool hidden) {
  update(app, [&](SessionSnapshot& s) { s.overlay_hidden = hidden; });
}

void set_overlay_locked(const AppHandle& app, bool locked) {
  update(app, [&](SessionSnapshot& s) { s.overlay_locked = locked; });
}

}  // namespace tolvex::state
