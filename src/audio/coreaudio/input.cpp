/*
 * Captures a CoreAudio input device and turns its samples into fixed-size stereo frames. Device
 * choice resolves a requested UID and steers away from the virtual microphone by ranking the other
 * inputs by transport. InputCapture registers an I/O block that pushes raw interleaved floats into
 * a shared queue; read swaps that queue out under the lock and drains it outside the lock.
 * OneShotInputSource and the engine's Worker both rate-convert the samples, map them to stereo and
 * cut kFramePairs-sized frames. The Worker publishes to a CaptureBus, reopens on device changes,
 * falls back from and later restores the wanted microphone, and runs only while the bus has
 * subscribers; CaptureEngine::subscribe starts it.
 */
#include "audio/coreaudio/input.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "audio/coreaudio/virtual_mic.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"

namespace tolvex::audio::coreaudio::input {

namespace {

constexpr std::string_view kTarget = "tolvex_lib::audio::coreaudio::input";
constexpr std::size_t kStreamConfigBytes = 1024;

// The default input, valid only when the read succeeds with 4 bytes and names a device.
std::optional<AudioObjectID> default_input() {
  ca::AudioObjectPropertyAddress address{ca::kAudioHardwarePropertyDefaultInputDevice,
                                         ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
  AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  OSStatus status = ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &address, 0, nullptr, &size, &id);
  // A short read or the unknown object id counts as no default input rather than a device.
  if (status != 0 || size != 4 || id == ca::kAudioObjectUnknown) return std::nullopt;
  return id;
}

}  // namespace

Result<std::uint32_t> input_channel_count(AudioObjectID device) {
  // Aligned so the raw bytes can be read as an AudioBufferList. size passes in the buffer's
  // capacity and receives the number of bytes written.
  alignas(ca::AudioBufferList) std::array<unsigned char, kStreamConfigBytes> bytes{};
  ca::AudioObjectPropertyAddress address{ca::kAudioDevicePropertyStreamConfiguration,
                                         ca::kAudioObjectPropertyScopeInput, ca::kAudioObjectPropertyElementMain};
  auto size = static_cast<std::uint32_t>(bytes.size());
  OSStatus status = ca::AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bytes.data());
  if (status != 0) return fail(fmt::format("stream configuration query failed: {}", status));
  const auto* list = reinterpret_cast<const ca::AudioBufferList*>(bytes.data());
  // A device with no buffers in input scope reports 0 channels rather than an error; callers treat
  // 0 as "not an input".
  if (list->number_buffers == 0) return 0u;
  // Only the first buffer counts: a non-interleaved device's further buffers are not captured.
  return list->buffers[0].number_channels;
}

std::vector<InputCandidate> input_candidates() {
  std::vector<InputCandidate> out;
  for (AudioObjectID id : all_devices()) {
    auto channels = input_channel_count(id);
    // Devices whose query fails, that have no input channels, or that have no readable UID are
    // skipped. An unreadable transport becomes 0, which transport_class ranks as 1.
    if (!channels || *channels == 0) continue;
    std::uint32_t transport = get_u32(id, ca::kAudioDevicePropertyTransportType).value_or(0);
    auto uid = get_cf_string(id, ca::kAudioDevicePropertyDeviceUID);
    if (!uid) continue;
    out.push_back({std::move(*uid), transport});
  }
  return out;
}

// Ranks candidates for choose_input_device, lower is preferred: built-in is 0, virtual and
// aggregate are 2, and every other transport, including an unknown 0, is 1.
int transport_class(std::uint32_t transport) {
  switch (transport) {
    case ca::kAudioDeviceTransportTypeBuiltIn:
      return 0;
    case ca::kAudioDeviceTransportTypeVirtual:
    case ca::kAudioDeviceTransportTypeAggregate:
    case ca::kAudioDeviceTransportTypeAutoAggregate:
      return 2;
    default:
      return 1;
  }
}

