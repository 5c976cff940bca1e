/*
 * Implements the two output sinks behind `CoreAudioEngine::open`. One is the virtual microphone's
 * sink device, fed by an I/O procedure; the other is the monitor on the default output, fed by a
 * DefaultOutput audio unit. Both write mono floats into a ring through `RingSink`, and their
 * real-time callbacks drain the ring's consumer into the device buffers. Virtual-microphone sinks
 * are recorded in a process-wide registry. This lets `resync_virtual_mic` stop them all for a
 * pause, after which a detached thread running `resume_after_pause` restarts them once the resume
 * time passes. The registry mutex orders each registry start, stop and entry removal.
 */
#include "audio/coreaudio/output.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/coreaudio/mod.hpp"
#include "audio/coreaudio/virtual_mic.hpp"
#include "audio/ring.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/audiotoolbox/output_unit.hpp"

namespace tolvex::audio::coreaudio::output {

namespace at = platform::audiotoolbox;
using audio::output::kRingSamples;
using audio::output::SinkError;
using audio::output::SinkResult;

namespace {

constexpr std::string_view kTarget = "tolvex_lib::audio::coreaudio::output";

// ---- the sink registry ----

struct RegistryEntry {
  // Distinct per sink for the life of the process, so removal erases exactly this entry.
  std::uint64_t id = 0;
  ca::AudioDeviceIOProcID proc_id = 0;
  AudioObjectID device = 0;
  // Shared with the sink and its DeviceIsAlive listener; a failed restart clears it.
  std::shared_ptr<std::atomic<bool>> alive;
};

struct SinkRegistry {
  std::mutex mutex;
  std::vector<RegistryEntry> entries;
  // Set while a resync pause is in effect. When it is cleared, `resumed` is notified.
  std::optional<Clock::Instant> paused_since;
  // When the pause ends. A later resync only moves it later, capped at kMaxResyncPause after
  // `paused_since`.
  std::optional<Clock::Instant> resume_at;
  std::uint64_t next_id = 0;
  std::condition_variable resumed;
};

// Lives for the whole process: a detached resync thread may still use it while statics go away.
SinkRegistry& sink_registry() {
  static SinkRegistry* instance = new SinkRegistry();
  return *instance;
}

// Restarts every registered sink unless the resume time `t` has not been reached; none means now and due.
void restart_locked(SinkRegistry& r, std::optional<Clock::Instant> t) {
  // A thread woken before a resume time that was pushed later returns without restarting. For
  // example, resume at 300 ms and t at 250 ms returns here. Passing none skips this check.
  if (r.resume_at && t && *t < *r.resume_at) return;
  r.paused_since.reset();
  r.resume_at.reset();
  // The copy shares each entry's alive flag, so marking a failed entry reaches its sink.
  auto snapshot = r.entries;
  for (auto& entry : snapshot) {
    OSStatus status = ca::AudioDeviceStart(entry.device, entry.proc_id);
    if (status != 0) {
      log::warn(kTarget, "virtual mic: sink restart after resync failed: {}", status);
      // Marked gone rather than left silent, so its owner reopens it.
      entry.alive->store(false, std::memory_order_release);
    }
  }
  // Wakes `wait_until_resumed` callers, whose predicate is the now-cleared `paused_since`.
  r.resumed.notify_all();
}

// ---- rings behind both sinks ----

struct RenderContext {
  std::mutex mutex;  // the consumer side's own, uncontended
  ring::Consumer consumer;
};

// Real-time: drains the ring into every buffer of the list, in order.
void drain_into(RenderContext& context, ca::AudioBufferList* list) {
  std::lock_guard lock(context.mutex);
  for (std::uint32_t b = 0; b < list->number_buffers; ++b) {
    ca::AudioBuffer* buffer = ca::audio_buffer_at(list, b);
    if (!buffer->data) continue;
    // The sample count is the buffer's byte size over 4, so a 2048-byte buffer takes 512 floats.
    context.consumer.read_into(static_cast<float*>(buffer->data), buffer->data_byte_size / sizeof(float));
  }
}

// The producer operations both sinks share; `usable` decides whether the sink still works.
class RingSink : public OutputSink {
 public:
  RingSink(std::string name, ring::Producer producer) : name_(std::move(name)), producer_(std::move(producer)) {}

