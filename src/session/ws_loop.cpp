/*
 * Runs one relay lane from its first socket to its end. A Loop polls the pipeline queue, the voice
 * command queue, the socket and a tick timer in rotating order, sends audio, commands and pings,
 * and turns inbound frames into role calls and health notes. When the socket dies it reconnects
 * with jittered backoff while still consuming pipeline messages, and it swaps in the new socket
 * once the relay confirms the session. Whatever ends the lane, the end sequence sets the shared
 * stop flag, sends a stop and drains on a live socket when the pipeline caused the end, closes,
 * and reports the outcome and, on the meeting lane, the session health.
 */
#include "session/ws_loop.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth.hpp"
#include "common/log.hpp"
#include "diag.hpp"
#include "session/mod.hpp"
#include "session/tls.hpp"
#include "session/ws.hpp"
#include "session/ws_health.hpp"

namespace tolvex::session::ws {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "tolvex_lib::session::ws";

// A wake-up signal other threads can raise without waiting; a raised signal stays raised until the loop
// takes it, so no wake-up is lost between a check and a wait.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Clamped at 0, so a negative difference cannot wrap the unsigned result.
std::uint64_t elapsed_ms(Steady::time_point since) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Used when the caller gives no diag callback; it forwards every argument to diag::record.
LoopDiag default_diag() {
  return [](std::string_view kind, const std::string& session_id, std::optional<std::string> code,
            std::optional<std::string> message, json::Json data) {
    diag::record(kind, session_id, std::move(code), std::move(message), std::move(data));
  };
}

std::string_view outcome_name(const SessionOutcome& outcome) {
  struct Names {
    std::string_view operator()(const outcome::SocketDead&) const { return "socket_dead"; }
    std::string_view operator()(const outcome::PipelineEnded&) const { return "pipeline_ended"; }
    std::string_view operator()(const outcome::SourceEnded&) const { return "source_ended"; }
    std::string_view operator()(const outcome::PipelineFatal&) const { return "pipeline_fatal"; }
    std::string_view operator()(const outcome::RelayEnded&) const { return "relay_ended"; }
    std::string_view operator()(const outcome::RelayFatal&) const { return "relay_fatal"; }
  };
  return std::visit(Names{}, outcome);
}

// The trace detail for each outcome: its text, its code, or its code and message; null for
// SocketDead and PipelineEnded.
json::Json outcome_detail(const SessionOutcome& outcome) {
  if (auto* o = std::get_if<outcome::SourceEnded>(&outcome)) return o->text;
  if (auto* o = std::get_if<outcome::PipelineFatal>(&outcome)) return o->text;
  if (auto* o = std::get_if<outcome::RelayEnded>(&outcome)) return o->code;
  if (auto* o = std::get_if<outcome::RelayFatal>(&outcome)) return {{"code", o->code}, {"message", o->message}};
  return nullptr;
}

// Relay error codes that ends_session_orderly accepts end the lane as RelayEnded; any other ends
// it as RelayFatal, carrying its message.
SessionOutcome relay_outcome(const RelayError& error) {
  if (ends_session_orderly(error.code)) return outcome::RelayEnded{error.code};
  return outcome::RelayFatal{error.code, error.message};
}

// Formats kSendTimeout, giving "timed out sending to relay after 10s", even when a send ran under
// a different timing.send_timeout.
std::string send_timeout_text() { return fmt::format("timed out sending to relay after {}s", kSendTimeout.count()); }

class Loop {
 public:
  // Missing diag, stats and stop are filled in, so the rest of the loop uses them without checks.
  // The reconnect start text is computed once from the start message through strip_takeover. Both
  // queues get wake-up callbacks before the loop first waits.
  Loop(LoopArgs args, asio::any_io_executor executor)
      : a_(std::move(args)),
        executor_(std::move(executor)),
        wake_(std::make_shared<WakeChannel>(executor_, 1)),
        health_(a_.first_connect_ms, a_.trace),
        meeting_(a_.role.is_main()),
        reconnect_text_(strip_takeover(a_.start_message)),
        rng_(std::random_device{}()) {
    if (!a_.diag) a_.diag = default_diag();
    if (!a_.stats) a_.stats = std::make_shared<SessionStats>();
    if (!a_.stop) a_.stop = std::make_shared<std::atomic<bool>>(false);
    install_wake(a_.pipeline_rx);
    if (a_.voice_rx) install_wake(*a_.voice_rx);
  }

