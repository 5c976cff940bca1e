// The audio checks (microphone level, system audio, the virtual-microphone loopback), the voice preview and
// the self-introduction. Each command runs its device work on the blocking pool; the busy flags keep every
// check to one run at a time.
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "audio/capture_bus.hpp"
#include "audio/coreaudio/input.hpp"
#include "audio/coreaudio/tap.hpp"
#include "audio/playback.hpp"
#include "commands.hpp"
#include "commands/tone_probe.hpp"
#include "common/runtime.hpp"
#include "passthrough.hpp"
#include "platform/webview/path_service.hpp"

namespace tolvex::commands {

namespace {

using json::Json;

// The device UID that the loopback test opens as its input, to hear what was written into the
// virtual microphone.
constexpr std::string_view kVirtualMicUid = "im.tolvex.virtualmic.device";
constexpr std::string_view kMain = "main";

// There is one flag per check, so different checks may run side by side, but a second run of the
// same check is refused.
std::atomic<bool> g_mic_check_busy{false};
std::atomic<bool> g_check_busy{false};
std::atomic<bool> g_loopback_busy{false};
std::atomic<bool> g_preview_busy{false};

// Clears a busy flag when the run ends, whatever its outcome.
class BusyRelease {
 public:
  explicit BusyRelease(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyRelease() { flag_.store(false, std::memory_order_release); }
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// `exchange` returns the old value, so true means this call took the flag. A caller that gets true
// must pair it with a `BusyRelease`.
bool take_busy(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_acq_rel); }

// The level goes to the "main" window as {"peak": value}. A failed emit is ignored.
void emit_peak(const AppHandle& app, std::string_view event, float peak) {
  (void)app->emit_to(kMain, event, json::dump(Json{{"peak", peak}}));
}

// A state object the blocking job cannot do without: its absence fails the job like a panic would.
template <class T>
std::shared_ptr<T> required_state(const AppHandle& app, std::string_view name) {
  auto found = app->try_state<T>();
  if (!found) throw std::runtime_error(fmt::format("state not managed: {}", name));
  return found;
}

Result<std::unique_ptr<audio::output::OutputSink>> open_output(const AppHandle& app, audio::output::OutputTarget target) {
  auto handle = required_state<audio::output::OutputEngineHandle>(app, "OutputEngineHandle");
  return handle->engine->open(target, false);
}

Result<bool> check_blocking(const AppHandle& app) {
  // A system-output tap listens while the tone plays on the monitor output. True means the tone
  // was heard back.
  auto source = audio::coreaudio::tap::CaTapSource::open(false);
  if (!source) return fail(source.error());
  auto sink = open_output(app, audio::output::OutputTarget::Monitor);
  if (!sink) return fail(sink.error());
  auto heard = run_tone_probe(**sink, *source,
                              [&app](float peak) { emit_peak(app, "system-audio-check-level", peak); });
  sink->reset();  // the sink closes before the source
  return heard;
}

Result<bool> run_loopback_test(const AppHandle& app, passthrough::PassthroughController& controller) {
  // With the hold in force, our own reading of the virtual microphone does not count as a meeting's.
  struct HoldRelease {
    std::optional<audio::occupancy::CommandSender> hold;
    ~HoldRelease() {
      if (hold) (void)hold->try_send(audio::occupancy::WatcherCommand::Release);
    }
  } hold{controller.hold_mic_gate()};
  // The probe runs inside a lambda so that its input and sink are destroyed on return from it,
  // while `hold` is still alive.
  auto probe = [&]() -> Result<bool> {
    auto input = audio::coreaudio::input::OneShotInputSource::open(std::string(kVirtualMicUid));
    if (!input) return fail(input.error());
    auto sink = open_output(app, audio::output::OutputTarget::VirtualMic);
    if (!sink) return fail(sink.error());
    auto heard = run_tone_probe(**sink, *input, [&app](float peak) { emit_peak(app, "loopback-level", peak); });
    sink->reset();  // the sink closes before the input
    return heard;
  };
  return probe();  // the input has closed by now; the hold goes last
}

}  // namespace

// -------------------------------------------------------------------------------------- microphone check

json::OrderedJson to_json(const MicCheckResult& result) {
  json::OrderedJson out;
  out["voicedRmsDb"] = result.voiced_rms_db ? json::OrderedJson(*result.voiced_rms_db) : json::OrderedJson(nullptr);
  out["speechMs"] = result.speech_ms;
  out["verdict"] = result.verdict;
  out["osVolumePercent"] = nullptr;
  out["muted"] = nullptr;
  return out;
}

// Each pair is mixed to a mono sample clamped to ±1. Clipping is judged on the raw channels before
// mixing. A frame counts as voiced when its mono RMS is at least 0.01, and only voiced frames add
// to the clipped and voiced pair counts. Example: 960 pairs that each mix to 0.1 give an RMS of
// 0.1, so the frame is voiced.
std::optional<float> MicCheckMeter::add(std::span<const audio::sources::StereoPair> samples) {
  float frame_peak = 0;
  if (!samples.empty()) {
    float squares = 0;
    std::uint64_t clipped = 0;
    for (auto& [left, right] : samples) {
      float mono = std::clamp(0.5f * (left + right), -1.0f, 1.0f);
      frame_peak = std::max(frame_peak, std::fabs(mono));  // a NaN never wins this comparison
      squares += mono * mono;
      if (std::max(std::fabs(left), std::fabs(right)) >= kClippedMagnitude) ++clipped;
    }
    const float rms = std::sqrt(squares / static_cast<float>(samples.size()));
    if (rms >= kVoicedRms) {
      clipped_pairs_ += clipped;
      ++voiced_frames_;
      rms_sum_ += rms;
      voiced_pairs_ += samples.size();
    }
  }
  peak_ = std::max(peak_, frame_peak);
  // The first four calls return none and the fifth returns the highest peak of those five frames,
  // then resets. An empty frame still counts toward the five.
  if (counter_ < 4) {
    ++counter_;
    return std::nullopt;
  }
  float level = peak_;
  peak_ = 0;
  counter_ = 0;
  return level;
}

MicCheckResult MicCheckMeter::result() const {
  MicCheckResult out;
  // Each voiced frame is taken as 20 ms, so reaching `kMinSpeechMs` (1500) needs 75 voiced frames.
  // Past this check `voiced_frames_` is nonzero, and `voiced_pairs_` is too.
  out.speech_ms = static_cast<std::uint64_t>(voiced_frames_) * 20;
  if (out.speech_ms < kMinSpeechMs) {
    out.verdict = "noSpeech";
    return out;
  }
  // This is the mean of the per-frame RMS values, in dB. Example: a mean of 0.05 gives about
  // -26.02 dB, just under -26, so the verdict is "quiet".
  const float db = 20.0f * std::log10(static_cast<float>(rms_sum_ / voiced_frames_));
  out.voiced_rms_db = db;
  const double clip_ratio = static_cast<double>(clipped_pairs_) / static_cast<double>(voiced_pairs_);
  // Clipping outranks level. One clipped pair in 1000 voiced pairs is a ratio of 0.001, which
  // already gives "loud".
  if (clip_ratio >= kLoudClipRatio)
    out.verdict = "loud";
  else if (db >= kOkRmsDb)
    out.verdict = "ok";
  else
    out.verdict = "quiet";
  return out;
}

MicCheckResult run_mic_check(const AppHandle& app, std::optional<std::string> device_uid, Clock& clock) {
  auto engine = required_state<audio::coreaudio::input::CaptureEngine>(app, "CaptureEngine");
  MicCheckMeter meter;
  {
    // The subscription is scoped so that it ends before the result is built. The final 0 level is
    // sent whether the loop ended by time or because the bus closed.
    auto subscription = engine->subscribe(std::move(device_uid));
    const auto started = clock.now();
    while (clock.now() - started < kMicCheckLength) {
      auto got = subscription.recv_timeout(kMicCheckRecvWait);
      // A timeout only retries until five seconds have passed. A closed bus ends the check early,
      // and the verdict uses what arrived before that.
      if (got.kind == audio::capture_bus::RecvOutcome::Kind::Timeout) continue;
      if (got.kind == audio::capture_bus::RecvOutcome::Kind::Closed) break;
      if (auto level = meter.add(got.frame.samples)) emit_peak(app, "mic-check-level", *level);
    }
    emit_peak(app, "mic-check-level", 0.0f);
  }
  return meter.result();
}

boost::asio::awaitable<Reply> check_microphone_level(Call& call) {
  auto device = call.arg<std::optional<std::string>>("deviceId");
  if (!device) co_return fail(device.error());
  // The busy flag is taken only after the argument decodes, so a bad argument never holds it.
  if (!take_busy(g_mic_check_busy)) co_return fail("microphone check already running");
  Result<MicCheckResult> checked;
  {
    // The flag is released as soon as the job finishes, before the reply is built.
    BusyRelease release(g_mic_check_busy);
    auto job = runtime::run_blocking([app = call.app(), uid = std::move(*device)] { return run_mic_check(app, uid); });
    checked = co_await std::move(job);
  }
  if (!checked) co_return fail(fmt::format("microphone check task failed: {}", checked.error()));
  co_return value(to_json(*checked));
}

// ------------------------------------------------------------------------ system audio and loopback test

boost::asio::awaitable<Reply> run_system_audio_check(Call& call) {
  if (!take_busy(g_check_busy)) co_return fail("system audio check already running");
  // The outer result is the blocking task's outcome; the inner one is the check's own.
  Result<Result<bool>> heard;
  {
    BusyRelease release(g_check_busy);
    auto job = runtime::run_blocking([app = call.app()] { return check_blocking(app); });
    heard = co_await std::move(job);
  }
  if (!heard) co_return fail(fmt::format("system audio check task failed: {}", heard.error()));
  if (!*heard) co_return fail(heard->error());
  co_return value(Json(**heard));
}

boost::asio::awaitable<Reply> run_virtual_mic_loopback_test(Call& call) {
  auto controller = call.state<passthrough::PassthroughController>("passthrough");
  if (!controller) co_return fail(controller.error());
  if (!take_busy(g_loopback_busy)) co_return fail("loopback test already running");
  Result<Result<bool>> heard;
  {
    BusyRelease release(g_loopback_busy);
    auto lane = (*controller)->lane();
    // The raw-voice lane stays armed but writes nothing into the virtual microphone meanwhile.
    lane->busy.store(true, std::memory_order_release);
    auto job = runtime::run_blocking(
        [app = call.app(), ctl = *controller] { return run_loopback_test(app, *ctl); });
    heard = co_await std::move(job);
    lane->busy.store(false, std::memory_order_release);
  }
  if (!heard) co_return fail(fmt::format("loopback test task failed: {}", heard.error()));
  if (!*heard) co_return fail(heard->error());
  // `retry_now` is asked for only when the tone was heard back.
  if (**heard) (*controller)->retry_now();
  co_return value(Json(**heard));
}

// ------------------------------------------------------------------ voice preview and self-introduction

std::string_view intro_file_name(const std::optional<std::string>& voice) {
  // Anything other than exactly "female", including none, selects the male recording.
  return voice && *voice == "female" ? "self-intro-female.wav" : "self-intro-male.wav";
}

Result<std::vector<std::int16_t>> load_intro_pcm(const AppHandle& app, const std::optional<std::string>& voice) {
  const std::string name(intro_file_name(voice));
  auto path = platform::webview::resolve_resource(*app, "resources/" + name);
  if (!path) return fail(fmt::format("resolve {}: {}", name, path.error()));
  SF_INFO info{};
  SNDFILE* file = sf_open(path->c_str(), SFM_READ, &info);
  if (!file) return fail(fmt::format("open {}: {}", name, sf_strerror(nullptr)));
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  const bool wav = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
  if (!wav) return fail(fmt::format("open {}: not a WAV file", name));
  // Only 16-bit PCM, mono, 48 kHz WAV is accepted, the same form in which the samples are sent to
  // the sink.
  if (info.channels != 1 || info.samplerate != 48000 || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
    return fail(fmt::format("{} is not pcm16 mono 48k", name));
  // A negative frame count is treated as zero. An empty file skips the read and yields an empty
  // buffer.
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)));
  const sf_count_t read = pcm.empty() ? 0 : sf_read_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  // On a short read, libsndfile's error text is used when it reports one; otherwise the text is
  // "unexpected end of file".
  if (read != static_cast<sf_count_t>(pcm.size())) {
    const char* why = sf_error(file) ? sf_strerror(file) : "unexpected end of file";
    return fail(fmt::format("read {}: {}", name, why));
  }
  return pcm;
}

