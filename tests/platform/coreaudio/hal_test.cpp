/*
 * Tests a simulated CoreAudio HAL through its public AudioObject and AudioDevice calls, steering
 * it with the control namespace. That namespace adds and removes devices, feeds input, runs I/O
 * cycles, arms failures, starts applications and restarts the audio service. Helpers wrap property
 * reads, UID and PID translation, the device list, process taps and aggregate descriptions.
 * ListenerProbe and ProcProbe record what listener blocks and I/O procs saw. SimHal tests run I/O
 * one cycle at a time through control::run_io_cycle, while SimHalClocked switches to I/O paced by
 * a ManualClock. Most tests end by expecting live_counts to be empty, so every listener, proc,
 * tap, aggregate device and CF object they create must be released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "platform/coreaudio/cf.hpp"
#include "platform/coreaudio/control.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::platform::coreaudio {
namespace {

using sim_test::input_device;
using sim_test::output_device;
using sim_test::SimHal;

// Addresses always use the main element, with the scope global unless given.
AudioObjectPropertyAddress addr(AudioObjectPropertySelector s, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {s, scope, kAudioObjectPropertyElementMain};
}

// The size passed in is sizeof(T), so the HAL can refuse a buffer that is too small. The size it
// writes back is returned through size when asked for.
template <class T>
OSStatus read(AudioObjectID obj, AudioObjectPropertySelector sel, T* out, std::uint32_t* size = nullptr,
              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  auto a = addr(sel, scope);
  std::uint32_t s = sizeof(T);
  OSStatus st = AudioObjectGetPropertyData(obj, &a, 0, nullptr, &s, out);
  if (size) *size = s;
  return st;
}

// Reads a CFString property, expects the read to succeed, and releases the string once its text is
// copied out.
std::string read_string(AudioObjectID obj, AudioObjectPropertySelector sel) {
  cf::CFStringRef s = nullptr;
  EXPECT_EQ(read(obj, sel, &s), 0);
  std::string text = cf::string_text(s);
  cf::CFRelease(s);
  return text;
}

// The UID goes in as a qualifier the size of a string reference. id starts at 99 so that a call
// which writes nothing is noticed, and an unknown UID is expected to give kAudioObjectUnknown.
AudioObjectID translate(const std::string& uid) {
  cf::CFStringRef q = cf::CFStringCreateWithCString(uid.c_str(), cf::kCFStringEncodingUTF8);
  auto a = addr(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID id = 99;
  std::uint32_t size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof q, &q, &size, &id), 0);
  cf::CFRelease(q);
  return id;
}

// Two steps: a size query, then the read. The vector is trimmed to the size the read returns, at 4
// bytes per ID, in case the list shrank between the calls.
std::vector<AudioObjectID> devices() {
  auto a = addr(kAudioHardwarePropertyDevices);
  std::uint32_t size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size), 0);
  std::vector<AudioObjectID> ids(size / 4);
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()), 0);
  ids.resize(size / 4);
  return ids;
}

// Counts listener calls and the threads they ran on.
struct ListenerProbe {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  std::set<std::thread::id> threads;
  // Adds the number of addresses in each call, not 1, and records the calling thread so tests can
  // check which thread delivers notifications.
  AudioObjectPropertyListenerBlock block = std::make_shared<const AudioObjectPropertyListenerFn>(
      [this](std::uint32_t n, const AudioObjectPropertyAddress*) {
        std::lock_guard lock(mutex);
        calls += static_cast<int>(n);
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
      });
  int count() {
    // Pending notifications are flushed first, so a count taken right after a change already
    // includes its listener calls.
    control::flush_notifications();
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST_F(SimHal, PropertiesOfTheSystemAndOfDevices) {
  // {1, 1} gives two input buffers of one channel each, which the stream configuration check below
  // relies on.
  auto mic = control::add_device(input_device("usb-mic", kAudioDeviceTransportTypeUSB, {1, 1}, 44100));
  auto spk = control::add_device(output_device("speakers", 2));
  ASSERT_TRUE(mic && spk);
  ASSERT_TRUE(control::set_default_input("usb-mic"));
  ASSERT_TRUE(control::set_default_output("speakers"));

  // Devices are expected in the order they were added.
  EXPECT_EQ(devices(), (std::vector<AudioObjectID>{*mic, *spk}));
  AudioObjectID id = 0;
  EXPECT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, &id), 0);
  EXPECT_EQ(id, *mic);
  EXPECT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, &id), 0);
  EXPECT_EQ(id, *spk);
  EXPECT_EQ(translate("speakers"), *spk);
  EXPECT_EQ(translate("nobody"), kAudioObjectUnknown);

  EXPECT_EQ(read_string(*mic, kAudioDevicePropertyDeviceUID), "usb-mic");
  // input_device names a device after its UID with " name" appended.
  EXPECT_EQ(read_string(*mic, kAudioObjectPropertyName), "usb-mic name");
  std::uint32_t u = 0, size = 0;
  EXPECT_EQ(read(*mic, kAudioDevicePropertyTransportType, &u, &size), 0);
  EXPECT_EQ(u, kAudioDeviceTransportTypeUSB);
  // The returned size is the size of the value: 4 bytes for the transport type and 8 for the
  // double rate below.
  EXPECT_EQ(size, 4u);
  double rate = 0;
  EXPECT_EQ(read(*mic, kAudioDevicePropertyNominalSampleRate, &rate, &size), 0);
  EXPECT_EQ(rate, 44100.0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(read(*mic, kAudioDevicePropertyDeviceIsAlive, &u), 0);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(read(*mic, kAudioDevicePropertyBufferFrameSize, &u), 0);
  // 512 frames is the buffer size a device starts with, and the later tests use it when they count
  // samples.
  EXPECT_EQ(u, 512u);

  // Stream configuration: one entry per buffer, in the scope asked for.
  alignas(8) unsigned char bytes[256] = {};
  auto a = addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  // size must be set back to the buffer's capacity before each read, since the previous read left
  // it at the size it wrote.
  size = sizeof bytes;
  ASSERT_EQ(AudioObjectGetPropertyData(*mic, &a, 0, nullptr, &size, bytes), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(bytes);
  // The reply is exactly as large as a buffer list with two entries, one per buffer.
  EXPECT_EQ(size, audio_buffer_list_size(2));
  ASSERT_EQ(list->number_buffers, 2u);
  EXPECT_EQ(audio_buffer_at(list, 0)->number_channels, 1u);
  EXPECT_EQ(audio_buffer_at(list, 1)->number_channels, 1u);
  a.scope = kAudioObjectPropertyScopeOutput;
  size = sizeof bytes;
  ASSERT_EQ(AudioObjectGetPropertyData(*mic, &a, 0, nullptr, &size, bytes), 0);
  // A scope with no streams still succeeds, but it reports a list with zero buffers.
  EXPECT_EQ(list->number_buffers, 0u);
  ASSERT_EQ(AudioObjectGetPropertyData(*spk, &a, 0, nullptr, &size, bytes), 0);
  ASSERT_EQ(list->number_buffers, 1u);
  EXPECT_EQ(list->buffers[0].number_channels, 2u);
}

TEST_F(SimHal, ReadsThatFailGiveTheHalsStatus) {
  auto spec = input_device("mic", kAudioDeviceTransportTypeUSB, {2}, 48000, std::nullopt);
  // Removing the name and marking the transport type unreadable makes both reads fail with the
  // unknown-property status.
  spec.name.reset();
  spec.unreadable = {kAudioDevicePropertyTransportType};
  auto mic = control::add_device(spec);
  ASSERT_TRUE(mic);

  cf::CFStringRef s = nullptr;
  std::uint32_t u = 0;
  std::uint16_t small = 0;
  double rate = 0;
  struct Case {
    const char* what;
    OSStatus got;
    OSStatus want;
  };
  auto a = addr(kAudioHardwarePropertyTranslateUIDToDevice);
  std::uint32_t size = 4;
  // Every call runs while the table is built, in order, and only the statuses are compared in the
  // loop.
  Case cases[] = {
      {"name missing", read(*mic, kAudioObjectPropertyName, &s), kAudioHardwareUnknownPropertyError},
      {"unreadable transport", read(*mic, kAudioDevicePropertyTransportType, &u), kAudioHardwareUnknownPropertyError},
      {"unknown object", read(4242u, kAudioDevicePropertyNominalSampleRate, &rate), kAudioHardwareBadObjectError},
      {"buffer too small", read(*mic, kAudioDevicePropertyDeviceIsAlive, &small), kAudioHardwareBadPropertySizeError},
      {"uid lookup without qualifier",
       AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &u),
       kAudioHardwareBadPropertySizeError},
      {"unknown selector", read(*mic, fourcc("zzzz"), &u), kAudioHardwareUnknownPropertyError},
  };
  // fourcc_text shows the status as four characters in the failure message.
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": " << fourcc_text(static_cast<std::uint32_t>(c.got));
  // The failed name read must leave s null and allocate no CF string.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(control::live_counts().cf_strings, 0u);
}

TEST_F(SimHal, BufferFrameSizeIsSettableWithinRange) {
  auto spk = control::add_device(output_device("sink"));
  ASSERT_TRUE(spk);
  ListenerProbe probe;
  // The listener is registered on the buffer frame size itself, so it counts real changes of that
  // value.
  auto a = addr(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*spk, &a, nullptr, probe.block), 0);
  struct Case {
    std::uint32_t frames;
    std::uint32_t size;
    OSStatus want;
    std::uint32_t after;
  } cases[] = {
      {480, 4, 0, 480},
      {480, 2, kAudioHardwareBadPropertySizeError, 480},
      {8, 4, kAudioHardwareIllegalOperationError, 480},
      {control::kMaxBufferFrames + 1, 4, kAudioHardwareIllegalOperationError, 480},
      {256, 4, 0, 256},
  };
  for (auto& c : cases) {
    EXPECT_EQ(AudioObjectSetPropertyData(*spk, &a, 0, nullptr, c.size, &c.frames), c.want) << c.frames;
    std::uint32_t now = 0;
    read(*spk, kAudioDevicePropertyBufferFrameSize, &now);
    EXPECT_EQ(now, c.after);
  }
  // Only the two accepted sets change the value, so the listener hears exactly two changes.
  EXPECT_EQ(probe.count(), 2);  // one per change
  AudioObjectRemovePropertyListenerBlock(*spk, &a, nullptr, probe.block);
}

TEST_F(SimHal, ListenersRunOnOneNotificationThreadAndStopAtRemoval) {
  ASSERT_TRUE(control::add_device(input_device("a", kAudioDeviceTransportTypeUSB)));
  ListenerProbe devices_probe, default_probe;
  auto dev = addr(kAudioHardwarePropertyDevices);
  auto def = addr(kAudioHardwarePropertyDefaultInputDevice);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dev, nullptr, devices_probe.block), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &def, nullptr, default_probe.block), 0);
  EXPECT_EQ(control::live_counts().listeners, 2u);

  ASSERT_TRUE(control::add_device(input_device("b", kAudioDeviceTransportTypeUSB)));
  ASSERT_TRUE(control::set_default_input("b"));
  // Setting the default input it already has changes nothing, so it must not notify.
  ASSERT_TRUE(control::set_default_input("b"));  // no change, no call
  EXPECT_EQ(devices_probe.count(), 1);
  EXPECT_EQ(default_probe.count(), 1);
  std::set<std::thread::id> all = devices_probe.threads;
  all.insert(default_probe.threads.begin(), default_probe.threads.end());
  // Calls to both probes must all come from one thread, and that thread is not the test's own.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(*all.begin(), std::this_thread::get_id());

  // Removing with another block, object or address finds nothing and removes nothing.
  ListenerProbe other;
  // A block that was never registered is not found.
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &dev, nullptr, other.block), 0);
  // A registered block is not found under a different address.
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &def, nullptr, devices_probe.block), 0);
  EXPECT_EQ(control::live_counts().listeners, 2u);

  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &dev, nullptr, devices_probe.block), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &def, nullptr, default_probe.block), 0);
  ASSERT_TRUE(control::remove_device("a"));
  ASSERT_TRUE(control::set_default_input(std::nullopt));
  // Changes made after removal reach neither probe, so both counts stay at 1.
  EXPECT_EQ(devices_probe.count(), 1);
  EXPECT_EQ(default_probe.count(), 1);
  EXPECT_EQ(control::live_counts().listeners, 0u);
}

TEST_F(SimHal, RemovalWaitsForARunningBlockAndMayComeFromTheBlockItself) {
  auto mic = control::add_device(input_device("mic", kAudioDeviceTransportTypeUSB));
  ASSERT_TRUE(mic);
  auto a = addr(kAudioDevicePropertyNominalSampleRate);

  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> removal_returned{false};
  // Starts true so the test fails unless the block actually runs to the end and records the real
  // value.
  bool saw_removal_return_inside = true;
  auto slow = std::make_shared<const AudioObjectPropertyListenerFn>([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    // The block stays inside until the test sets release, so the remover's call overlaps a running
    // block.
    cv.wait(lock, [&] { return release; });
    // Records whether removal had already returned while the block was still running, which must
    // not have happened.
    saw_removal_return_inside = removal_returned.load();
  });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*mic, &a, nullptr, slow), 0);
  // Changing the nominal rate fires the listener on the notification thread, and the test waits
  // until the block has entered.
  ASSERT_TRUE(control::set_nominal_rate("mic", 44100));
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  std::thread remover([&] {
    AudioObjectRemovePropertyListenerBlock(*mic, &a, nullptr, slow);
    removal_returned = true;
  });
  // Give the remover time to block; it must not return while the block still runs.
  for (int i = 0; i < 20 && !removal_returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(removal_returned.load());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  remover.join();
  EXPECT_FALSE(saw_removal_return_inside);

  // A block that removes itself does not deadlock, and never runs again.
  std::atomic<int> self_calls{0};
  // The block needs its own handle to remove itself, so it captures a shared slot holding that
  // handle. This cycle lasts until the slot is reset at the end.
  auto self = std::make_shared<AudioObjectPropertyListenerBlock>();
  *self = std::make_shared<const AudioObjectPropertyListenerFn>([&, self](std::uint32_t, const AudioObjectPropertyAddress*) {
    ++self_calls;
    AudioObjectRemovePropertyListenerBlock(*mic, &a, nullptr, *self);
  });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*mic, &a, nullptr, *self), 0);
  ASSERT_TRUE(control::set_nominal_rate("mic", 48000));
  // The second change must not reach a block that removed itself during the first change, so
  // self_calls stays at 1.
  ASSERT_TRUE(control::set_nominal_rate("mic", 96000));
  control::flush_notifications();
  EXPECT_EQ(self_calls.load(), 1);
  EXPECT_EQ(control::live_counts().listeners, 0u);
  self->reset();  // breaks the block's hold on itself
}

// An I/O proc that records what it saw and writes a constant into every output sample.
struct ProcProbe {
  float out_value = 0;
  int cycles = 0;
  std::vector<std::uint32_t> buffer_channels;
  std::vector<float> first_buffer;
  // 99 stands for "never ran", so a cycle that reports zero output buffers shows up as a real 0.
  std::uint32_t out_buffers = 99;
  // The block captures this, so the probe must stay at one address and outlive the proc made from
  // it.
  AudioDeviceIOBlock block() {
    return std::make_shared<const AudioDeviceIOFn>([this](const AudioTimeStamp*, const AudioBufferList* in,
                                                          const AudioTimeStamp*, AudioBufferList* out,
                                                          const AudioTimeStamp*) {
      ++cycles;
      buffer_channels.clear();
      for (std::uint32_t b = 0; b < in->number_buffers; ++b)
        buffer_channels.push_back(audio_buffer_at(in, b)->number_channels);
      if (in->number_buffers > 0) {
        auto* data = static_cast<const float*>(in->buffers[0].data);
        // Only buffer 0 is copied, at 4 bytes per float sample.
        first_buffer.assign(data, data + in->buffers[0].data_byte_size / 4);
      }
      out_buffers = out->number_buffers;
      for (std::uint32_t b = 0; b < out->number_buffers; ++b) {
        auto* buf = audio_buffer_at(out, b);
        auto* data = static_cast<float*>(buf->data);
        // Every sample of every output buffer gets out_value, which lets tests see sums when
        // several procs play.
        for (std::uint32_t i = 0; i < buf->data_byte_size / 4; ++i) data[i] = out_value;
      }
    });
  }
};

TEST_F(SimHal, SteppedInputDeliversTheFeedInTheDevicesLayout) {
  auto mic = control::add_device(input_device("mic", kAudioDeviceTransportTypeUSB, {1, 1}));
  ASSERT_TRUE(mic);
  ProcProbe probe;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, *mic, nullptr, probe.block()), 0);
  // A created but unstarted proc gives run_io_cycle nothing to run, so it returns false.
  EXPECT_FALSE(control::run_io_cycle(*mic)) << "not started yet";
  ASSERT_EQ(AudioDeviceStart(*mic, proc), 0);
  ASSERT_TRUE(control::feed_sine("mic", 1000, 0.5f));
  ASSERT_TRUE(control::run_io_cycle(*mic));
  EXPECT_EQ(probe.buffer_channels, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(probe.out_buffers, 0u);
  // 512 frames at one channel per buffer gives 512 samples in the first buffer.
  ASSERT_EQ(probe.first_buffer.size(), 512u);
  float peak = 0;
  for (float v : probe.first_buffer) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  // The tone starts at phase 0, so its first sample is exactly 0.
  EXPECT_EQ(probe.first_buffer[0], 0.0f);  // the tone starts at phase 0

  ASSERT_TRUE(control::feed_silence("mic"));
  ASSERT_TRUE(control::run_io_cycle(*mic));
  for (float v : probe.first_buffer) ASSERT_EQ(v, 0.0f);

  ASSERT_TRUE(control::feed_callback("mic", [](float* data, std::uint32_t frames, std::uint32_t channels) {
    // The callback fills interleaved frames × channels samples. With two channels that is 0, 1, 0,
    // 1, and only the channel-0 values reach the first buffer.
    for (std::uint32_t i = 0; i < frames * channels; ++i) data[i] = static_cast<float>(i % channels);
  }));
  ASSERT_TRUE(control::run_io_cycle(*mic));
  EXPECT_EQ(probe.first_buffer[0], 0.0f);  // channel 0 goes to the first buffer only

  EXPECT_EQ(AudioDeviceStop(*mic, proc), 0);
  // After Stop no cycle runs, so cycles stays at the 3 run while started.
  EXPECT_FALSE(control::run_io_cycle(*mic));
  EXPECT_EQ(probe.cycles, 3);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(*mic, proc), 0);
  // Destroying the same proc again is refused, and no proc is left alive.
  EXPECT_EQ(AudioDeviceDestroyIOProcID(*mic, proc), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(control::live_counts().io_procs, 0u);
}

TEST_F(SimHal, WavFeedPlaysTheFileOnceAcrossTheDevicesChannels) {
  auto dir = sim_test::scratch_dir("wav_feed");
  std::vector<short> samples;  // mono ramp of 600 frames
  // The samples run 0, 50, …, 29950, all within a 16-bit sample.
  for (int i = 0; i < 600; ++i) samples.push_back(static_cast<short>(i * 50));
  sim_test::write_wav(dir / "ramp.wav", 1, 48000, SF_FORMAT_PCM_16, samples);
  // {2} is one buffer of two channels, so a 512-frame cycle carries 1024 interleaved samples.
  auto mic = control::add_device(input_device("mic", kAudioDeviceTransportTypeUSB, {2}));
  ASSERT_TRUE(mic);
  ProcProbe probe;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, *mic, nullptr, probe.block()), 0);
  ASSERT_EQ(AudioDeviceStart(*mic, proc), 0);
  // A missing file is refused, and the feed is left as it was.
  EXPECT_FALSE(control::feed_wav("mic", dir / "missing.wav"));
  ASSERT_TRUE(control::feed_wav("mic", dir / "ramp.wav"));
  ASSERT_TRUE(control::run_io_cycle(*mic));
  ASSERT_EQ(probe.first_buffer.size(), 1024u);
  // Frame 10 holds 500, scaled by 1/32768. The mono file is copied to both channels, so the next
  // sample is equal.
  EXPECT_FLOAT_EQ(probe.first_buffer[2 * 10], 500.0f / 32768.0f);
  EXPECT_EQ(probe.first_buffer[2 * 10], probe.first_buffer[2 * 10 + 1]);
  ASSERT_TRUE(control::run_io_cycle(*mic));
  // The second cycle covers frames 512 to 1023, so file frame 599 sits at 599 − 512 = 87. The file
  // does not loop, so frame 88 is silent.
  EXPECT_FLOAT_EQ(probe.first_buffer[2 * 87], 599 * 50 / 32768.0f);  // frame 599 of the file
  EXPECT_EQ(probe.first_buffer[2 * 88], 0.0f);                        // then silence
  AudioDeviceDestroyIOProcID(*mic, proc);
}

TEST_F(SimHal, SeveralOutputProcsAreSummedIntoWhatWasPlayed) {
  auto spk = control::add_device(output_device("spk", 2));
  ASSERT_TRUE(spk);
  ProcProbe a, b;
  a.out_value = 0.25f;
  b.out_value = 0.5f;
  AudioDeviceIOProcID pa = 0, pb = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&pa, *spk, nullptr, a.block()), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&pb, *spk, nullptr, b.block()), 0);
  ASSERT_EQ(AudioDeviceStart(*spk, pa), 0);
  // Two procs on one device both run in each cycle.
  ASSERT_EQ(AudioDeviceStart(*spk, pb), 0);
  EXPECT_EQ(control::live_counts().running_io_procs, 2u);
  ASSERT_TRUE(control::run_io_cycle(*spk));
  auto played = control::take_played("spk");
  ASSERT_EQ(played.size(), 1024u);
  // The played output is the sum of both procs: 0.25 + 0.5 = 0.75 in each of 512 frames × 2
  // channels.
  for (float v : played) ASSERT_EQ(v, 0.75f);
  EXPECT_EQ(a.out_buffers, 1u);

  ASSERT_EQ(AudioDeviceStop(*spk, pb), 0);
  ASSERT_TRUE(control::run_io_cycle(*spk));
  played = control::take_played("spk");
  ASSERT_EQ(played.size(), 1024u);
  EXPECT_EQ(played[0], 0.25f);
  // take_played drains what was played, so a second take right away is empty.
  EXPECT_TRUE(control::take_played("spk").empty());
  AudioDeviceDestroyIOProcID(*spk, pa);
  AudioDeviceDestroyIOProcID(*spk, pb);
  // LiveCounts{} means every count is zero.
  EXPECT_EQ(control::live_counts(), control::LiveCounts{});
}

TEST_F(SimHal, DeadAndRemovedDevicesStopRunningAndTellTheirListeners) {
  auto mic = control::add_device(input_device("mic", kAudioDeviceTransportTypeUSB));
  ASSERT_TRUE(mic);
  ASSERT_TRUE(control::set_default_input("mic"));
  ProcProbe probe;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, *mic, nullptr, probe.block()), 0);
  ASSERT_EQ(AudioDeviceStart(*mic, proc), 0);
  ListenerProbe alive, list, def;
  auto la = addr(kAudioDevicePropertyDeviceIsAlive);
  auto ll = addr(kAudioHardwarePropertyDevices);
  auto ld = addr(kAudioHardwarePropertyDefaultInputDevice);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*mic, &la, nullptr, alive.block), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &ll, nullptr, list.block), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &ld, nullptr, def.block), 0);

  ASSERT_TRUE(control::set_alive("mic", false));
  EXPECT_EQ(alive.count(), 1);
  std::uint32_t u = 1;
  EXPECT_EQ(read(*mic, kAudioDevicePropertyDeviceIsAlive, &u), 0);
  EXPECT_EQ(u, 0u);
  // A dead device runs no cycles even with a started proc, and starting that proc again still
  // returns 0.
  EXPECT_FALSE(control::run_io_cycle(*mic));
  EXPECT_EQ(AudioDeviceStart(*mic, proc), 0) << "already started";

  // Removing the default input device notifies both the device list and the default-input
  // listeners, once each.
  ASSERT_TRUE(control::remove_device("mic"));
  EXPECT_EQ(list.count(), 1);
  EXPECT_EQ(def.count(), 1);
  EXPECT_EQ(translate("mic"), kAudioObjectUnknown);
  double rate = 0;
  EXPECT_EQ(read(*mic, kAudioDevicePropertyNominalSampleRate, &rate), kAudioHardwareBadObjectError);
  AudioObjectID id = 7;
  read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, &id);
  // id starts at 7 so the check proves the HAL wrote kAudioObjectUnknown as the new default.
  EXPECT_EQ(id, kAudioObjectUnknown);
  // What the owner holds can still be released on the dead id.
  EXPECT_EQ(AudioDeviceStop(*mic, proc), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(*mic, proc), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(*mic, &la, nullptr, alive.block), 0);
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &ll, nullptr, list.block);
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &ld, nullptr, def.block);
  EXPECT_EQ(control::live_counts(), control::LiveCounts{});
}

TEST_F(SimHal, RestartingTheServiceRenumbersDevices) {
  auto mic = control::add_device(input_device("mic", kAudioDeviceTransportTypeUSB));
  ASSERT_TRUE(mic);
  ASSERT_TRUE(control::set_default_input("mic"));
  ListenerProbe restarted;
  auto a = addr(kAudioHardwarePropertyServiceRestarted);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &a, nullptr, restarted.block), 0);
  // A restart is expected to keep a device's UID but give it a new ID, and the default input must
  // follow the new ID.
  control::restart_audio_service();
  EXPECT_EQ(restarted.count(), 1);
  AudioObjectID now = translate("mic");
  EXPECT_NE(now, kAudioObjectUnknown);
  EXPECT_NE(now, *mic);
  AudioObjectID def = 0;
  read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, &def);
  EXPECT_EQ(def, now);
  std::uint32_t u = 0;
  // The pre-restart ID is no longer a known object.
  EXPECT_EQ(read(*mic, kAudioDevicePropertyDeviceIsAlive, &u), kAudioHardwareBadObjectError);
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &a, nullptr, restarted.block);
}

TEST_F(SimHal, ArmedFailuresHitOnlyTheirCallAndSelectorForTheirCount) {
  auto mic = control::add_device(input_device("mic", kAudioDeviceTransportTypeUSB));
  ASSERT_TRUE(mic);
  // Arms GetPropertyData to fail twice with -50, but only for the nominal sample rate. Reads of
  // other selectors pass, and the third rate read succeeds.
  control::fail_call(control::Call::GetPropertyData, -50, 2, kAudioDevicePropertyNominalSampleRate);
  // With no count given, only the next DeviceStart fails in the shown run, and the second start
  // succeeds.
  control::fail_call(control::Call::DeviceStart, kAudioHardwareNotRunningError);
  double rate = 0;
  std::uint32_t u = 0;
  EXPECT_EQ(read(*mic, kAudioDevicePropertyTransportType, &u), 0);
  EXPECT_EQ(read(*mic, kAudioDevicePropertyNominalSampleRate, &rate), -50);
  EXPECT_EQ(read(*mic, kAudioDevicePropertyNominalSampleRate, &rate), -50);
  EXPECT_EQ(read(*mic, kAudioDevicePropertyNominalSampleRate, &rate), 0);

  ProcProbe probe;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, *mic, nullptr, probe.block()), 0);
  EXPECT_EQ(AudioDeviceStart(*mic, proc), kAudioHardwareNotRunningError);
  // A failed start leaves the proc not running.
  EXPECT_EQ(control::live_counts().running_io_procs, 0u);
  EXPECT_EQ(AudioDeviceStart(*mic, proc), 0);
  AudioDeviceDestroyIOProcID(*mic, proc);
}

TEST_F(SimHal, RunningSomewhereFollowsOwnProcsAndOtherReaders) {
  auto mic = control::add_device(input_device("mic", kAudioDeviceTransportTypeUSB));
  ASSERT_TRUE(mic);
  ListenerProbe probe;
  auto a = addr(kAudioDevicePropertyDeviceIsRunningSomewhere);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*mic, &a, nullptr, probe.block), 0);
  auto running = [&] {
    std::uint32_t v = 9;
    EXPECT_EQ(read(*mic, kAudioDevicePropertyDeviceIsRunningSomewhere, &v), 0);
    return v;
  };
  // The property is 1 while other readers or this process's own started procs use the device, and
  // 0 otherwise.
  EXPECT_EQ(running(), 0u);
  ASSERT_TRUE(control::set_other_readers("mic", 1));
  EXPECT_EQ(running(), 1u);
  ProcProbe proc_probe;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, *mic, nullptr, proc_probe.block()), 0);
  // Starting here does not change the value, since other readers already had it at 1, so there is
  // no notification.
  ASSERT_EQ(AudioDeviceStart(*mic, proc), 0);  // already running somewhere: no change
  ASSERT_TRUE(control::set_other_readers("mic", 0));
  EXPECT_EQ(running(), 1u);
  ASSERT_EQ(AudioDeviceStop(*mic, proc), 0);
  EXPECT_EQ(running(), 0u);
  // Two changes are heard: 0→1 when a reader appears, and 1→0 at Stop after the reader has left.
  EXPECT_EQ(probe.count(), 2);
  AudioDeviceDestroyIOProcID(*mic, proc);
  AudioObjectRemovePropertyListenerBlock(*mic, &a, nullptr, probe.block);
}

TEST_F(SimHal, VirtualMicrophoneExistsWhileTheDriverIsInstalledAndCarriesTheSink) {
  {
    // With no driver installed, neither the sink nor the microphone UID is published.
    sim_test::DriverHome home(std::nullopt, "no_driver");
    control::reset();
    EXPECT_EQ(translate(std::string(driver::kSinkUid)), kAudioObjectUnknown);
    EXPECT_EQ(translate(std::string(driver::kMicUid)), kAudioObjectUnknown);
  }
  // With a driver version installed and the HAL reset, both devices exist.
  sim_test::DriverHome home(std::string("0.1.0"), "with_driver");
  control::reset();
  AudioObjectID sink = translate(std::string(driver::kSinkUid));
  AudioObjectID mic = translate(std::string(driver::kMicUid));
  ASSERT_NE(sink, kAudioObjectUnknown);
  ASSERT_NE(mic, kAudioObjectUnknown);
  EXPECT_EQ(read_string(mic, kAudioObjectPropertyName), "Tolvex Microphone");
  double rate = 0;
  read(sink, kAudioDevicePropertyNominalSampleRate, &rate);
  EXPECT_EQ(rate, 48000.0);

  // Play a ramp into the sink; the microphone delivers it.
  auto sink_proc = std::make_shared<const AudioDeviceIOFn>([n = 0](const AudioTimeStamp*, const AudioBufferList*,
                                                                   const AudioTimeStamp*, AudioBufferList* out,
                                                                   const AudioTimeStamp*) mutable {
    // Writes the ramp 1/10000, 2/10000, … across successive samples. n persists in the mutable
    // lambda, so later cycles would continue the ramp.
    auto* data = static_cast<float*>(out->buffers[0].data);
    for (std::uint32_t i = 0; i < out->buffers[0].data_byte_size / 4; ++i) data[i] = static_cast<float>(++n) / 10000.0f;
  });
  ProcProbe mic_probe;
  AudioDeviceIOProcID sp = 0, mp = 0;
  std::uint32_t frames = 480;
  auto fsiz = addr(kAudioDevicePropertyBufferFrameSize);
  // Both devices use 480 frames, so one sink cycle fills exactly one microphone cycle.
  ASSERT_EQ(AudioObjectSetPropertyData(sink, &fsiz, 0, nullptr, 4, &frames), 0);
  ASSERT_EQ(AudioObjectSetPropertyData(mic, &fsiz, 0, nullptr, 4, &frames), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&sp, sink, nullptr, sink_proc), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&mp, mic, nullptr, mic_probe.block()), 0);
  ASSERT_EQ(AudioDeviceStart(mic, mp), 0);
  ASSERT_EQ(AudioDeviceStart(sink, sp), 0);
  // The sink cycle runs first so the microphone has played samples to deliver. The microphone then
  // returns exactly sample values 1 to 480.
  ASSERT_TRUE(control::run_io_cycle(sink));
  ASSERT_TRUE(control::run_io_cycle(mic));
  ASSERT_EQ(mic_probe.first_buffer.size(), 480u);
  EXPECT_FLOAT_EQ(mic_probe.first_buffer[0], 1 / 10000.0f);
  EXPECT_FLOAT_EQ(mic_probe.first_buffer[479], 480 / 10000.0f);
  ASSERT_TRUE(control::run_io_cycle(mic));  // nothing more played: silence, not a repeat
  EXPECT_EQ(mic_probe.first_buffer[0], 0.0f);

  // Removing the bundle unpublishes both at the next restart of the service.
  home.uninstall();
  control::restart_audio_service();
  EXPECT_EQ(translate(std::string(driver::kSinkUid)), kAudioObjectUnknown);
  EXPECT_EQ(translate(std::string(driver::kMicUid)), kAudioObjectUnknown);
  AudioDeviceDestroyIOProcID(sink, sp);
  AudioDeviceDestroyIOProcID(mic, mp);
  // Procs made on devices that the restart removed can still be destroyed, leaving nothing alive.
  EXPECT_EQ(control::live_counts(), control::LiveCounts{});
}

// ---- process taps and aggregate devices ----

std::int32_t own_pid() { return static_cast<std::int32_t>(::getpid()); }

// The PID is widened to 64 bits, but the qualifier size defaults to 4. A test can pass another
// size, and 8 is expected to be refused.
OSStatus translate_pid(std::int32_t pid, AudioObjectID* out, std::uint32_t qualifier_size = 4) {
  auto a = addr(kAudioHardwarePropertyTranslatePIDToProcessObject);
  std::uint32_t size = 4;
  std::int64_t wide = pid;
  return AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, qualifier_size, &wide, &size, out);
}

AudioObjectID process_object(std::int32_t pid) {
  // 99 stands for "not written", and a PID the HAL does not know is expected to translate to 0.
  AudioObjectID object = 99;
  EXPECT_EQ(translate_pid(pid, &object), 0);
  return object;
}

AudioObjectID make_tap(std::vector<AudioObjectID> excluded) {
  // A mono tap of all processes except the listed process objects, made private.
  auto description = CATapDescription::initMonoGlobalTapButExcludeProcesses(std::move(excluded));
  description.setPrivate(true);
  AudioObjectID tap = 0;
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
  return tap;
}

// An aggregate description: entries are {key, value}; values are released here.
cf::CFDictionaryRef dictionary(std::vector<std::pair<const char*, cf::CFTypeRef>> entries) {
  // Keys made here are released once the dictionary is built, relying on it retaining them. The
  // values are released too, except booleans, which are not released here.
  std::vector<cf::CFTypeRef> keys, values;
  for (auto& [k, v] : entries) {
    keys.push_back(cf::CFStringCreateWithCString(k, cf::kCFStringEncodingUTF8));
    values.push_back(v);
  }
  auto d = cf::CFDictionaryCreate(keys.data(), values.data(), static_cast<cf::CFIndex>(keys.size()));
  for (auto k : keys) cf::CFRelease(k);
  for (auto v : values)
    if (cf::CFGetTypeID(v) != cf::CFTypeID::Boolean) cf::CFRelease(v);
  return d;
}

cf::CFStringRef text(const std::string& s) { return cf::CFStringCreateWithCString(s.c_str(), cf::kCFStringEncodingUTF8); }

cf::CFArrayRef tap_list(std::vector<std::string> tap_uids) {
  std::vector<cf::CFTypeRef> entries;
  // Each tap entry is a dictionary holding only the sub-tap UID.
  for (auto& uid : tap_uids) entries.push_back(dictionary({{kAudioSubTapUIDKey, text(uid)}}));
  auto a = cf::CFArrayCreate(entries.data(), static_cast<cf::CFIndex>(entries.size()));
  for (auto e : entries) cf::CFRelease(e);
  return a;
}

// Builds and releases a description with a UID, a fixed name, a private flag and a one-tap list.
// It is private unless another flag is given.
OSStatus make_aggregate(const std::string& uid, const std::string& tap_uid, AudioObjectID* out,
                        cf::CFTypeRef is_private = cf::kCFBooleanTrue) {
  auto d = dictionary({{kAudioAggregateDeviceUIDKey, text(uid)},
                       {kAudioAggregateDeviceNameKey, text("Tolvex System Capture")},
                       {kAudioAggregateDeviceIsPrivateKey, is_private},
                       {kAudioAggregateDeviceTapListKey, tap_list({tap_uid})}});
  OSStatus st = AudioHardwareCreateAggregateDevice(d, out);
  cf::CFRelease(d);
  return st;
}

// A constant on each channel: `values[c]` for channel c.
control::FeedFn constant(std::vector<float> values) {
  // values are captured by copy. Channel c takes values[c % size], so one value covers every
  // channel and two alternate.
  return [values](float* data, std::uint32_t frames, std::uint32_t channels) {
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < channels; ++c) data[f * channels + c] = values[c % values.size()];
  };
}

TEST_F(SimHal, ProcessTapsHearEveryProcessButTheOnesTheyLeaveOut) {
  AudioObjectID own = process_object(own_pid());
  EXPECT_NE(own, 0u);
  // The same PID gives the same process object each time.
  EXPECT_EQ(process_object(own_pid()), own);
  EXPECT_EQ(process_object(-5), 0u) << "a process the HAL does not know";
  AudioObjectID unused = 0;
  // A qualifier of 8 bytes is refused with the bad-size status.
  EXPECT_EQ(translate_pid(own_pid(), &unused, 8), kAudioHardwareBadPropertySizeError);
  auto app = control::start_application("Meeting");
  ASSERT_TRUE(app);
  AudioObjectID app_object = process_object(*app);
  EXPECT_NE(app_object, 0u);
  EXPECT_NE(app_object, own);
  // The application plays 0.25 on every channel.
  ASSERT_TRUE(control::play_callback(*app, constant({0.25f})));

  // This process plays 0.5 to its speakers.
  ASSERT_TRUE(control::add_device(output_device("spk", 2)));
  AudioObjectID spk = *control::device_id("spk");
  ProcProbe speaker;
  speaker.out_value = 0.5f;
  AudioDeviceIOProcID spk_proc = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&spk_proc, spk, nullptr, speaker.block()), 0);
  ASSERT_EQ(AudioDeviceStart(spk, spk_proc), 0);

  struct Case {
    std::string uid;
    std::vector<AudioObjectID> excluded;
    float heard;
  } cases[] = {{"agg.not-self", {own}, 0.25f}, {"agg.all", {}, 0.75f}, {"agg.not-app", {app_object}, 0.5f}};
  auto listed_before = devices();
  struct Built {
    AudioObjectID tap = 0, aggregate = 0;
    AudioDeviceIOProcID proc = 0;
    ProcProbe probe;
  };
  // Built is kept behind unique_ptr because each probe's block captures its address, which must
  // not move as the vector grows.
  std::vector<std::unique_ptr<Built>> built;
  std::set<std::string> tap_uids;
  for (auto& c : cases) {
    auto b = std::make_unique<Built>();
    b->tap = make_tap(c.excluded);
    std::string tap_uid = read_string(b->tap, kAudioTapPropertyUID);
    // Each tap UID is 36 characters, and the three taps must all have different UIDs.
    EXPECT_EQ(tap_uid.size(), 36u) << tap_uid;
    tap_uids.insert(tap_uid);
    AudioStreamBasicDescription format{};
    std::uint32_t size = 0;
    ASSERT_EQ(read(b->tap, kAudioTapPropertyFormat, &format, &size), 0);
    // The tap format comes back as a 40-byte description of 48 kHz mono float32.
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(format.sample_rate, 48000.0);
    EXPECT_EQ(format.channels_per_frame, 1u);
    EXPECT_EQ(format.format_id, kAudioFormatLinearPCM);
    EXPECT_EQ(format.format_flags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
    EXPECT_EQ(format.bytes_per_frame, 4u);
    EXPECT_EQ(format.bits_per_channel, 32u);
    ASSERT_EQ(make_aggregate(c.uid, tap_uid, &b->aggregate), 0);
    EXPECT_EQ(translate(c.uid), b->aggregate);
    EXPECT_EQ(read_string(b->aggregate, kAudioObjectPropertyName), "Tolvex System Capture");
    std::uint32_t transport = 0, frames = 0;
    EXPECT_EQ(read(b->aggregate, kAudioDevicePropertyTransportType, &transport), 0);
    EXPECT_EQ(transport, kAudioDeviceTransportTypeAggregate);
    EXPECT_EQ(read(b->aggregate, kAudioDevicePropertyBufferFrameSize, &frames), 0);
    // A new aggregate device uses 480 frames per buffer, 10 ms at 48 kHz.
    EXPECT_EQ(frames, 480u);
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&b->proc, b->aggregate, nullptr, b->probe.block()), 0);
    ASSERT_EQ(AudioDeviceStart(b->aggregate, b->proc), 0);
    built.push_back(std::move(b));
  }
  EXPECT_EQ(tap_uids.size(), 3u);
  // Private aggregate devices are left out of the device list.
  EXPECT_EQ(devices(), listed_before) << "private aggregate devices are not listed";
  // Feeding input to an aggregate device is refused, with an error mentioning the tap.
  EXPECT_TRUE(control::feed_silence("agg.all").error().find("tap") != std::string::npos);
  EXPECT_EQ(control::live_counts().taps, 3u);
  EXPECT_EQ(control::live_counts().aggregate_devices, 3u);

  // The speaker cycle runs first, so this cycle's 0.5 playback is already there for the taps to
  // hear.
  ASSERT_TRUE(control::run_io_cycle(spk));
  for (std::size_t i = 0; i < built.size(); ++i) {
    ASSERT_TRUE(control::run_io_cycle(built[i]->aggregate));
    EXPECT_EQ(built[i]->probe.buffer_channels, std::vector<std::uint32_t>{1});
    ASSERT_EQ(built[i]->probe.first_buffer.size(), 480u);
    EXPECT_FLOAT_EQ(built[i]->probe.first_buffer.front(), cases[i].heard) << cases[i].uid;
    EXPECT_FLOAT_EQ(built[i]->probe.first_buffer.back(), cases[i].heard) << cases[i].uid;
  }

  // A stopped application is heard no more; a destroyed tap leaves its aggregate device silent.
  ASSERT_TRUE(control::stop_application(*app));
  // A stopped application no longer has a process object.
  EXPECT_EQ(process_object(*app), 0u);
  ASSERT_EQ(AudioHardwareDestroyProcessTap(built[2]->tap), 0);
  // Destroying a tap twice is refused as an unknown object.
  EXPECT_EQ(AudioHardwareDestroyProcessTap(built[2]->tap), kAudioHardwareBadObjectError);
  ASSERT_TRUE(control::run_io_cycle(spk));
  ASSERT_TRUE(control::run_io_cycle(built[1]->aggregate) && control::run_io_cycle(built[2]->aggregate));
  // The all-process tap now hears only the speaker's 0.5, and the aggregate device whose tap was
  // destroyed delivers silence.
  EXPECT_FLOAT_EQ(built[1]->probe.first_buffer.front(), 0.5f);
  EXPECT_FLOAT_EQ(built[2]->probe.first_buffer.front(), 0.0f);

  for (std::size_t i = 0; i < built.size(); ++i) {
    auto& b = *built[i];
    ASSERT_EQ(AudioDeviceStop(b.aggregate, b.proc), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(b.aggregate, b.proc), 0);
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(b.aggregate), 0);
    EXPECT_EQ(translate(cases[i].uid), 0u);
    // The tap of the third case was already destroyed above.
    if (i != 2) {
      ASSERT_EQ(AudioHardwareDestroyProcessTap(b.tap), 0);
    }
  }
  // Only aggregate devices can be destroyed this way, and the speaker is refused.
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(spk), kAudioHardwareIllegalOperationError);
  AudioDeviceDestroyIOProcID(spk, spk_proc);
  EXPECT_EQ(control::live_counts(), control::LiveCounts{});
}

TEST_F(SimHal, AggregateDescriptionsAreChecked) {
  AudioObjectID tap = make_tap({});
  std::string tap_uid = read_string(tap, kAudioTapPropertyUID);
  AudioObjectID taken = 0;
  ASSERT_EQ(make_aggregate("agg.taken", tap_uid, &taken), 0);
  auto listed_before = devices();

  std::int64_t one = 1;
  struct Case {
    const char* what;
    std::function<cf::CFDictionaryRef()> description;
    OSStatus status;
  } cases[] = {
      {"no UID", [&] { return dictionary({{kAudioAggregateDeviceTapListKey, tap_list({tap_uid})}}); },
       kAudioHardwareIllegalOperationError},
      {"empty UID",
       [&] {
         return dictionary({{kAudioAggregateDeviceUIDKey, text("")},
                            {kAudioAggregateDeviceTapListKey, tap_list({tap_uid})}});
       },
       kAudioHardwareIllegalOperationError},
      {"UID in use",
       [&] {
         return dictionary({{kAudioAggregateDeviceUIDKey, text("agg.taken")},
                            {kAudioAggregateDeviceTapListKey, tap_list({tap_uid})}});
       },
       kAudioHardwareIllegalOperationError},
      {"unknown tap",
       [&] {
         return dictionary({{kAudioAggregateDeviceUIDKey, text("agg.x")},
                            {kAudioAggregateDeviceTapListKey, tap_list({"no-such-tap"})}});
       },
       kAudioHardwareIllegalOperationError},
      {"no tap", [&] { return dictionary({{kAudioAggregateDeviceUIDKey, text("agg.x")}}); },
       kAudioHardwareUnsupportedOperationError},
      {"two taps",
       [&] {
         return dictionary({{kAudioAggregateDeviceUIDKey, text("agg.x")},
                            {kAudioAggregateDeviceTapListKey, tap_list({tap_uid, tap_uid})}});
       },
       kAudioHardwareUnsupportedOperationError},
      {"private flag as text",
       [&] {
         return dictionary({{kAudioAggregateDeviceUIDKey, text("agg.x")},
                            {kAudioAggregateDeviceIsPrivateKey, text("yes")},
                            {kAudioAggregateDeviceTapListKey, tap_list({tap_uid})}});
       },
       kAudioHardwareIllegalOperationError},
      {"private flag as a number",
       [&] {
         return dictionary({{kAudioAggregateDeviceUIDKey, text("agg.number")},
                            {kAudioAggregateDeviceIsPrivateKey, cf::CFNumberCreate(cf::CFNumberType::SInt64, &one)},
                            {kAudioAggregateDeviceTapListKey, tap_list({tap_uid})}});
       },
       0},
  };
  for (auto& c : cases) {
    auto d = c.description();
    AudioObjectID out = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(d, &out), c.status) << c.what;
    // The description is released whatever the outcome, and none of the cases may add a listed
    // device.
    cf::CFRelease(d);
  }
  EXPECT_EQ(devices(), listed_before);
  // Removes the one private aggregate device the table created, found again by its UID.
  AudioHardwareDestroyAggregateDevice(translate("agg.number"));

  // A public one is listed, and the list's listeners hear it come and go.
  ListenerProbe probe;
  auto a = addr(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &a, nullptr, probe.block), 0);
  AudioObjectID shown = 0;
  // A false private flag makes the device public, so it appears in the list.
  ASSERT_EQ(make_aggregate("agg.public", tap_uid, &shown, cf::kCFBooleanFalse), 0);
  EXPECT_EQ(devices().size(), listed_before.size() + 1);
  ASSERT_EQ(AudioHardwareDestroyAggregateDevice(shown), 0);
  // Both creation and destruction of the public device notify the list's listener.
  EXPECT_EQ(probe.count(), 2);
  EXPECT_EQ(devices(), listed_before);
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &a, nullptr, probe.block);
  AudioHardwareDestroyAggregateDevice(taken);
  AudioHardwareDestroyProcessTap(tap);
  EXPECT_EQ(control::live_counts(), control::LiveCounts{});
}

TEST_F(SimHal, TapFormatChangesReachTheTapButNotItsAggregateDevice) {
  auto app = control::start_application("Player");
  ASSERT_TRUE(app && control::play_callback(*app, constant({0.25f, -0.75f})));
  AudioObjectID tap = make_tap({});
  std::string tap_uid = read_string(tap, kAudioTapPropertyUID);
  AudioObjectID before = 0;
  ASSERT_EQ(make_aggregate("agg.before", tap_uid, &before), 0);

  // A zero rate or zero channels is refused, and the format is left as it was.
  EXPECT_FALSE(control::set_tap_format(0, 1));
  EXPECT_FALSE(control::set_tap_format(48000, 0));
  ASSERT_TRUE(control::set_tap_format(44100, 2));
  AudioStreamBasicDescription format{};
  ASSERT_EQ(read(tap, kAudioTapPropertyFormat, &format), 0);
  EXPECT_EQ(format.sample_rate, 44100.0);
  EXPECT_EQ(format.channels_per_frame, 2u);
  // 4 bytes × 2 channels gives 8 bytes per frame.
  EXPECT_EQ(format.bytes_per_frame, 8u);
  double rate = 0;
  ASSERT_EQ(read(before, kAudioDevicePropertyNominalSampleRate, &rate), 0);
  // An aggregate device built before the change keeps the tap's old 48 kHz rate.
  EXPECT_EQ(rate, 48000.0);

  AudioObjectID after = 0;
  ASSERT_EQ(make_aggregate("agg.after", tap_uid, &after), 0);
  ASSERT_EQ(read(after, kAudioDevicePropertyNominalSampleRate, &rate), 0);
  EXPECT_EQ(rate, 44100.0);
  ProcProbe probe;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, after, nullptr, probe.block()), 0);
  ASSERT_EQ(AudioDeviceStart(after, proc), 0);
  ASSERT_TRUE(control::run_io_cycle(after));
  EXPECT_EQ(probe.buffer_channels, std::vector<std::uint32_t>{2});
  // 882 samples are 441 stereo frames, which is 10 ms at 44.1 kHz.
  ASSERT_EQ(probe.first_buffer.size(), 882u);
  EXPECT_FLOAT_EQ(probe.first_buffer[0], 0.25f);
  // Samples are interleaved, so the app's two channel values arrive as 0.25 then −0.75.
  EXPECT_FLOAT_EQ(probe.first_buffer[1], -0.75f);

  // The service restart takes every tap and aggregate device with it and renumbers the processes.
  AudioObjectID own = process_object(own_pid());
  AudioObjectID app_object = process_object(*app);
  control::restart_audio_service();
  // After the restart, the aggregate device runs no cycles, the tap is unknown, the UID no longer
  // translates and both processes get new objects.
  EXPECT_FALSE(control::run_io_cycle(after));
  cf::CFStringRef gone = nullptr;
  EXPECT_EQ(read(tap, kAudioTapPropertyUID, &gone), kAudioHardwareBadObjectError);
  EXPECT_EQ(translate("agg.after"), 0u);
  EXPECT_NE(process_object(own_pid()), own);
  EXPECT_NE(process_object(*app), app_object);
  // The proc can still be stopped and destroyed on the dead ID, which brings the live counts back
  // to zero.
  AudioDeviceStop(after, proc);
  AudioDeviceDestroyIOProcID(after, proc);
  EXPECT_EQ(control::live_counts(), control::LiveCounts{});
}

class SimHalClocked : public ::testing::Test {
 protected:
  void SetUp() override {
    control::reset();
    // Devices now run on I/O threads paced by the fixture's clock instead of by run_io_cycle.
    control::use_clocked_io(clock);
  }
  // Before the clock goes: the I/O threads wait on it.
  void TearDown() override {
    control::use_stepped_io();
    control::reset();
  }
  ManualClock clock;
};

TEST_F(SimHalClocked, DevicesRunOneCyclePerBufferPeriodOfTheClock) {
  auto spk = control::add_device(output_device("spk", 1));
  ASSERT_TRUE(spk);
  std::uint32_t frames = 480;  // 10 ms at 48 kHz
  auto fsiz = addr(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(*spk, &fsiz, 0, nullptr, 4, &frames), 0);
  std::mutex m;
  std::condition_variable cv;
  int cycles = 0;
  // Counts cycles under the mutex and wakes wait_cycles, which blocks until at least n cycles have
  // run.
  auto block = std::make_shared<const AudioDeviceIOFn>(
      [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
        std::lock_guard lock(m);
        ++cycles;
        cv.notify_all();
      });
  auto wait_cycles = [&](int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return cycles >= n; });
    return cycles;
  };
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, *spk, nullptr, block), 0);
  ASSERT_EQ(AudioDeviceStart(*spk, proc), 0);
  // The first cycle runs at Start, before the clock moves.
  EXPECT_EQ(wait_cycles(1), 1);
  for (int i = 2; i <= 10; ++i) {
    // Each 10 ms advance is one buffer period at 480 frames, so exactly one more cycle runs.
    clock.advance(std::chrono::milliseconds(10));
    EXPECT_EQ(wait_cycles(i), i);
  }
  // Waiting until the I/O thread sleeps on the clock again settles the count, so a cycle that ran
  // ahead would be seen.
  clock.wait_for_sleepers(1);
  EXPECT_EQ(wait_cycles(10), 10) << "no cycle runs ahead of the clock";

  // A long stall restarts the schedule: a cycle or two, not a hundred.
  clock.advance(std::chrono::seconds(1));
  // After a one-second jump at least one cycle runs, and the count taken once the thread sleeps
  // again must be at most two more.
  int after_stall = wait_cycles(11);
  clock.wait_for_sleepers(1);
  {
    std::lock_guard lock(m);
    after_stall = cycles;
  }
  EXPECT_LE(after_stall, 12);

  ASSERT_EQ(AudioDeviceStop(*spk, proc), 0);
  // Stop has returned, so the count read here must not change however far the clock then moves.
  int stopped_at = 0;
  {
    std::lock_guard lock(m);
    stopped_at = cycles;
  }
  clock.advance(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(cycles, stopped_at) << "no call after Stop returned";
  }
  AudioDeviceDestroyIOProcID(*spk, proc);
}

}  // namespace
}  // namespace tolvex::platform::coreaudio
