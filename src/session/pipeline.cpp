/*
 * Captures audio for one relay lane on its own thread and turns each captured frame into a binary
 * relay frame. A Pipeline runs three phases in order: start opens the source, the noise
 * suppressor, the optional Opus encoder and the WAV tee, then reports on the ready channel;
 * capture pulls frames until the stop flag is set, the source ends, a fatal error occurs or the
 * queue closes; finish logs and finalizes the tee. For each frame the code mixes to mono, measures
 * the level, limits and reduces to 16 kHz PCM16, optionally denoises, and updates the meter, the
 * silent-mic watch and the counters. It then builds a packet and either sends it or holds it
 * behind the voice-lane gate. The stop flag, the SessionStats counters, the level cell and the
 * lane mode are shared with other threads, and the code touches them only through atomics or the
 * channel.
 */
#include "session/pipeline.hpp"

#include <opus.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "audio/coreaudio/input.hpp"
#include "audio/coreaudio/tap.hpp"
#include "audio/processing.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "diag.hpp"
#include "session/trace.hpp"
#include "session/wav_tee.hpp"
#include "session/ws.hpp"

namespace tolvex::session::pipeline {

namespace {

using audio::sources::AudioSource;
using audio::sources::CapturedAudioFrame;
using audio::sources::PullOutcome;
using audio::sources::StereoPair;
using Packet = std::vector<std::uint8_t>;

constexpr float kPcm16Scale = 32767.0f;

struct SourceName {
  std::string_view name;          // what the logs and the first-frame event call it
  std::string_view capture_path;  // what the health report calls it
};

// One overload per setting alternative, so std::visit stops compiling if an alternative is added
// to AudioSourceSetting without a name pair here.
SourceName source_name(const AudioSourceSetting& setting) {
  struct Visitor {
    SourceName operator()(const SystemLoopback&) const { return {"system-loopback", "catap-exclude-self"}; }
    SourceName operator()(const Mock&) const { return {"mock", "mock"}; }
    SourceName operator()(const Wav&) const { return {"wav", "wav"}; }
    SourceName operator()(const Microphone&) const { return {"microphone", "microphone-bus"}; }
  };
  return std::visit(Visitor{}, setting);
}

// The microphone case is what remains after the other three alternatives are checked, and it
// consumes the bus subscription.
Result<std::unique_ptr<AudioSource>> open_source(const AudioSourceSetting& setting,
                                                 std::optional<audio::capture_bus::BusSubscription>& subscription,
                                                 Clock& clock) {
  if (std::holds_alternative<SystemLoopback>(setting)) {
    // The program's own output (speech, earcons) must not be heard back as meeting audio.
    auto tap = audio::coreaudio::tap::CaTapSource::open(true, clock);
    if (!tap) return fail(std::move(tap.error()));
    return std::make_unique<audio::coreaudio::tap::CaTapSource>(std::move(*tap));
  }
  if (std::holds_alternative<Mock>(setting)) return std::make_unique<audio::sources::MockSineSource>(clock);
  if (const auto* wav = std::get_if<Wav>(&setting)) {
    auto source = audio::sources::WavSource::open(wav->path, clock);
    if (!source) return fail(std::move(source.error()));
    return std::make_unique<audio::sources::WavSource>(std::move(*source));
  }
  if (!subscription) return fail("microphone lane started without a bus subscription");
  auto source = std::make_unique<audio::capture_bus::BusSource>(std::move(*subscription));
  // Resetting leaves the optional empty rather than holding a moved-from subscription, so a second
  // open fails at the check above.
  subscription.reset();
  return source;
}

// Lets OpusEncoderPtr free the encoder on every path, including the early return when the bitrate
// call fails.
struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

Result<OpusEncoderPtr> create_encoder() {
  int error = OPUS_OK;
  // Mono at 16 kHz in VoIP mode; the pointer owns the encoder from this line on.
  OpusEncoderPtr encoder(opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder) return fail(fmt::format("opus encoder init failed: {}", opus_strerror(error)));
  if (int rc = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kOpusBitrate)); rc != OPUS_OK)
    return fail(fmt::format("opus encoder bitrate failed: {}", opus_strerror(rc)));
  return encoder;
}

// Averages left and right; for example, (0.8, 0.6) becomes 0.7 and (1.5, 1.5) clamps to 1.0. A NaN
// sample passes through std::clamp unchanged, and frame_level and to_pcm16 deal with it.
std::vector<float> mix_to_mono(std::span<const StereoPair> pairs) {
  std::vector<float> mono(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i)
    mono[i] = std::clamp(0.5f * (pairs[i][0] + pairs[i][1]), -1.0f, 1.0f);
  return mono;
}