  SinkResult<std::size_t> queued_frames() override {
    // Every operation checks `usable` first, so a gone device returns its error instead of
    // touching the ring.
    if (auto u = usable(); !u) return std::unexpected(u.error());
    return producer_.queued();
  }
  SinkResult<std::size_t> writable_frames() override {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    return producer_.free();
  }
  SinkResult<std::size_t> write(std::span<const std::int16_t> pcm) override {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    const std::int16_t* data = pcm.data();
    // 16-bit samples are scaled by 1/32768, so 16384 becomes 0.5 and -32768 becomes -1.
    return producer_.write_with(pcm.size(), [data](std::size_t i) { return data[i] * (1.0f / 32768.0f); });
  }
  SinkResult<std::size_t> write_f32_stereo(std::span<const float> interleaved) override {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    const float* data = interleaved.data();
    // Each stereo pair is averaged into one mono sample, so the count passed is pairs: 960 floats
    // give 480 samples, and an odd trailing float is ignored.
    return producer_.write_with(interleaved.size() / 2,
                                [data](std::size_t i) { return (data[2 * i] + data[2 * i + 1]) * 0.5f; });
  }
  SinkResult<std::uint32_t> prime_silence(std::uint32_t count) override {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    // Returns the count of zeros the ring reports having taken.
    return static_cast<std::uint32_t>(producer_.write_with(count, [](std::size_t) { return 0.0f; }));
  }
  SinkResult<void> discard_queued() override {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    producer_.discard_queued();
    return {};
  }
  std::string device_name() const override { return name_; }

 protected:
  virtual SinkResult<void> usable() const = 0;

  std::string name_;
  ring::Producer producer_;
};

// ---- the virtual-microphone sink ----

class SinkDeviceSink final : public RingSink {
 public:
  SinkDeviceSink(std::string name, std::shared_ptr<std::atomic<bool>> alive, PropertyListener listener,
                 ca::AudioDeviceIOBlock block, ca::AudioDeviceIOProcID proc_id, std::uint64_t registry_id,
                 ring::Producer producer, AudioObjectID device)
      : RingSink(std::move(name), std::move(producer)),
        alive_(std::move(alive)),
        listener_(std::move(listener)),
        block_(std::move(block)),
        proc_id_(proc_id),
        registry_id_(registry_id),
        device_(device) {}

  // The entry is removed and the procedure stopped under the registry mutex, so a resync cannot
  // restart it in between. The procedure is destroyed afterwards, outside the lock. Then the
  // producer, flag, listener and block are released in that order.
  ~SinkDeviceSink() override {
    {
      auto& r = sink_registry();
      std::lock_guard lock(r.mutex);
      std::erase_if(r.entries, [&](const RegistryEntry& e) { return e.id == registry_id_; });
      (void)ca::AudioDeviceStop(device_, proc_id_);
    }
    (void)ca::AudioDeviceDestroyIOProcID(device_, proc_id_);
    producer_ = {};
    alive_.reset();
    listener_.reset();
    block_.reset();
  }