  // Alternates running and reconnecting until an outcome other than SocketDead. socket_alive tells
  // end whether the current socket may still take a stop message and a Close frame.
  asio::awaitable<void> run() {
    resume_clock();
    SessionOutcome outcome = outcome::PipelineEnded{};
    bool socket_alive = true;
    for (;;) {
      outcome = co_await running();
      auto* dead = std::get_if<outcome::SocketDead>(&outcome);
      if (!dead) break;
      socket_alive = false;
      // A stop raised while the socket died ends the lane as PipelineEnded, with no reconnect and
      // nothing sent on the dead socket.
      if (a_.stop->load(std::memory_order_acquire)) {
        outcome = outcome::PipelineEnded{};
        break;
      }
      std::string reason = dead->reason;
      auto final_outcome = co_await reconnect(std::move(reason));
      // A reconnect that gives up leaves the dead socket in place, so socket_alive stays false.
      if (final_outcome) {
        outcome = std::move(*final_outcome);
        break;
      }
      socket_alive = true;
    }
    co_await end(outcome, socket_alive);
  }

 private:
  template <class T>
  void install_wake(Receiver<T>& rx) {
    // The callback shares the channel: a sender may still run a copy of it after the loop has gone.
    rx.set_notify([wake = wake_] { (void)wake->try_send(boost::system::error_code{}); });
  }

  // Called at start and after each reconnect. The watchdog counts from now, and next_tick_ = now
  // makes the tick due on the next round.
  void resume_clock() {
    last_traffic_ = Steady::now();
    frames_since_traffic_ = 0;
    next_tick_ = Steady::now();
  }

  std::chrono::nanoseconds silence_limit() const {
    return meeting_ ? std::chrono::nanoseconds(a_.timing.meeting_silence_limit)
                    : std::chrono::nanoseconds(a_.timing.voice_silence_limit);
  }

  // --- the running loop (steps 2 to 6): returns the outcome that ends it.
  asio::awaitable<SessionOutcome> running() {
    for (;;) {
      // One round of checks from a random branch, so that no source starves another.
      const unsigned first = std::uniform_int_distribution<unsigned>(0, 3)(rng_);
      bool handled = false;
      for (unsigned i = 0; i < 4 && !handled; ++i) {
        std::optional<SessionOutcome> ended;
        switch ((first + i) % 4) {
          case 0: {
            Received<PipelineMsg> msg = a_.pipeline_rx.poll();
            // timed_out means nothing is queued; a closed queue still counts as handled and ends
            // the lane in on_pipeline.
            if (msg.timed_out()) break;
            handled = true;
            ended = co_await on_pipeline(std::move(msg));
            break;
          }
          case 1: {
            if (!a_.voice_rx) break;
            Received<VoiceCmd> cmd = a_.voice_rx->poll();
            if (cmd.timed_out()) break;
            handled = true;
            if (cmd.closed()) {
              a_.voice_rx.reset();  // every sender is gone; the session goes on without the branch
              break;
            }
            ended = co_await on_voice_cmd(*cmd.item);
            break;
          }
          case 2: {
            std::optional<InboundFrame> frame = a_.socket->try_read();
            if (!frame) break;
            handled = true;
            ended = on_frame(std::move(*frame));
            break;
          }
          case 3: {
            if (Steady::now() < next_tick_) break;
            handled = true;
            ended = co_await on_tick();
            // The next tick counts from when this one finished, so a slow ping send delays the
            // following tick.
            next_tick_ = Steady::now() + a_.timing.tick;
            break;
          }
        }
        if (ended) co_return std::move(*ended);
      }
      // After any handled item a fresh round starts, so queued work is taken before the loop
      // waits.
      if (handled) continue;

      // Nothing ready: wait for a frame, a wake-up from a queue, or the next tick.
      asio::steady_timer tick_timer(executor_, next_tick_);
      // Whichever finishes first wins and the others are cancelled; a cancelled read loses no
      // frame. A wake-up or timer result needs no handling here: the next round polls the queues
      // and finds the tick due.
      auto race = a_.socket->read() || wake_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  tick_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto woken = co_await std::move(race);
      if (woken.index() == 0) {
        std::optional<SessionOutcome> ended = on_frame(std::move(std::get<0>(woken)));
        if (ended) co_return std::move(*ended);
      }
    }
  }