Result<AudioObjectID> choose_input_device(const std::optional<std::string>& wanted_in, bool log) {
  std::optional<std::string> wanted = wanted_in;
  // Asking for the virtual microphone is treated as asking for no device, which leads to the
  // default-input path below.
  if (wanted && *wanted == kVirtualMicUid) {
    if (log) log::warn(kTarget, "the chosen microphone is Tolvex Microphone; capturing the default input instead");
    wanted.reset();
  }
  auto default_id = default_input();

  std::string uid;
  if (wanted) {
    uid = *wanted;
  } else {
    if (!default_id) return fail("no default input device");
    auto default_uid = get_cf_string(*default_id, ca::kAudioDevicePropertyDeviceUID);
    // The default device is returned as it stands when its UID cannot be read or is not the
    // virtual microphone.
    if (!default_uid || *default_uid != kVirtualMicUid) return *default_id;
    // The system input is our own virtual microphone: capturing it would loop our output back.
    auto candidates = input_candidates();
    std::erase_if(candidates, [](const InputCandidate& c) { return c.uid == kVirtualMicUid; });
    // min_element keeps the first of equal ranks, so the all_devices order breaks ties. For
    // example, a built-in mic (0) beats a USB one (1), which beats an aggregate (2).
    auto best = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      return transport_class(a.transport) < transport_class(b.transport);
    });
    if (best == candidates.end())
      return fail(
          "the Mac's input is Tolvex Microphone and no other microphone is available; pick your microphone in "
          "System Settings");
    uid = best->uid;
  }

  // uid differs from wanted only on the replacement path; a named request always sets uid to that
  // same name.
  if (log && uid != wanted) log::warn(kTarget, "the Mac's input is Tolvex Microphone; capturing \"{}\" instead", uid);
  auto found = translate_uid_to_device(uid);
  if (!found) return fail(fmt::format("input device \"{}\" not found", uid));
  return *found;
}

// A named real device with at least one input channel is enough. Otherwise, including when the
// named device is missing, the result is whether a device would be chosen with no request, with
// logging off.
bool capture_available(const std::optional<std::string>& uid) {
  if (uid && *uid != kVirtualMicUid) {
    if (auto id = translate_uid_to_device(*uid)) {
      auto channels = input_channel_count(*id);
      if (channels && *channels >= 1) return true;
    }
  }
  return choose_input_device(std::nullopt, false).has_value();
}

}  // namespace tolvex::audio::coreaudio::input

// ---- one open input device ----

