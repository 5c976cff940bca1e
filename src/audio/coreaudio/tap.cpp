/*
 * Captures what other applications play through a private mono process tap inside a private
 * aggregate device, and hands it out as fixed-size mono frames. TapCapture::build creates the tap,
 * reads its format, wraps it in the aggregate device and starts an I/O procedure that pushes
 * interleaved samples into a mutex-guarded queue shared with the source. CaTapSource::next_frame
 * waits for its deadline, drains that queue, converts the rate when it holds a converter, keeps
 * one channel and emits a zero-padded block. Every kFormatCheckFrames calls it rereads the tap's
 * format and rebuilds on a change. Long all-zero runs trigger a limited number of rebuilds.
 */
#include "audio/coreaudio/tap.hpp"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <utility>

#include "common/log.hpp"
#include "platform/coreaudio/cf.hpp"

namespace tolvex::audio::coreaudio::tap {

namespace cf = platform::cf;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::audio::coreaudio::tap";
// What a tap whose format cannot be read is taken to deliver.
constexpr double kAssumedRate = 48000;
constexpr std::uint64_t kAssumedChannels = 1;
// The capacity reserved once for raw_ and converted_, so that typical drains do not reallocate.
constexpr std::size_t kScratchSamples = 3840;

// Every property read here uses the global scope and the main element, so only the selector
// varies.
ca::AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
}

struct TapFormat {
  double rate;
  std::uint64_t channels;
};

// None when the read fails or names no positive rate.
std::optional<TapFormat> read_format(AudioObjectID tap) {
  auto address = global(ca::kAudioTapPropertyFormat);
  ca::AudioStreamBasicDescription format{};
  std::uint32_t size = sizeof format;
  // Written as a negated `> 0` so that a NaN rate fails too, along with zero and negative rates.
  if (ca::AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &format) != 0 || !(format.sample_rate > 0))
    return std::nullopt;
  // A reported channel count of zero becomes one, so the per-channel stride in next_frame can
  // never be zero.
  return TapFormat{format.sample_rate, std::max<std::uint64_t>(format.channels_per_frame, 1)};
}

// Passes this process's pid as qualifier data to the system object; none when the call fails or
// yields the unknown object.
std::optional<AudioObjectID> own_process_object() {
  auto address = global(ca::kAudioHardwarePropertyTranslatePIDToProcessObject);
  std::int32_t pid = ::getpid();
  AudioObjectID process = ca::kAudioObjectUnknown;
  std::uint32_t size = sizeof process;
  OSStatus status =
      ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &address, sizeof pid, &pid, &size, &process);
  if (status != 0 || process == ca::kAudioObjectUnknown) return std::nullopt;
  return process;
}

// The returned string is a Create-rule object, so every caller releases it.
cf::CFStringRef cf_text(std::string_view text) {
  return cf::CFStringCreateWithBytes(text.data(), static_cast<cf::CFIndex>(text.size()), cf::kCFStringEncodingUTF8);
}

// {"uid", "name", "private": true, "taps": [{"uid": the tap's UID}]}; the caller releases it.
cf::CFDictionaryRef aggregate_description(std::string_view uid, const std::string& tap_uid) {
  // Each string and container made here is released below once the dictionary is built, so the
  // caller holds the only reference this function leaves.
  cf::CFTypeRef sub_key = cf_text(ca::kAudioSubTapUIDKey);
  cf::CFTypeRef sub_value = cf_text(tap_uid);
  cf::CFDictionaryRef sub_tap = cf::CFDictionaryCreate(&sub_key, &sub_value, 1);
  cf::CFArrayRef taps = cf::CFArrayCreate(&sub_tap, 1);
  cf::CFTypeRef keys[] = {cf_text(ca::kAudioAggregateDeviceUIDKey), cf_text(ca::kAudioAggregateDeviceNameKey),
                          cf_text(ca::kAudioAggregateDeviceIsPrivateKey), cf_text(ca::kAudioAggregateDeviceTapListKey)};
  cf::CFTypeRef values[] = {cf_text(uid), cf_text(kAggregateName), cf::kCFBooleanTrue, taps};
  cf::CFDictionaryRef description = cf::CFDictionaryCreate(keys, values, 4);
  // values[2] is the shared boolean constant and is not released; values[3] is `taps`, released
  // separately.
  for (auto* key : keys) cf::CFRelease(key);
  cf::CFRelease(values[0]);
  cf::CFRelease(values[1]);
  cf::CFRelease(taps);
  cf::CFRelease(sub_tap);
  cf::CFRelease(sub_key);
  cf::CFRelease(sub_value);
  return description;
}