Status play_out(audio::output::OutputSink& sink, std::span<const std::int16_t> pcm, Clock& clock) {
  // A monitor output that stays present but stops taking or playing samples would hold the preview (and its
  // busy flag) for ever; after this long without progress the preview gives up.
  auto last_progress = clock.now();
  // The stall clock restarts on each write that takes samples and on each fall in the queued frame
  // count.
  auto stalled = [&] {
    return clock.now() - last_progress > kPreviewStallLimit;
  };
  std::size_t offset = 0;
  while (offset < pcm.size()) {
    auto took = sink.write(pcm.subspan(offset));
    if (!took) return fail(took.error().text());
    // A full sink takes nothing, and the loop polls again every 10 ms until the stall limit runs
    // out.
    if (*took == 0) {
      if (stalled()) return fail("the monitor output stopped playing");
      clock.sleep_for(kPreviewPoll);
      continue;
    }
    offset += *took;
    last_progress = clock.now();
  }
  // Starting from `SIZE_MAX` makes the first queue reading count as progress.
  std::size_t last_queued = SIZE_MAX;
  for (;;) {
    auto queued = sink.queued_frames();
    if (!queued) return fail(queued.error().text());
    if (*queued == 0) return ok();
    // Only a strictly falling queue counts as progress. A queue that stays at, say, 480 frames for
    // more than five seconds ends with an error.
    if (*queued < last_queued) {
      last_queued = *queued;
      last_progress = clock.now();
    } else if (stalled()) {
      return fail("the monitor output stopped playing");
    }
    clock.sleep_for(kPreviewPoll);
  }
}