namespace tolvex::audio::coreaudio::input {

namespace {

// The I/O procedure of an input capture: runs on the device's I/O thread; one lock, no allocation.
ca::AudioDeviceIOBlock capture_block(std::shared_ptr<RawShared> shared) {
  // The block holds its own reference to the shared queue, so the queue stays alive as long as
  // CoreAudio holds the block.
  return std::make_shared<const ca::AudioDeviceIOFn>(
      [shared = std::move(shared)](const ca::AudioTimeStamp*, const ca::AudioBufferList* in, const ca::AudioTimeStamp*,
                                   ca::AudioBufferList*, const ca::AudioTimeStamp*) {
        if (!in || in->number_buffers == 0 || !in->buffers[0].data) return;
        const ca::AudioBuffer& buffer = in->buffers[0];
        {
          std::lock_guard lock(shared->mutex);
          // Only the first buffer is read. data_byte_size / 4 counts 4-byte float samples: 512
          // stereo frames are 4096 bytes, which is 1024 samples.
          shared->queue.push(static_cast<const float*>(buffer.data), buffer.data_byte_size / 4,
                             buffer.number_channels);
        }
        shared->ready.notify_one();
      });
}

std::optional<double> nominal_rate(AudioObjectID device) {
  ca::AudioObjectPropertyAddress address{ca::kAudioDevicePropertyNominalSampleRate,
                                         ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
  double rate = 0;
  std::uint32_t size = sizeof rate;
  // A read that returns the wrong size is rejected along with a failed status.
  if (ca::AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate) != 0 || size != sizeof rate)
    return std::nullopt;
  return rate;
}

}  // namespace

Result<InputCapture> InputCapture::open(AudioObjectID device, Clock& clock) {
  auto rate = nominal_rate(device);
  if (!rate) return fail("input device has no nominal sample rate");
  auto channels = input_channel_count(device);
  if (!channels) return fail(channels.error());
  if (*channels == 0) return fail("device has no input channels");

  auto shared = std::make_shared<RawShared>();
  auto block = capture_block(shared);
  ca::AudioDeviceIOProcID proc_id = 0;
  // The block is also kept in the InputCapture, so it stays referenced for as long as the proc is
  // registered.
  OSStatus status = ca::AudioDeviceCreateIOProcIDWithBlock(&proc_id, device, nullptr, block);
  if (status != 0) return fail(fmt::format("input IOProc creation failed: {}", status));
  status = ca::AudioDeviceStart(device, proc_id);
  if (status != 0) {
    (void)ca::AudioDeviceDestroyIOProcID(device, proc_id);
    return fail(fmt::format("input AudioDeviceStart failed: {}", status));
  }
  return InputCapture(std::move(shared), std::move(block), proc_id, *rate, *channels, device, clock);
}

InputCapture::InputCapture(std::shared_ptr<RawShared> shared, ca::AudioDeviceIOBlock block,
                           ca::AudioDeviceIOProcID proc_id, double rate, std::uint32_t channels,
                           AudioObjectID device, Clock& clock)
    : shared_(std::move(shared)),
      block_(std::move(block)),
      proc_id_(proc_id),
      rate_(rate),
      channels_(channels),
      device_(device),
      clock_(&clock) {
  // Reserved to the raw queue's capacity, so draining into it in read normally needs no
  // allocation.
  drained_.reserve(kRawQueueSamples);
}

InputCapture::InputCapture(InputCapture&& other) noexcept
    : scratch_(std::move(other.scratch_)),
      shared_(std::move(other.shared_)),
      block_(std::move(other.block_)),
      proc_id_(std::exchange(other.proc_id_, 0)),
      rate_(other.rate_),
      channels_(other.channels_),
      device_(other.device_),
      clock_(other.clock_),
      drained_(std::move(other.drained_)) {}

InputCapture& InputCapture::operator=(InputCapture&& other) noexcept {
  if (this != &other) {
    // This object's own device is stopped first, before it takes over the other's proc.
    close();
    scratch_ = std::move(other.scratch_);
    shared_ = std::move(other.shared_);
    block_ = std::move(other.block_);
    proc_id_ = std::exchange(other.proc_id_, 0);
    rate_ = other.rate_;
    channels_ = other.channels_;
    device_ = other.device_;
    clock_ = other.clock_;
    drained_ = std::move(other.drained_);
  }
  return *this;
}

InputCapture::~InputCapture() { close(); }

void InputCapture::close() {
  // A proc id of 0 means nothing is registered, as after a move or an earlier close.
  if (proc_id_ != 0) {
    // Once these return the block no longer runs, so its queue may go.
    (void)ca::AudioDeviceStop(device_, proc_id_);
    (void)ca::AudioDeviceDestroyIOProcID(device_, proc_id_);
    proc_id_ = 0;
  }
  shared_.reset();
  block_.reset();
}

// Waits up to kReadWait for data. The result is empty after a timeout or a close, and it points
// into drained_, so it is only valid until the next read.
std::span<const float> InputCapture::read() {
  drained_.clear();
  if (!shared_) return {};
  {
    std::unique_lock lock(shared_->mutex);
    clock_->wait_until(lock, shared_->ready, clock_->now() + kReadWait, [&] { return !shared_->queue.empty(); });
    // Only the swap happens under the lock, so the I/O thread never waits for the copy below.
    shared_->queue.swap(scratch_);
  }
  // Runs without the lock. scratch_ was emptied on the previous read, so the swap left the I/O
  // thread an empty queue.
  scratch_.drain_into(drained_);
  return drained_;
}

// Appends to out without clearing it. Mono is copied to both sides. Wider input takes the first
// two samples of each interleaved group and drops any trailing partial group: 3 channels and 7
// samples give two pairs, and sample 6 is dropped.
void map_to_stereo(std::span<const float> samples, std::uint32_t channels, std::vector<sources::StereoPair>& out) {
  if (channels == 0) return;
  if (channels == 1) {
    for (float s : samples) out.push_back({s, s});
    return;
  }
  for (std::size_t at = 0; at + channels <= samples.size(); at += channels)
    out.push_back({samples[at], samples[at + 1]});
}

sources::CapturedAudioFrame cut_frame(std::vector<sources::StereoPair>& accumulator, sources::u128 captured_at_ms,
                                      std::uint32_t seq) {
  // The accumulator must hold at least kFramePairs pairs; the pairs past the frame stay for the
  // next cut.
  const auto end = accumulator.begin() + static_cast<std::ptrdiff_t>(sources::kFramePairs);
  sources::CapturedAudioFrame frame;
  frame.captured_at_ms = captured_at_ms;
  frame.samples.assign(accumulator.begin(), end);
  frame.seq = seq;
  accumulator.erase(accumulator.begin(), end);
  return frame;
}

// ---- the one-shot source ----

namespace {
// Empty reads of up to 200 ms each that a one-shot source sits through; the next one ends it.
constexpr int kOneShotEmptyReads = 4;
constexpr std::size_t kAccumulatorPairs = 1920;
}  // namespace

OneShotInputSource::OneShotInputSource(InputCapture capture, std::optional<RateConverter> converter, Clock& clock)
    : converter_(std::move(converter)), capture_(std::move(capture)), clock_(&clock) {
  // Reserved so the stereo accumulator does not grow for typical reads.
  stereo_.reserve(kAccumulatorPairs);
}

Result<OneShotInputSource> OneShotInputSource::open(const std::string& uid, Clock& clock) {
  auto device = translate_uid_to_device(uid);
  if (!device) return fail(fmt::format("input device \"{}\" not found", uid));
  auto capture = InputCapture::open(*device, clock);
  if (!capture) return fail(capture.error());
  auto converter = RateConverter::create(capture->channels(), capture->rate());
  // With no converter, samples pass through as captured.
  if (!converter) return fail(converter.error());  // the capture is dropped on the way out
  return OneShotInputSource(std::move(*capture), std::move(*converter), clock);
}

Result<std::optional<sources::CapturedAudioFrame>> OneShotInputSource::next_frame() {
  // The counter starts at zero on each call and resets on any non-empty read, so only the fifth
  // empty read in a row ends the source with no frame.
  int empty_reads = 0;
  while (stereo_.size() < sources::kFramePairs) {
    auto samples = capture_.read();
    if (samples.empty()) {
      if (++empty_reads > kOneShotEmptyReads) return std::optional<sources::CapturedAudioFrame>();
      continue;
    }
    empty_reads = 0;
    if (converter_) {
      converted_.clear();
      converter_->convert(samples, converted_);
      // samples now views converted_, which stays untouched until the next conversion.
      samples = converted_;
    }
    map_to_stereo(samples, capture_.channels(), stereo_);
  }
  // Pairs beyond the frame stay in stereo_; seq_ rises by one for each frame.
  return std::optional<sources::CapturedAudioFrame>(cut_frame(stereo_, sources::wall_ms(*clock_), seq_++));
}

}  // namespace tolvex::audio::coreaudio::input