 protected:
  SinkResult<void> usable() const override {
    // Goes false when the DeviceIsAlive listener fires or when a resync restart fails.
    if (!alive_->load(std::memory_order_acquire)) return std::unexpected(SinkError::device_gone());
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
  std::optional<PropertyListener> listener_;
  ca::AudioDeviceIOBlock block_;
  ca::AudioDeviceIOProcID proc_id_;
  std::uint64_t registry_id_;
  AudioObjectID device_;
};

Result<std::unique_ptr<OutputSink>> open_virtual_mic() {
  // Looks up the driver's sink device by UID; no device means the driver is not installed.
  auto device = translate_uid_to_device(kVirtualMicSinkUid);
  if (!device) return fail("the virtual microphone driver is not installed");

  // The driver runs its sink as mono f32 at 48 kHz; the format is neither set nor checked here.
  ca::AudioObjectPropertyAddress fsiz{ca::kAudioDevicePropertyBufferFrameSize, ca::kAudioObjectPropertyScopeGlobal,
                                      ca::kAudioObjectPropertyElementMain};
  // The buffer size is only requested: a rejected set is ignored and the device keeps its own
  // size.
  std::uint32_t frames = kSinkBufferFrames;
  (void)ca::AudioObjectSetPropertyData(*device, &fsiz, 0, nullptr, sizeof frames, &frames);

  auto [producer, consumer] = ring::ring(kRingSamples);
  auto context = std::make_shared<RenderContext>();
  context->consumer = std::move(consumer);
  // The block owns the render context through a shared pointer, so the consumer lives as long as
  // the block the HAL calls.
  auto block = std::make_shared<const ca::AudioDeviceIOFn>(
      [context](const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
                ca::AudioBufferList* out, const ca::AudioTimeStamp*) {
        if (out) drain_into(*context, out);
      });
  ca::AudioDeviceIOProcID proc_id = 0;
  // Creating the procedure does not start it; the start happens under the registry lock below.
  if (OSStatus st = ca::AudioDeviceCreateIOProcIDWithBlock(&proc_id, *device, nullptr, block); st != 0)
    return fail(fmt::format("AudioDeviceCreateIOProcIDWithBlock failed: {}", st));

  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto listener = add_listener(*device, ca::kAudioDevicePropertyDeviceIsAlive, lower_flag(alive));
  // Without an alive listener the sink could never learn its device left, so opening fails and the
  // procedure is destroyed.
  if (!listener) {
    (void)ca::AudioDeviceDestroyIOProcID(*device, proc_id);
    return fail(fmt::format("DeviceIsAlive listener failed: {}", listener.error()));
  }

  std::uint64_t registry_id = 0;
  {
    auto& r = sink_registry();
    std::unique_lock lock(r.mutex);
    registry_id = r.next_id++;
    r.entries.push_back({registry_id, proc_id, *device, alive});
    // During a resync pause the device starts with the others when the pause ends.
    if (!r.resume_at) {
      // A failed start removes the entry again and destroys the procedure after releasing the
      // lock, in the same order the destructor uses.
      if (OSStatus st = ca::AudioDeviceStart(*device, proc_id); st != 0) {
        std::erase_if(r.entries, [&](const RegistryEntry& e) { return e.id == registry_id; });
        lock.unlock();
        (void)ca::AudioDeviceDestroyIOProcID(*device, proc_id);
        return fail(fmt::format("AudioDeviceStart failed: {}", st));
      }
    }
  }

  auto name = get_cf_string(*device, ca::kAudioObjectPropertyName);
  return std::unique_ptr<OutputSink>(new SinkDeviceSink(name ? std::move(*name) : std::string(kSinkFallbackName),
                                                        std::move(alive), std::move(*listener), std::move(block),
                                                        proc_id, registry_id, std::move(producer), *device));
}

// ---- the monitor sink ----

// Real-time: the unit's render callback.
OSStatus render_monitor(void* ref_con, at::AudioUnitRenderActionFlags*, const ca::AudioTimeStamp*, std::uint32_t,
                        std::uint32_t, ca::AudioBufferList* io_data) {
  // The ref con is the RenderContext the sink owns, which is freed only after the unit is
  // disposed.
  if (io_data) drain_into(*static_cast<RenderContext*>(ref_con), io_data);
  return 0;
}

class MonitorSink final : public RingSink {
 public:
  MonitorSink(std::string name, at::AudioUnit unit, ring::Producer producer, std::unique_ptr<RenderContext> context)
      : RingSink(std::move(name), std::move(producer)), unit_(unit), render_context_(std::move(context)) {}

