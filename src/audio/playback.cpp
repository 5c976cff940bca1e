/*
 * Runs the playback thread: spawn starts a loop that feeds commands from an unbounded channel into
 * a PlaybackWorker and calls its step after every wake. Commands change the worker's queue of
 * utterances (relay speech built from numbered chunks, or complete local clips), its list of
 * dropped ids, its epoch and its monitor settings. Each step drains the monitor backlog, writes
 * the front entry into the virtual-mic cable while copying what the cable took into that backlog,
 * reports progress and refreshes the shared playing flag. Every state change goes through
 * send_status, which stamps the epoch, traces it, records drops and errors in history, and emits
 * "voice-playback".
 */
#include "audio/playback.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "audio/earcon.hpp"
#include "audio/lane_mode.hpp"
#include "audio/processing.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "session/history.hpp"
#include "session/trace.hpp"
#include "state.hpp"

namespace tolvex::audio::playback {

using output::OutputTarget;
using output::SinkError;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::audio::playback";

json::Json status_of(std::string_view state) {
  json::Json status = json::Json::object();
  status["state"] = state;
  return status;
}

json::Json status_of(std::string_view state, std::optional<std::uint32_t> utterance_id) {
  json::Json status = status_of(state);
  if (utterance_id) status["utteranceId"] = *utterance_id;
  return status;
}

// Clips report no utterance id, so their statuses carry no utteranceId member.
std::optional<std::uint32_t> relay_id(const Utterance& u) {
  return u.clip ? std::nullopt : std::optional<std::uint32_t>(u.id);
}

// While busy, the wait is bounded so steps keep coming every kBusyWait even without commands; when
// idle, the loop blocks until a command arrives. An empty recv, a closed queue or a false from
// handle (Shutdown) ends the loop.
void run_loop(PlaybackWorker& worker, Receiver<PlaybackCmd>& commands, Clock& clock) {
  for (;;) {
    std::optional<PlaybackCmd> cmd;
    if (worker.busy()) {
      auto received = commands.recv_until(clock, clock.now() + kBusyWait);
      if (received.closed()) return;
      if (received.is_item()) cmd = std::move(received.item);
    } else {
      cmd = commands.recv();
      if (!cmd) return;
    }
    if (cmd) {
      if (!worker.handle(std::move(*cmd))) return;
      // Everything already waiting is handled before the next playback step.
      while (auto more = commands.try_recv())
        if (!worker.handle(std::move(*more))) return;
    }
    // Runs after every wake, including a timed-out wait with no command, so playback advances on
    // its own.
    worker.step();
  }
}

}  // namespace

PlaybackHandle spawn(platform::webview::AppHandle app, std::shared_ptr<output::OutputEngine> engine,
                     std::shared_ptr<LaneModeState> lane, PlaybackHooks hooks) {
  auto [tx, rx] = unbounded_channel<PlaybackCmd>();
  PlaybackHandle handle{std::move(tx), std::make_shared<std::atomic<bool>>(false)};
  Clock* clock = hooks.clock ? hooks.clock : &system_clock();
  // The receiver is shared so both the thread body and the failure path below can close it.
  auto commands = std::make_shared<Receiver<PlaybackCmd>>(std::move(rx));
  std::function<void()> body = [app, engine, lane, playing = handle.playing, commands, clock,
                                on_exit = hooks.on_exit]() {
    {
      // The worker lives in an inner scope so it and its sinks are destroyed before on_exit runs.
      PlaybackWorker worker(app, engine, playing, lane, *clock);
      run_loop(worker, *commands, *clock);
      // From here on every send is dropped.
      commands->close();
      // Cleared after the loop so readers never see a stale true once the thread has stopped.
      playing->store(false, std::memory_order_release);
      log::info(kTarget, "tts-playback: thread exiting");
    }
    if (on_exit) on_exit();
  };
  // If the thread does not start, `body` and with it the receiver go here, which closes the queue.
  auto thread = hooks.spawn ? hooks.spawn("tts-playback", std::move(body)) : spawn_named("tts-playback", std::move(body));
  // On failure the queue is closed so later sends are dropped; the flag was never set and stays
  // false.
  if (!thread) {
    log::error(kTarget, "failed to spawn tts-playback thread: {}", thread.error());
    commands->close();
    return handle;
  }
  // Detached: the lambda's captures keep the worker's resources alive for the thread's whole life.
  thread->detach();
  return handle;
}