// ---- the capture engine ----

namespace tolvex::audio::coreaudio::input {

namespace {

constexpr auto kFirstRetryDelay = std::chrono::seconds(1);
constexpr auto kLaterRetryDelay = std::chrono::seconds(5);
constexpr auto kConverterRetryDelay = std::chrono::seconds(5);
// How long a failed return to the wanted microphone blocks the next try, and how often it is looked for.
constexpr auto kRestoreBlock = std::chrono::seconds(5);
constexpr auto kAvailabilityCheck = std::chrono::seconds(5);

}  // namespace

struct EngineShared {
  // The bus waits on the same clock as the worker.
  EngineShared(CaptureNotifier n, Clock& c) : notify(std::move(n)), clock(&c), bus(c) {}
  // The last reference may go on the worker's own thread, which cannot join itself.
  ~EngineShared() {
    if (!worker_thread.joinable()) return;
    // Joining from the worker's own thread would fail, since a thread cannot join itself.
    if (worker_thread.get_id() == std::this_thread::get_id())
      worker_thread.detach();
    else
      worker_thread.join();
  }

  CaptureNotifier notify;
  Clock* clock;
  capture_bus::CaptureBus bus;
  std::mutex wanted_mutex;
  std::optional<std::string> wanted;
  // Taken before the bus's own lock, by subscribe and by the worker's exit check alike.
  std::mutex worker_mutex;
  bool worker_running = false;
  std::thread worker_thread;
  // Shared separately so that listener callbacks built with raise_flag can hold the flag on their
  // own.
  std::shared_ptr<std::atomic<bool>> reopen = std::make_shared<std::atomic<bool>>(false);
};

json::OrderedJson to_json(const CaptureFallback& event) {
  json::OrderedJson j;
  j["kind"] = event.kind;
  // An absent id or name becomes JSON null rather than a missing key.
  j["deviceId"] = event.device_id ? json::OrderedJson(*event.device_id) : json::OrderedJson(nullptr);
  j["deviceName"] = event.device_name ? json::OrderedJson(*event.device_name) : json::OrderedJson(nullptr);
  return j;
}

namespace {

// One run of the "mic-capture" worker, from its start to the moment nobody is subscribed.
class Worker {
 public:
  explicit Worker(std::shared_ptr<EngineShared> engine) : engine_(std::move(engine)), clock_(*engine_->clock) {
    accumulator_.reserve(kAccumulatorPairs);
  }