  // Stops, uninitializes and disposes the unit before freeing the render context its callback
  // uses, then drops the producer.
  ~MonitorSink() override {
    (void)at::AudioOutputUnitStop(unit_);
    (void)at::AudioUnitUninitialize(unit_);
    (void)at::AudioComponentInstanceDispose(unit_);
    render_context_.reset();
    producer_ = {};
  }

 protected:
  // The monitor has no liveness flag, so its operations never report a gone device.
  SinkResult<void> usable() const override { return {}; }

 private:
  at::AudioUnit unit_;
  std::unique_ptr<RenderContext> render_context_;
};

// Falls back to kMonitorFallbackName when the default output or its name cannot be read.
std::string default_output_name() {
  auto device = get_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice);
  if (!device || *device == ca::kAudioObjectUnknown) return std::string(kMonitorFallbackName);
  auto name = get_cf_string(*device, ca::kAudioObjectPropertyName);
  return name ? std::move(*name) : std::string(kMonitorFallbackName);
}

Result<std::unique_ptr<OutputSink>> open_monitor(bool stereo) {
  // Stereo writes are refused for the monitor before any unit is created.
  if (stereo) return fail("no f32 stereo path targets the user output");
  at::AudioComponentDescription description{at::kAudioUnitType_Output, at::kAudioUnitSubType_DefaultOutput,
                                            at::kAudioUnitManufacturer_Apple, 0, 0};
  at::AudioComponent component = at::AudioComponentFindNext(nullptr, &description);
  if (!component) return fail("no DefaultOutput audio unit on this system");
  at::AudioUnit unit = nullptr;
  if (OSStatus st = at::AudioComponentInstanceNew(component, &unit); st != 0)
    return fail(fmt::format("AudioComponentInstanceNew failed: {}", st));

  // The unit's input side takes mono 32-bit floats at 48 kHz, one 4-byte sample per frame,
  // matching what the ring holds.
  ca::AudioStreamBasicDescription format;
  format.sample_rate = 48000;
  format.format_id = ca::kAudioFormatLinearPCM;
  format.format_flags = ca::kAudioFormatFlagIsFloat | ca::kAudioFormatFlagIsPacked;
  format.bytes_per_packet = 4;
  format.frames_per_packet = 1;
  format.bytes_per_frame = 4;
  format.channels_per_frame = 1;
  format.bits_per_channel = 32;
  if (OSStatus st = at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_StreamFormat, at::kAudioUnitScope_Input, 0,
                                             &format, sizeof format);
      st != 0) {
    (void)at::AudioComponentInstanceDispose(unit);
    return fail(fmt::format("monitor stream format rejected: {}", st));
  }

  auto [producer, consumer] = ring::ring(kRingSamples);
  auto context = std::make_unique<RenderContext>();
  context->consumer = std::move(consumer);
  // The callback gets the context's raw pointer. Moving the unique pointer into the sink later
  // keeps that address valid.
  at::AURenderCallbackStruct callback{&render_monitor, context.get()};
  if (OSStatus st = at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_SetRenderCallback,
                                             at::kAudioUnitScope_Input, 0, &callback, sizeof callback);
      st != 0) {
    (void)at::AudioComponentInstanceDispose(unit);
    return fail(fmt::format("render callback rejected: {}", st));
  }
  // Each failure from here on disposes the unit, and uninitializes it first once it has been
  // initialized.
  if (OSStatus st = at::AudioUnitInitialize(unit); st != 0) {
    (void)at::AudioComponentInstanceDispose(unit);
    return fail(fmt::format("AudioUnitInitialize failed: {}", st));
  }
  if (OSStatus st = at::AudioOutputUnitStart(unit); st != 0) {
    (void)at::AudioUnitUninitialize(unit);
    (void)at::AudioComponentInstanceDispose(unit);
    return fail(fmt::format("AudioOutputUnitStart failed: {}", st));
  }
  return std::unique_ptr<OutputSink>(
      new MonitorSink(default_output_name(), unit, std::move(producer), std::move(context)));
}

}  // namespace