PlaybackWorker::PlaybackWorker(platform::webview::AppHandle app, std::shared_ptr<output::OutputEngine> engine,
                               std::shared_ptr<std::atomic<bool>> playing, std::shared_ptr<LaneModeState> lane,
                               Clock& clock)
    : app_(std::move(app)),
      engine_(std::move(engine)),
      playing_(std::move(playing)),
      lane_(std::move(lane)),
      clock_(clock),
      failure_earcon_samples_(earcon::failure_tone()) {
  scratch_.reserve(output::kRingSamples);
}

PlaybackWorker::~PlaybackWorker() = default;

// An open monitor counts as busy so the loop keeps stepping until pump_monitor closes it once it
// has drained.
bool PlaybackWorker::busy() const { return !queue_.empty() || !monitor_backlog_.empty() || monitor_; }

bool PlaybackWorker::handle(PlaybackCmd cmd) {
  return std::visit(
      [this](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Chunk>) {
          on_chunk(c);
        } else if constexpr (std::is_same_v<T, PlayClip>) {
          on_play_clip(c);
        } else if constexpr (std::is_same_v<T, Interrupt>) {
          on_interrupt();
        } else if constexpr (std::is_same_v<T, SetEpoch>) {
          on_set_epoch(c.epoch);
        } else if constexpr (std::is_same_v<T, Discard>) {
          discard(c.utterance_id);
        } else if constexpr (std::is_same_v<T, Cancel>) {
          on_cancel(c);
        } else if constexpr (std::is_same_v<T, SetMonitorGain>) {
          on_set_monitor_gain(c.percent);
        } else if constexpr (std::is_same_v<T, Earcon>) {
          on_earcon(c.kind);
        } else if constexpr (std::is_same_v<T, FailureEarcon>) {
          failure_earcon_ = c.enabled;
        } else if constexpr (std::is_same_v<T, SetTrace>) {
          trace_ = std::move(c.trace);
        } else if constexpr (std::is_same_v<T, Shutdown>) {
          return false;
        }
        return true;
      },
      cmd);
}

// ---- commands ----

void PlaybackWorker::on_chunk(Chunk& chunk) {
  // Chunks are ignored while the lane is in direct mode or push-to-talk is held.
  const std::uint32_t id = chunk.utterance_id;
  const bool own_voice =
      lane_ && (lane_->direct.load(std::memory_order_acquire) || lane_->ptt_held->load(std::memory_order_acquire));
  if (own_voice) {
    // The user speaks for themselves: the utterance is reported once and its later chunks are ignored.
    if (!is_dropped(id)) {
      remember_dropped(id);
      send_status(status_of("interrupted", id));
    }
    return;
  }
  // Dropped ids stay dropped, so an interrupt, discard or cancel also covers chunks that arrive
  // later.
  if (is_dropped(id)) return;
  Utterance* target = nullptr;
  // Only the newest queue entry can take chunks. With queue [A, B], a chunk of A with seq 3 finds
  // B at the back and is lost at the seq check below.
  if (!queue_.empty() && !queue_.back().clip && queue_.back().id == id) {
    target = &queue_.back();
  } else {
    // Only chunk 0 begins an utterance; later chunks of one we never saw begin are lost with it.
    if (chunk.seq != 0) return;
    Utterance u;
    u.last_activity = clock_.now();
    u.id = id;
    queue_.push_back(std::move(u));
    target = &queue_.back();
  }
  // Example: next_seq is 2 and seq 3 arrives; it is logged and lost, next_seq stays 2, and only
  // seq 2 is accepted next. A repeated seq 0 also fails here, since next_seq is already 1.
  if (chunk.seq != target->next_seq) {
    log::warn(kTarget, "tts-playback: dropping out-of-order chunk (utterance {}, seq {}, expected {})", id, chunk.seq,
              target->next_seq);
    return;
  }
  ++target->next_seq;
  if (chunk.end) target->end_received = true;
  target->samples.insert(target->samples.end(), chunk.pcm.begin(), chunk.pcm.end());
  target->last_activity = clock_.now();
}

