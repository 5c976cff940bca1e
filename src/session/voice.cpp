/*
 * Starts, parks and resumes the voice lane of an interpreter session. start derives the lane's
 * configuration from the meeting's with the languages swapped, sets up playback and the lane
 * claim, and returns a VoiceLane handle at once. A spawned task then connects to the relay, sends
 * session.start, launches the capture pipeline thread and waits for it, and hands the socket, the
 * pipeline queue and the command receiver to the relay loop. The handle and the task share the
 * stop, parked and stats cells and the two ends of the command channel. park_voice_lane and
 * resume_voice_lane run under the active-session slot, and a failed resume falls back to parked.
 */
#include "session/voice.hpp"

#include <utility>

#include <fmt/format.h>

#include "audio/coreaudio/input.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "passthrough.hpp"
#include "session/lane_switch.hpp"
#include "session/mod.hpp"
#include "session/pipeline.hpp"
#include "session/slot.hpp"
#include "session/trace.hpp"
#include "session/watch.hpp"
#include "session/ws.hpp"
#include "session/ws_connect.hpp"
#include "session/ws_role.hpp"
#include "state.hpp"

namespace tolvex::session::voice {
namespace {

constexpr const char* kTarget = "tolvex_lib::session";
// How long the start task waits for the pipeline's ready message before it gives up and sets stop.
constexpr auto kReadyTimeout = std::chrono::seconds(15);

// Returns the member only when it exists and is a string, so callers test one pointer for both; a
// number or null under the key counts as absent.
const json::Json* string_member(const json::Json& object, const char* key) {
  const json::Json* value = json::member(object, key);
  return value && value->is_string() ? value : nullptr;
}

// Everything the start task is handed.
struct StartTask {
  platform::webview::AppHandle app;
  std::string relay_url;
  std::string meeting_session_id;
  std::string voice_session_id;
  json::Json voice_config;
  std::string meeting_source_language;
  std::shared_ptr<history::HistoryWriter> history;
  audio::playback::PlaybackHandle playback;
  // The same cell as the returned VoiceLane's stop, so a park or stop through the handle is seen
  // here, by the pipeline and by the loop.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> parked;
  std::shared_ptr<SessionStats> stats;
  // Receiving end of the channel whose sender sits in VoiceLane::commands; it moves on into the
  // relay loop.
  Receiver<ws::VoiceCmd> commands;
  std::shared_ptr<std::atomic<std::uint32_t>> speech_epoch;
  std::shared_ptr<audio::LaneModeState> lane;
  std::shared_ptr<trace::TraceWriter> trace;
  // Twin of the lane's claim, empty when there is no passthrough controller; on_failure releases
  // it, and spawn_voice_loop takes it on success.
  std::optional<audio::LaneClaim> claim;
  // True when a parked lane is being restarted; it decides whether a failure is shown as an error
  // or sends the lane back to parked.
  bool resume = false;
};

// A failed start: the claim goes, the user hears about it, a failed resume goes back to parked.
boost::asio::awaitable<void> on_failure(StartTask& task, std::string error) {
  if (task.claim) task.claim->release();
  log::warn(kTarget, "session {}: voice out start failed: {}", task.voice_session_id, error);
  json::Json extra = {{"message", error}};
  // A first start reports "error" and stops here; only a resume tries to restore the parked state.
  if (!task.resume) {
    ws::emit_voiceout_status(task.app, "error", std::move(extra));
    co_return;
  }
  if (auto state = task.app ? task.app->try_state<state::AppState>() : nullptr) {
    auto guard = co_await state->session_slot->lock();
    ActiveSession* session = guard->get();
    // The stop cell identifies this attempt: if the slot's lane has a different stop cell, a newer
    // start has replaced it and it is left alone. voice_restart must still exist so the parked
    // lane can be resumed later.
    if (session && session->voice && session->voice->stop == task.stop && session->voice_restart) {
      VoiceLane lane = std::move(*session->voice);
      session->voice.reset();
      park_voice_lane(*session, task.app, std::move(lane));
      log::info(kTarget, "session {}: voice lane resume failed; back to parked", task.meeting_session_id);
    }
    guard.unlock();  // by hand: g++ 12 may keep a coroutine scope's objects alive past its end
  }
  // A failed resume reaches the user as a warning, whether or not the lane could be parked again.
  ws::emit_voiceout_status(task.app, "warning", std::move(extra));
}

// Runs the start sequence. On success the socket has been moved into the relay loop and is empty
// here; on any earlier return it stays set so the caller closes it.
boost::asio::awaitable<Status> run_start(StartTask& task, std::unique_ptr<ws::RelaySocket>& socket,
                                         std::string& start_text, bool& opus, bool& quiet_end) {
  auto settings = parse_settings(task.voice_config, std::nullopt);
  if (!settings) co_return fail(settings.error());
  std::optional<std::string> mic;
  // An absent or non-string capture device id leaves mic empty, and the quiet-mic watch then
  // receives none.
  if (const json::Json* id = json::at_pointer(task.voice_config, "/audio/captureDeviceId"); id && id->is_string())
    mic = id->get<std::string>();
  // The counters task samples the shared stats and ends with the lane's stop cell.
  if (task.trace) {
    auto stats = task.stats;
    trace::spawn_counters(runtime::executor(), task.trace, "voice", [stats] {
      return trace::Counters{stats->frames_sent.load(), stats->frames_dropped.load(), stats->frames_gated.load(),
                             stats->queue_depth_peak.load(), stats->last_voiced_ms.load()};
    }, task.stop);
  }

  log::info(kTarget, "session {}: connecting to relay at {}", task.voice_session_id, task.relay_url);
  auto connected = co_await connect_once(task.relay_url);
  if (!connected) co_return fail(connected.error().message);
  socket = std::move(connected->socket);

  // The serialized start message is kept in start_text because the relay loop is handed it as
  // start_message.
  json::Json start = {{"type", "session.start"}, {"config", task.voice_config}};
  start_text = json::dump(start);
  // A copy is sent, since send_text consumes its argument and start_text must survive.
  std::string sending = start_text;
  ws::SendResult sent = co_await socket->send_text(std::move(sending));
  if (sent.kind == ws::SendResult::Kind::TimedOut)
    co_return fail(fmt::format("timed out sending session.start to relay after {}s", ws::kSendTimeout.count()));
  if (!sent.ok()) co_return fail(fmt::format("failed to send session.start: {}", sent.error));

  auto queue = pipeline::pipeline_queue();
  // No structured bindings in coroutines: g++ 12 destroys their hidden object twice.
  auto ready_pair = pipeline::ready_channel();
  std::optional<audio::capture_bus::BusSubscription> subscription;
  // Without a registered capture engine the pipeline gets no bus subscription.
  if (auto engine = task.app ? task.app->try_state<audio::coreaudio::input::CaptureEngine>() : nullptr)
    subscription = pipeline::subscribe_source(*engine, settings->source);
  pipeline::PipelineArgs args;
  args.label = task.voice_session_id;
  args.source = settings->source;
  args.subscription = std::move(subscription);
  args.noise_cleanup = settings->noise_cleanup;
  args.opus = settings->opus;
  args.ready = std::move(ready_pair.first);
  args.messages = std::move(queue.sender);
  args.stop = task.stop;
  args.stats = task.stats;
  args.lane_mode = task.lane;
  args.trace = LaneTrace{task.trace, "voice"};
  auto thread = pipeline::spawn_voice_pipeline(std::move(args));
  if (!thread) co_return fail(fmt::format("failed to spawn voice audio pipeline thread: {}", thread.error()));
  // The thread is detached; after this it is told to end only through the stop cell.
  thread->detach();

  // The blocking receive runs through run_blocking, so the 15 s wait does not hold the async
  // executor.
  auto wait_ready = [rx = std::move(ready_pair.second)]() mutable {
    return rx.recv_until(system_clock(), system_clock().now() + kReadyTimeout);
  };
  auto ready = co_await runtime::run_blocking(std::move(wait_ready));
  // A failed run_blocking or a timeout sets stop, so a pipeline that reports ready later still
  // shuts down with no loop reading it.
  if (!ready || ready->timed_out()) {
    task.stop->store(true, std::memory_order_release);
    co_return fail(fmt::format("microphone capture initialization timed out after {}s", kReadyTimeout.count()));
  }
  if (ready->closed()) co_return fail("voice audio pipeline thread died during startup");
  // The ready message carries the pipeline's own start status; its error becomes the failure
  // message.
  if (!*ready->item) co_return fail(ready->item->error());
  // Returning ok with the socket still set lets voice_start_inner close the connection without
  // reporting a failure.
  if (task.stop->load(std::memory_order_acquire)) {
    quiet_end = true;  // parked or stopped meanwhile: no status
    co_return ok();
  }

  log::info(kTarget, "session {}: voice out running (folding into {})", task.voice_session_id,
            task.meeting_session_id);
  // The state shows running before the loop is spawned. The quiet-mic watch gets the lane's own
  // stop, so it ends with this lane rather than with the meeting.
  state::set_voice_lane_running(task.app);
  runtime::spawn(mic_quiet_watch(task.app, task.meeting_session_id, mic, task.stats, task.stop));

  opus = settings->opus;
  ws::VoiceRole role;
  role.playback = task.playback;
  role.meeting_session_id = task.meeting_session_id;
  // The voice role's target is the meeting's source language, the language this lane translates
  // into.
  role.target_language = task.meeting_source_language;
  role.epoch = task.speech_epoch;
  role.parked = task.parked;
  ws::LoopArgs loop;
  // Moving the socket into the loop empties the caller's pointer, so voice_start_inner does not
  // close a live connection.
  loop.socket = std::move(socket);
  loop.pipeline_rx = std::move(queue.receiver);
  loop.voice_rx = std::move(task.commands);
  loop.stop = task.stop;
  loop.session_id = task.voice_session_id;
  loop.app = task.app;
  loop.stats = task.stats;
  loop.history = task.history;
  loop.role = ws::SessionRole::voice(std::move(role));
  loop.trace = LaneTrace{task.trace, "voice"};
  loop.relay_url = task.relay_url;
  loop.start_message = start_text;
  loop.opus = opus;
  spawn_voice_loop(std::move(task.claim), std::move(loop));
  co_return ok();
}

// Owns the task for the whole start; the socket and out-parameters live in this frame so the
// cleanup after run_start sees them whichever way it returned.
boost::asio::awaitable<void> voice_start_inner(StartTask task) {
  std::unique_ptr<ws::RelaySocket> socket;
  std::string start_text;
  bool opus = false;
  bool quiet_end = false;
  Status started = co_await run_start(task, socket, start_text, opus, quiet_end);
  if (socket) co_await socket->close();  // still ours: the start failed or ended quietly after connecting
  if (!started) co_await on_failure(task, started.error());
}

}  // namespace

// Example: a meeting config with sessionId "m1", sourceLanguage "en" and targetLanguage "de"
// yields ("en", config), where config has sessionId "m1-voice", sourceLanguage "de",
// targetLanguage "en", microphone audio, noise cleanup off and no diarization. The input config is
// copied, not changed.
Result<std::pair<std::string, json::Json>> build_voice_config(const json::Json& config, const json::Json& voice_out) {
  // A non-object voiceOut or a missing voice keeps "male"; any string other than "female" or
  // "male" is rejected.
  std::string voice = "male";
  if (const json::Json* v = voice_out.is_object() ? string_member(voice_out, "voice") : nullptr) {
    voice = v->get<std::string>();
    if (voice != "female" && voice != "male") return fail(fmt::format("unknown voiceOut.voice: {}", voice));
  }
  std::optional<std::string> mic;
  // An empty micDeviceId counts as none, which removes captureDeviceId from the copied audio
  // object.
  if (const json::Json* m = voice_out.is_object() ? string_member(voice_out, "micDeviceId") : nullptr;
      m && !m->get<std::string>().empty())
    mic = m->get<std::string>();
  const json::Json* session_id = config.is_object() ? string_member(config, "sessionId") : nullptr;
  if (!session_id) return fail("config.sessionId is required");
  std::string source = "auto";
  // config is known to be an object here because sessionId was found in it.
  if (const json::Json* s = string_member(config, "sourceLanguage")) source = s->get<std::string>();
  const json::Json* target = string_member(config, "targetLanguage");
  if (!target) return fail("config.targetLanguage is required");
  // "auto" is refused because the swap would make it the lane's target language.
  if (source == "auto") return fail("voice out needs an explicit source language for the meeting");

  json::Json voice_config = config;
  voice_config["sessionId"] = fmt::format("{}-voice", session_id->get<std::string>());
  json::Json* audio = nullptr;
  // audio must already be an object in the meeting config; it is not created here.
  if (auto it = voice_config.find("audio"); it != voice_config.end() && it->is_object()) audio = &*it;
  if (!audio) return fail("config.audio is required for voice out");
  (*audio)["source"] = "microphone";
  if (mic)
    (*audio)["captureDeviceId"] = *mic;
  else
    audio->erase("captureDeviceId");
  // A missing or non-object preprocessing value is replaced by an empty object before noiseCleanup
  // is set inside it.
  if (auto it = voice_config.find("preprocessing"); it == voice_config.end() || !it->is_object())
    voice_config["preprocessing"] = json::Json::object();
  voice_config["preprocessing"]["noiseCleanup"] = "off";
  voice_config["speakerDiarization"] = false;
  voice_config["sourceLanguage"] = target->get<std::string>();
  voice_config["targetLanguage"] = source;
  voice_config["voiceOut"] = {{"voice", voice}, {"mode", "auto"}, {"segmentRanges", true}};
  return std::pair{source, std::move(voice_config)};
}

// Does the synchronous part of the start and spawns voice_start_inner; an error returned here
// means no task was spawned and no claim issued.
Result<VoiceLane> start(const platform::webview::AppHandle& app, const json::Json& config, const json::Json& voice_out,
                        const std::string& relay_url, std::shared_ptr<history::HistoryWriter> history,
                        const std::string& meeting_session_id, std::shared_ptr<trace::TraceWriter> trace,
                        std::shared_ptr<std::atomic<std::uint32_t>> speech_epoch, bool resume) {
  auto built = build_voice_config(config, voice_out);
  if (!built) return fail(built.error());
  // Without an app or a registered playback handle the start fails here, so app is non-null at
  // every later line.
  auto registered = app ? app->try_state<audio::playback::PlaybackHandle>() : nullptr;
  if (!registered) return fail("TTS playback is not available");
  audio::playback::PlaybackHandle playback = *registered;
  // A fresh epoch at 0 is made when the caller has none; playback is set to its current value, the
  // same cell the relay role later receives.
  if (!speech_epoch) speech_epoch = std::make_shared<std::atomic<std::uint32_t>>(0);
  playback.send(audio::playback::SetEpoch{speech_epoch->load()});
  if (trace) playback.send(audio::playback::SetTrace{trace});

  auto& [source_language, voice_config] = *built;
  std::string voice_session_id;
  // voice_session_id is the "-voice" id that build_voice_config wrote.
  if (const json::Json* id = string_member(voice_config, "sessionId")) voice_session_id = id->get<std::string>();

  VoiceLane lane;
  lane.playback = playback;
  auto [commands_tx, commands_rx] = unbounded_channel<ws::VoiceCmd>();
  lane.commands = std::move(commands_tx);
  // The failure earcon is switched on for the lane's lifetime; park_voice_lane switches it off.
  playback.send(audio::playback::FailureEarcon{true});
  auto controller = app->try_state<passthrough::PassthroughController>();
  std::shared_ptr<audio::LaneModeState> lane_state = controller ? controller->lane() : nullptr;
  // The lane mode is set to interpret before the relay connects, and the teardown sets the same
  // mode again.
  apply_lane_mode(app, audio::LaneMode::Interpret);
  std::optional<audio::LaneClaim> task_claim;
  if (lane_state) {
    // The handle keeps the issued claim and the task gets its twin; without a controller both stay
    // empty.
    lane.claim = audio::LaneClaim::issue(lane_state);
    task_claim = lane.claim->twin();
  }
  state::set_voice_lane_starting(app);
  lane.teardown = [app] { apply_lane_mode(app, audio::LaneMode::Interpret); };

  StartTask task;
  task.app = app;
  task.relay_url = relay_url;
  task.meeting_session_id = meeting_session_id;
  task.voice_session_id = voice_session_id;
  task.voice_config = std::move(voice_config);
  task.meeting_source_language = source_language;
  task.history = std::move(history);
  task.playback = playback;
  // These cells come from the handle's default members, so handle and task watch the same stop,
  // parked and stats.
  task.stop = lane.stop;
  task.parked = lane.parked;
  task.stats = lane.stats;
  task.commands = std::move(commands_rx);
  task.speech_epoch = std::move(speech_epoch);
  task.lane = std::move(lane_state);
  task.trace = std::move(trace);
  task.claim = std::move(task_claim);
  task.resume = resume;
  // The handle is returned without waiting on the task; a later failure arrives only as a
  // voice-out status.
  runtime::spawn(voice_start_inner(std::move(task)));
  return lane;
}

void spawn_voice_loop(std::optional<audio::LaneClaim> claim, ws::LoopArgs loop) {
  if (claim) {
    // take marks the claim as in use before the loop starts; the loop then holds it through a
    // shared pointer.
    claim->take();
    loop.claim = std::make_shared<audio::LaneClaim>(std::move(*claim));
  }
  runtime::spawn(ws::run(std::move(loop)));
}

}  // namespace tolvex::session::voice