// The I/O procedure of a tap: runs on the aggregate device's I/O thread; one lock, no allocation, no signal
// (the source polls once per frame).
ca::AudioDeviceIOBlock tap_block(std::shared_ptr<TapShared> shared) {
  // The block holds its own copy of the shared pointer, so the queue outlives TapCapture resetting
  // shared_ for as long as the block exists.
  return std::make_shared<const ca::AudioDeviceIOFn>(
      [shared = std::move(shared)](const ca::AudioTimeStamp*, const ca::AudioBufferList* in, const ca::AudioTimeStamp*,
                                   ca::AudioBufferList*, const ca::AudioTimeStamp*) {
        // Only the first buffer is read; a missing list, zero buffers or null data delivers
        // nothing.
        if (!in || in->number_buffers == 0 || !in->buffers[0].data) return;
        const ca::AudioBuffer& buffer = in->buffers[0];
        std::lock_guard lock(shared->mutex);
        // Bytes divided by four gives f32 samples; push drops any trailing partial frame and, when
        // full, the oldest whole frames.
        shared->queue.push(static_cast<const float*>(buffer.data), buffer.data_byte_size / 4, buffer.number_channels);
      });
}

}  // namespace

Result<TapCapture> TapCapture::build(bool exclude_self) {
  std::vector<AudioObjectID> excluded;
  if (exclude_self) {
    auto own = own_process_object();
    if (!own) return fail("cannot translate own pid to a process object");
    excluded.push_back(*own);
  }
  auto description = ca::CATapDescription::initMonoGlobalTapButExcludeProcesses(std::move(excluded));
  description.setPrivate(true);

  // Whatever has been created when a step fails goes with `built`, in reverse order.
  TapCapture built;
  AudioObjectID tap = ca::kAudioObjectUnknown;
  OSStatus status = ca::AudioHardwareCreateProcessTap(&description, &tap);
  if (status != 0) return fail(fmt::format("AudioHardwareCreateProcessTap: {}", status));
  // Recorded straight away, so any later early return destroys the tap through `built`'s
  // destructor.
  built.tap_ = tap;

  auto tap_uid = get_cf_string(tap, ca::kAudioTapPropertyUID);
  if (!tap_uid) return fail("tap has no UID");

  if (auto format = read_format(tap)) {
    built.rate_ = format->rate;
    built.channels_ = format->channels;
  } else {
    log::warn(kTarget, "catap: stream format query failed; assuming 48k mono");
    built.rate_ = kAssumedRate;
    built.channels_ = kAssumedChannels;
  }

  // The session capture and the self-check use different aggregate UIDs, chosen by exclude_self.
  cf::CFDictionaryRef aggregate_info =
      aggregate_description(exclude_self ? kAggregateUid : kSelfCheckAggregateUid, *tap_uid);
  AudioObjectID aggregate = ca::kAudioObjectUnknown;
  status = ca::AudioHardwareCreateAggregateDevice(aggregate_info, &aggregate);
  // Released before the status is checked, so it goes whether or not creation succeeded.
  cf::CFRelease(aggregate_info);
  if (status != 0) return fail(fmt::format("AudioHardwareCreateAggregateDevice: {}", status));
  built.aggregate_ = aggregate;

  // One second of audio.
  const auto whole_rate = std::max<std::uint64_t>(static_cast<std::uint64_t>(built.rate_), 1);
  // For example, 44100.0 Hz mono gives 44100 samples and 48000 Hz stereo gives 96000; a rate under
  // 1 truncates to 0 and is raised to 1.
  built.shared_ = std::make_shared<TapShared>(static_cast<std::size_t>(whole_rate * built.channels_));
  built.block_ = tap_block(built.shared_);
  ca::AudioDeviceIOProcID proc_id = 0;
  status = ca::AudioDeviceCreateIOProcIDWithBlock(&proc_id, aggregate, nullptr, built.block_);
  if (status != 0) return fail(fmt::format("tap IOProc creation failed: {}", status));
  built.proc_id_ = proc_id;
  // Started last; if starting fails, `built` tears down the procedure, the aggregate and the tap.
  status = ca::AudioDeviceStart(aggregate, proc_id);
  if (status != 0) return fail(fmt::format("tap AudioDeviceStart failed: {}", status));
  return built;
}