  asio::awaitable<std::optional<SessionOutcome>> on_pipeline(Received<PipelineMsg> received) {
    if (received.closed()) co_return outcome::PipelineEnded{};
    PipelineMsg& msg = *received.item;
    if (auto* audio = std::get_if<Audio>(&msg)) {
      // The packet's duration is derived from the frame size under the lane's Opus settings.
      const std::uint64_t packet_ms = frame_duration_ms(a_.opus, audio->frame.size());
      // Only the meeting lane is gated; a packet admit_packet refuses is counted there and never
      // sent.
      if (meeting_ && !health_.admit_packet(packet_ms, *a_.stats, a_.session_id)) co_return std::nullopt;
      const auto started = Steady::now();
      SendResult sent = co_await a_.socket->send_binary(std::move(audio->frame), a_.timing.send_timeout);
      // Every send is noted on both lanes, with meeting_ passed as `report`; timed-out and failed
      // sends are noted before the lane gives up the socket.
      health_.note_audio_send(Steady::now() - started, sent.ok(), packet_ms, a_.session_id, meeting_);
      if (sent.kind == SendResult::Kind::TimedOut) co_return outcome::SocketDead{send_timeout_text()};
      if (!sent.ok()) co_return outcome::SocketDead{fmt::format("failed to send audio to relay: {}", sent.error)};
      // Counts audio the relay has not answered since its last traffic; on_frame resets it, and
      // the watchdog needs enough of it before tripping.
      ++frames_since_traffic_;
      co_return std::nullopt;
    }
    if (auto* warning = std::get_if<Warning>(&msg)) {
      json::Json extra = {{"message", warning->text}};
      // Warnings go to the session status on the meeting lane and to the voice-out status
      // otherwise; they never end the lane.
      if (meeting_)
        emit_session_status(a_.app, a_.session_id, "warning", std::move(extra));
      else
        emit_voiceout_status(a_.app, "warning", std::move(extra));
      co_return std::nullopt;
    }
    if (auto* fatal = std::get_if<Fatal>(&msg)) co_return outcome::PipelineFatal{fatal->text};
    // The only variant left is SourceEnded.
    co_return outcome::SourceEnded{std::get<SourceEnded>(msg).text};
  }