  void run() {
    for (;;) {
      if (!keep_going()) return finish();
      // Cleared before wanted is read, so a subscribe that changes wanted after this point raises
      // the flag again and forces another reopen.
      engine_->reopen->store(false, std::memory_order_release);
      std::optional<std::string> wanted;
      {
        std::lock_guard lock(engine_->wanted_mutex);
        wanted = engine_->wanted;
      }

      Mode mode = Mode::AsAsked;
      std::optional<std::string> open_uid = wanted;
      // When wanted is the device this run fell back from, either restore it if it is present and
      // not blocked, or stay on the default. Any other wanted value drops the fallback state.
      if (wanted && fallback_source_ == wanted) {
        bool may_restore = !restore_block_ || clock_.now() - *restore_block_ >= kRestoreBlock;
        if (may_restore && present(*wanted)) {
          mode = Mode::Restore;
        } else {
          mode = Mode::Fallback;
          open_uid.reset();
        }
      } else {
        fallback_source_.reset();
      }

      auto device = choose_input_device(open_uid, true);
      // A failed device choice is handled the same way as a failed open.
      auto capture = device ? InputCapture::open(*device, clock_) : Result<InputCapture>(fail(device.error()));
      if (!capture) {
        open_failed(mode, wanted, capture.error());
        continue;
      }
      if (!run_capture(mode, wanted, open_uid, std::move(*capture))) return finish();
    }
  }

 private:
  enum class Mode { AsAsked, Fallback, Restore };

  // What one open holds; members go in reverse order: converter, listeners, capture.
  struct Open {
    InputCapture capture;
    std::vector<PropertyListener> listeners;
    std::optional<RateConverter> converter;
  };

  bool keep_going() {
    std::lock_guard lock(engine_->worker_mutex);
    // worker_running is cleared under the lock that subscribe holds while it subscribes and checks
    // that flag. A new subscriber therefore either is seen here or starts a fresh worker.
    if (engine_->bus.has_subscribers()) return true;
    engine_->worker_running = false;
    return false;
  }

  void finish() { log::info(kTarget, "mic capture worker exited (no subscribers)"); }

  static bool present(const std::string& uid) {
    auto id = translate_uid_to_device(uid);
    if (!id) return false;
    auto channels = input_channel_count(*id);
    return channels && *channels >= 1;
  }

  void notify(std::string kind, std::optional<std::string> device_id, AudioObjectID device) {
    // The device name is read at notification time; an unreadable name is passed on as absent.
    engine_->notify(CaptureFallback{std::move(kind), std::move(device_id),
                                    get_cf_string(device, ca::kAudioObjectPropertyName)});
  }