// A clip is complete at once and never takes chunks, because on_chunk skips clip entries.
void PlaybackWorker::on_play_clip(PlayClip& clip) {
  Utterance u;
  u.samples.assign(clip.pcm.begin(), clip.pcm.end());
  u.last_activity = clock_.now();
  u.end_received = true;
  u.clip = true;
  queue_.push_back(std::move(u));
}

// Reports only when something was queued or the cable still held audio; the status has an id only
// if the front relay utterance had started.
void PlaybackWorker::on_interrupt() {
  const bool cable_busy = cable_ && cable_queued() > 0;
  const bool had_entries = !queue_.empty();
  auto front_id = empty_queue();
  if (cable_busy || had_entries) {
    flush_outputs();
    send_status(status_of("interrupted", front_id));
  }
}

// The status is sent before epoch_ changes so it carries the old epoch. Unlike on_interrupt, audio
// left in the cable with an empty queue is not flushed. Clearing the dropped ids afterwards means
// ids remembered by empty_queue do not block the new epoch.
void PlaybackWorker::on_set_epoch(std::uint32_t epoch) {
  const bool had_entries = !queue_.empty();
  auto front_id = empty_queue();
  if (had_entries) {
    flush_outputs();
    send_status(status_of("interrupted", front_id));  // still under the old epoch
  }
  dropped_ids_.clear();
  epoch_ = epoch;
}