// The ids are zeroed in `other`, so its destructor's close skips them instead of destroying
// devices now owned here.
TapCapture::TapCapture(TapCapture&& other) noexcept
    : shared_(std::move(other.shared_)),
      block_(std::move(other.block_)),
      proc_id_(std::exchange(other.proc_id_, 0)),
      rate_(other.rate_),
      channels_(other.channels_),
      tap_(std::exchange(other.tap_, 0)),
      aggregate_(std::exchange(other.aggregate_, 0)) {}

TapCapture& TapCapture::operator=(TapCapture&& other) noexcept {
  if (this != &other) {
    // Releases this object's own devices before it takes over those of `other`.
    close();
    shared_ = std::move(other.shared_);
    block_ = std::move(other.block_);
    proc_id_ = std::exchange(other.proc_id_, 0);
    rate_ = other.rate_;
    channels_ = other.channels_;
    tap_ = std::exchange(other.tap_, 0);
    aggregate_ = std::exchange(other.aggregate_, 0);
  }
  return *this;
}

TapCapture::~TapCapture() { close(); }

// Stops and destroys the procedure before the aggregate and the aggregate before the tap; each id
// is reset, so a second call does nothing.
void TapCapture::close() {
  if (proc_id_ != 0) {
    (void)ca::AudioDeviceStop(aggregate_, proc_id_);
    (void)ca::AudioDeviceDestroyIOProcID(aggregate_, proc_id_);
    proc_id_ = 0;
  }
  if (aggregate_ != ca::kAudioObjectUnknown) {
    (void)ca::AudioHardwareDestroyAggregateDevice(aggregate_);
    aggregate_ = ca::kAudioObjectUnknown;
  }
  if (tap_ != ca::kAudioObjectUnknown) {
    (void)ca::AudioHardwareDestroyProcessTap(tap_);
    tap_ = ca::kAudioObjectUnknown;
  }
  shared_.reset();
  block_.reset();
}

void TapCapture::take(std::vector<float>& out) {
  out.clear();
  // A moved-from or closed capture has no shared state and yields an empty `out`.
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->queue.drain_into(out);
}

Result<CaTapSource> CaTapSource::open(bool exclude_self, Clock& clock) {
  auto device = TapCapture::build(exclude_self);
  if (!device) return fail(device.error());
  auto converter = RateConverter::create(static_cast<std::uint32_t>(device->channels()), device->rate());
  if (!converter) return fail(converter.error());  // the tap goes on the way out
  return CaTapSource(std::move(*device), std::move(*converter), exclude_self, clock);
}

CaTapSource::CaTapSource(TapCapture device, std::optional<RateConverter> converter, bool exclude_self, Clock& clock)
    : clock_(&clock),
      device_(std::move(device)),
      converter_(std::move(converter)),
      deadline_(clock.now() + sources::kFramePeriod),
      exclude_self_(exclude_self) {
  mono_.reserve(kMonoBacklogSamples);
  raw_.reserve(kScratchSamples);
  converted_.reserve(kScratchSamples);
}

Status CaTapSource::rebuild() {
  // Converter goes before device; on failure both stay empty, so next_frame emits silence and the
  // watchdog can try again while rebuilds remain.
  converter_.reset();
  device_.reset();
  mono_.clear();
  auto device = TapCapture::build(exclude_self_);
  if (!device) return fail(device.error());
  auto converter = RateConverter::create(static_cast<std::uint32_t>(device->channels()), device->rate());
  if (!converter) return fail(converter.error());
  device_ = std::move(*device);
  converter_ = std::move(*converter);
  return ok();
}