  void open_failed(Mode mode, const std::optional<std::string>& wanted, const std::string& error) {
    log::warn(kTarget, "mic capture open failed: {}", error);
    if (mode == Mode::Restore) {
      restore_block_ = clock_.now();
      return;
    }
    // For a named device, the first failure sleeps 1 s. The second sets failures_ to 2, which
    // switches to fallback at once with no sleep. In other modes the waits are 1 s, then 5 s each.
    // A failed restore only sets restore_block_, so the next pass runs in Fallback.
    const std::uint32_t before = failures_++;
    if (mode == Mode::AsAsked && wanted && failures_ > 1) {
      log::warn(kTarget, "input \"{}\" stays unavailable; falling back to default input", *wanted);
      fallback_source_ = wanted;
      failures_ = 0;
      announce_fallback_ = true;
      restore_block_.reset();
      return;
    }
    clock_.sleep_for(before == 0 ? kFirstRetryDelay : kLaterRetryDelay);
  }

  void listen(Open& open, AudioObjectID object, AudioObjectPropertySelector selector,
              std::shared_ptr<std::atomic<bool>> flag, std::string_view what) {
    // A failed listener is logged, and the capture runs without it.
    auto listener = add_listener(object, selector, raise_flag(std::move(flag)));
    if (listener)
      open.listeners.push_back(std::move(*listener));
    else
      log::warn(kTarget, "{} listener failed: {}", what, listener.error());
  }

  // Announces and runs one open capture. False when the worker is to end (everything dropped by then).
  bool run_capture(Mode mode, const std::optional<std::string>& wanted, const std::optional<std::string>& open_uid,
                   InputCapture capture) {
    const AudioObjectID device = capture.device();
    const std::uint32_t channels = capture.channels();
    const double rate = capture.rate();
    log::info(kTarget, "mic capture open: device {} ({} ch @ {} Hz)", device, channels, rate);
    // Counts as a move only when an earlier capture in this run was closed and the new device
    // differs from it.
    const bool moved = reopened_ && device != last_device_;
    switch (mode) {
      case Mode::AsAsked:
        // "switched" is reported only while following the system default.
        if (!wanted && moved) notify("switched", std::nullopt, device);
        break;
      case Mode::Fallback:
        if (announce_fallback_)
          notify("fallback", fallback_source_, device);
        else if (moved)
          notify("switched", std::nullopt, device);
        announce_fallback_ = false;
        break;
      case Mode::Restore:
        log::info(kTarget, "input \"{}\" is back; capturing it again", *wanted);
        fallback_source_.reset();
        restore_block_.reset();
        notify("restored", wanted, device);
        break;
    }
    last_device_ = device;

    Open open{std::move(capture), {}, std::nullopt};
    auto device_list = std::make_shared<std::atomic<bool>>(false);
    listen(open, device, ca::kAudioDevicePropertyDeviceIsAlive, engine_->reopen, "DeviceIsAlive");
    listen(open, device, ca::kAudioDevicePropertyNominalSampleRate, engine_->reopen, "nominal-rate");
    // The system default-input listener is added only when the default is being followed; a named
    // device does not change with it.
    if (!open_uid || *open_uid == kVirtualMicUid)
      listen(open, ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice, engine_->reopen,
             "default-input");
    // Only during a fallback: a change in the device list prompts an early check for the wanted
    // microphone.
    if (fallback_source_)
      listen(open, ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDevices, device_list, "device-list");
    last_check_ = clock_.now();

    auto converter = RateConverter::create(channels, rate);
    if (!converter) {
      log::warn(kTarget, "mic rate converter failed: {}", converter.error());
      // After a converter failure the worker waits 5 s, then reopens; the open is dropped on
      // return.
      clock_.sleep_for(kConverterRetryDelay);
      closed();
      return true;
    }
    open.converter = std::move(*converter);

    for (;;) {
      if (!keep_going()) return false;
      // Checked once per loop, and each read waits at most kReadWait, so a raised flag is seen
      // within about one read.
      if (engine_->reopen->load(std::memory_order_acquire)) return closed();
      if (fallback_source_) {
        const bool listed = device_list->exchange(false, std::memory_order_acq_rel);
        const auto now = clock_.now();
        if (listed || now - last_check_ >= kAvailabilityCheck) {
          last_check_ = now;
          const bool blocked = restore_block_ && now - *restore_block_ < kRestoreBlock;
          // The wanted device is back, so the capture closes; the next pass in run opens it in
          // Restore mode.
          if (!blocked && present(*fallback_source_)) return closed();
        }
      }
      std::span<const float> samples = open.capture.read();
      if (samples.empty()) continue;
      if (open.converter) {
        converted_.clear();
        open.converter->convert(samples, converted_);
        samples = converted_;
      }
      map_to_stereo(samples, channels, accumulator_);
      // Every whole frame is published; a remainder stays in accumulator_, even across reopens.
      while (accumulator_.size() >= sources::kFramePairs)
        engine_->bus.publish(cut_frame(accumulator_, sources::wall_ms(clock_), seq_++));
    }
  }