  asio::awaitable<std::optional<SessionOutcome>> on_voice_cmd(const VoiceCmd& cmd) {
    const bool drop = cmd.kind == VoiceCmd::Kind::Drop;
    // A Drop names its utterance; any other kind sends voice.cancel.
    std::string text = drop ? voice_drop_message(a_.session_id, cmd.utterance_id) : voice_cancel_message(a_.session_id);
    SendResult sent = co_await a_.socket->send_text(std::move(text), a_.timing.send_timeout);
    if (sent.kind == SendResult::Kind::TimedOut) co_return outcome::SocketDead{send_timeout_text()};
    if (!sent.ok())
      co_return outcome::SocketDead{
          fmt::format("failed to send {}: {}", drop ? "voice.drop" : "voice.cancel", sent.error)};
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SessionOutcome>> on_tick() {
    const auto silence = Steady::now() - last_traffic_;
    // The watchdog trips only while audio is being fed. Too few packets since the last traffic, or
    // silence no longer than the limit, never trips it.
    if (auto seconds = watchdog_trip(frames_since_traffic_, silence, silence_limit()))
      co_return outcome::SocketDead{fmt::format("no relay traffic for {}s while sending audio", *seconds)};
    // Silence is recorded as fed silence only under the same packet threshold the watchdog uses.
    if (frames_since_traffic_ >= kWatchdogMinFrames) health_.note_fed_silence(silence);
    // Each tick sends a ping stamped with wall-clock epoch milliseconds; the pong echoes that
    // stamp back for the RTT.
    SendResult sent = co_await a_.socket->send_text(ping_message(now_epoch_ms()), a_.timing.send_timeout);
    if (sent.kind == SendResult::Kind::TimedOut) co_return outcome::SocketDead{send_timeout_text()};
    if (!sent.ok()) co_return outcome::SocketDead{fmt::format("failed to send ping to relay: {}", sent.error)};
    co_return std::nullopt;
  }

  std::optional<SessionOutcome> on_frame(InboundFrame frame) {
    switch (frame.kind) {
      case InboundFrame::Kind::Closed:
        return outcome::SocketDead{"relay closed the connection"};
      case InboundFrame::Kind::Failed:
        return outcome::SocketDead{fmt::format("relay socket error: {}", frame.data)};
      case InboundFrame::Kind::Text:
        // A pong feeds the RTT only and does not count as relay traffic, so a relay that answers
        // pings but sends nothing else still trips the watchdog.
        if (auto pong = parse_pong(frame.data)) {
          on_pong(*pong);  // not relay traffic
          return std::nullopt;
        }
        break;
      case InboundFrame::Kind::Binary:
      case InboundFrame::Kind::Control:
        break;
    }
    // Binary, control and non-pong text frames all reset the watchdog.
    last_traffic_ = Steady::now();
    frames_since_traffic_ = 0;
    if (frame.kind == InboundFrame::Kind::Binary) {
      a_.role.on_binary(frame.bytes(), a_.trace);
      return std::nullopt;
    }
    if (frame.kind != InboundFrame::Kind::Text) return std::nullopt;
    std::optional<json::Json> handled = handle_text(frame.data);
    if (!handled) return std::nullopt;
    // Only a message unrecoverable_error picks out ends the lane; every other message keeps it
    // running.
    if (auto error = unrecoverable_error(*handled)) return relay_outcome(*error);
    return std::nullopt;
  }

  // A text frame through the interception, the role and the health record; the message the role returned.
  std::optional<json::Json> handle_text(std::string_view text) {
    // Unparsable frames and trace batches stop here; the health record sees the message as the
    // role returned it.
    std::optional<json::Json> message = intercept_inbound(text, a_.trace);
    if (!message) return std::nullopt;
    json::Json handled = a_.role.handle_inbound(a_.app, a_.history, std::move(*message));
    health_.note_event(handled, a_.session_id, meeting_);
    return handled;
  }

  void on_pong(const Pong& pong) {
    const std::uint64_t now = now_epoch_ms();
    // A pong stamped at or after now gives an RTT of 0 rather than wrapping.
    health_.note_rtt(now > pong.t ? now - pong.t : 0);
    if (a_.trace)
      a_.trace.event("clock", "pong",
                     {{"recvTs", now},
                      {"sendTs", pong.t},
                      {"serverTimeMs", pong.server_time_ms ? json::Json(*pong.server_time_ms) : json::Json(nullptr)}});
  }

  // --- while the socket is down: pipeline messages until `deadline`; an outcome when the pipeline ends it.
  asio::awaitable<std::optional<SessionOutcome>> pump_while_down(Steady::time_point deadline) {
    for (;;) {
      // Each message goes to handle_pipeline_msg_while_down, with no item when the queue is
      // closed; its result decides whether the lane ends.
      Received<PipelineMsg> msg = a_.pipeline_rx.poll();
      if (!msg.timed_out()) {
        std::optional<PipelineMsg> item;
        if (msg.is_item()) item = std::move(msg.item);
        if (auto ended = handle_pipeline_msg_while_down(a_.app, a_.session_id, *a_.stats, std::move(item), a_.role))
          co_return ended;
        continue;
      }
      // The deadline is checked only once the queue is empty, so queued messages are consumed even
      // after it has passed.
      if (Steady::now() >= deadline) co_return std::nullopt;
      asio::steady_timer timer(executor_, deadline);
      // A wake-up or the deadline both return to polling.
      auto race = wake_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(race);
    }
  }

  // The pipeline's messages for as long as a reconnect attempt runs; returns only when the pipeline ends it.
  asio::awaitable<SessionOutcome> pump_until_ended() {
    for (;;) {
      // With no deadline this returns only when the pipeline ends the lane, which makes it the
      // side that abandons a running connect attempt.
      auto ended = co_await pump_while_down(Steady::time_point::max());
      if (ended) co_return std::move(*ended);
    }
  }

  void emit_status(std::string_view state, json::Json extra) {
    if (meeting_)
      emit_session_status(a_.app, a_.session_id, state, std::move(extra));
    else
      emit_voiceout_status(a_.app, state, std::move(extra));
  }

  // --- the reconnect procedure: none once resumed on a new socket, else the final outcome.
  asio::awaitable<std::optional<SessionOutcome>> reconnect(std::string reason) {
    // Every JSON value is named before use: g++ 12 mishandles braced temporaries inside coroutines.
    if (a_.trace) {
      json::Json lost = {{"reason", reason}};
      a_.trace.event("ws", "connection_lost", std::move(lost));
    }
    log::warn(kTarget, "session {}: relay connection lost: {}; reconnecting", a_.session_id, reason);
    // The claim is released for the outage and taken again only after a confirmed reconnect.
    if (a_.claim) a_.claim->release();
    json::Json warning = {{"message", fmt::format("relay connection lost: {}; reconnecting", reason)}};
    emit_status("warning", std::move(warning));
    const auto outage_start = Steady::now();
    std::uint64_t attempt = 0;
    std::optional<Steady::time_point> first_auth_failure;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    for (;;) {
      // Attempt 0 waits 0.5 to 1 s, attempt 1 waits 1 to 2 s, attempt 2 waits 2 to 4 s, and later
      // ones 4 to 8 s, each times delay_scale. Pipeline messages keep flowing during the wait.
      auto delay = std::chrono::duration_cast<Steady::duration>(reconnect_delay(attempt, uniform(rng_)) *
                                                                a_.timing.delay_scale);
      if (auto ended = co_await pump_while_down(Steady::now() + delay)) co_return ended;
      // Stop is checked after the wait, so a stop raised during it skips the attempt.
      if (a_.stop->load(std::memory_order_acquire)) co_return outcome::PipelineEnded{};

      ++attempt;
      ++health_.reconnect_attempts;
      json::Json attempt_data = {{"attempt", attempt}};
      if (a_.trace) a_.trace.event("ws", "reconnect_attempt", attempt_data);
      log::info(kTarget, "session {}: reconnect attempt {}", a_.session_id, attempt);
      emit_status("reconnecting", std::move(attempt_data));

      const auto deadline = Steady::now() + a_.timing.attempt_deadline;
      // The attempt races the pipeline: if the pipeline ends the lane first, the connect is
      // cancelled and that outcome is final.
      auto race = connect_and_start(a_.relay_url, reconnect_text_, a_.session_id, a_.role, a_.app, a_.history,
                                    a_.trace, a_.build, deadline) ||
                  pump_until_ended();
      auto result = co_await std::move(race);
      if (result.index() == 1) co_return std::move(std::get<1>(result));
      auto attempted = std::move(std::get<0>(result));

      if (!attempted) {
        const ReconnectFailure& failure = attempted.error();
        switch (failure.kind) {
          case ReconnectFailure::Kind::Plain:
            // Only consecutive 401s count; any plain failure restarts the auth window.
            first_auth_failure.reset();
            continue;
          case ReconnectFailure::Kind::Auth: {
            log::warn(kTarget, "session {}: relay rejected reconnect credentials (401)", a_.session_id);
            if (!first_auth_failure) first_auth_failure = Steady::now();
            // Whole seconds since the first 401 of the run. With a 30 s window, 401s at 0 s, 10 s
            // and 29.9 s retry, and one at 30 s ends the lane with auth_required.
            auto whole = std::chrono::floor<std::chrono::seconds>(Steady::now() - *first_auth_failure);
            if (whole < a_.timing.auth_window) continue;
            co_return outcome::RelayFatal{"auth_required",
                                          "the relay rejected this connection (401); sign in and try again"};
          }
          case ReconnectFailure::Kind::RelayEnded:
            co_return outcome::RelayEnded{failure.code};
          case ReconnectFailure::Kind::RelayFatal:
            co_return outcome::RelayFatal{failure.code, failure.message};
        }
      }

      // Confirmed: resume on the new socket.
      const std::uint64_t downtime = elapsed_ms(outage_start);
      // The health record gets this connect time. The diag event carries the attempts, the connect
      // time, the downtime and the reason the socket died.
      health_.connect_ms.push_back(attempted->connect_ms);
      json::Json reconnect_data = {{"attempts", attempt}, {"connectMs", attempted->connect_ms}, {"downtimeMs", downtime}};
      a_.diag("reconnect", a_.session_id, std::nullopt, reason, std::move(reconnect_data));
      health_.reset_after_reconnect(std::chrono::milliseconds(downtime));
      // Voice commands queued during the outage are thrown away rather than sent on the new
      // socket.
      if (std::size_t stale = discard_stale_voice_cmds(a_.voice_rx ? &*a_.voice_rx : nullptr))
        log::info(kTarget, "voice: discarded {} command(s) queued during the outage", stale);
      if (a_.claim) a_.claim->take();
      // The old socket is destroyed here, which drops its connection without a Close frame.
      a_.socket = std::move(attempted->socket);
      if (a_.trace) {
        // Measured again, so this figure includes the time spent on the steps above.
        json::Json reconnected = {{"downtimeMs", elapsed_ms(outage_start)}};
        a_.trace.event("ws", "reconnected", std::move(reconnected));
      }
      a_.role.on_reconnected(a_.app, a_.session_id);
      resume_clock();
      co_return std::nullopt;
    }
  }

  // --- the end sequence (steps 7 and 9).
  asio::awaitable<void> end(const SessionOutcome& outcome, bool socket_alive) {
    // Release ordering pairs with the acquire loads of stop in run and reconnect.
    a_.stop->store(true, std::memory_order_release);
    a_.pipeline_rx.close();
    if (a_.claim) a_.claim->release();

    // Outcomes the pipeline caused send a stop message and drain; relay-caused outcomes and
    // SocketDead only close.
    const bool pipeline_side = std::holds_alternative<outcome::PipelineEnded>(outcome) ||
                               std::holds_alternative<outcome::SourceEnded>(outcome) ||
                               std::holds_alternative<outcome::PipelineFatal>(outcome);
    if (socket_alive) {
      if (pipeline_side) {
        std::string stop_text = session_stop_message(a_.session_id);
        SendResult ignored = co_await a_.socket->send_text(std::move(stop_text), a_.timing.send_timeout);
        (void)ignored;
        const bool source_end = std::holds_alternative<outcome::SourceEnded>(outcome);
        // A source end drains with a zero deadline: frames already queued are still handled, but
        // nothing is waited for.
        co_await drain(source_end ? std::chrono::milliseconds(0) : a_.timing.drain);
      }
      // Every live socket gets a Close frame, whatever the outcome.
      co_await a_.socket->close(a_.timing.send_timeout);
    }
    report(outcome);
    // Only the meeting lane flushes diagnostics and clears the ended session, and only after the
    // report.
    if (meeting_) {
      diag::flush();
      co_await clear_ended_session(a_.app, a_.session_id);
    }
  }

  asio::awaitable<void> drain(std::chrono::milliseconds length) {
    const auto deadline = Steady::now() + length;
    for (;;) {
      std::optional<InboundFrame> frame = a_.socket->try_read();
      if (!frame) {
        if (Steady::now() >= deadline) co_return;
        asio::steady_timer timer(executor_, deadline);
        // A read after the socket's last frame returns that frame at once, which ends the drain.
        auto race = a_.socket->read() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto woken = co_await std::move(race);
        if (woken.index() == 1) co_return;
        frame = std::move(std::get<0>(woken));
      }
      if (frame->is_last()) co_return;
      // Text goes through the role and the health record, but the returned message is not checked,
      // so a relay error now cannot change the outcome; binary and control frames are skipped.
      if (frame->kind == InboundFrame::Kind::Text) handle_text(frame->data);
    }
  }

  void report(const SessionOutcome& outcome) {
    // The counters are read once, so the terminal event and the session_ended diagnostics share
    // one snapshot.
    const json::Json counters = counters_of(*a_.stats);
    // Pending voice rows become "dropped" history rows before the terminal event.
    a_.role.flush_pending_voice_rows(a_.history);
    if (a_.trace) a_.trace.event("session", "outcome", {{"detail", outcome_detail(outcome)}, {"kind", outcome_name(outcome)}});
    a_.role.emit_terminal(a_.app, a_.session_id, outcome, counters);
    if (meeting_) {
      // Moving the health record into its data leaves health_ spent; report runs once, from end.
      json::Json data = std::move(health_).into_data(*a_.stats);
      if (a_.trace) a_.trace.event("session", "health", data);
      a_.diag("session_health", a_.session_id, std::nullopt, std::nullopt, std::move(data));
    }
    if (auto* fatal = std::get_if<outcome::PipelineFatal>(&outcome))
      a_.diag("session_ended", a_.session_id, "pipeline_fatal", fatal->text, counters);
    if (auto* fatal = std::get_if<outcome::RelayFatal>(&outcome))
      a_.diag("session_ended", a_.session_id, fatal->code.empty() ? "relay_fatal" : fatal->code, fatal->message,
              counters);
  }

 public:
  ~Loop() {
    // The queues may outlive the loop (other threads hold their senders): take the wake-up callbacks away.
    if (a_.pipeline_rx) a_.pipeline_rx.set_notify({});
    // Only a receiver that tests true has its callback taken away.
    if (a_.voice_rx && *a_.voice_rx) a_.voice_rx->set_notify({});
  }

 private:
  LoopArgs a_;
  asio::any_io_executor executor_;
  // Shared with the notify callbacks, which may outlive the loop.
  std::shared_ptr<WakeChannel> wake_;
  SessionHealth health_;
  bool meeting_;
  std::string reconnect_text_;
  // Picks each round's first branch and the reconnect jitter.
  std::minstd_rand rng_;
  Steady::time_point last_traffic_;
  // Audio packets sent since the relay's last counted traffic.
  std::uint64_t frames_since_traffic_ = 0;
  Steady::time_point next_tick_;
};

}  // namespace

// Suppose enough packets were sent. Silence of 12.7 s against a 10 s limit returns 12, and silence
// exactly at the limit does not trip.
std::optional<std::uint64_t> watchdog_trip(std::uint64_t frames_since_traffic, std::chrono::nanoseconds silence,
                                           std::chrono::nanoseconds limit) {
  if (frames_since_traffic < kWatchdogMinFrames || silence <= limit) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(silence).count());
}

