/*
 * Starts and stops relay sessions around the single session slot in the app state. start_session
 * claims the slot with a placeholder ActiveSession, then waits for start_task. start_task runs
 * start_inner (connect, send session.start, bring up the audio pipeline, history, watchers and an
 * optional voice lane) and then, under the slot lock again, installs the result with its relay
 * loop or discards it. The placeholder's stop flag doubles as the start's cancel flag, so
 * stop_session emptying the slot cancels a start in flight. Destroying an ActiveSession raises its
 * stop flag and shuts down its voice lane.
 */
#include "session/mod.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/coreaudio/input.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "diag.hpp"
#include "overlay.hpp"
#include "session/history.hpp"
#include "session/pipeline.hpp"
#include "session/slot.hpp"
#include "session/trace.hpp"
#include "session/watch.hpp"
#include "session/ws.hpp"
#include "session/ws_link.hpp"
#include "session/ws_loop.hpp"
#include "session/ws_role.hpp"
#include "state.hpp"

namespace tolvex::session {
namespace {

constexpr const char* kTarget = "tolvex_lib::session";
constexpr const char* kCommandsTarget = "tolvex_lib::commands";

// Sends a Close frame without code and waits for it to go out; a failure is of no interest.
boost::asio::awaitable<void> close_socket(std::unique_ptr<ws::RelaySocket>& socket) {
  // Resetting after the close makes a second call on the same socket return at once.
  if (!socket) co_return;
  co_await socket->close();
  socket.reset();
}

// Gives "<missing>" when the config is not an object or its sessionId is not a string;
// start_session then uses that text as the slot's session id.
std::string id_of(const json::Json& config) {
  const json::Json* id = config.is_object() ? json::member(config, "sessionId") : nullptr;
  return id && id->is_string() ? id->get<std::string>() : std::string("<missing>");
}

// There is no pair without a string targetLanguage, and a missing or non-string sourceLanguage
// becomes "auto": {"targetLanguage":"de"} gives ("auto", "de").
std::optional<state::LanguagePair> language_pair(const json::Json& config) {
  const json::Json* target = config.is_object() ? json::member(config, "targetLanguage") : nullptr;
  if (!target || !target->is_string()) return std::nullopt;
  const json::Json* source = json::member(config, "sourceLanguage");
  return state::LanguagePair{source && source->is_string() ? source->get<std::string>() : "auto",
                             target->get<std::string>()};
}

}  // namespace

ActiveSession::ActiveSession(std::string id, std::shared_ptr<std::atomic<bool>> stop_flag,
                             std::optional<power::KeepAwake> hold)
    : session_id(std::move(id)), stop(std::move(stop_flag)), keep_awake(std::move(hold)) {}

// Raises the stop flag first so every task sharing it winds down. It then shuts the voice lane
// down in order: the lane's own stop flag, an interrupt of queued speech, the failure earcon with
// false, a cleared trace, and last the lane's teardown.
ActiveSession::~ActiveSession() {
  if (stop) stop->store(true, std::memory_order_release);
  if (voice) {
    // The lane is moved out and the member emptied before any shutdown step runs, so the session
    // no longer holds a lane while it is torn down.
    voice::VoiceLane lane = std::move(*voice);
    voice.reset();
    lane.stop->store(true, std::memory_order_release);
    lane.playback.send(audio::playback::Interrupt{});
    lane.playback.send(audio::playback::FailureEarcon{false});
    lane.playback.send(audio::playback::SetTrace{nullptr});
    if (lane.teardown) lane.teardown();
  }
  if (parked_teardown) {
    auto teardown = std::move(*parked_teardown);
    parked_teardown.reset();
    if (teardown) teardown();
  }
}

// Clears the slot only when it still holds this session id, so a newer session with another id is
// left alone. The overlay is hidden whenever the slot ends up empty, including when it was empty
// already.
boost::asio::awaitable<void> clear_ended_session(platform::webview::AppHandle app, std::string session_id) {
  auto state = app ? app->try_state<state::AppState>() : nullptr;
  if (!state) co_return;
  auto guard = co_await state->session_slot->lock();
  if (*guard && (*guard)->session_id == session_id) {
    std::shared_ptr<ActiveSession> ended = std::move(*guard);
    *guard = nullptr;
    ended.reset();
  }
  if (!*guard) {
    overlay::set_overlay_visible(app, false);
    state::reset_overlay_flags(app);
    (void)overlay::refresh_control_card(app);
  }
}

// ------------------------------------------------------------------------------------------ the start

boost::asio::awaitable<StartResult> start_inner(platform::webview::AppHandle app, json::Json config,
                                                std::string relay_url, std::optional<std::string> wav_path,
                                                std::optional<json::Json> voice_out,
                                                std::shared_ptr<std::atomic<bool>> cancel, bool interpreter,
                                                StartTiming timing) {
  // voiceOut must be present for interpreter sessions and absent for captions sessions; either
  // mismatch fails before any connection is made.
  if (interpreter && !voice_out) co_return StartFailed{"an interpreter session requires voiceOut"};
  if (!interpreter && voice_out) co_return StartFailed{"a captions session cannot carry voiceOut"};
  auto settings = parse_settings(config, wav_path);
  if (!settings) co_return StartFailed{settings.error()};
  const std::string id = settings->session_id;
  std::optional<std::string> capture_device_id;
  const auto* mic = std::get_if<Microphone>(&settings->source);
  if (mic) capture_device_id = mic->capture_device_id;

  auto connected = co_await connect_for_start(id, relay_url, cancel, timing.connect);
  if (!connected) {
    // A cancelled connect yields StartCancelled rather than an error, so start_task marks the
    // session stopped instead of reporting a failure.
    if (connected.error().kind == ConnectFailure::Kind::Cancelled) co_return StartCancelled{};
    co_return StartFailed{connected.error().message};
  }
  std::unique_ptr<ws::RelaySocket> socket = std::move(connected->socket);
  // The cancel flag is the placeholder's stop flag, which stop_session raises; at this checkpoint
  // the freshly connected socket is closed instead of used.
  if (cancel && cancel->load(std::memory_order_acquire)) {
    log::info(kTarget, "session {}: start cancelled during connect", id);
    co_await close_socket(socket);
    co_return StartCancelled{};
  }

  log::info(kTarget, "session {}: relay connected, sending session.start", id);
  std::string start_message = ws::session_start_message(config);
  // A copy is sent because start_message itself is kept and handed on to the relay loop.
  std::string sending = start_message;
  ws::SendResult sent = co_await socket->send_text(std::move(sending));
  if (!sent.ok()) {
    std::string message = sent.kind == ws::SendResult::Kind::TimedOut
                              ? fmt::format("timed out sending session.start to relay after {}s", ws::kSendTimeout.count())
                              : fmt::format("failed to send session.start: {}", sent.error);
    log::error(kTarget, "session {}: {}", id, message);
    co_return StartFailed{message};  // the socket goes without a Close frame
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stats = std::make_shared<SessionStats>();
  // Starting last_voiced_ms at the current time makes quiet time count from the session start
  // rather than from the epoch.
  stats->last_voiced_ms.store(ws::now_epoch_ms());
  const std::string kind = interpreter ? "interpreter" : "captions";
  LaneTrace trace;
  // A trace exists only when trace::maybe_spawn returns a writer; its counter task reads the
  // shared stats and ends with the session's stop flag.
  if (auto writer = trace::maybe_spawn(id, config, kind, app ? app->config().version : std::string())) {
    trace = LaneTrace{writer, "main"};
    trace::spawn_counters(runtime::executor(), writer, "main", [stats] {
      return trace::Counters{stats->frames_sent.load(), stats->frames_dropped.load(), stats->frames_gated.load(),
                             stats->queue_depth_peak.load(), stats->last_voiced_ms.load()};
    }, stop);
    trace::spawn_mark_watch(writer);
  }

  auto audio_level = std::make_shared<pipeline::AudioLevel>(0);
  auto queue = pipeline::pipeline_queue();
  // No structured bindings in coroutines: g++ 12 destroys their hidden object twice.
  auto ready_pair = pipeline::ready_channel();
  std::optional<audio::capture_bus::BusSubscription> subscription;
  // Only a microphone source subscribes to the capture engine, and only when the app has one;
  // otherwise args.subscription stays empty.
  if (mic) {
    if (auto engine = app ? app->try_state<audio::coreaudio::input::CaptureEngine>() : nullptr)
      subscription = pipeline::subscribe_source(*engine, settings->source);
  }
  pipeline::PipelineArgs args;
  args.label = id;
  args.source = settings->source;
  args.subscription = std::move(subscription);
  args.noise_cleanup = settings->noise_cleanup;
  args.opus = settings->opus;
  args.ready = std::move(ready_pair.first);
  args.messages = std::move(queue.sender);
  args.stop = stop;
  args.stats = stats;
  args.audio_level = audio_level;
  args.trace = trace;
  auto thread = pipeline::spawn_main_pipeline(std::move(args));
  if (!thread) co_return StartFailed{fmt::format("failed to spawn audio pipeline thread: {}", thread.error())};
  thread->detach();

  log::info(kTarget, "session {}: audio pipeline spawned, waiting for ready", id);
  const auto ready_wait = timing.pipeline_ready;
  auto wait_ready = [rx = std::move(ready_pair.second), ready_wait]() mutable {
    // The ready wait blocks a worker thread rather than the executor, for at most
    // timing.pipeline_ready from the moment it begins.
    return rx.recv_until(system_clock(), system_clock().now() + ready_wait);
  };
  auto ready = co_await runtime::run_blocking(std::move(wait_ready));
  // Three failures are told apart here: no answer in time (the pipeline is told to stop), a closed
  // channel (its thread is gone) and an init error carried in the item.
  if (!ready || ready->timed_out()) {
    stop->store(true, std::memory_order_release);
    co_await close_socket(socket);
    std::string message = "audio capture initialization timed out after 15s";
    log::error(kTarget, "session {}: {}", id, message);
    co_return StartFailed{message};
  }
  if (ready->closed()) {
    co_await close_socket(socket);
    std::string message = "audio pipeline thread died during startup";
    log::error(kTarget, "session {}: {}", id, message);
    co_return StartFailed{message};
  }
  if (!*ready->item) {
    co_await close_socket(socket);
    std::string message = ready->item->error();
    log::error(kTarget, "session {}: audio pipeline init failed: {}", id, message);
    co_return StartFailed{message};
  }
  log::info(kTarget, "session {}: audio pipeline ready", id);

  // This second cancel checkpoint covers a stop_session that ran while the pipeline was starting;
  // the now running pipeline must be stopped too.
  if (cancel && cancel->load(std::memory_order_acquire)) {
    log::info(kTarget, "session {}: start cancelled during pipeline init", id);
    stop->store(true, std::memory_order_release);
    co_await close_socket(socket);
    co_return StartCancelled{};
  }

  // The start time is taken only once the pipeline is ready, and the history file name is built
  // from it.
  const std::uint64_t started_at_ms = ws::now_epoch_ms();
  std::optional<std::filesystem::path> history_dir;
  // Without a data directory the writer gets no dir and never writes anything.
  if (app && !app->paths().data_dir.empty()) history_dir = app->paths().data_dir / "history";
  auto history = std::make_shared<history::HistoryWriter>(history_dir, id, started_at_ms, config, kind);

  runtime::spawn(level_task(app, id, stop, audio_level));
  if (mic) runtime::spawn(mic_quiet_watch(app, id, capture_device_id, stats, stop));

  // The voice lane and its restart record both hold this same counter.
  auto speech_epoch = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::optional<voice::VoiceLane> lane;
  if (voice_out) {
    auto started = voice::start(app, config, *voice_out, relay_url, history, id, trace.writer, speech_epoch, false);
    // A voice lane that fails to start fails the whole interpreter session, stopping the pipeline
    // and closing the socket.
    if (!started) {
      log::warn(kTarget, "session {}: interpreter voice lane failed: {}", id, started.error());
      stop->store(true, std::memory_order_release);
      co_await close_socket(socket);
      co_return StartFailed{fmt::format("interpreter voice lane failed to start: {}", started.error())};
    }
    lane = std::move(*started);
    runtime::spawn(silence_watch(app, id, stop, stats));
    runtime::spawn(park_watch(app, id, stop));
  }
  std::optional<VoiceLaneRestart> restart;
  // The restart record keeps the inputs voice::start was given, and exists only when a lane
  // started.
  if (lane) restart = VoiceLaneRestart{config, *voice_out, relay_url, history, id, speech_epoch};

  // The installed session carries the stop flag made above, not the placeholder's cancel flag, and
  // a keep-awake hold of its own.
  auto active = std::make_shared<ActiveSession>(id, stop, power::KeepAwake::acquire());
  active->voice = std::move(lane);
  active->voice_restart = std::move(restart);

  StartedSession started;
  started.socket = std::move(socket);
  started.active = std::move(active);
  started.relay_url = std::move(relay_url);
  started.start_message = std::move(start_message);
  started.pipeline_rx = std::move(queue.receiver);
  started.stats = std::move(stats);
  started.history = std::move(history);
  started.connect_ms = connected->connect_ms;
  started.trace = std::move(trace);
  started.opus = settings->opus;
  co_return std::move(started);
}

// Publishes the history writer in the app state before the relay loop is spawned, then hands the
// loop the socket, the pipeline receiver and the shared state. The returned ActiveSession is what
// the caller stores in the slot.
std::shared_ptr<ActiveSession> install_active_session(StartedSession started, const platform::webview::AppHandle& app) {
  if (auto state = app ? app->try_state<state::AppState>() : nullptr) {
    std::lock_guard lock(state->history_mutex);
    state->history = started.history;
  }
  ws::LoopArgs loop;
  loop.socket = std::move(started.socket);
  loop.pipeline_rx = std::move(started.pipeline_rx);
  loop.stop = started.active->stop;
  loop.session_id = started.active->session_id;
  loop.app = app;
  loop.stats = started.stats;
  loop.history = started.history;
  loop.role = ws::SessionRole::main();
  loop.trace = started.trace;
  loop.relay_url = started.relay_url;
  loop.start_message = started.start_message;
  loop.opus = started.opus;
  loop.first_connect_ms = started.connect_ms;
  runtime::spawn(ws::run(std::move(loop)));
  return std::move(started.active);
}

StartWatchdog StartWatchdog::arm(std::string session_id, std::chrono::milliseconds after) {
  StartWatchdog watchdog;
  watchdog.session_id_ = session_id;
  watchdog.resolved_ = std::make_shared<std::atomic<bool>>(false);
  try {
    // A plain detached thread, independent of the async runtime, so the warning still fires when
    // the runtime itself is stalled.
    std::thread([id = std::move(session_id), resolved = watchdog.resolved_, after] {
      std::this_thread::sleep_for(after);
      if (!resolved->load(std::memory_order_acquire))
        log::warn(kTarget, "session {}: start unresolved after 20s (future parked or runtime stalled)", id);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watchdog thread the start goes on unwatched.
  }
  return watchdog;
}

// Warns when the watchdog is destroyed before resolve(), for example when the start coroutine is
// dropped partway through.
StartWatchdog::~StartWatchdog() {
  if (resolved_ && !resolved_->load(std::memory_order_acquire))
    log::warn(kTarget, "session {}: start future dropped before completing (cancelled)", session_id_);
}

// Rethrows to inspect the stored type: a std::runtime_error("boom") gives "session start panicked:
// boom", while a null pointer or an unrecognised type gives "session start panicked: unknown
// panic".
std::string panic_to_message(std::exception_ptr error) {
  std::string text = "unknown panic";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const std::string& s) {
    text = s;
  } catch (const char* s) {
    text = s;
  } catch (...) {
  }
  return fmt::format("session start panicked: {}", text);
}

// ------------------------------------------------------------------------------------------ the commands

namespace {

struct StartOutcome {
  StartResult result;
};

boost::asio::awaitable<Status> start_task(platform::webview::AppHandle app, std::string id, json::Json config,
                                          std::string relay_url, std::optional<std::string> wav_path,
                                          std::optional<json::Json> voice_out, bool interpreter,
                                          std::shared_ptr<std::atomic<bool>> stop, StartTiming timing) {
  StartWatchdog watchdog = StartWatchdog::arm(id_of(config));
  StartResult result = StartFailed{"session start task terminated unexpectedly"};
  std::exception_ptr panicked;
  // Any exception from start_inner becomes a StartFailed, so the slot below is still settled and
  // the command still gets an answer.
  try {
    result = co_await start_inner(app, config, relay_url, wav_path, voice_out, stop, interpreter, timing);
  } catch (...) {
    panicked = std::current_exception();
  }
  if (panicked) result = StartFailed{panic_to_message(panicked)};
  // Resolved before waiting on the slot lock, so a slow lock wait does not count as an unresolved
  // start.
  watchdog.resolve();

  auto state = app ? app->try_state<state::AppState>() : nullptr;
  if (!state) co_return fail("session start task terminated unexpectedly");
  auto guard = co_await state->session_slot->lock();
  // A start is "ours" when the slot still holds an entry with this id; stop_session empties the
  // slot, so a stop during the start makes every outcome here not ours.
  const bool ours = *guard && (*guard)->session_id == id;
  if (auto* failed = std::get_if<StartFailed>(&result)) {
    if (ours) {
      // Dropping the placeholder raises its stop flag; the error status and the diag record go out
      // only while the session is still ours.
      std::shared_ptr<ActiveSession> placeholder = std::move(*guard);
      *guard = nullptr;
      placeholder.reset();
      json::Json extra = {{"message", failed->message}};
      ws::emit_session_status(app, id, "error", std::move(extra));
      diag::record("session_start_failed", id, std::nullopt, failed->message);
    } else {
      log::info(kCommandsTarget, "session {}: start failed after stop ({})", id, failed->message);
    }
    co_return fail(failed->message);
  }
  if (std::holds_alternative<StartCancelled>(result)) {
    if (ours) {
      std::shared_ptr<ActiveSession> placeholder = std::move(*guard);
      *guard = nullptr;
    }
    // A cancelled start is marked stopped whether or not the slot was still ours.
    state::mark_stopped(app, id);
    co_return ok();
  }
  StartedSession& started = std::get<StartedSession>(result);
  if (!ours) {
    log::info(kCommandsTarget, "session {}: slot gone after start; discarding new session", id);
    co_return ok();  // dropping `result` tears the new session down
  }
  // The overlay and the running status go out before installation, all under the slot lock, so no
  // stop can slip in between.
  overlay::set_overlay_visible(app, true);
  json::Json none = json::Json::object();
  ws::emit_session_status(app, id, "running", std::move(none));
  (void)overlay::refresh_control_card(app);
  log::info(kCommandsTarget, "session {}: running", id);
  *guard = install_active_session(std::move(started), app);
  diag::flush();
  co_return ok();
}

boost::asio::awaitable<void> reply_when_done(Sender<Status> reply, boost::asio::awaitable<Status> task) {
  Status outcome = co_await std::move(task);
  // The channel holds one item and receives only this one send, so try_send finds room.
  reply.try_send(std::move(outcome));
}

}  // namespace

boost::asio::awaitable<Status> start_session(platform::webview::AppHandle app, json::Json config,
                                             std::optional<std::string> relay_url, std::optional<std::string> wav_path,
                                             std::optional<json::Json> voice_out, std::optional<std::string> kind,
                                             StartTiming timing) {
  const std::string id = id_of(config);
  const std::string kind_text = kind.value_or("captions");
  // Only "captions", the default, and "interpreter" are accepted.
  if (kind_text != "captions" && kind_text != "interpreter")
    co_return fail(fmt::format("unknown session kind: {}", kind_text));
  const bool interpreter = kind_text == "interpreter";
  log::info(kCommandsTarget, "start_session command received (session {}, {})", id, kind_text);
  // This flag becomes both the placeholder's stop flag and the start's cancel flag, which ties
  // stop_session to the start in flight.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto state = app ? app->try_state<state::AppState>() : nullptr;
  if (!state) co_return fail("session start task terminated unexpectedly");
  auto guard = co_await state->session_slot->lock();
  // An occupied slot refuses the start: the same id means a duplicate invoke of a start already in
  // flight, and any other id means a running session.
  if (*guard) {
    std::string refusal = (*guard)->session_id == id ? "session start already in progress (duplicate invoke)"
                                                     : "session already running; stop it first";
    log::warn(kCommandsTarget, "session {}: start rejected: {}", id, refusal);
    co_return fail(refusal);
  }
  *guard = std::make_shared<ActiveSession>(id, stop, power::KeepAwake::acquire());
  // Released by hand: g++ 12 does not end a scope's objects inside a coroutine where it should.
  guard.unlock();
  state::begin_session(app, id, interpreter, language_pair(config));
  std::string url = relay_url.value_or(std::string(diag::kDefaultRelayUrl));
  // The start runs as a task of its own; the command only waits for its answer.
  auto reply = bounded_channel<Status>(1);
  runtime::spawn(reply_when_done(std::move(reply.first),
                                 start_task(app, id, std::move(config), std::move(url), std::move(wav_path),
                                            std::move(voice_out), interpreter, stop, timing)));
  // The command waits on a worker thread for start_task's answer; a failed wait or an empty answer
  // becomes the generic failure.
  auto wait_reply = [rx = std::move(reply.second)]() mutable { return rx.recv(); };
  auto answer = co_await runtime::run_blocking(std::move(wait_reply));
  if (!answer || !*answer) co_return fail("session start task terminated unexpectedly");
  co_return std::move(**answer);
}

// Empties the slot under its lock whether it holds a running session or a start placeholder.
// Raising the stop flag cancels a start in flight or ends the running session's tasks, and the
// entry's destructor runs once its last owner lets go.
boost::asio::awaitable<void> stop_session(platform::webview::AppHandle app) {
  auto state = app ? app->try_state<state::AppState>() : nullptr;
  if (!state) co_return;
  auto guard = co_await state->session_slot->lock();
  std::shared_ptr<ActiveSession> entry = std::move(*guard);
  *guard = nullptr;
  if (entry) {
    log::info(kCommandsTarget, "stop_session command: signalling session {}", entry->session_id);
    entry->stop->store(true, std::memory_order_release);
    entry.reset();
  } else {
    log::info(kCommandsTarget, "stop_session command: no active session");
  }
}

}  // namespace tolvex::session
