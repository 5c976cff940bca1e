// The simulated HAL. One mutex guards the object table, the listener registry and the notification queue.
// Listener blocks and I/O blocks are always called without it, so they may call back into the HAL. An I/O
// cycle marks its device busy; Stop and Destroy from other threads wait for the mark to clear, which is what
// lets an owner free a block's state as soon as they return.
#include "platform/coreaudio/hal.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "common/thread.hpp"
#include "platform/coreaudio/cf.hpp"
#include "platform/coreaudio/control.hpp"
#include "platform/coreaudio/sim_shared.hpp"
#include "platform/coreaudio/virtual_mic_driver.hpp"

namespace tolvex::platform::coreaudio {

// Shows a code as its four characters in quotes when every byte is printable ASCII, most
// significant byte first: 0x41424344 gives 'ABCD'. Any unprintable byte gives the signed decimal
// value instead, so 1 gives "1".
std::string fourcc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    if (c < 0x20 || c > 0x7E) return std::to_string(static_cast<std::int32_t>(code));
    s[static_cast<std::size_t>(i)] = c;
  }
  return "'" + s + "'";
}

namespace {

using control::Call;
using control::DeviceSpec;
using control::kMaxBufferFrames;

// A device stalled this long behind its schedule restarts the schedule instead of running a burst of cycles.
constexpr auto kIoCatchUpLimit = std::chrono::milliseconds(200);
// Procs per device called in one cycle; more than any device here ever carries (later ones are not called).
constexpr std::size_t kMaxProcsPerCycle = 16;
// Devices, taps, process objects and applications all take ids from one counter starting here; it
// is never rewound, not even by reset.
constexpr AudioObjectID kFirstDeviceId = 10;
// Process ids of the other applications; far from any real process id of this machine's test runs.
constexpr std::int32_t kFirstApplicationPid = 70000;
// This process's output waiting for a tap's aggregate device: one second at 48 kHz, older audio dropped.
constexpr std::size_t kTapOwnOutputSamples = 48000;
// The tap rate that reset restores, with one channel.
constexpr double kDefaultTapRate = 48000;
// An aggregate device runs 10 ms cycles.
constexpr double kAggregateCyclesPerSecond = 100;

// A registered listener. Records are shared with the notify thread's copied target list, so one
// removed during a delivery stays valid until that loop drops its copy.
struct ListenerRecord {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerBlock block;
  std::uint64_t since = 0;  // changes queued up to this sequence number happened before registration
  // Set under the HAL mutex by removal and reset; the notify thread checks it before each call,
  // since its target list was copied earlier.
  bool removed = false;
};

// `started` and `destroyed` are atomic because a cycle reads them without the HAL mutex while
// blocks run.
struct IOProcRecord {
  AudioDeviceIOProcID id = 0;
  AudioDeviceIOBlock block;
  std::atomic<bool> started{false};
  std::atomic<bool> destroyed{false};
};

// Interleaved float samples kept newest-last; writing past the capacity drops the oldest. Never allocates
// after construction.
class FloatRing {
 public:
  // Not synchronized itself: each user holds its own mutex (played_mutex, loop_mutex_ or the tap's
  // mutex). A capacity of 0 gives a ring that ignores every push.
  explicit FloatRing(std::size_t capacity = 0) : buf_(capacity) {}
  void push(const float* data, std::size_t n) {
    if (buf_.empty()) return;
    // write_ and read_ count samples ever written and read; a slot is the count modulo the
    // capacity.
    for (std::size_t i = 0; i < n; ++i) buf_[(write_ + i) % buf_.size()] = data[i];
    write_ += n;
    // Example: capacity 4 and six samples pushed into an empty ring leave write_ = 6 and read_ =
    // 2, so only the last four remain.
    if (write_ - read_ > buf_.size()) read_ = write_ - buf_.size();
  }
  std::size_t pop(float* out, std::size_t n) {
    // On an empty ring k is 0, so a zero capacity is never used as a divisor.
    std::size_t k = std::min<std::size_t>(n, write_ - read_);
    for (std::size_t i = 0; i < k; ++i) out[i] = buf_[(read_ + i) % buf_.size()];
    read_ += k;
    return k;
  }
  std::size_t size() const { return write_ - read_; }
  void clear() { read_ = write_; }

 private:
  std::vector<float> buf_;
  std::uint64_t write_ = 0;
  std::uint64_t read_ = 0;
};

// The state of one signal source. Sine keeps its phase and Wav its position between cycles, so
// each copy of a Feed advances on its own; Loopback and Tap are rendered by fill_input.
struct Feed {
  enum class Kind { Silence, Sine, Wav, Callback, Loopback, Tap };
  Kind kind = Kind::Silence;
  double frequency = 0;
  float amplitude = 0;
  double phase = 0;
  std::vector<float> wav;
  std::uint32_t wav_channels = 1;
  std::size_t wav_pos = 0;  // in frames
  bool loop = false;
  control::FeedFn fill;
};

// Fills `frames` interleaved frames of `ch` channels from a feed that needs nothing but itself.
void render_feed(Feed& feed, float* buf, std::uint32_t frames, std::uint32_t ch, double rate) {
  const std::size_t total = static_cast<std::size_t>(frames) * ch;
  switch (feed.kind) {
    case Feed::Kind::Sine: {
      // Example: 1000 Hz at 48000 Hz steps 2π·1000/48000 ≈ 0.131 radians per frame; fmod keeps the
      // phase in [0, 2π).
      double step = 2.0 * std::numbers::pi * feed.frequency / rate;
      for (std::uint32_t f = 0; f < frames; ++f) {
        auto v = static_cast<float>(feed.amplitude * std::sin(feed.phase));
        feed.phase = std::fmod(feed.phase + step, 2.0 * std::numbers::pi);
        for (std::uint32_t c = 0; c < ch; ++c) buf[f * ch + c] = v;
      }
      break;
    }
    case Feed::Kind::Wav: {
      std::size_t wav_frames = feed.wav.size() / feed.wav_channels;
      for (std::uint32_t f = 0; f < frames; ++f) {
        // At the end of the file a looping feed wraps to its first frame and any other gives
        // zeros; an empty file never wraps, so it stays silent even with loop set.
        if (feed.wav_pos >= wav_frames && feed.loop && wav_frames > 0) feed.wav_pos = 0;
        // Device channel c reads file channel c modulo the file's channel count: a stereo file on
        // a four-channel device gives left, right, left, right.
        for (std::uint32_t c = 0; c < ch; ++c)
          buf[f * ch + c] =
              feed.wav_pos < wav_frames ? feed.wav[feed.wav_pos * feed.wav_channels + c % feed.wav_channels] : 0.0f;
        if (feed.wav_pos < wav_frames) ++feed.wav_pos;
      }
      break;
    }
    case Feed::Kind::Callback:
      // Zeroed first, so a callback that writes nothing yields silence.
      std::fill_n(buf, total, 0.0f);
      if (feed.fill) feed.fill(buf, frames, ch);
      break;
    // Silence lands here, and so do Loopback and Tap, whose state lies outside the feed.
    default:
      std::fill_n(buf, total, 0.0f);
      break;
  }
}

// One process tap. Its voices (its own copy of the feed of every application it hears) and the ring of this
// process's output change under `mutex`, which the cycle of the tap's aggregate device takes to mix them.
struct TapRecord {
  AudioObjectID id = 0;
  std::string uid;
  std::vector<AudioObjectID> excluded;  // process objects
  // Whether this process's own output reaches the tap; fixed when the tap is made.
  bool hears_self = true;
  std::mutex mutex;
  // Cleared under `mutex` when the tap is destroyed or the service restarts; the aggregate device
  // then fills silence.
  bool alive = true;
  struct Voice {
    std::int32_t pid;
    Feed feed;
  };
  // Each tap keeps its own copy of every heard application's feed, so two taps hearing one
  // application keep separate phases and positions.
  std::vector<Voice> voices;
  FloatRing own_output{kTapOwnOutputSamples};  // mono
  // A tap hears every process object not in its exclusion list.
  bool hears(AudioObjectID process) const {
    return std::find(excluded.begin(), excluded.end(), process) == excluded.end();
  }
};

struct Application {
  std::string name;
  // The application's process object, renumbered by a service restart.
  AudioObjectID object = 0;
  Feed feed;
};

// Shared by the device and its thread's loop; `exit` is written and read only under the HAL mutex.
struct IoThread {
  std::thread thread;
  bool exit = false;
};

// One simulated device, held by shared_ptr in the device map; I/O threads, set_feed and
// take_played hold their own references, so a device dropped from the map stays valid while they
// use it.
struct Device {
  AudioObjectID id = 0;
  DeviceSpec spec;
  bool driver = false;  // published by the virtual-microphone driver
  bool is_private = false;  // left out of the device list
  std::shared_ptr<TapRecord> tap;  // an aggregate device around this tap
  double rate = 48000;
  std::uint32_t buffer_frames = 512;
  bool alive = true;
  // False once retired. The record may stay in the map, where present_device and shared_by_uid
  // skip it but find_proc still finds it.
  bool present = true;
  std::uint32_t other_readers = 0;
  std::vector<std::shared_ptr<IOProcRecord>> procs;