struct Level {
  float rms = 0.0f;
  float peak = 0.0f;
};

// Sums squares in double before the square root. For example, {0.5, -0.5} gives rms 0.5 and peak
// 0.5. A NaN sample makes rms NaN, which fails every >= test later, but it leaves the peak alone.
Level frame_level(std::span<const float> mono) {
  if (mono.empty()) return {};
  double sum = 0.0;
  float peak = 0.0f;
  for (float m : mono) {
    sum += static_cast<double>(m) * m;
    peak = std::fmax(peak, std::fabs(m));  // fmax drops a NaN operand
  }
  return {static_cast<float>(std::sqrt(sum / static_cast<double>(mono.size()))), peak};
}

std::int16_t to_pcm16(float v) {
  // std::clamp would pass a NaN through to the integer cast, so a NaN becomes silence here.
  if (std::isnan(v)) return 0;
  float scaled = std::round(std::clamp(v, -1.0f, 1.0f) * kPcm16Scale);  // halves away from zero
  return static_cast<std::int16_t>(scaled);
}

// Limit, then average each group of three samples (a remainder is dropped): 48 kHz float to 16 kHz 16-bit.
std::vector<std::int16_t> reduce_to_16k(std::span<const float> mono48k) {
  // The limiter runs on the whole 48 kHz frame before the groups are averaged. For example, 960
  // input samples give 320 outputs, and 961 give 320, with the last sample dropped.
  std::vector<float> limited = audio::processing::normalize_limiter(mono48k, kLimiterTarget);
  std::vector<std::int16_t> out(limited.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // out.size() * 3 never exceeds limited.size(), so the three reads stay in range.
    const float* g = &limited[i * 3];
    out[i] = to_pcm16((g[0] + g[1] + g[2]) / 3.0f);
  }
  return out;
}