// Any target other than VirtualMic opens the monitor.
Result<std::unique_ptr<OutputSink>> CoreAudioEngine::open(OutputTarget target, bool stereo) {
  if (target == OutputTarget::VirtualMic) return open_virtual_mic();
  return open_monitor(stereo);
}

// Stops every registered sink for `pause` and schedules their restart. A call during a pause only
// moves the resume time later, up to `paused_since` plus kMaxResyncPause. For example, paused at 0
// with resume at 300 ms, a call at 250 ms asking for 200 ms moves the resume time to 450 ms,
// unless the cap is lower.
void resync_virtual_mic(Clock::Duration pause, const ResyncHooks& hooks) {
  Clock& clock = hooks.clock ? *hooks.clock : system_clock();
  auto& r = sink_registry();
  std::unique_lock lock(r.mutex);
  const auto now = clock.now();
  if (r.paused_since) {
    // The running thread picks the new time up.
    const auto candidate = std::min(now + pause, *r.paused_since + kMaxResyncPause);
    // The resume time never moves earlier.
    r.resume_at = r.resume_at ? std::max(*r.resume_at, candidate) : candidate;
    return;
  }
  r.paused_since = now;
  r.resume_at = now + pause;
  auto snapshot = r.entries;
  log::info(kTarget, "virtual mic: new reader, pausing {} sink(s) for {} ms to drop the backlog", snapshot.size(),
            std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
  // The stops happen under the lock, so no sink can open and start in between. The lock is
  // released before a thread is spawned.
  for (auto& entry : snapshot) (void)ca::AudioDeviceStop(entry.device, entry.proc_id);
  lock.unlock();

  auto body = [&clock] { resume_after_pause(clock); };
  auto thread = hooks.spawn ? hooks.spawn("vmic-resync", body) : spawn_named("vmic-resync", body);
  if (thread) {
    thread->detach();
    return;
  }
  // Without a thread nothing would end the pause, so the sinks restart at once, regardless of the
  // resume time.
  log::warn(kTarget, "virtual mic: resync thread failed ({}); resuming at once", thread.error());
  lock.lock();
  restart_locked(r, std::nullopt);
}

void resume_after_pause(Clock& clock) {
  auto& r = sink_registry();
  for (;;) {
    // Loops because the resume time may move later while this thread sleeps, so each pass rereads
    // it under the lock.
    std::unique_lock lock(r.mutex);
    const auto now = clock.now();
    // With no resume time left, or once it is reached, this restarts the sinks and returns.
    if (!r.resume_at || now >= *r.resume_at) {
      restart_locked(r, now);
      return;
    }
    const auto until = *r.resume_at;
    lock.unlock();
    // Sleeps outside the lock so resync calls and sink opens can proceed meanwhile.
    clock.sleep_until(until);
  }
}

// A consistent snapshot taken under the lock: entry count, pause start and resume time.
RegistryView registry_view() {
  auto& r = sink_registry();
  std::lock_guard lock(r.mutex);
  return {r.entries.size(), r.paused_since, r.resume_at};
}

// True once no pause is in effect, or when none was in effect to begin with; false if `limit`
// passes first.
bool wait_until_resumed(std::chrono::milliseconds limit) {
  auto& r = sink_registry();
  std::unique_lock lock(r.mutex);
  return r.resumed.wait_for(lock, limit, [&] { return !r.paused_since; });
}

}  // namespace tolvex::audio::coreaudio::output