  // I/O state. `in_cycle` and `cycling_thread` change under the HAL mutex.
  bool in_cycle = false;
  std::thread::id cycling_thread;
  bool purge = false;  // a proc was destroyed from inside a cycle
  std::shared_ptr<IoThread> io;
  // Advances by the frames of each cycle and stamps every timestamp; it is not reset when I/O
  // stops.
  double sample_time = 0;
  std::uint32_t in_channels = 0;
  // Every buffer is sized for kMaxBufferFrames in make_device_locked, so a cycle only writes into
  // them and never resizes them.
  std::vector<float> in_interleaved;
  std::vector<float> in_data;
  // AudioBufferList storage in 64-bit words, which gives it 8-byte alignment.
  std::vector<std::uint64_t> in_list_words;
  std::vector<float> out_mix;
  std::vector<float> out_scratch;
  std::vector<float> tap_scratch;
  std::vector<std::uint64_t> out_list_words;
  // Raw pointers to the procs of the current cycle, in a fixed array so a cycle allocates nothing;
  // erasure from `procs` is deferred while a cycle runs, which keeps them alive.
  std::array<IOProcRecord*, kMaxProcsPerCycle> cycle_procs{};

  // Taken by fill_input on the cycling thread in place of the HAL mutex, so feeding never contends
  // with HAL calls.
  std::mutex feed_mutex;
  Feed feed;
  std::mutex played_mutex;
  FloatRing played;

  AudioBufferList* in_list() { return reinterpret_cast<AudioBufferList*>(in_list_words.data()); }
  AudioBufferList* out_list() { return reinterpret_cast<AudioBufferList*>(out_list_words.data()); }
};

// A device runs while at least one of its procs is started and not destroyed.
bool is_running(const Device& d) {
  return std::any_of(d.procs.begin(), d.procs.end(), [](auto& p) { return p->started.load() && !p->destroyed.load(); });
}

// Wildcards count only on the listener's side; event addresses are always concrete.
bool matches(const AudioObjectPropertyAddress& want, const AudioObjectPropertyAddress& got) {
  return (want.selector == got.selector || want.selector == kAudioObjectPropertySelectorWildcard) &&
         (want.scope == got.scope || want.scope == kAudioObjectPropertyScopeWildcard) &&
         (want.element == got.element || want.element == kAudioObjectPropertyElementWildcard);
}

// An armed failure; selector 0 matches every selector of its call.
struct FailRule {
  Call call;
  AudioObjectPropertySelector selector;
  OSStatus status;
  int remaining;
};

// Changed by sim::count_converter and reported by live_counts.
std::atomic<std::size_t> g_live_converters{0};

class Hal {
 public:
  // The notify thread starts first; scan_driver runs under the lock because adding the driver
  // devices queues a notification.
  Hal() {
    clock_ = &system_clock();
    notify_thread_ = std::thread([this] { notify_loop(); });
    std::lock_guard lock(m_);
    scan_driver();
  }