// On failure compare_exchange_weak reloads current, so the loop ends once this store lands or
// another thread has stored a value at least as large. Spurious failures just retry.
void raise_max(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  auto current = cell.load(std::memory_order_relaxed);
  while (current < value && !cell.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// The peak is never negative, because frame_level builds it from fabs starting at 0.0 and fmax
// skips NaN. Comparing bit patterns is therefore the same as comparing values.
void raise_level(AudioLevel& cell, float peak) {
  // For non-negative floats the bit patterns order like the values.
  const auto bits = std::bit_cast<std::uint32_t>(peak);
  auto current = cell.load(std::memory_order_relaxed);
  while (current < bits && !cell.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
  }
}

// Capture times arrive as 128-bit milliseconds; values past the 64-bit range saturate instead of
// wrapping.
std::uint64_t capture_ms(audio::sources::u128 ms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ms > kMax ? kMax : static_cast<std::uint64_t>(ms);
}

// Writes little-endian on any host; for example, -2 becomes 0xFFFE, sent as FE then FF.
Packet pcm16_payload(std::span<const std::int16_t> samples) {
  Packet payload;
  payload.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    payload.push_back(static_cast<std::uint8_t>(u & 0xff));
    payload.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return payload;
}

// Off means no silent-mic tracking. Watching counts quiet time, and Warned means mic_silent went
// out and the watch waits for an audible frame.
enum class SilentWatch { Off, Watching, Warned };

class Pipeline {
 public:
  // Takes args by reference and moves out of it. Members are initialized in declaration order, so
  // hooks_ is ready before clock_ reads it and setting_ before name_ reads it. Missing stats get a
  // private SessionStats, so the counters always exist.
  explicit Pipeline(PipelineArgs& args)
      : label_(std::move(args.label)),
        setting_(std::move(args.source)),
        subscription_(std::move(args.subscription)),
        noise_cleanup_(args.noise_cleanup),
        opus_(args.opus),
        ready_(std::move(args.ready)),
        messages_(std::move(args.messages)),
        stop_(std::move(args.stop)),
        stats_(args.stats ? std::move(args.stats) : std::make_shared<SessionStats>()),
        audio_level_(std::move(args.audio_level)),
        lane_mode_(std::move(args.lane_mode)),
        trace_(std::move(args.trace)),
        hooks_(std::move(args.hooks)),
        clock_(hooks_.clock ? hooks_.clock : &system_clock()),
        name_(source_name(setting_)) {}

  // finish runs after both a successful and a failed start; it returns at once after a failure.
  void run() {
    if (start()) capture();
    finish();
  }

 private:
  // --- start-up: any failure goes back on the ready channel, and nothing is queued for the relay loop.
  bool start() {
    log::info(kTarget, "pipeline {}: starting, initializing COM", label_);
    log::info(kTarget, "pipeline {}: creating {} audio source", label_, name_.name);
    // Set before the source opens, so the capture path is recorded even when opening fails.
    stats_->capture_path.set(std::string(name_.capture_path));
    // A hook replaces only the source; the subscription is then left untouched.
    auto source = hooks_.open_source ? hooks_.open_source() : open_source(setting_, subscription_, *clock_);
    if (!source) {
      log::error(kTarget, "pipeline {}: audio source init failed: {}", label_, source.error());
      return refuse(std::move(source.error()));
    }
    source_ = std::move(*source);
    log::info(kTarget, "pipeline {}: audio source ready, creating noise suppressor", label_);

    // A suppressor is built even with cleanup off, but process only calls it when noise_cleanup_
    // is set.
    auto suppressor = hooks_.noise_engine ? audio::noise::create_noise_suppressor(noise_cleanup_, hooks_.noise_engine)
                                          : audio::noise::create_noise_suppressor(noise_cleanup_);
    if (!suppressor) {
      log::error(kTarget, "pipeline {}: noise suppressor init failed: {}", label_, suppressor.error());
      return refuse(std::move(suppressor.error()));
    }
    suppressor_ = std::move(*suppressor);
    log::info(kTarget, "pipeline {}: noise suppressor ready (active: {})", label_, noise_cleanup_);

    if (opus_) {
      auto encoder = create_encoder();
      if (!encoder) {
        log::error(kTarget, "pipeline {}: {}", label_, encoder.error());
        return refuse(std::move(encoder.error()));
      }
      encoder_ = std::move(*encoder);
      // One Opus packet's worth of 16 kHz samples.
      pending_.reserve(kOpusPacketSamples);
    }

    // There may be no tee; a warning goes out without waiting and is lost if the queue is full.
    auto tee = wav_tee::open_for_pipeline(trace_.writer.get(), trace_.lane, label_, noise_cleanup_);
    tee_ = std::move(tee.tee);
    // A tee problem is the user's to know on either lane.
    if (tee.warning) (void)messages_.try_send(Warning{std::move(*tee.warning)});

    (void)ready_.try_send(ok());
    log::info(kTarget, "pipeline {}: ready, capturing", label_);

    held_.reserve(kHoldPackets);
    // The trace names the gate "open_unless" when a lane mode can close it, and "open" when it
    // never closes.
    gate_name_ = lane_mode_ ? "open_unless" : "open";
    // Only a microphone lane with a level cell watches for silence.
    watch_ = std::holds_alternative<Microphone>(setting_) && audio_level_ ? SilentWatch::Watching : SilentWatch::Off;
    return true;
  }

  // Each failing step in start returns through here before ok() is sent, so the ready channel gets
  // exactly one value. failed_start_ makes finish skip its log and the tee.
  bool refuse(std::string error) {
    (void)ready_.try_send(fail(std::move(error)));
    failed_start_ = true;
    return false;
  }

  // --- the capture loop.
  void capture() {
    // Without a stop flag the loop runs until the source ends or an error. The flag is checked
    // once per pull, so a stop is seen after at most one pull plus one frame's processing.
    while (!stop_ || !stop_->load(std::memory_order_acquire)) {
      if (auto notice = source_->take_notice()) forward_warning(std::string(*notice));
      PullOutcome pulled = source_->pull_frame(kPullLimit);
      switch (pulled.kind) {
        // Fatal uses the waiting send, so it is delivered even when audio fills the queue; the
        // loop still ends if the relay loop has gone.
        case PullOutcome::Kind::Error:
          log::error(kTarget, "pipeline {}: capture error: {}", label_, pulled.error);
          (void)messages_.send(Fatal{std::move(pulled.error)});
          return;
        // An end without a reason sends nothing; the relay loop then learns of it only when the
        // queue closes.
        case PullOutcome::Kind::Ended:
          if (auto reason = source_->end_reason()) {
            log::info(kTarget, "pipeline {}: source ended: {}", label_, *reason);
            (void)messages_.send(SourceEnded{std::move(*reason)});
          } else {
            log::info(kTarget, "pipeline {}: source ended", label_);
          }
          return;
        case PullOutcome::Kind::Timeout:
          // Each 200 ms timeout counts as 200 ms of silence; for example, 40 timeouts in a row
          // reach the 8000 ms limit.
          if (watch_ != SilentWatch::Off) {
            silent_ms_ = add_saturating(silent_ms_, kPullLimitMs);
            check_silent();
          }
          break;
        case PullOutcome::Kind::Frame:
          if (!process(pulled.frame)) return;
          break;
      }
    }
  }

  // One frame; false when the loop must end.
  bool process(const CapturedAudioFrame& frame) {
    // Logged once per pipeline, and the diag event is only recorded on a lane with a level cell.
    if (!seen_frame_) {
      seen_frame_ = true;
      log::info(kTarget, "pipeline {}: first frame captured (seq {})", label_, frame.seq);
      if (audio_level_) {
        json::Json data = json::Json::object();
        data["source"] = std::string(name_.name);
        if (hooks_.diag)
          hooks_.diag("first_audio_frame", label_, std::move(data));
        else
          diag::record("first_audio_frame", label_, std::nullopt, std::nullopt, std::move(data));
      }
    }

    std::vector<float> mono = mix_to_mono(frame.samples);
    // The level is measured on the raw mono mix, before limiting and cleanup, so the meter and the
    // voiced counters reflect the captured sound.
    const Level level = frame_level(mono);
    // raw16 is always built, because the tee writes it and it is the signal when cleanup is off.
    std::vector<std::int16_t> raw16 = reduce_to_16k(mono);
    std::optional<std::vector<std::int16_t>> clean16;
    if (noise_cleanup_) {
      auto cleaned = suppressor_->process_48k_mono(mono);
      if (!cleaned) {
        log::error(kTarget, "pipeline {}: frame processing failed: {}", label_, cleaned.error());
        (void)messages_.send(Fatal{std::move(cleaned.error())});
        return false;
      }
      clean16 = reduce_to_16k(*cleaned);
    }
    // Both candidate vectors live until process returns, so the reference stays valid for the
    // packet below.
    const std::vector<std::int16_t>& signal = clean16 ? *clean16 : raw16;

    if (tee_) {
      (void)tee_->raw.write_samples(raw16);
      if (clean16 && tee_->denoised) (void)tee_->denoised->write_samples(*clean16);
      if (trace_) tee_->refresh_if_due();
    }

    // This code only ever raises the cell and never lowers it.
    if (audio_level_) raise_level(*audio_level_, level.peak);

    // Any frame with a peak at or above 0.0001 resets the count, and each quiet frame adds 20 ms.
    // For example, 400 quiet frames give mic_silent once, and the next audible frame sends
    // mic_audible and rearms the watch.
    if (watch_ != SilentWatch::Off) {
      if (level.peak >= kAudiblePeak) {
        silent_ms_ = 0;
        if (watch_ == SilentWatch::Warned) {
          forward_warning("mic_audible");
          watch_ = SilentWatch::Watching;
        }
      } else {
        silent_ms_ = add_saturating(silent_ms_, kFrameMs);
        check_silent();
      }
    }

    // lastVoiced is stamped even while the gate is closed, but the voiced counters only count open
    // frames. rms is summed in millionths, so rms 0.05 adds 50000, and the mean rms is micros /
    // frames / 1e6.
    if (level.rms >= kVoicedRms) stats_->last_voiced_ms.store(clock_->epoch_ms(), std::memory_order_relaxed);

    const bool open = gate_open();
    if (level.rms >= kVoicedRms && open) {
      stats_->voiced_frames.fetch_add(1, std::memory_order_relaxed);
      stats_->voiced_rms_micros.fetch_add(static_cast<std::uint64_t>(level.rms * 1'000'000.0f),
                                          std::memory_order_relaxed);
    }

    // traced_gate_ starts empty, so the first frame always records the gate's initial state; after
    // that only changes are recorded.
    if (trace_ && traced_gate_ != open) {
      json::Json data = json::Json::object();
      data["captureTimeMs"] = capture_ms(frame.captured_at_ms);
      data["gate"] = gate_name_;
      data["rms"] = level.rms;
      data["seq"] = frame.seq;
      trace_.event("gate", open ? "open" : "close", std::move(data));
      traced_gate_ = open;
    }

    auto packet = make_packet(frame, signal);
    if (!packet) return false;
    if (!*packet) return true;  // Opus still collecting
    return gate_and_send(std::move(**packet), open);
  }

  // None: a fatal encoding error. An empty optional inside: no packet this round.
  std::optional<std::optional<Packet>> make_packet(const CapturedAudioFrame& frame,
                                                   std::span<const std::int16_t> signal) {
    // PCM16 sends one packet per frame, carrying the source's seq and capture time.
    if (!encoder_) {
      return std::optional<Packet>(
          ws::audio_frame(frame.seq, capture_ms(frame.captured_at_ms), pcm16_payload(signal)));
    }
    // An Opus packet carries the capture time of its first frame and its own sequence counter
    // starting at 0. For example, three 20 ms frames of 320 samples fill 960 samples and make one
    // 60 ms packet.
    if (pending_.empty()) pending_capture_ms_ = capture_ms(frame.captured_at_ms);
    pending_.insert(pending_.end(), signal.begin(), signal.end());
    if (pending_.size() < kOpusPacketSamples) return std::optional<Packet>();
    std::vector<std::uint8_t> encoded(kOpusMaxPacketBytes);
    const int frame_size = static_cast<int>(std::min<std::size_t>(pending_.size(), std::numeric_limits<int>::max()));
    const opus_int32 bytes =
        opus_encode(encoder_.get(), pending_.data(), frame_size, encoded.data(), static_cast<opus_int32>(encoded.size()));
    // A negative return is an Opus error code; nullopt tells process to end the loop.
    if (bytes < 0) {
      std::string error = fmt::format("opus encode failed: {}", opus_strerror(bytes));
      log::error(kTarget, "pipeline {}: {}", label_, error);
      (void)messages_.send(Fatal{std::move(error)});
      return std::nullopt;
    }
    encoded.resize(static_cast<std::size_t>(bytes));
    Packet packet = ws::audio_frame(packet_seq_, pending_capture_ms_, encoded);
    ++packet_seq_;
    pending_.clear();
    return std::optional<Packet>(std::move(packet));
  }

  // With no lane mode the gate is always open. Direct mode closes it, and so does a push-to-talk
  // flag when one exists and is held.
  bool gate_open() const {
    if (!lane_mode_) return true;
    if (lane_mode_->direct.load(std::memory_order_seq_cst)) return false;
    return !(lane_mode_->ptt_held && lane_mode_->ptt_held->load(std::memory_order_seq_cst));
  }

  // False when the relay loop has gone.
  bool gate_and_send(Packet packet, bool open) {
    if (!open) {
      // A closed gate keeps the newest 15 packets; for example, the 16th evicts the first, which
      // is counted in frames_gated.
      if (held_.size() >= kHoldPackets) {
        held_.erase(held_.begin());
        stats_->frames_gated.fetch_add(1, std::memory_order_relaxed);
      }
      held_.push_back(std::move(packet));
      return true;
    }
    // On opening, held packets go out oldest first, ahead of the current one.
    for (auto& held : held_)
      if (!send_audio(std::move(held))) return false;
    held_.clear();
    return send_audio(std::move(packet));
  }

  // A full queue drops the packet but keeps capturing and records the capacity as the peak depth;
  // only a closed queue ends the loop.
  bool send_audio(Packet packet) {
    switch (messages_.try_send(Audio{std::move(packet)})) {
      case SendStatus::Sent:
        stats_->frames_sent.fetch_add(1, std::memory_order_relaxed);
        raise_max(stats_->queue_depth_peak, messages_.depth());
        return true;
      case SendStatus::Full:
        stats_->frames_dropped.fetch_add(1, std::memory_order_relaxed);
        raise_max(stats_->queue_depth_peak, messages_.capacity());
        return true;
      case SendStatus::Closed:
        break;
    }
    return false;
  }

  void check_silent() {
    // Warns once per Watching phase; the Warned state keeps repeats out until audio returns.
    if (silent_ms_ >= kMicSilentAfterMs && watch_ == SilentWatch::Watching) {
      forward_warning("mic_silent");
      watch_ = SilentWatch::Warned;
    }
  }

  void forward_warning(std::string text) {
    // Warnings reach the queue only on a lane with a level cell; other lanes only log them.
    if (audio_level_) {
      (void)messages_.try_send(Warning{std::move(text)});
    } else {
      log::info(kTarget, "pipeline {}: lane warning {}", label_, text);
    }
  }

  static std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    // Saturates so a very long silence cannot wrap the count back below the limit.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  // --- the end, whatever ended the loop; a failed start has nothing to report or finalize.
  void finish() {
    if (failed_start_) return;
    const auto gated = stats_->frames_gated.load(std::memory_order_relaxed);
    if (gated != 0)
      log::info(kTarget, "pipeline {}: capture loop exited ({} frames held by mic gate)", label_, gated);
    else
      log::info(kTarget, "pipeline {}: capture loop exited", label_);
    // Runs for every loop exit after a successful start, so the tee is finalized on errors and on
    // stop.
    if (tee_) wav_tee::finish(*tee_);
  }

  std::string label_;
  AudioSourceSetting setting_;
  std::optional<audio::capture_bus::BusSubscription> subscription_;
  bool noise_cleanup_;
  bool opus_;
  ReadySender ready_;
  PipelineSender messages_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::shared_ptr<SessionStats> stats_;
  std::shared_ptr<AudioLevel> audio_level_;
  std::shared_ptr<audio::LaneModeState> lane_mode_;
  LaneTrace trace_;
  PipelineHooks hooks_;
  Clock* clock_;
  SourceName name_;

  std::unique_ptr<AudioSource> source_;
  std::unique_ptr<audio::noise::NoiseSuppressor> suppressor_;
  OpusEncoderPtr encoder_;
  // 16 kHz samples waiting to fill an Opus packet.
  std::vector<std::int16_t> pending_;
  std::uint64_t pending_capture_ms_ = 0;
  // The Opus packet counter; unsigned, so it wraps to 0 after its maximum.
  std::uint32_t packet_seq_ = 0;
  // Packets held while the gate is closed, oldest first, never more than kHoldPackets.
  std::vector<Packet> held_;
  std::optional<wav_tee::WavTee> tee_;
  SilentWatch watch_ = SilentWatch::Off;
  std::uint64_t silent_ms_ = 0;
  std::string gate_name_;
  // The gate state last written to the trace; empty until the first frame.
  std::optional<bool> traced_gate_;
  bool seen_frame_ = false;
  bool failed_start_ = false;
};

Result<std::thread> spawn_lane(std::string_view name, PipelineArgs args) {
  // std::function needs a copyable body; the arguments (a bus subscription among them) are moved once, inside.
  auto boxed = std::make_shared<PipelineArgs>(std::move(args));
  // The thread body runs once; it moves the boxed arguments into run_pipeline.
  return spawn_named(std::string(name), [boxed] { run_pipeline(std::move(*boxed)); });
}

}  // namespace

// Locks the channel core to count the waiting messages; a default-built sender has no core and
// reports 0.
std::size_t PipelineSender::depth() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mutex);
  return core_->items.size();
}