void CaTapSource::check_format() {
  auto format = read_format(device_->tap());
  if (!format) return;
  const double old_rate = device_->rate();
  const std::uint64_t old_channels = device_->channels();
  // Exact comparison: any change in rate or channel count rebuilds.
  if (format->rate == old_rate && format->channels == old_channels) return;
  log::info(kTarget, "catap: tap format changed ({} Hz x{} -> {} Hz x{}); rebuilding", old_rate, old_channels,
            format->rate, format->channels);
  // The silent run restarts, so frames around a rebuild do not count toward the watchdog.
  zero_since_.reset();
  if (auto rebuilt = rebuild(); !rebuilt)
    log::warn(kTarget, "catap: rebuild after format change failed: {}", rebuilt.error());
}

void CaTapSource::watch_zero_run(bool silent) {
  if (!silent) {
    zero_since_.reset();
    return;
  }
  const auto now = clock_->now();
  if (!zero_since_) zero_since_ = now;
  // Example with a 30 s first window and 3 rebuilds: rebuilds after 30, 60 and 120 s of further
  // silence, then none.
  if (now - *zero_since_ < watchdog_window_ || rebuilds_left_ == 0) return;
  // The first rebuild may cure a tap that merely went dead; the notice waits for the second.
  if (rebuilds_left_ < kWatchdogRebuilds && !notice_given_) {
    notice_ = kSilentNotice;
    notice_given_ = true;
  }
  --rebuilds_left_;
  // Each rebuild doubles the silence needed before the next one.
  watchdog_window_ *= 2;
  zero_since_.reset();
  const auto started = clock_->now();
  auto rebuilt = rebuild();
  if (rebuilt) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started).count();
    log::warn(kTarget, "catap watchdog: rebuilt tap after zero-run ({}ms, {} rebuilds left)", took, rebuilds_left_);
  } else {
    log::warn(kTarget, "catap watchdog: rebuild failed ({}); {} attempts left", rebuilt.error(), rebuilds_left_);
  }
}

Result<std::optional<sources::CapturedAudioFrame>> CaTapSource::next_frame() {
  sources::pace_to_20ms_deadline(deadline_, *clock_);

  // 128 calls of 20 ms each is about 2.56 s between format checks.
  if (++format_check_ >= kFormatCheckFrames) {
    format_check_ = 0;
    if (device_) check_format();
  }

  if (device_) {
    device_->take(raw_);
    if (!raw_.empty()) {
      std::span<const float> input = raw_;
      if (converter_) {
        converted_.clear();
        // The stride below stays the device's channel count, applied to converted samples as well.
        converter_->convert(raw_, converted_);
        input = converted_;
      }
      const std::size_t channels = device_->channels();
      // Keeps the first sample of each interleaved frame and skips a trailing partial one:
      // [L0,R0,L1,R1,L2] gives L0, L1.
      for (std::size_t at = 0; at + channels <= input.size(); at += channels) mono_.push_back(input[at]);
    }
  }

  // Keeps only the newest second of backlog, dropping the oldest samples.
  if (mono_.size() > kMonoBacklogSamples)
    mono_.erase(mono_.begin(), mono_.end() - static_cast<std::ptrdiff_t>(kMonoBacklogSamples));

  // Zero-initialised, so when mono_ holds fewer samples the remainder is silence.
  std::array<float, sources::kFramePairs> block{};
  const std::size_t taken = std::min(mono_.size(), sources::kFramePairs);
  std::copy_n(mono_.begin(), taken, block.begin());
  mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(taken));

  // The padded block is tested, so an underrun counts toward the silence watchdog like real
  // silence.
  watch_zero_run(std::all_of(block.begin(), block.end(), [](float s) { return s == 0.0f; }));

  sources::CapturedAudioFrame frame;
  frame.captured_at_ms = sources::wall_ms(*clock_);
  frame.samples.resize(sources::kFramePairs);
  // Each mono sample fills both halves of its pair.
  for (std::size_t i = 0; i < sources::kFramePairs; ++i) frame.samples[i] = {block[i], block[i]};
  frame.seq = seq_++;
  return std::optional<sources::CapturedAudioFrame>(std::move(frame));
}

// A pending notice is handed out once and then cleared.
std::optional<std::string_view> CaTapSource::take_notice() { return std::exchange(notice_, std::nullopt); }

}  // namespace tolvex::audio::coreaudio::tap