  // ---- failure injection ----
  std::optional<OSStatus> take_failure(Call call, AudioObjectPropertySelector selector) {
    std::lock_guard lock(m_);
    return take_failure_locked(call, selector);
  }
  // The first rule matching call and selector wins. Example: fail_call(GetPropertyData, status, 2,
  // s) fails the next two reads of s, then its rule is erased; the function returns right after
  // erasing, so the invalidated iterator is never used.
  std::optional<OSStatus> take_failure_locked(Call call, AudioObjectPropertySelector selector) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->call != call || (it->selector != 0 && it->selector != selector)) continue;
      OSStatus status = it->status;
      if (--it->remaining <= 0) failures_.erase(it);
      return status;
    }
    return std::nullopt;
  }
  void fail_call(Call call, OSStatus status, int times, AudioObjectPropertySelector selector) {
    // A count of zero or less arms nothing.
    if (times <= 0) return;
    std::lock_guard lock(m_);
    failures_.push_back({call, selector, status, times});
  }

  // ---- properties ----
  OSStatus get_size(AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t qualifier_size,
                    const void* qualifier, std::uint32_t* out_size) {
    if (!address || !out_size) return kAudio_ParamError;
    std::lock_guard lock(m_);
    // An armed failure wins before the object or address is looked at.
    if (auto st = take_failure_locked(Call::GetPropertyDataSize, address->selector)) return *st;
    std::uint32_t size = 0;
    OSStatus st = read_locked(object, *address, qualifier_size, qualifier, nullptr, &size, true);
    if (st == 0) *out_size = size;
    return st;
  }

  OSStatus get_data(AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t qualifier_size,
                    const void* qualifier, std::uint32_t* io_size, void* out) {
    // `out` may be null only with *io_size 0; a value of nonzero size then fails with a size
    // error, while the device list writes no ids.
    if (!address || !io_size || (!out && *io_size > 0)) return kAudio_ParamError;
    std::lock_guard lock(m_);
    if (auto st = take_failure_locked(Call::GetPropertyData, address->selector)) return *st;
    return read_locked(object, *address, qualifier_size, qualifier, out, io_size, false);
  }

  OSStatus set_data(AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t size,
                    const void* data) {
    if (!address || (!data && size > 0)) return kAudio_ParamError;
    std::lock_guard lock(m_);
    if (auto st = take_failure_locked(Call::SetPropertyData, address->selector)) return *st;
    // The system object has no settable properties, and on a device only the buffer frame size is
    // settable.
    if (object == kAudioObjectSystemObject) return kAudioHardwareIllegalOperationError;
    Device* d = present_device(object);
    if (!d) return kAudioHardwareBadObjectError;
    if (address->element != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
    if (address->selector != kAudioDevicePropertyBufferFrameSize) return kAudioHardwareIllegalOperationError;
    if (size != 4) return kAudioHardwareBadPropertySizeError;
    std::uint32_t frames;
    std::memcpy(&frames, data, 4);
    // Sizes outside 15 to kMaxBufferFrames are refused; the buffers were made for the maximum, so
    // any accepted size fits without reallocation.
    if (frames < 15 || frames > kMaxBufferFrames) return kAudioHardwareIllegalOperationError;
    // Setting the current value again queues no notification.
    if (frames != d->buffer_frames) {
      d->buffer_frames = frames;
      notify_locked(d->id, kAudioDevicePropertyBufferFrameSize);
    }
    return 0;
  }

  // ---- listeners ----
  OSStatus add_listener(AudioObjectID object, const AudioObjectPropertyAddress* address, DispatchQueue* queue,
                        AudioObjectPropertyListenerBlock block) {
    if (!address || !block) return kAudio_ParamError;
    // Blocks are only delivered on the HAL's own notify thread, so a dispatch queue is refused.
    if (queue) return kAudioHardwareUnsupportedOperationError;
    std::lock_guard lock(m_);
    if (auto st = take_failure_locked(Call::AddPropertyListener, address->selector)) return *st;
    // Listeners sit on the system object or a present device; tap ids are refused.
    if (object != kAudioObjectSystemObject && !present_device(object)) return kAudioHardwareBadObjectError;
    // `since` takes the current queued sequence number, so the notify thread skips every change
    // queued before this registration, delivered yet or not.
    listeners_.push_back(
        std::make_shared<ListenerRecord>(ListenerRecord{object, *address, std::move(block), queued_seq_}));
    return 0;
  }

  OSStatus remove_listener(AudioObjectID object, const AudioObjectPropertyAddress* address, DispatchQueue* queue,
                           const AudioObjectPropertyListenerBlock& block) {
    if (!address || !block) return kAudio_ParamError;
    if (queue) return kAudioHardwareUnsupportedOperationError;
    std::unique_lock lock(m_);
    if (auto st = take_failure_locked(Call::RemovePropertyListener, address->selector)) return *st;
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](auto& r) {
      // Matched by the identity of the block's callable (block.get()), so removal needs a copy of
      // the block that was added, not an equal one.
      return r->object == object && r->address == *address && r->block.get() == block.get();
    });
    if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
    auto record = *it;
    // Marked before erasing, so a notify thread already holding this record in its target list
    // skips it.
    record->removed = true;
    listeners_.erase(it);
    // A block running right now finishes before removal returns, unless it is the one removing itself.
    if (std::this_thread::get_id() != notify_thread_.get_id())
      dispatch_cv_.wait(lock, [&] { return dispatching_ != record.get(); });
    return 0;
  }

  // ---- I/O procs ----
  OSStatus create_proc(AudioDeviceIOProcID* out, AudioObjectID device, DispatchQueue* queue,
                       AudioDeviceIOBlock block) {
    if (!out || !block) return kAudio_ParamError;
    if (queue) return kAudioHardwareUnsupportedOperationError;
    std::lock_guard lock(m_);
    // Proc calls arm and match failures by call only, with selector 0.
    if (auto st = take_failure_locked(Call::CreateIOProc, 0)) return *st;
    Device* d = present_device(device);
    if (!d) return kAudioHardwareBadDeviceError;
    auto record = std::make_shared<IOProcRecord>();
    // Proc ids come from one counter across all devices, start at 1 and are never reused.
    record->id = next_proc_id_++;
    record->block = std::move(block);
    d->procs.push_back(record);
    *out = record->id;
    return 0;
  }

  OSStatus destroy_proc(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::unique_lock lock(m_);
    if (auto st = take_failure_locked(Call::DestroyIOProc, 0)) return *st;
    auto [d, record] = find_proc(device, proc);
    if (!record) return kAudioHardwareIllegalOperationError;
    // Taken before the flags change, to tell whether this destroy is what stops the device.
    bool was_running = is_running(*d);
    record->started = false;
    record->destroyed = true;
    // Inside its own device's cycle the record cannot be erased, since the cycle still holds its
    // raw pointer; the cycle erases it at the end through `purge`. Elsewhere any cycle on another
    // thread is waited out first.
    if (d->in_cycle && d->cycling_thread == std::this_thread::get_id()) {
      d->purge = true;
    } else {
      wait_cycle_locked(lock, *d);
      std::erase_if(d->procs, [&](auto& p) { return p.get() == record; });
    }
    // Only a device this destroy made idle loses its I/O thread and tells 'gone' listeners.
    if (was_running) ran_down_locked(lock, *d);
    return 0;
  }

  OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::unique_lock lock(m_);
    if (auto st = take_failure_locked(Call::DeviceStart, 0)) return *st;
    auto [d, record] = find_proc(device, proc);
    // Starting a started proc succeeds at once, before the device's alive state is checked.
    if (record && record->started) return 0;
    if (!d || !d->present || !d->alive) return kAudioHardwareBadDeviceError;
    if (!record) return kAudioHardwareIllegalOperationError;
    bool was_running = is_running(*d);
    // The 'gone' notification is only queued on the change from idle to busy, so a device other
    // processes already read gets none.
    bool was_busy = running_somewhere(*d);
    record->started = true;
    if (!was_running) {
      // Stale audio in the driver's loopback must not reach a fresh start of either end.
      if (d->driver) loopback_clear();
      // In clocked mode the first started proc spawns the I/O thread; if no thread can be made,
      // the start is undone and fails. devices_.at gives the shared_ptr the thread keeps.
      if (clocked_ && !spawn_io_locked(devices_.at(device))) {
        record->started = false;
        return kAudioHardwareUnspecifiedError;
      }
    }
    if (!was_busy) notify_locked(d->id, kAudioDevicePropertyDeviceIsRunningSomewhere);
    return 0;
  }

  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::unique_lock lock(m_);
    if (auto st = take_failure_locked(Call::DeviceStop, 0)) return *st;
    auto [d, record] = find_proc(device, proc);
    // An unknown device gives a bad-device error; a known device with an unknown or destroyed proc
    // gives an illegal-operation error.
    if (!record) return d ? kAudioHardwareIllegalOperationError : kAudioHardwareBadDeviceError;
    // Stopping a stopped proc succeeds and changes nothing.
    if (!record->started) return 0;
    record->started = false;
    // `started` is cleared before waiting, so a cycle on another thread skips this proc if it has
    // not reached it, and stop returns only when that cycle ends. Inside its own cycle stop cannot
    // wait for itself.
    if (!(d->in_cycle && d->cycling_thread == std::this_thread::get_id())) wait_cycle_locked(lock, *d);
    ran_down_locked(lock, *d);
    return 0;
  }

  // ---- process taps and aggregate devices ----
  OSStatus create_tap(const CATapDescription* description, AudioObjectID* out) {
    if (!description || !out) return kAudio_ParamError;
    std::lock_guard lock(m_);
    if (auto st = take_failure_locked(Call::CreateProcessTap, 0)) return *st;
    auto tap = std::make_shared<TapRecord>();
    tap->id = next_object_id_++;
    tap->uid = tap_uid(tap->id);
    tap->excluded = description->processes();
    // This process's object is made on first use, the same id the PID translation returns.
    tap->hears_self = tap->hears(own_process_locked());
    // Each heard application contributes a copy of its feed as it is now; later play calls replace
    // the copies.
    for (auto& [pid, app] : apps_)
      if (tap->hears(app.object)) tap->voices.push_back({pid, app.feed});
    taps_.push_back(std::move(tap));
    *out = taps_.back()->id;
    return 0;
  }

  OSStatus destroy_tap(AudioObjectID id) {
    std::lock_guard lock(m_);
    if (auto st = take_failure_locked(Call::DestroyProcessTap, 0)) return *st;
    auto it = std::find_if(taps_.begin(), taps_.end(), [&](auto& t) { return t->id == id; });
    if (it == taps_.end()) return kAudioHardwareBadObjectError;
    // The tap dies before leaving the list; an aggregate device around it keeps the record through
    // its shared_ptr and delivers silence from then on.
    kill_tap_locked(**it);
    taps_.erase(it);
    return 0;
  }

  OSStatus create_aggregate(cf::CFDictionaryRef description, AudioObjectID* out) {
    // The description is checked before the HAL mutex is taken, since these lookups touch only CF
    // values.
    if (!description || !out || cf::CFGetTypeID(description) != cf::CFTypeID::Dictionary) return kAudio_ParamError;
    cf::CFTypeRef uid = dictionary_value(description, kAudioAggregateDeviceUIDKey);
    cf::CFTypeRef name = dictionary_value(description, kAudioAggregateDeviceNameKey);
    cf::CFTypeRef is_private = dictionary_value(description, kAudioAggregateDeviceIsPrivateKey);
    cf::CFTypeRef taps = dictionary_value(description, kAudioAggregateDeviceTapListKey);
    if (!is_string(uid) || cf::string_text(uid).empty() || (name && !is_string(name)))
      return kAudioHardwareIllegalOperationError;
    auto hidden = truth(is_private);
    // `hidden` is none only for a private flag that is neither boolean nor number; a missing or
    // false flag makes a visible device that joins the device list and queues a devices
    // notification.
    if (!hidden) return kAudioHardwareIllegalOperationError;
    // Only an aggregate device around exactly one tap (no sub-devices) is simulated.
    if (!taps || cf::CFGetTypeID(taps) != cf::CFTypeID::Array || cf::CFArrayGetCount(taps) != 1)
      return kAudioHardwareUnsupportedOperationError;
    cf::CFTypeRef entry = cf::CFArrayGetValueAtIndex(taps, 0);
    if (!entry || cf::CFGetTypeID(entry) != cf::CFTypeID::Dictionary) return kAudioHardwareIllegalOperationError;
    cf::CFTypeRef tap_uid_value = dictionary_value(entry, kAudioSubTapUIDKey);
    if (!is_string(tap_uid_value)) return kAudioHardwareIllegalOperationError;

    std::lock_guard lock(m_);
    if (auto st = take_failure_locked(Call::CreateAggregateDevice, 0)) return *st;
    std::string uid_text = cf::string_text(uid);
    // The UID must not match any present device.
    if (by_uid(uid_text)) return kAudioHardwareIllegalOperationError;
    std::string wanted_tap = cf::string_text(tap_uid_value);
    auto tap = std::find_if(taps_.begin(), taps_.end(), [&](auto& t) { return t->uid == wanted_tap; });
    if (tap == taps_.end()) return kAudioHardwareIllegalOperationError;

    DeviceSpec spec;
    spec.uid = uid_text;
    if (name) spec.name = cf::string_text(name);
    spec.transport = kAudioDeviceTransportTypeAggregate;
    spec.nominal_rate = tap_rate_;
    spec.input_buffers = {tap_channels_};
    // Cycles of 10 ms: 48000 Hz gives 480 frames and 44100 Hz gives 441. set_tap_format caps the
    // rate at 384000, which gives 3840 frames, within kMaxBufferFrames.
    spec.buffer_frames = static_cast<std::uint32_t>(std::lround(tap_rate_ / kAggregateCyclesPerSecond));
    auto d = make_device_locked(spec, false);
    d->tap = *tap;
    d->is_private = *hidden;
    d->feed.kind = Feed::Kind::Tap;
    // Per-voice render scratch, the size of the input buffer so it never has to grow.
    d->tap_scratch.assign(d->in_interleaved.size(), 0.0f);
    if (!d->is_private) notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    *out = d->id;
    return 0;
  }

  OSStatus destroy_aggregate(AudioObjectID id) {
    std::unique_lock lock(m_);
    if (auto st = take_failure_locked(Call::DestroyAggregateDevice, 0)) return *st;
    auto it = devices_.find(id);
    // Only present aggregate devices around a tap can be destroyed here.
    if (it == devices_.end() || !it->second->present) return kAudioHardwareBadObjectError;
    if (!it->second->tap) return kAudioHardwareIllegalOperationError;
    auto d = it->second;
    // retire_locked waits out a running cycle and stops the I/O thread before the record can be
    // erased.
    retire_locked(lock, *d);
    if (!d->is_private) notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // Gone for good: nothing may look it up again, so it need not be kept once no proc refers to it.
    if (d->procs.empty()) devices_.erase(id);
    return 0;
  }

  // ---- other applications ----
  Result<std::int32_t> start_application(std::string_view name) {
    std::lock_guard lock(m_);
    std::int32_t pid = next_pid_++;
    // Application ids skip this process's id, which the PID translation maps to the own process
    // object.
    if (pid == ::getpid()) pid = next_pid_++;
    // A new application starts silent until a play call.
    Application app{std::string(name), next_object_id_++, Feed{}};
    for (auto& tap : taps_) {
      if (!tap->hears(app.object)) continue;
      std::lock_guard tap_lock(tap->mutex);
      tap->voices.push_back({pid, app.feed});
    }
    apps_.emplace(pid, std::move(app));
    return pid;
  }

  Status stop_application(std::int32_t pid) {
    std::lock_guard lock(m_);
    // erase returns the count removed, so 0 means the pid was unknown.
    if (!apps_.erase(pid)) return fail("no application with process id " + std::to_string(pid));
    for (auto& tap : taps_) {
      std::lock_guard tap_lock(tap->mutex);
      std::erase_if(tap->voices, [&](auto& v) { return v.pid == pid; });
    }
    return ok();
  }

  Status play(std::int32_t pid, Feed feed) {
    std::lock_guard lock(m_);
    auto it = apps_.find(pid);
    if (it == apps_.end()) return fail("no application with process id " + std::to_string(pid));
    // Every tap's voice gets a fresh copy, so a new feed restarts its phase and position there
    // too.
    it->second.feed = std::move(feed);
    for (auto& tap : taps_) {
      std::lock_guard tap_lock(tap->mutex);
      for (auto& v : tap->voices)
        if (v.pid == pid) v.feed = it->second.feed;
    }
    return ok();
  }

  Status set_tap_format(double rate, std::uint32_t channels) {
    // !(rate > 0) also refuses NaN.
    if (!(rate > 0) || rate > 384000) return fail("tap rate must be positive and at most 384 kHz");
    if (channels == 0 || channels > 32) return fail("a tap has 1 to 32 channels");
    std::lock_guard lock(m_);
    // Changes what 'tfmt' reports at once for existing taps too; only aggregate devices made later
    // use the new format.
    tap_rate_ = rate;
    tap_channels_ = channels;
    return ok();
  }

  // ---- control ----
  Result<AudioObjectID> add_device(const DeviceSpec& spec, bool driver) {
    std::lock_guard lock(m_);
    return add_device_locked(spec, driver);
  }

  Status remove_device(std::string_view uid) {
    std::unique_lock lock(m_);
    Device* d = by_uid(uid);
    if (!d) return fail("no device with UID " + std::string(uid));
    // Retired first, so the device is already not present when defaults are cleared and the list
    // notification goes out.
    retire_locked(lock, *d);
    // Defaults are stored as UIDs, so comparing with the removed UID finds a default that named
    // it.
    if (default_input_ == uid) {
      default_input_.reset();
      notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
    }
    if (default_output_ == uid) {
      default_output_.reset();
      notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    }
    notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return ok();
  }

  Status set_alive(std::string_view uid, bool alive) {
    std::lock_guard lock(m_);
    Device* d = by_uid(uid);
    if (!d) return fail("no device with UID " + std::string(uid));
    if (d->alive != alive) {
      d->alive = alive;
      // Only a change queues a notification.
      notify_locked(d->id, kAudioDevicePropertyDeviceIsAlive);
    }
    return ok();
  }

  Status set_rate(std::string_view uid, double rate) {
    // Refuses zero, negative rates and NaN.
    if (!(rate > 0)) return fail("nominal rate must be positive");
    std::lock_guard lock(m_);
    Device* d = by_uid(uid);
    if (!d) return fail("no device with UID " + std::string(uid));
    // Only the value changes; the played ring keeps the size made from the rate the device was
    // added with.
    if (d->rate != rate) {
      d->rate = rate;
      notify_locked(d->id, kAudioDevicePropertyNominalSampleRate);
    }
    return ok();
  }

  Status set_default(bool input, std::optional<std::string_view> uid) {
    std::lock_guard lock(m_);
    // Only a present device can become a default; none clears the slot.
    if (uid && !by_uid(*uid)) return fail("no device with UID " + std::string(*uid));
    // Reads resolve the UID each time, so after a service restart the default reports the new id
    // of the device with that UID.
    auto& slot = input ? default_input_ : default_output_;
    std::optional<std::string> next = uid ? std::optional<std::string>(std::string(*uid)) : std::nullopt;
    if (slot != next) {
      slot = std::move(next);
      notify_locked(kAudioObjectSystemObject,
                    input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice);
    }
    return ok();
  }

  std::optional<AudioObjectID> device_id(std::string_view uid) {
    std::lock_guard lock(m_);
    Device* d = by_uid(uid);
    return d ? std::optional<AudioObjectID>(d->id) : std::nullopt;
  }

  Status set_other_readers(std::string_view uid, std::uint32_t readers) {
    std::lock_guard lock(m_);
    Device* d = by_uid(uid);
    if (!d) return fail("no device with UID " + std::string(uid));
    // Compared before and after, so only a change of running-somewhere notifies: 0 to 2 readers on
    // an idle device notifies, 2 to 3 does not.
    bool before = running_somewhere(*d);
    d->other_readers = readers;
    if (before != running_somewhere(*d)) notify_locked(d->id, kAudioDevicePropertyDeviceIsRunningSomewhere);
    return ok();
  }

  Status set_feed(std::string_view uid, Feed feed) {
    std::shared_ptr<Device> d;
    {
      std::lock_guard lock(m_);
      // Only the lookup holds the HAL mutex; the feed is swapped under the feed mutex, which
      // fill_input holds while rendering, so a new feed never lands mid-buffer.
      d = shared_by_uid(uid);
    }
    if (!d) return fail("no device with UID " + std::string(uid));
    if (d->in_channels == 0) return fail("device " + std::string(uid) + " has no input");
    if (d->tap) return fail("device " + std::string(uid) + " carries its tap's audio");
    std::lock_guard feed_lock(d->feed_mutex);
    d->feed = std::move(feed);
    return ok();
  }

  std::vector<float> take_played(std::string_view uid) {
    std::shared_ptr<Device> d;
    {
      std::lock_guard lock(m_);
      d = shared_by_uid(uid);
    }
    if (!d) return {};
    std::lock_guard played_lock(d->played_mutex);
    // Returns everything buffered and empties the ring; the vector is sized to the count pop then
    // takes.
    std::vector<float> out(d->played.size());
    d->played.pop(out.data(), out.size());
    return out;
  }

  void restart_service() {
    std::unique_lock lock(m_);
    // Collected first, because make_device_locked inserts into devices_, which this loop would
    // otherwise be walking.
    std::vector<std::shared_ptr<Device>> old;
    for (auto& [id, d] : devices_)
      if (d->present) old.push_back(d);
    for (auto& d : old) {
      // Each old device dies and leaves; its record stays in the map as not present, so its old id
      // answers with bad-object errors.
      retire_locked(lock, *d);
      // Taps and the aggregate devices around them die with the service.
      if (d->tap) continue;
      auto reborn = make_device_locked(d->spec, d->driver);
      reborn->rate = d->rate;
      reborn->buffer_frames = d->buffer_frames;
      // Alive again even if it was dead; rate, buffer size, readers and feed carry over, but procs
      // do not.
      reborn->alive = true;
      reborn->other_readers = d->other_readers;
      // retire_locked already stopped the old I/O thread; the feed is still moved under its mutex.
      std::lock_guard feed_lock(d->feed_mutex);
      reborn->feed = std::move(d->feed);
    }
    for (auto& tap : taps_) kill_tap_locked(*tap);
    taps_.clear();
    // This process gets a new process object on next use; every application gets a new one now.
    own_process_ = kAudioObjectUnknown;
    for (auto& [pid, app] : apps_) app.object = next_object_id_++;
    // Driver devices were recreated above, so the scan only adds missing ones or retires them if
    // the driver is gone.
    scan_driver();
    // Queued in this order, so listeners hear the restart before the device list and defaults.
    notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
    notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
    notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }

  void reset() {
    std::unique_lock lock(m_);
    for (auto& [id, d] : devices_) {
      // Every proc is stopped so no new cycle starts, a running one is waited out, then the I/O
      // thread is joined; only then may the devices be dropped.
      for (auto& p : d->procs) p->started = false;
      wait_cycle_locked(lock, *d);
      stop_io_locked(lock, *d);
    }
    devices_.clear();
    // Marked so a notify thread holding a copied target list skips them.
    for (auto& r : listeners_) r->removed = true;
    listeners_.clear();
    drop_events_locked();
    // A block still running finishes before the rest of the state goes.
    dispatch_cv_.wait(lock, [&] { return dispatching_ == nullptr; });
    failures_.clear();
    default_input_.reset();
    default_output_.reset();
    for (auto& tap : taps_) kill_tap_locked(*tap);
    taps_.clear();
    apps_.clear();
    own_process_ = kAudioObjectUnknown;
    // Pids start over, but object ids keep counting.
    next_pid_ = kFirstApplicationPid;
    tap_rate_ = kDefaultTapRate;
    tap_channels_ = 1;
    loopback_clear();
    // Rescanning adds the driver's devices again and queues a devices notification; the second
    // drop discards it.
    scan_driver();
    drop_events_locked();
  }

  // Queued notifications that nobody will hear count as delivered, so flush_notifications does not wait.
  void drop_events_locked() {
    // Example: 7 queued, 4 delivered and 3 in the queue: delivered_seq_ becomes 7, so a flush
    // waiting for 7 returns.
    delivered_seq_ += events_.size();
    events_.clear();
    dispatch_cv_.notify_all();
  }

  void use_clocked(Clock* clock) {
    std::unique_lock lock(m_);
    // Each I/O thread reads the clock once when it starts, so all are stopped and running devices
    // get new threads on the new clock.
    for (auto& [id, d] : devices_) stop_io_locked(lock, *d);
    clocked_ = clock != nullptr;
    // Stepped mode forgets the caller's clock, which may not outlive it.
    clock_ = clock ? clock : &system_clock();
    if (clocked_)
      for (auto& [id, d] : devices_)
        if (d->present && is_running(*d)) spawn_io_locked(d);
  }

  bool run_cycle(AudioObjectID id) {
    std::shared_ptr<Device> d;
    {
      std::lock_guard lock(m_);
      auto it = devices_.find(id);
      // Works in either mode; a device already in a cycle, for example on its clocked thread,
      // makes cycle return false.
      if (it == devices_.end()) return false;
      d = it->second;
    }
    return cycle(*d);
  }

  void flush_notifications() {
    std::unique_lock lock(m_);
    // Only notifications queued before the call are waited for.
    std::uint64_t target = queued_seq_;
    dispatch_cv_.wait(lock, [&] { return delivered_seq_ >= target; });
  }

  control::LiveCounts counts() {
    std::lock_guard lock(m_);
    control::LiveCounts c;
    c.listeners = listeners_.size();
    for (auto& [id, d] : devices_)
      for (auto& p : d->procs) {
        // A destroyed proc still waiting for its cycle's purge is no longer counted.
        if (p->destroyed) continue;
        ++c.io_procs;
        if (p->started) ++c.running_io_procs;
      }
    c.cf_objects = cf::live_objects();
    c.cf_strings = cf::live_strings();
    c.converters = g_live_converters.load();
    c.taps = taps_.size();
    for (auto& [id, d] : devices_)
      if (d->tap && d->present) ++c.aggregate_devices;
    return c;
  }

 private:
  // ---- reads ----
  OSStatus read_locked(AudioObjectID object, const AudioObjectPropertyAddress& a, std::uint32_t qualifier_size,
                       const void* qualifier, void* out, std::uint32_t* io_size, bool size_only) {
    // size_only reports the size; otherwise the buffer must hold the whole value, and *io_size
    // becomes the bytes written.
    auto put = [&](const void* value, std::uint32_t size) -> OSStatus {
      if (size_only) {
        *io_size = size;
        return 0;
      }
      if (*io_size < size) return kAudioHardwareBadPropertySizeError;
      std::memcpy(out, value, size);
      *io_size = size;
      return 0;
    };
    auto put_u32 = [&](std::uint32_t v) { return put(&v, 4); };
    // Each read returns a new string that the caller owns and must release; the buffer is checked
    // before it is made, so a short buffer leaks nothing.
    auto put_string = [&](const std::string& text) -> OSStatus {
      if (size_only) {
        *io_size = sizeof(cf::CFStringRef);
        return 0;
      }
      if (*io_size < sizeof(cf::CFStringRef)) return kAudioHardwareBadPropertySizeError;
      cf::CFStringRef s = cf::CFStringCreateWithBytes(text.data(), static_cast<cf::CFIndex>(text.size()),
                                                      cf::kCFStringEncodingUTF8);
      return put(&s, sizeof s);
    };

    // Each object has only the main element.
    if (a.element != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
    if (object == kAudioObjectSystemObject) {
      switch (a.selector) {
        case kAudioHardwarePropertyDevices: {
          std::vector<AudioObjectID> ids;
          for (auto& [id, d] : devices_)
            if (d->present && !d->is_private) ids.push_back(id);
          auto bytes = static_cast<std::uint32_t>(ids.size() * 4);
          if (size_only) {
            *io_size = bytes;
            return 0;
          }
          // The list is cut to the whole ids that fit rather than failing: a 10-byte buffer and
          // five devices write two ids and set *io_size to 8.
          std::uint32_t n = std::min<std::uint32_t>(*io_size / 4, static_cast<std::uint32_t>(ids.size()));
          if (n > 0) std::memcpy(out, ids.data(), n * 4);
          *io_size = n * 4;
          return 0;
        }
        case kAudioHardwarePropertyDefaultInputDevice:
        case kAudioHardwarePropertyDefaultOutputDevice: {
          auto& uid = a.selector == kAudioHardwarePropertyDefaultInputDevice ? default_input_ : default_output_;
          Device* d = uid ? by_uid(*uid) : nullptr;
          // No default, or one whose UID no present device has, reads as kAudioObjectUnknown.
          return put_u32(d ? d->id : kAudioObjectUnknown);
        }
        case kAudioHardwarePropertyTranslateUIDToDevice: {
          // The qualifier holds the CFStringRef itself, passed by address; the caller keeps
          // ownership.
          if (qualifier_size != sizeof(cf::CFStringRef) || !qualifier) return kAudioHardwareBadPropertySizeError;
          // The size query does not look at the string.
          if (size_only) return put_u32(0);
          cf::CFStringRef s;
          std::memcpy(&s, qualifier, sizeof s);
          if (!s || cf::CFGetTypeID(s) != cf::CFTypeID::String) return kAudioHardwareIllegalOperationError;
          Device* d = by_uid(cf::string_text(s));
          // An unknown UID succeeds with kAudioObjectUnknown.
          return put_u32(d ? d->id : kAudioObjectUnknown);
        }
        case kAudioHardwarePropertyTranslatePIDToProcessObject: {
          if (qualifier_size != sizeof(std::int32_t) || !qualifier) return kAudioHardwareBadPropertySizeError;
          if (size_only) return put_u32(0);
          std::int32_t pid;
          std::memcpy(&pid, qualifier, sizeof pid);
          // An unknown pid succeeds with kAudioObjectUnknown; this process's pid gets its own
          // object, made on first use.
          return put_u32(process_object_locked(pid));
        }
        default:
          return kAudioHardwareUnknownPropertyError;
      }
    }

    // Taps share the id counter with devices, so tap ids are checked before the device lookup; a
    // tap answers only its UID and format.
    for (auto& tap : taps_) {
      if (tap->id != object) continue;
      switch (a.selector) {
        case kAudioTapPropertyUID:
          return put_string(tap->uid);
        case kAudioTapPropertyFormat: {
          // Packed 32-bit float frames in the current tap format: two channels give 8 bytes per
          // frame.
          AudioStreamBasicDescription format;
          format.sample_rate = tap_rate_;
          format.format_id = kAudioFormatLinearPCM;
          format.format_flags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
          format.bytes_per_packet = 4 * tap_channels_;
          format.frames_per_packet = 1;
          format.bytes_per_frame = 4 * tap_channels_;
          format.channels_per_frame = tap_channels_;
          format.bits_per_channel = 32;
          return put(&format, sizeof format);
        }
        default:
          return kAudioHardwareUnknownPropertyError;
      }
    }

    Device* d = present_device(object);
    if (!d) return kAudioHardwareBadObjectError;
    // Selectors the spec lists as unreadable fail in every scope.
    if (std::find(d->spec.unreadable.begin(), d->spec.unreadable.end(), a.selector) != d->spec.unreadable.end())
      return kAudioHardwareUnknownPropertyError;
    switch (a.selector) {
      case kAudioDevicePropertyDeviceUID:
        return put_string(d->spec.uid);
      case kAudioObjectPropertyName:
        // A spec without a name makes the name unreadable.
        if (!d->spec.name) return kAudioHardwareUnknownPropertyError;
        return put_string(*d->spec.name);
      case kAudioDevicePropertyStreamConfiguration: {
        std::vector<std::uint32_t> layout;
        // Input scope gives one buffer per entry of input_buffers, output scope one buffer or
        // none; any other scope is refused.
        if (a.scope == kAudioObjectPropertyScopeInput) {
          layout = d->spec.input_buffers;
        } else if (a.scope == kAudioObjectPropertyScopeOutput) {
          if (d->spec.output_channels > 0) layout.push_back(d->spec.output_channels);
        } else {
          return kAudioHardwareUnknownPropertyError;
        }
        auto n = static_cast<std::uint32_t>(layout.size());
        auto bytes = static_cast<std::uint32_t>(audio_buffer_list_size(n));
        if (size_only) {
          *io_size = bytes;
          return 0;
        }
        if (*io_size < bytes) return kAudioHardwareBadPropertySizeError;
        // Only channel counts are filled; sizes and data pointers stay zero.
        std::memset(out, 0, bytes);
        auto* list = static_cast<AudioBufferList*>(out);
        list->number_buffers = n;
        for (std::uint32_t i = 0; i < n; ++i) audio_buffer_at(list, i)->number_channels = layout[i];
        *io_size = bytes;
        return 0;
      }
      case kAudioDevicePropertyTransportType:
        return put_u32(d->spec.transport);
      case kAudioDevicePropertyNominalSampleRate:
        // Read as an 8-byte double.
        return put(&d->rate, sizeof d->rate);
      case kAudioDevicePropertyDeviceIsAlive:
        return put_u32(d->alive ? 1 : 0);
      case kAudioDevicePropertyBufferFrameSize:
        return put_u32(d->buffer_frames);
      case kAudioDevicePropertyDeviceIsRunningSomewhere:
        // Includes other processes' readers.
        return put_u32(running_somewhere(*d) ? 1 : 0);
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  // ---- processes and taps ----
  AudioObjectID own_process_locked() {
    if (own_process_ == kAudioObjectUnknown) own_process_ = next_object_id_++;
    return own_process_;
  }
  AudioObjectID process_object_locked(std::int32_t pid) {
    if (pid == ::getpid()) return own_process_locked();
    auto it = apps_.find(pid);
    return it != apps_.end() ? it->second.object : kAudioObjectUnknown;
  }
  // An aggregate device around a dead tap delivers silence.
  static void kill_tap_locked(TapRecord& tap) {
    std::lock_guard tap_lock(tap.mutex);
    tap.alive = false;
  }
  static std::string tap_uid(AudioObjectID id) {
    char text[40];
    // The id becomes the last 12 hex digits, so distinct ids give distinct UIDs: 42 ends in
    // 00000000002A.
    std::snprintf(text, sizeof text, "7A9D3C10-5E4B-4F21-9C6A-%012X", static_cast<unsigned>(id));
    return text;
  }
  static bool is_string(cf::CFTypeRef value) { return value && cf::CFGetTypeID(value) == cf::CFTypeID::String; }
  // The value under a text key; not retained for the caller.
  static cf::CFTypeRef dictionary_value(cf::CFDictionaryRef dictionary, const char* key) {
    // A temporary key, released before returning; the value belongs to the dictionary and is valid
    // only while it is.
    cf::CFStringRef k = cf::CFStringCreateWithCString(key, cf::kCFStringEncodingUTF8);
    cf::CFTypeRef value = cf::CFDictionaryGetValue(dictionary, k);
    cf::CFRelease(k);
    return value;
  }
  // A boolean or number as a flag (absent: false); none for any other type.
  static std::optional<bool> truth(cf::CFTypeRef value) {
    if (!value) return false;
    if (cf::CFGetTypeID(value) == cf::CFTypeID::Boolean) return cf::CFBooleanGetValue(value);
    if (cf::CFGetTypeID(value) == cf::CFTypeID::Number) {
      double v = 0;
      // Any number reads as Float64; 0 is false, anything else true.
      if (!cf::CFNumberGetValue(value, cf::CFNumberType::Float64, &v)) return std::nullopt;
      return v != 0;
    }
    return std::nullopt;
  }

  // ---- devices ----
  Device* present_device(AudioObjectID id) {
    auto it = devices_.find(id);
    // Retired devices stay in the map but are invisible here.
    return it != devices_.end() && it->second->present ? it->second.get() : nullptr;
  }
  std::shared_ptr<Device> shared_by_uid(std::string_view uid) {
    for (auto& [id, d] : devices_)
      if (d->present && d->spec.uid == uid) return d;
    return nullptr;
  }
  Device* by_uid(std::string_view uid) { return shared_by_uid(uid).get(); }

  // Searches every device, present or not, so procs on a retired device can still be stopped and
  // destroyed; the device comes back even without a matching proc, so callers can tell which was
  // wrong.
  std::pair<Device*, IOProcRecord*> find_proc(AudioObjectID device, AudioDeviceIOProcID proc) {
    auto it = devices_.find(device);
    if (it == devices_.end()) return {nullptr, nullptr};
    for (auto& p : it->second->procs)
      if (p->id == proc && !p->destroyed) return {it->second.get(), p.get()};
    return {it->second.get(), nullptr};
  }

  // Other readers count even for a device that is no longer present.
  bool running_somewhere(const Device& d) const { return d.other_readers > 0 || (d.present && is_running(d)); }

  std::shared_ptr<Device> make_device_locked(const DeviceSpec& spec, bool driver) {
    auto d = std::make_shared<Device>();
    d->id = next_object_id_++;
    d->spec = spec;
    d->driver = driver;
    d->rate = spec.nominal_rate;
    // Clamped into 15 to kMaxBufferFrames: a spec of 8 gives 15.
    d->buffer_frames = std::clamp<std::uint32_t>(spec.buffer_frames, 15, kMaxBufferFrames);
    for (auto c : spec.input_buffers) d->in_channels += c;
    d->in_interleaved.assign(static_cast<std::size_t>(kMaxBufferFrames) * d->in_channels, 0.0f);
    d->in_data.assign(d->in_interleaved.size(), 0.0f);
    auto n_in = static_cast<std::uint32_t>(spec.input_buffers.size());
    // Rounded up to whole 8-byte words.
    d->in_list_words.assign((audio_buffer_list_size(n_in) + 7) / 8, 0);
    d->out_mix.assign(static_cast<std::size_t>(kMaxBufferFrames) * spec.output_channels, 0.0f);
    d->out_scratch.assign(d->out_mix.size(), 0.0f);
    d->out_list_words.assign((audio_buffer_list_size(1) + 7) / 8, 0);
    // Example: 10 s at 48000 Hz stereo holds 960000 floats; rates below 8000 are sized as 8000,
    // and a device without output gets a zero-capacity ring that drops every push.
    auto played = static_cast<std::size_t>(control::kPlayedSeconds) *
                  static_cast<std::size_t>(std::max(spec.nominal_rate, 8000.0)) * spec.output_channels;
    d->played = FloatRing(played);
    // The driver's microphone hears the loopback ring that the driver's sink fills.
    if (driver && spec.uid == driver::kMicUid) d->feed.kind = Feed::Kind::Loopback;
    devices_.emplace(d->id, d);
    return d;
  }

  Result<AudioObjectID> add_device_locked(const DeviceSpec& spec, bool driver) {
    if (spec.uid.empty()) return fail("a device needs a UID");
    // Only present devices block the UID.
    if (by_uid(spec.uid)) return fail("a device with UID " + spec.uid + " exists");
    if (!(spec.nominal_rate > 0)) return fail("nominal rate must be positive");
    for (auto c : spec.input_buffers)
      if (c == 0) return fail("an input buffer needs at least one channel");
    auto d = make_device_locked(spec, driver);
    notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return d->id;
  }

  // The device dies and leaves: its id stops answering and its I/O stops.
  void retire_locked(std::unique_lock<std::mutex>& lock, Device& d) {
    // Taken before `present` is cleared, because running_somewhere depends on it.
    bool busy = running_somewhere(d);
    if (d.alive) {
      d.alive = false;
      notify_locked(d.id, kAudioDevicePropertyDeviceIsAlive);
    }
    d.present = false;
    if (busy) notify_locked(d.id, kAudioDevicePropertyDeviceIsRunningSomewhere);
    // A cycle in progress is waited out and the I/O thread stopped, so no block of this device
    // runs after return unless the caller is that block.
    wait_cycle_locked(lock, d);
    stop_io_locked(lock, d);
  }

  void scan_driver() {
    // Runs at construction, reset and restart: installed driver devices missing from the list are
    // added, and when the driver is gone its devices are marked dead and not present.
    bool installed = driver::installed_version().has_value();
    for (auto spec : {driver::sink_spec(), driver::mic_spec()}) {
      Device* d = by_uid(spec.uid);
      if (installed && !d) {
        (void)add_device_locked(spec, true);
      } else if (!installed && d && d->driver) {
        d->alive = false;
        notify_locked(d->id, kAudioDevicePropertyDeviceIsAlive);
        d->present = false;
        notify_locked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
      }
    }
  }

  // ---- I/O ----
  void wait_cycle_locked(std::unique_lock<std::mutex>& lock, Device& d) {
    // On the cycling thread the cycle cannot end while it waits, so waiting would never finish.
    if (d.cycling_thread == std::this_thread::get_id()) return;
    cycle_cv_.wait(lock, [&] { return !d.in_cycle; });
  }

  // After a proc stopped or went: a device that no longer runs loses its I/O thread and tells 'gone' listeners.
  void ran_down_locked(std::unique_lock<std::mutex>& lock, Device& d) {
    if (is_running(d)) return;
    // A retired device already told 'gone' listeners in retire_locked, and other readers keep the
    // device busy, so neither notifies here.
    if (d.other_readers == 0 && d.present) notify_locked(d.id, kAudioDevicePropertyDeviceIsRunningSomewhere);
    stop_io_locked(lock, d);
  }

  bool spawn_io_locked(const std::shared_ptr<Device>& d) {
    if (d->io) return true;
    auto io = std::make_shared<IoThread>();
    // The thread holds the device and its IoThread by shared_ptr, so both outlive removal from the
    // map.
    auto thread = spawn_named("ca-io", [this, d, io] { io_loop(d, io); });
    if (!thread) return false;
    io->thread = std::move(*thread);
    d->io = io;
    return true;
  }

  void stop_io_locked(std::unique_lock<std::mutex>& lock, Device& d) {
    if (!d.io) return;
    auto io = std::move(d.io);
    io->exit = true;
    io_cv_.notify_all();
    // A block stopping its own device runs on this very thread, which cannot join itself, so it is
    // detached and its loop ends on `exit`.
    if (io->thread.get_id() == std::this_thread::get_id()) {
      io->thread.detach();
      return;
    }
    // Unlocked for the join because io_loop needs the HAL mutex to see `exit` and leave.
    lock.unlock();
    io->thread.join();
    lock.lock();
  }

  void io_loop(std::shared_ptr<Device> d, std::shared_ptr<IoThread> io) {
    std::unique_lock lock(m_);
    // Read once; use_clocked replaces the threads when the clock changes.
    Clock* clock = clock_;
    auto next = clock->now();
    while (!io->exit) {
      lock.unlock();
      cycle(*d);
      lock.lock();
      if (io->exit) break;
      double rate = d->rate > 0 ? d->rate : 48000.0;
      // The next cycle is due one buffer period later: 512 frames at 48000 Hz is about 10.67 ms.
      // Rate and frame size are read each cycle, so changes apply from the next wait.
      next += std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(d->buffer_frames / rate));
      auto now = clock->now();
      // More than 200 ms behind, the schedule restarts from now instead of running missed cycles
      // back to back.
      if (next + kIoCatchUpLimit < now) next = now;
      clock->wait_until(lock, io_cv_, next, [&] { return io->exit; });
    }
  }

  // One I/O cycle: fill the input, call every started proc with its own zeroed output, sum the outputs.
  // Allocates nothing.
  bool cycle(Device& d) {
    std::unique_lock lock(m_);
    // A retired, dead or already cycling device returns false, so two callers never overlap.
    if (!d.present || !d.alive || d.in_cycle) return false;
    std::size_t n = 0;
    for (auto& p : d.procs)
      if (p->started && !p->destroyed && n < kMaxProcsPerCycle) d.cycle_procs[n++] = p.get();
    if (n == 0) return false;
    d.in_cycle = true;
    d.cycling_thread = std::this_thread::get_id();
    const std::uint32_t frames = std::min(d.buffer_frames, kMaxBufferFrames);
    const double rate = d.rate;
    // Every timestamp given to the blocks carries the sample time at the start of this cycle.
    AudioTimeStamp now{d.sample_time, host_time_ns_locked()};
    d.sample_time += frames;
    // Blocks run without the HAL mutex, so they may call back into the HAL.
    lock.unlock();

    AudioBufferList* in = d.in_list();
    in->number_buffers = static_cast<std::uint32_t>(d.spec.input_buffers.size());
    if (d.in_channels > 0) {
      fill_input(d, frames, rate);
      std::size_t offset = 0;  // start of this buffer in in_data
      std::uint32_t first_channel = 0;
      // Example: input_buffers {2, 1} gives three interleaved channels; buffer 0 takes channels 0
      // and 1, buffer 1 takes channel 2 and starts 2 × frames samples into in_data.
      for (std::uint32_t b = 0; b < in->number_buffers; ++b) {
        std::uint32_t ch = d.spec.input_buffers[b];
        float* data = d.in_data.data() + offset;
        for (std::uint32_t f = 0; f < frames; ++f)
          for (std::uint32_t c = 0; c < ch; ++c)
            data[f * ch + c] = d.in_interleaved[static_cast<std::size_t>(f) * d.in_channels + first_channel + c];
        *audio_buffer_at(in, b) = AudioBuffer{ch, frames * ch * 4, data};
        offset += static_cast<std::size_t>(frames) * ch;
        first_channel += ch;
      }
    }

    const std::uint32_t out_ch = d.spec.output_channels;
    const std::size_t out_samples = static_cast<std::size_t>(frames) * out_ch;
    AudioBufferList* out = d.out_list();
    std::fill_n(d.out_mix.begin(), out_samples, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      IOProcRecord* p = d.cycle_procs[i];
      // Checked again: stop and destroy from another thread clear `started` before waiting, so a
      // proc stopped mid-cycle is skipped from then on.
      if (!p->started || p->destroyed) continue;
      if (out_ch > 0) {
        // Each proc writes a zeroed scratch of its own, which is then added to the mix, so outputs
        // sum.
        std::fill_n(d.out_scratch.begin(), out_samples, 0.0f);
        out->number_buffers = 1;
        *audio_buffer_at(out, 0) = AudioBuffer{out_ch, static_cast<std::uint32_t>(out_samples * 4), d.out_scratch.data()};
      } else {
        // A device without output gets an empty list and out_samples is 0, so nothing is summed.
        out->number_buffers = 0;
      }
      (*p->block)(&now, in, &now, out, &now);
      for (std::size_t k = 0; k < out_samples; ++k) d.out_mix[k] += d.out_scratch[k];
    }
    if (out_ch > 0) {
      {
        // Guarded by played_mutex alone, so take_played never waits on the HAL mutex.
        std::lock_guard played_lock(d.played_mutex);
        d.played.push(d.out_mix.data(), out_samples);
      }
      // Only the driver's sink fills the loopback.
      if (d.driver && d.spec.uid == driver::kSinkUid) loopback_push(d.out_mix.data(), frames, out_ch);
    }

    lock.lock();
    // Under the HAL mutex because it guards taps_. Driver devices are left out, so the sink's
    // audio reaches only the virtual microphone.
    if (out_ch > 0 && !d.driver) own_output_to_taps_locked(d.out_mix.data(), frames, out_ch);
    d.in_cycle = false;
    d.cycling_thread = {};
    if (d.purge) {
      d.purge = false;
      // Procs destroyed inside this cycle are erased now that no raw pointer to them is in use.
      std::erase_if(d.procs, [](auto& p) { return p->destroyed.load(); });
    }
    // Wakes wait_cycle_locked in stop, destroy and retire.
    cycle_cv_.notify_all();
    return true;
  }

  void fill_input(Device& d, std::uint32_t frames, double rate) {
    // Held for the whole render, so set_feed waits until this buffer is filled.
    std::lock_guard feed_lock(d.feed_mutex);
    Feed& feed = d.feed;
    float* buf = d.in_interleaved.data();
    const std::uint32_t ch = d.in_channels;
    const std::size_t total = static_cast<std::size_t>(frames) * ch;
    switch (feed.kind) {
      case Feed::Kind::Loopback: {
        std::lock_guard loop_lock(loop_mutex_);
        for (std::uint32_t f = 0; f < frames; ++f) {
          float v = 0.0f;
          // One mono sample per frame, copied to every channel; an empty ring leaves v at 0, so an
          // underrun is silence.
          loopback_.pop(&v, 1);
          for (std::uint32_t c = 0; c < ch; ++c) buf[f * ch + c] = v;
        }
        break;
      }
      case Feed::Kind::Tap: {
        std::fill_n(buf, total, 0.0f);
        TapRecord& tap = *d.tap;
        std::lock_guard tap_lock(tap.mutex);
        if (!tap.alive) break;
        float* scratch = d.tap_scratch.data();
        for (auto& voice : tap.voices) {
          // Each voice renders at the aggregate device's rate and is added, so applications mix by
          // plain addition.
          render_feed(voice.feed, scratch, frames, ch, rate);
          for (std::size_t i = 0; i < total; ++i) buf[i] += scratch[i];
        }
        for (std::uint32_t f = 0; f < frames; ++f) {
          float v = 0.0f;
          // This process's own output, one mono sample per frame, added to every channel; a
          // missing sample adds nothing.
          tap.own_output.pop(&v, 1);
          for (std::uint32_t c = 0; c < ch; ++c) buf[f * ch + c] += v;
        }
        break;
      }
      default:
        render_feed(feed, buf, frames, ch, rate);
        break;
    }
  }

  // What this process plays is heard, mixed to mono, by every tap that does not exclude it.
  void own_output_to_taps_locked(const float* data, std::uint32_t frames, std::uint32_t channels) {
    for (auto& tap : taps_) {
      if (!tap->hears_self) continue;
      std::lock_guard tap_lock(tap->mutex);
      for (std::uint32_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) sum += data[static_cast<std::size_t>(f) * channels + c];
        // Example: a stereo frame of 0.5 and -0.5 averages to 0. Each tap's ring keeps the newest
        // second at 48 kHz and drops older samples.
        float mono = sum / static_cast<float>(channels);
        tap->own_output.push(&mono, 1);
      }
    }
  }

  // The sink's first channel is what the microphone hears.
  void loopback_push(const float* data, std::uint32_t frames, std::uint32_t channels) {
    std::lock_guard loop_lock(loop_mutex_);
    // Only the first sample of each frame is kept.
    for (std::uint32_t f = 0; f < frames; ++f) loopback_.push(&data[static_cast<std::size_t>(f) * channels], 1);
  }
  void loopback_clear() {
    std::lock_guard loop_lock(loop_mutex_);
    loopback_.clear();
  }

  std::uint64_t host_time_ns_locked() const {
    // Stepped mode uses the steady clock.
    auto t = clocked_ ? clock_->now() : std::chrono::steady_clock::now();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }

  // ---- notifications ----
  void notify_locked(AudioObjectID object, AudioObjectPropertySelector selector) {
    ++queued_seq_;
    // Every notification uses the global scope and main element; its sequence number lets
    // listeners registered later skip it.
    events_.push_back(
        {object, {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}, queued_seq_});
    notify_cv_.notify_one();
  }

  struct Event {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::uint64_t seq;
  };

  void notify_loop() {
    set_current_thread_name("ca-notify");
    std::unique_lock lock(m_);
    for (;;) {
      // One event at a time in queue order; the loop never ends, and the thread lives as long as
      // the Hal.
      notify_cv_.wait(lock, [&] { return !events_.empty(); });
      Event event = events_.front();
      events_.pop_front();
      std::vector<std::shared_ptr<ListenerRecord>> targets;
      // Copied under the lock because listeners_ may change while blocks run.
      for (auto& r : listeners_)
        if (r->object == event.object && r->since < event.seq && matches(r->address, event.address))
          targets.push_back(r);
      for (auto& r : targets) {
        if (r->removed) continue;
        // Lets remove_listener and reset wait for this call to end.
        dispatching_ = r.get();
        // Copied so the block survives its listener's removal during the call; it is released
        // before relocking, so if this was the last reference its destructor runs outside the
        // lock.
        auto block = r->block;
        lock.unlock();
        (*block)(1, &event.address);
        block.reset();
        lock.lock();
        dispatching_ = nullptr;
        dispatch_cv_.notify_all();
      }
      // Counted after every target ran, so flush_notifications returns only once this event's
      // blocks have finished.
      ++delivered_seq_;
      dispatch_cv_.notify_all();
    }
  }

  std::mutex m_;
  // Waited on by wait_cycle_locked, notified at the end of every cycle.
  std::condition_variable_any cycle_cv_;
  // Wakes I/O threads early so they see `exit`.
  std::condition_variable_any io_cv_;
  std::condition_variable notify_cv_;
  // Signalled after each delivered block and event and by drop_events_locked.
  std::condition_variable dispatch_cv_;
  std::thread notify_thread_;
  std::deque<Event> events_;
  // queued_seq_ counts notifications queued and delivered_seq_ those delivered or dropped;
  // flush_notifications waits for the second to reach the first.
  std::uint64_t queued_seq_ = 0;
  std::uint64_t delivered_seq_ = 0;
  ListenerRecord* dispatching_ = nullptr;
  std::vector<std::shared_ptr<ListenerRecord>> listeners_;
  std::map<AudioObjectID, std::shared_ptr<Device>> devices_;
  // Never rewound; reset keeps counting.
  AudioObjectID next_object_id_ = kFirstDeviceId;
  AudioDeviceIOProcID next_proc_id_ = 1;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  std::vector<FailRule> failures_;
  // Starts clocked on the system clock.
  bool clocked_ = true;
  Clock* clock_ = nullptr;
  std::mutex loop_mutex_;
  FloatRing loopback_{driver::kLoopbackSamples};
  std::vector<std::shared_ptr<TapRecord>> taps_;
  std::map<std::int32_t, Application> apps_;
  AudioObjectID own_process_ = kAudioObjectUnknown;
  // Reset to the first application pid by reset.
  std::int32_t next_pid_ = kFirstApplicationPid;
  double tap_rate_ = kDefaultTapRate;
  std::uint32_t tap_channels_ = 1;
};