// A zero capacity becomes 1. The sender keeps the shared core so it can report depth.
PipelineQueue pipeline_queue(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto core = std::make_shared<detail::ChannelCore<PipelineMsg>>(capacity);
  PipelineQueue queue{PipelineSender{}, Receiver<PipelineMsg>(core)};
  queue.sender.tx_ = Sender<PipelineMsg>(core);
  queue.sender.core_ = std::move(core);
  queue.sender.capacity_ = capacity;
  return queue;
}

// Capacity 1 holds the single ready value without waiting.
std::pair<ReadySender, Receiver<Status>> ready_channel() { return bounded_channel<Status>(1); }

// The inverse of the bit_cast in raise_level.
float read_level(std::uint32_t bits) { return std::bit_cast<float>(bits); }

void run_pipeline(PipelineArgs args) {
  // The pipeline owns everything it was given; the queue's sender goes when it does, which closes the queue.
  Pipeline pipeline(args);
  pipeline.run();
}

Result<std::thread> spawn_main_pipeline(PipelineArgs args) { return spawn_lane(kMainThreadName, std::move(args)); }
Result<std::thread> spawn_voice_pipeline(PipelineArgs args) { return spawn_lane(kVoiceThreadName, std::move(args)); }

std::optional<audio::capture_bus::BusSubscription> subscribe_source(const audio::coreaudio::input::CaptureEngine& engine,
                                                                    const AudioSourceSetting& source) {
  // Only a microphone setting subscribes, by its capture device id; open_source later consumes the
  // subscription.
  const auto* mic = std::get_if<Microphone>(&source);
  if (!mic) return std::nullopt;
  return engine.subscribe(mic->capture_device_id);
}

}  // namespace tolvex::session::pipeline