// Removes every relay entry with this id but never a clip. Outputs are flushed only when the
// removed entry was the started front; the id is remembered even when nothing matched, so its
// later chunks are ignored.
void PlaybackWorker::discard(std::uint32_t utterance_id) {
  bool cut_playing_front = false;
  for (std::size_t i = 0; i < queue_.size();) {
    Utterance& u = queue_[i];
    if (!u.clip && u.id == utterance_id) {
      if (i == 0 && u.started) cut_playing_front = true;
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  remember_dropped(utterance_id);
  if (cut_playing_front) flush_outputs();
}

// Without a target, the front relay utterance is cancelled even if it has not started yet. The
// reply is an empty optional when there is nothing to cancel; a failed reply send is ignored.
void PlaybackWorker::on_cancel(Cancel& cancel) {
  std::optional<std::uint32_t> id = cancel.target;
  if (!id && !queue_.empty() && !queue_.front().clip) id = queue_.front().id;
  if (!id) {
    (void)cancel.reply.try_send(std::optional<std::uint32_t>());
    return;
  }
  discard(*id);
  json::Json status = status_of("interrupted", *id);
  status["reason"] = "dropped";
  send_status(std::move(status));
  (void)cancel.reply.try_send(std::optional<std::uint32_t>(*id));
}

void PlaybackWorker::on_set_monitor_gain(std::uint8_t percent) {
  // Example: 150 is clamped to 100 and gives 1.0; 25 gives 0.25.
  monitor_gain_ = static_cast<float>(std::min<std::uint8_t>(percent, 100)) / 100.0f;
  // A zero gain also throws away pending earcons and closes the monitor.
  if (monitor_gain_ == 0.0f) {
    monitor_backlog_.clear();
    close_monitor();
  }
}

// Earcons go only to the monitor backlog, never to the cable. Kind 1 rises from 330 Hz to 440 Hz;
// any kind other than 0 and 1 falls from 440 Hz to 330 Hz.
void PlaybackWorker::on_earcon(std::uint8_t kind) {
  // Earcons ignore the monitor gain and the backlog cap.
  std::vector<std::int16_t> tone;
  if (kind == static_cast<std::uint8_t>(EarconKind::Failure))
    tone = failure_earcon_samples_;
  else if (kind == static_cast<std::uint8_t>(EarconKind::Rising))
    tone = earcon::two_tone(330.0f, 440.0f);
  else
    tone = earcon::two_tone(440.0f, 330.0f);
  monitor_backlog_.insert(monitor_backlog_.end(), tone.begin(), tone.end());
}

// ---- the playback step ----

void PlaybackWorker::step() {
  // The first update reflects the commands just handled, such as an emptied queue; the second
  // reflects this step's writes.
  update_playing();
  pump_monitor();
  if (!queue_.empty()) play_front();
  report_progress();
  update_playing();
}

void PlaybackWorker::play_front() {
  Utterance* front = &queue_.front();
  if (!front->started) {
    // Example: 10,000 samples buffered and no end yet means waiting for 14,400; if no chunk
    // arrives for over kStarvedLimit, the entry is abandoned. A short utterance whose end has
    // arrived starts at once.
    if (front->samples.size() < kStartSamples && !front->end_received) {
      if (clock_.now() - front->last_activity > kStarvedLimit) abandon_front("no audio arrived");
      return;
    }
    // The cable opens at the first start and stays open between utterances; the priming result is
    // ignored.
    if (!cable_) {
      auto opened = engine_->open(OutputTarget::VirtualMic, false);
      if (!opened) {
        log::warn(kTarget, "tts-playback: cable open failed: {}", opened.error());
        abandon_front(opened.error());
        return;
      }
      cable_ = std::move(*opened);
      (void)cable_->prime_silence(kPrimeSamples);
    }
    front->started = true;
    front->last_activity = clock_.now();
    if (!front->clip) send_status(status_of("started", front->id));
  }
  if (!cable_) return;

  std::optional<SinkError> error;
  // The entry is written in pieces sized by the cable's free room, and only what the cable
  // accepted goes to the monitor. Example: 5,000 samples with 1,920 writable writes 1,920, then
  // loops; if only 1,000 are taken, those are removed and the rest waits.
  while (!front->samples.empty()) {
    auto writable = cable_->writable_frames();
    if (!writable) {
      error = writable.error();
      break;
    }
    if (*writable == 0) break;
    const std::size_t n = std::min(*writable, front->samples.size());
    scratch_.assign(front->samples.begin(), front->samples.begin() + static_cast<std::ptrdiff_t>(n));
    auto written = cable_->write(scratch_);
    if (!written) {
      // On a write error the whole attempted piece is removed from the entry and nothing is copied
      // to the monitor.
      front->samples.erase(front->samples.begin(), front->samples.begin() + static_cast<std::ptrdiff_t>(n));
      error = written.error();
      break;
    }
    const std::size_t taken = std::min(*written, n);
    copy_to_monitor(scratch_.data(), taken);
    front->samples.erase(front->samples.begin(), front->samples.begin() + static_cast<std::ptrdiff_t>(taken));
    front->last_activity = clock_.now();
    if (taken < n) break;  // the rest waits for the next step
  }
  // Pumps again so the samples just copied reach the monitor in this same step.
  pump_monitor();

  if (error) {
    // Only an error reported as gone releases the cable; the front is abandoned either way.
    if (error->gone()) cable_.reset();  // a Failed cable stays open
    abandon_front(error->text());
    return;
  }
  if (!front->samples.empty()) return;
  // "done" waits until the cable's queue has drained; if queued_frames fails, the entry counts as
  // finished.
  if (front->end_received) {
    if (cable_) {
      auto queued = cable_->queued_frames();
      if (queued && *queued > 0) return;  // the tail is still playing
    }
    auto id = relay_id(*front);
    queue_.pop_front();
    send_status(status_of("done", id));
    return;
  }
  // The stall is measured from the last accepted chunk or the last successful cable write.
  if (clock_.now() - front->last_activity > kStarvedLimit) abandon_front("stalled mid-utterance");
}

// While entries exist, progress is sent at most once per kProgressInterval; the first is sent at
// once because last_progress_ is empty. After the queue empties, a single report of 0 follows.
void PlaybackWorker::report_progress() {
  const auto now = clock_.now();
  if (!queue_.empty()) {
    if (last_progress_ && now - *last_progress_ < kProgressInterval) return;
    last_progress_ = now;
    progress_active_ = true;
    std::uint64_t held = 0;
    for (const auto& u : queue_) held += u.samples.size();
    if (cable_) held += cable_queued();
    json::Json status = status_of("progress");
    // Example: 24,000 samples held gives 24,000 × 1000 / 48,000 = 500 ms.
    status["queueDepthMs"] = held * 1000 / kSampleRate;
    send_status(std::move(status));
    return;
  }
  if (progress_active_) {
    progress_active_ = false;
    last_progress_.reset();
    json::Json status = status_of("progress");
    status["queueDepthMs"] = 0;
    send_status(std::move(status));
  }
}

void PlaybackWorker::pump_monitor() {
  const auto now = clock_.now();
  if (monitor_backlog_.empty()) {
    monitor_stall_since_.reset();
    if (!monitor_) return;
    // With nothing left to send, the monitor closes when its queue has drained and the engine does
    // not ask to keep it open, or when queued_frames fails.
    auto queued = monitor_->queued_frames();
    if (!queued)
      close_monitor();
    else if (*queued == 0 && !engine_->keep_monitor_open())
      close_monitor();
    return;
  }
  if (!monitor_) {
    // During the retry delay, monitor audio is thrown away instead of building up.
    if (monitor_retry_at_ && *monitor_retry_at_ > now) {
      monitor_backlog_.clear();
      return;
    }
    auto opened = engine_->open(OutputTarget::Monitor, false);
    if (!opened) {
      log::warn(kTarget, "tts-playback: monitor output unavailable: {}", opened.error());
      monitor_retry_at_ = now + kMonitorRetryDelay;
      monitor_backlog_.clear();
      return;
    }
    monitor_ = std::move(*opened);
    (void)monitor_->prime_silence(kPrimeSamples);
    monitor_retry_at_.reset();
  }
  // Writes for as long as there is room; a partial write waits for the next step, and any sink
  // error falls through to the close below.
  for (;;) {
    auto writable = monitor_->writable_frames();
    if (!writable) break;
    if (*writable > 0 && !monitor_backlog_.empty()) {
      const std::size_t n = std::min(*writable, monitor_backlog_.size());
      scratch_.assign(monitor_backlog_.begin(), monitor_backlog_.begin() + static_cast<std::ptrdiff_t>(n));
      auto written = monitor_->write(scratch_);
      if (!written) break;
      const std::size_t taken = std::min(*written, n);
      monitor_backlog_.erase(monitor_backlog_.begin(), monitor_backlog_.begin() + static_cast<std::ptrdiff_t>(taken));
      if (taken < n) return;
      continue;
    }
    if (monitor_backlog_.empty()) {
      monitor_stall_since_.reset();
      return;
    }
    // No room while samples wait. Successful writes do not reset the stall; only an empty backlog does.
    if (!monitor_stall_since_) monitor_stall_since_ = now;
    // Example: room ran out at t and there is still none at t + 2.1 s; the monitor is closed and
    // its backlog dropped.
    if (now - *monitor_stall_since_ > kMonitorStallLimit) {
      log::warn(kTarget, "tts-playback: monitor engine stalled; dropping its backlog");
      close_monitor();
      monitor_backlog_.clear();
    }
    return;
  }
  // A monitor error: closed and its backlog dropped, without a log line; the next samples reopen it at once.
  close_monitor();
  monitor_backlog_.clear();
}

void PlaybackWorker::copy_to_monitor(const std::int16_t* samples, std::size_t n) {
  // A zero gain copies nothing.
  if (!(monitor_gain_ > 0.0f)) return;
  if (monitor_gain_ >= 1.0f) {
    monitor_backlog_.insert(monitor_backlog_.end(), samples, samples + n);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      monitor_backlog_.push_back(processing::saturate_i16(static_cast<float>(samples[i]) * monitor_gain_));
  }
  // The cap counts everything in the backlog, earcon samples included. Example: 96,000 held plus
  // 1,920 new drops the oldest 1,920.
  if (monitor_backlog_.size() > kMonitorBacklogSamples)
    monitor_backlog_.erase(monitor_backlog_.begin(),
                           monitor_backlog_.begin() +
                               static_cast<std::ptrdiff_t>(monitor_backlog_.size() - kMonitorBacklogSamples));
}

void PlaybackWorker::flush_outputs() {
  // A sink whose discard fails is dropped; the cable reopens at the next start, the monitor when
  // samples next arrive.
  if (cable_ && !cable_->discard_queued()) cable_.reset();
  monitor_backlog_.clear();
  if (monitor_ && !monitor_->discard_queued()) close_monitor();
}

void PlaybackWorker::close_monitor() {
  monitor_.reset();
  monitor_stall_since_.reset();
}

void PlaybackWorker::abandon_front(const std::string& reason) {
  if (queue_.empty()) return;
  // The entry is taken out first, so flush_outputs sees the queue without it.
  Utterance front = std::move(queue_.front());
  queue_.pop_front();
  if (front.started) flush_outputs();
  if (!front.clip) {
    remember_dropped(front.id);
    // The earcon is appended after the flush, which would otherwise clear it from the backlog.
    if (failure_earcon_)
      monitor_backlog_.insert(monitor_backlog_.end(), failure_earcon_samples_.begin(), failure_earcon_samples_.end());
  }
  log::warn(kTarget, "tts-playback: abandoning utterance: {}", reason);
  json::Json status = status_of("error", relay_id(front));
  status["reason"] = reason;
  send_status(std::move(status));
}

std::optional<std::uint32_t> PlaybackWorker::empty_queue() {
  std::optional<std::uint32_t> front_id;
  // The front's id is captured before the queue is cleared.
  if (!queue_.empty() && queue_.front().started) front_id = relay_id(queue_.front());
  for (const auto& u : queue_)
    if (!u.clip) remember_dropped(u.id);
  queue_.clear();
  return front_id;
}

void PlaybackWorker::remember_dropped(std::uint32_t id) {
  if (is_dropped(id)) return;
  // At most kMaxDroppedIds are kept, the oldest forgotten first. A forgotten id matters only for a
  // new chunk 0, since other unknown chunks are ignored anyway.
  dropped_ids_.push_back(id);
  while (dropped_ids_.size() > kMaxDroppedIds) dropped_ids_.pop_front();
}

bool PlaybackWorker::is_dropped(std::uint32_t id) const {
  return std::find(dropped_ids_.begin(), dropped_ids_.end(), id) != dropped_ids_.end();
}

// A failed queued_frames counts as 0.
std::size_t PlaybackWorker::cable_queued() {
  if (!cable_) return 0;
  auto queued = cable_->queued_frames();
  return queued ? *queued : 0;
}

void PlaybackWorker::update_playing() {
  bool playing = false;
  if (!queue_.empty()) {
    const Utterance& front = queue_.front();
    // Example: a started front with no samples left, its end received and nothing queued behind
    // it, is not "left", so the cable's queue alone decides the flag.
    const bool playable = front.started || front.end_received || front.samples.size() >= kStartSamples;
    const bool left = !front.samples.empty() || (front.end_received && queue_.size() > 1);
    playing = playable && left;
  }
  if (!playing) playing = cable_queued() > 0;
  playing_->store(playing, std::memory_order_release);
}

void PlaybackWorker::send_status(json::Json status) {
  // Every status carries the epoch. Without an app, only the trace sees it.
  status["epoch"] = epoch_;
  const json::Json* state_value = json::member(status, "state");
  const auto state_text = state_value ? json::as_str(*state_value) : std::nullopt;
  if (trace_) trace_->event("voice", "playback", state_text ? *state_text : "event", status);
  if (!app_) return;
  state::note_playback(app_, status);
  const json::Json* id_value = json::member(status, "utteranceId");
  const auto id = id_value ? json::as_u64(*id_value) : std::nullopt;
  if (id && state_text && (*state_text == "interrupted" || *state_text == "error")) {
    std::shared_ptr<session::history::HistoryWriter> writer;
    // The mutex is held only to copy the writer pointer; record_status runs outside the lock. Keys
    // look like voice-<epoch>-<id>.
    if (auto state = app_->try_state<state::AppState>()) {
      std::lock_guard lock(state->history_mutex);
      writer = state->history;
    }
    if (writer)
      writer->record_status(fmt::format("voice-{}-{}", epoch_, *id), *state_text == "interrupted" ? "dropped" : "error");
  }
  (void)app_->emit("voice-playback", json::dump(status));
}

}  // namespace tolvex::audio::playback