// Lives for the whole process: listener and I/O threads may still be parked in it while statics go away.
Hal& hal() {
  static Hal* instance = new Hal();
  return *instance;
}

Result<std::vector<float>> read_wav(const std::filesystem::path& path, std::uint32_t* channels) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return fail(sf_strerror(nullptr));
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  // Trimmed to the frames actually read.
  samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  *channels = static_cast<std::uint32_t>(std::max(info.channels, 1));
  return samples;
}

}  // namespace

namespace sim {
// The same armed-failure list as the HAL's own calls, for callers outside the Hal class; it takes
// the HAL mutex itself.
std::optional<OSStatus> take_failure(control::Call call, AudioObjectPropertySelector selector) {
  return hal().take_failure(call, selector);
}
// Positive deltas add; others subtract their magnitude.
void count_converter(int delta) {
  if (delta > 0)
    g_live_converters.fetch_add(static_cast<std::size_t>(delta));
  else
    g_live_converters.fetch_sub(static_cast<std::size_t>(-delta));
}
}  // namespace sim

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifier_size, const void* qualifier,
                                        std::uint32_t* out_data_size) {
  return hal().get_size(object, address, qualifier_size, qualifier, out_data_size);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier,
                                    std::uint32_t* io_data_size, void* out_data) {
  return hal().get_data(object, address, qualifier_size, qualifier, io_data_size, out_data);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t, const void*, std::uint32_t data_size, const void* data) {
  // The qualifier is ignored for sets.
  return hal().set_data(object, address, data_size, data);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
  return hal().add_listener(object, address, queue, std::move(block));
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
  return hal().remove_listener(object, address, queue, block);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* out_proc_id, AudioObjectID device,
                                            DispatchQueue* queue, AudioDeviceIOBlock block) {
  return hal().create_proc(out_proc_id, device, queue, std::move(block));
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  return hal().destroy_proc(device, proc_id);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) { return hal().start(device, proc_id); }

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) { return hal().stop(device, proc_id); }