  // The open ends for a reopen; the caller drops it on return.
  bool closed() {
    // A deliberate close resets the failure count, so the next open failure starts again at the 1
    // s delay.
    reopened_ = true;
    failures_ = 0;
    return true;
  }

  std::shared_ptr<EngineShared> engine_;
  Clock& clock_;
  std::optional<std::string> fallback_source_;
  std::optional<Clock::Instant> restore_block_;
  std::uint32_t failures_ = 0;
  bool reopened_ = false;  // a capture was opened and closed before in this run
  AudioObjectID last_device_ = ca::kAudioObjectUnknown;
  bool announce_fallback_ = false;
  Clock::Instant last_check_{};
  std::vector<sources::StereoPair> accumulator_;  // kept across reopens
  std::vector<float> converted_;
  std::uint32_t seq_ = 0;  // kept across reopens
};

CaptureNotifier emit_to_main(const platform::webview::AppHandle& app) {
  // A weak reference: the engine is state of the application and must not keep it alive.
  std::weak_ptr<platform::webview::App> weak = app ? app->weak_from_this() : std::weak_ptr<platform::webview::App>();
  return [weak](const CaptureFallback& event) {
    auto strong = weak.lock();
    if (!strong) return;
    // "restored" gets its own event; "fallback" and "switched" both use mic-capture-fallback.
    std::string_view name = event.kind == "restored" ? "mic-capture-restored" : "mic-capture-fallback";
    (void)strong->emit_to("main", name, json::dump(to_json(event)));
  };
}

}  // namespace

CaptureEngine::CaptureEngine(platform::webview::AppHandle app, Clock& clock)
    : CaptureEngine(emit_to_main(app), clock) {}

CaptureEngine::CaptureEngine(CaptureNotifier notify, Clock& clock)
    : shared_(std::make_shared<EngineShared>(std::move(notify), clock)) {}

capture_bus::BusSubscription CaptureEngine::subscribe(std::optional<std::string> wanted) const {
  {
    std::lock_guard lock(shared_->wanted_mutex);
    // Only a change of wanted raises reopen, so repeated subscribes for the same device leave the
    // running capture alone.
    if (shared_->wanted != wanted) {
      shared_->wanted = std::move(wanted);
      shared_->reopen->store(true, std::memory_order_release);
    }
  }
  std::lock_guard lock(shared_->worker_mutex);
  // Subscribed under worker_mutex so that keep_going cannot see an empty bus between this
  // subscribe and the running check.
  auto subscription = shared_->bus.subscribe();
  if (!shared_->worker_running) {
    shared_->worker_running = true;
    // An earlier worker has already decided to end; it only has its log line left.
    if (shared_->worker_thread.joinable()) shared_->worker_thread.join();
    // The worker holds the shared state, so the thread keeps it alive after the engine is gone.
    auto thread = spawn_named("mic-capture", [engine = shared_] { Worker(engine).run(); });
    if (!thread) panic("spawn mic capture worker");
    shared_->worker_thread = std::move(*thread);
  }
  return subscription;
}

}  // namespace tolvex::audio::coreaudio::input