std::chrono::nanoseconds reconnect_delay(std::uint64_t attempt, double r) {
  // The attempt is capped at 16 before pow and the result at 8, so p is 1, 2, 4, then 8 for every
  // later attempt.
  double p = std::min(std::pow(2.0, static_cast<double>(std::min<std::uint64_t>(attempt, 16))), 8.0);
  if (!(r >= 0.0)) r = 0.0;  // also NaN
  if (r > 1.0) r = 1.0;
  // For attempt 2 and r = 0.5, p = 4, and (0.5 + 0.25) * 4 gives 3 s, that is 3000000000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround((0.5 + r / 2.0) * p * 1e9)));
}

std::size_t discard_stale_voice_cmds(Receiver<VoiceCmd>* queue) {
  // No receiver, or one that tests false, discards nothing.
  if (!queue || !*queue) return 0;
  std::size_t count = 0;
  while (queue->try_recv()) ++count;
  return count;
}

asio::awaitable<std::expected<Reconnected, ReconnectFailure>> connect_and_start(
    std::string url, std::string start_text, std::string session_id, SessionRole& role,
    platform::webview::AppHandle app, History history, LaneTrace trace, RequestBuilder build,
    Steady::time_point deadline) {
  using Failure = ReconnectFailure;
  // Time left before the deadline, never negative, for each step of the attempt.
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()));
  };
  // Not a conditional expression: g++ 12 mishandles the lifetime of a co_await result inside one.
  Result<auth::WsRequest> request = fail("");
  if (build)
    request = co_await build(url);
  else
    request = co_await auth::build_ws_request(url);
  // A request that cannot be built is fatal rather than retried, with the builder's error as its
  // message.
  if (!request) co_return std::unexpected(Failure{Failure::Kind::RelayFatal, "", request.error()});

  const auto started = Steady::now();
  auto connected = co_await tls::connect(*request, remaining());
  if (!connected) {
    // Only an HTTP 401 on a request that carried a bearer token counts as an auth failure; every
    // other connect error is plain.
    const bool auth = connected.error().kind == tls::ConnectError::Kind::Http &&
                      connected.error().http_status() == 401 && request->bearer_attached;
    co_return std::unexpected(Failure{auth ? Failure::Kind::Auth : Failure::Kind::Plain, "", ""});
  }
  // The connect time covers only tls::connect, not the request build or the confirmation.
  const std::uint64_t connect_ms = elapsed_ms(started);
  std::unique_ptr<RelaySocket> socket = std::move(connected->socket);

  SendResult sent = co_await socket->send_text(std::move(start_text), remaining());
  // A start message that fails or times out ends the attempt with a default-constructed failure.
  if (!sent.ok()) co_return std::unexpected(Failure{});

  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<InboundFrame> frame = socket->try_read();
    if (!frame) {
      // The same deadline bounds the wait for confirmation, and a socket that ends before
      // confirming fails the attempt.
      if (Steady::now() >= deadline) co_return std::unexpected(Failure{});
      asio::steady_timer timer(executor, deadline);
      auto race = socket->read() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto woken = co_await std::move(race);
      if (woken.index() == 1) co_return std::unexpected(Failure{});
      frame = std::move(std::get<0>(woken));
    }
    if (frame->is_last()) co_return std::unexpected(Failure{});
    // Binary and control frames are skipped until the session is confirmed.
    if (frame->kind != InboundFrame::Kind::Text) continue;
    std::optional<json::Json> message = intercept_inbound(frame->data, trace);
    if (!message) continue;
    // Messages before confirmation still pass through the role, so they reach the windows and
    // history; the health record does not see them.
    json::Json handled = role.handle_inbound(app, history, std::move(*message));
    if (auto error = unrecoverable_error(handled)) {
      if (ends_session_orderly(error->code)) co_return std::unexpected(Failure{Failure::Kind::RelayEnded, error->code, ""});
      co_return std::unexpected(Failure{Failure::Kind::RelayFatal, error->code, error->message});
    }
    // The first message that confirms_session accepts for this session id returns the socket with
    // its connect time.
    if (confirms_session(handled, session_id)) co_return Reconnected{std::move(socket), connect_ms};
  }
}

// The loop lives in this coroutine's frame and uses its executor for timers and the wake channel.
asio::awaitable<void> run(LoopArgs args) {
  auto executor = co_await asio::this_coro::executor;
  Loop loop(std::move(args), executor);
  co_await loop.run();
}

}  // namespace tolvex::session::ws