// Only the excluded process objects are kept; the tap hears every other process.
CATapDescription CATapDescription::initMonoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
  CATapDescription d;
  d.processes_ = std::move(processes);
  return d;
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* out_tap) {
  return hal().create_tap(description, out_tap);
}
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) { return hal().destroy_tap(tap); }
OSStatus AudioHardwareCreateAggregateDevice(cf::CFDictionaryRef description, AudioObjectID* out_device) {
  return hal().create_aggregate(description, out_device);
}
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) { return hal().destroy_aggregate(device); }

namespace control {

void reset() { hal().reset(); }

Result<AudioObjectID> add_device(const DeviceSpec& spec) { return hal().add_device(spec, false); }
Status remove_device(std::string_view uid) { return hal().remove_device(uid); }
Status set_alive(std::string_view uid, bool alive) { return hal().set_alive(uid, alive); }
Status set_nominal_rate(std::string_view uid, double rate) { return hal().set_rate(uid, rate); }
Status set_default_input(std::optional<std::string_view> uid) { return hal().set_default(true, uid); }
Status set_default_output(std::optional<std::string_view> uid) { return hal().set_default(false, uid); }
std::optional<AudioObjectID> device_id(std::string_view uid) { return hal().device_id(uid); }
Status set_other_readers(std::string_view uid, std::uint32_t readers) { return hal().set_other_readers(uid, readers); }

// A default Feed is silence.
Status feed_silence(std::string_view uid) { return hal().set_feed(uid, Feed{}); }

Status feed_sine(std::string_view uid, double frequency_hz, float amplitude) {
  Feed feed;
  feed.kind = Feed::Kind::Sine;
  feed.frequency = frequency_hz;
  feed.amplitude = amplitude;
  return hal().set_feed(uid, std::move(feed));
}

Status feed_wav(std::string_view uid, const std::filesystem::path& path, bool loop) {
  Feed feed;
  feed.kind = Feed::Kind::Wav;
  feed.loop = loop;
  // The file is read before the HAL is touched, so an unreadable file leaves the current feed in
  // place.
  auto samples = read_wav(path, &feed.wav_channels);
  if (!samples) return fail(samples.error());
  feed.wav = std::move(*samples);
  return hal().set_feed(uid, std::move(feed));
}

Status feed_callback(std::string_view uid, FeedFn fill) {
  Feed feed;
  feed.kind = Feed::Kind::Callback;
  feed.fill = std::move(fill);
  return hal().set_feed(uid, std::move(feed));
}

std::vector<float> take_played(std::string_view uid) { return hal().take_played(uid); }

Result<std::int32_t> start_application(std::string_view name) { return hal().start_application(name); }
Status stop_application(std::int32_t pid) { return hal().stop_application(pid); }
// Replaces the application's feed in every tap that hears it.
Status play_silence(std::int32_t pid) { return hal().play(pid, Feed{}); }
Status play_sine(std::int32_t pid, double frequency_hz, float amplitude) {
  Feed feed;
  feed.kind = Feed::Kind::Sine;
  feed.frequency = frequency_hz;
  feed.amplitude = amplitude;
  return hal().play(pid, std::move(feed));
}
Status play_callback(std::int32_t pid, FeedFn fill) {
  Feed feed;
  feed.kind = Feed::Kind::Callback;
  feed.fill = std::move(fill);
  return hal().play(pid, std::move(feed));
}
Status set_tap_format(double rate, std::uint32_t channels) { return hal().set_tap_format(rate, channels); }
void restart_audio_service() { hal().restart_service(); }
void use_clocked_io(Clock& clock) { hal().use_clocked(&clock); }
// A null clock selects stepped mode; the HAL then keeps the system clock for its own reads.
void use_stepped_io() { hal().use_clocked(nullptr); }
bool run_io_cycle(AudioObjectID device) { return hal().run_cycle(device); }
void flush_notifications() { hal().flush_notifications(); }
void fail_call(Call call, OSStatus status, int times, AudioObjectPropertySelector selector) {
  hal().fail_call(call, status, times, selector);
}
LiveCounts live_counts() { return hal().counts(); }

}  // namespace control

}  // namespace tolvex::platform::coreaudio