boost::asio::awaitable<Reply> play_voice_preview(Call& call) {
  auto voice = call.arg<std::optional<std::string>>("voice");
  if (!voice) co_return fail(voice.error());
  // A preview still playing is not interrupted, and no second one starts.
  if (!take_busy(g_preview_busy)) co_return null_answer();
  Result<Status> played;
  {
    BusyRelease release(g_preview_busy);
    auto job = runtime::run_blocking([app = call.app(), voice = std::move(*voice)]() -> Status {
      auto pcm = load_intro_pcm(app, voice);
      if (!pcm) return fail(pcm.error());
      auto sink = open_output(app, audio::output::OutputTarget::Monitor);
      if (!sink) return fail(sink.error());
      return play_out(**sink, *pcm);
    });
    played = co_await std::move(job);
  }
  if (!played) co_return fail(fmt::format("voice preview task failed: {}", played.error()));
  if (!*played) co_return fail(played->error());
  co_return null_answer();
}

boost::asio::awaitable<Reply> play_self_intro(Call& call) {
  auto voice = call.arg<std::optional<std::string>>("voice");
  if (!voice) co_return fail(voice.error());
  auto playback = call.state<audio::playback::PlaybackHandle>("playback");
  if (!playback) co_return fail(playback.error());
  // Only the loading runs on the blocking pool. The clip is then handed to playback, and the
  // command answers without waiting for it to play.
  auto job = runtime::run_blocking([app = call.app(), voice = std::move(*voice)] { return load_intro_pcm(app, voice); });
  auto loaded = co_await std::move(job);
  if (!loaded) co_return fail(fmt::format("self-intro load task failed: {}", loaded.error()));
  if (!*loaded) co_return fail(loaded->error());
  (*playback)->send(audio::playback::PlayClip{std::move(**loaded)});
  co_return null_answer();
}

}  // namespace tolvex::commands