namespace tolvex::session {

void park_voice_lane(ActiveSession& session, const platform::webview::AppHandle& app, voice::VoiceLane lane) {
  // parked is stored before stop, so a reader that loads stop with acquire and sees it set also
  // sees parked set.
  lane.parked->store(true, std::memory_order_release);
  lane.stop->store(true, std::memory_order_release);
  // Interrupts playback, switches the failure earcon off and clears the trace, undoing what start
  // sent to the playback handle.
  lane.playback.send(audio::playback::Interrupt{});
  lane.playback.send(audio::playback::FailureEarcon{false});
  lane.playback.send(audio::playback::SetTrace{nullptr});
  // The teardown is kept on the session rather than run, so the lane mode stays as it is while
  // parked; clearing lane.teardown leaves the moved-from lane without it.
  session.parked_teardown = std::move(lane.teardown);
  lane.teardown = nullptr;
  state::set_voice_lane_parked(app);
  // The rest of the lane (command sender, counters, flags, claim) goes with `lane`.
}

Status resume_voice_lane(ActiveSession& session, const platform::webview::AppHandle& app) {
  // Both checks run first, so a live lane or a missing restart record fails without touching the
  // epoch.
  if (session.voice) return fail("voice lane is not parked");
  if (!session.voice_restart) return fail("voice lane cannot be resumed");
  VoiceLaneRestart& restart = *session.voice_restart;
  // The epoch is bumped before start, so start sends the incremented value to playback.
  restart.speech_epoch->fetch_add(1);
  state::clear_utterances(app);
  auto lane = voice::start(app, restart.config, restart.voice_out, restart.relay_url, restart.history,
                           restart.session_id, nullptr, restart.speech_epoch, true);
  if (!lane) return fail(lane.error());
  // parked_teardown is dropped only after start succeeded; the new lane carries its own teardown.
  session.parked_teardown.reset();
  session.voice = std::move(*lane);
  log::info("tolvex_lib::session", "session {}: voice lane resuming from park", restart.session_id);
  return ok();
}

}  // namespace tolvex::session
