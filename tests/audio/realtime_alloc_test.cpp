// Counts heap allocations made on the test's own thread while a real-time path runs: the HAL's I/O cycle with
// capture- and render-style procs, the output sinks' render callbacks, and the capture bus's publish. This
// program replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "audio/capture_bus.hpp"
#include "audio/coreaudio/input.hpp"
#include "audio/coreaudio/tap.hpp"
#include "audio/jump_clock.hpp"
#include "audio/coreaudio/output.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace {
// thread_local so only allocations on the test's own thread are counted, never those of other
// threads. The counter is atomic because operator new may run on any thread.
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

// aligned_alloc needs a size that is a multiple of the alignment, so it is rounded up: size 100
// with align 64 gives (100 + 63) / 64 × 64 = 128. Only alignments above max_align_t take this
// branch.
void* counted(std::size_t size, std::size_t align = 0) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be reported below as bad_alloc, so a zero request asks
  // for one byte.
  if (size == 0) size = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
// The nothrow forms reuse counted, so they are counted too, and turn its bad_alloc into nullptr.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
// Every delete form calls free, since memory from both malloc and aligned_alloc is released by
// free. Size and alignment arguments are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tolvex {
namespace {

namespace ca = platform::coreaudio;
namespace ctl = platform::coreaudio::control;

// Allocations made by `body` on this thread.
template <class F>
long allocations_during(F&& body) {
  // The result is a difference of two totals. The flag is cleared right after body, so only work
  // inside body on this thread is charged.
  long before = g_allocations.load();
  t_counting = true;
  body();
  t_counting = false;
  return g_allocations.load() - before;
}

// The shape of a capture proc: one lock, copy the first input buffer into a queue of fixed capacity.
struct CaptureQueue {
  std::mutex mutex;
  // Capacity is fixed up front and write wraps by modulo, so the proc never grows the vector.
  std::vector<float> samples = std::vector<float>(96000);
  std::size_t write = 0;
  ca::AudioDeviceIOBlock block() {
    // The block is built here, outside any counted region. It captures this, so the queue must
    // outlive the IO proc that uses it.
    return std::make_shared<const ca::AudioDeviceIOFn>([this](const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                                                              const ca::AudioTimeStamp*, ca::AudioBufferList*,
                                                              const ca::AudioTimeStamp*) {
      // Skips input lists with no buffers or a null buffer.
      if (in->number_buffers == 0 || !in->buffers[0].data) return;
      auto* data = static_cast<const float*>(in->buffers[0].data);
      std::lock_guard lock(mutex);
      // data_byte_size / 4 reads the buffer as 32-bit floats. write keeps counting up and only its
      // index wraps.
      for (std::uint32_t i = 0; i < in->buffers[0].data_byte_size / 4; ++i) samples[(write++) % samples.size()] = data[i];
    });
  }
};

// The shape of a render proc: copy from a fixed buffer into every output buffer.
ca::AudioDeviceIOBlock render_block(float value) {
  return std::make_shared<const ca::AudioDeviceIOFn>([value](const ca::AudioTimeStamp*, const ca::AudioBufferList*,
                                                             const ca::AudioTimeStamp*, ca::AudioBufferList* out,
                                                             const ca::AudioTimeStamp*) {
    // Fills every output buffer, reached through audio_buffer_at, with the same constant.
    for (std::uint32_t b = 0; b < out->number_buffers; ++b) {
      auto* buf = ca::audio_buffer_at(out, b);
      auto* data = static_cast<float*>(buf->data);
      for (std::uint32_t i = 0; i < buf->data_byte_size / 4; ++i) data[i] = value;
    }
  });
}

using sim_test::SimHal;

TEST_F(SimHal, IoCyclesAllocateNothing) {
  sim_test::DriverHome home(std::string("0.1.0"), "alloc_driver");
  ctl::reset();
  auto mic = ctl::add_device(sim_test::input_device("mic", ca::kAudioDeviceTransportTypeUSB, {1, 1}, 44100));
  auto spk = ctl::add_device(sim_test::output_device("spk", 2));
  auto sink = ctl::device_id(ca::driver::kSinkUid);
  auto vmic = ctl::device_id(ca::driver::kMicUid);
  ASSERT_TRUE(mic && spk && sink && vmic);
  ASSERT_TRUE(ctl::feed_sine("mic", 440, 0.3f));

  CaptureQueue from_mic, from_vmic;
  struct Proc {
    ca::AudioObjectID device;
    ca::AudioDeviceIOBlock block;
    ca::AudioDeviceIOProcID id = 0;
  } procs[] = {{*mic, from_mic.block()}, {*spk, render_block(0.25f)}, {*spk, render_block(0.5f)},
               {*sink, render_block(0.1f)}, {*vmic, from_vmic.block()}};
  for (auto& p : procs) {
    // Every proc is created and started before warm-up, so setup allocations stay outside the
    // count.
    ASSERT_EQ(ca::AudioDeviceCreateIOProcIDWithBlock(&p.id, p.device, nullptr, p.block), 0);
    ASSERT_EQ(ca::AudioDeviceStart(p.device, p.id), 0);
  }
  ca::AudioObjectID devices[] = {*mic, *spk, *sink, *vmic};
  // One uncounted cycle per device first, so one-time allocations on a first cycle are not charged
  // to the loop.
  for (auto d : devices) ASSERT_TRUE(ctl::run_io_cycle(d));  // warm-up

  long allocations = allocations_during([&] {
    // 200 cycles across 4 devices gives 800 counted run_io_cycle calls.
    for (int cycle = 0; cycle < 200; ++cycle)
      for (auto d : devices) ctl::run_io_cycle(d);
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(ctl::take_played("spk").front(), 0.75f);
  EXPECT_NE(from_mic.write, 0u);
  // The sink rendered 0.1, and the last sample the virtual mic captured is 0.1, so sink output
  // reaches the virtual mic's input.
  EXPECT_FLOAT_EQ(from_vmic.samples[(from_vmic.write - 1) % from_vmic.samples.size()], 0.1f);
  // Procs are destroyed while the CaptureQueue objects their blocks point to still exist.
  for (auto& p : procs) ca::AudioDeviceDestroyIOProcID(p.device, p.id);
}

TEST_F(SimHal, OutputSinkRenderCallbacksAllocateNothing) {
  sim_test::DriverHome home(std::string("0.1.0"), "alloc_output_driver");
  ctl::reset();
  ASSERT_TRUE(ctl::add_device(sim_test::output_device("spk", 2)));
  ASSERT_TRUE(ctl::set_default_output("spk"));
  audio::coreaudio::output::CoreAudioEngine engine;
  auto cable = engine.open(audio::output::OutputTarget::VirtualMic, false);
  auto monitor = engine.open(audio::output::OutputTarget::Monitor, false);
  ASSERT_TRUE(cable && monitor);
  auto sink = ctl::device_id(ca::driver::kSinkUid);
  auto spk = ctl::device_id("spk");
  // 9600 samples of 1000. Played as float that is 1000 / 32768, as checked at the end.
  std::vector<std::int16_t> pcm(9600, 1000);
  ASSERT_TRUE(ctl::run_io_cycle(*sink) && ctl::run_io_cycle(*spk));  // warm-up

  // Full rings, draining, underruns and discards: the callbacks only copy and zero-fill.
  long allocations = 0;
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE((*cable)->write(pcm) && (*monitor)->write(pcm));
    // Every fifth round also drops the queued frames, so the discard path runs between counted
    // cycles.
    if (round % 5 == 0) ASSERT_TRUE((*cable)->discard_queued() && (*monitor)->discard_queued());
    allocations += allocations_during([&] {
      // 25 cycles per round drain the rings past empty, so underrun zero-fill is part of what is
      // counted.
      for (int cycle = 0; cycle < 25; ++cycle) {
        ctl::run_io_cycle(*sink);
        ctl::run_io_cycle(*spk);
      }
    });
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ((*cable)->queued_frames(), 0u) << "the rings ran dry, so underruns were counted too";
  EXPECT_FLOAT_EQ(ctl::take_played("spk").front(), 1000.0f / 32768.0f);
}

TEST(CaptureBusAllocations, PublishCopiesIntoReservedRoom) {
  audio::capture_bus::CaptureBus bus;
  audio::capture_bus::CapturedAudioFrame frame;
  // kFramePairs pairs of {0.1, 0.2}, copied into the bus on each publish.
  frame.samples.assign(audio::sources::kFramePairs, {0.1f, 0.2f});
  std::vector<audio::capture_bus::BusSubscription> subs;
  for (int i = 0; i < 4; ++i) subs.push_back(bus.subscribe());

  // Readers that take every frame: one sample buffer per subscriber and publish, nothing else.
  long taking = 0;
  for (int i = 0; i < 50; ++i) {
    taking += allocations_during([&] { bus.publish(frame); });
    // A zero-timeout receive per subscriber keeps every queue from filling, so each publish takes
    // the taking path.
    for (auto& s : subs) ASSERT_EQ(s.recv_timeout(std::chrono::milliseconds(0)).kind,
                                   audio::capture_bus::RecvOutcome::Kind::Frame);
  }
  // 50 publishes × 4 subscribers = 200: exactly one allocation per subscriber per publish.
  EXPECT_EQ(taking, 50 * 4);

  // Stalled readers: once their queues are full, dropping the oldest reuses its buffer.
  for (std::size_t i = 0; i < audio::capture_bus::kQueueFrames; ++i) bus.publish(frame);
  EXPECT_EQ(allocations_during([&] {
              // With all queues full, 100 further publishes must allocate nothing.
              for (int i = 0; i < 100; ++i) bus.publish(frame);
            }),
            0);
}

// The capture procedures of the microphone and of the process tap: one lock and a copy into a queue of fixed
// capacity, also once the queue is full and drops its oldest frames.
TEST_F(SimHal, CaptureProcsAllocateNothing) {
  auto mic = ctl::add_device(sim_test::input_device("mic", ca::kAudioDeviceTransportTypeUSB, {2}, 44100));
  // 18 channels, so the queue holds whole 18-sample frames.
  auto wide = ctl::add_device(sim_test::input_device("wide", ca::kAudioDeviceTransportTypeUSB, {18}));
  auto spk = ctl::add_device(sim_test::output_device("spk", 2));
  ASSERT_TRUE(mic && wide && spk);
  ASSERT_TRUE(ctl::feed_sine("mic", 440, 0.3f) && ctl::feed_sine("wide", 440, 0.3f));
  auto app = ctl::start_application("Meeting");
  // The application plays a constant 0.25, which the process tap captures.
  ASSERT_TRUE(app && ctl::play_callback(*app, [](float* data, std::uint32_t frames, std::uint32_t channels) {
    for (std::uint32_t i = 0; i < frames * channels; ++i) data[i] = 0.25f;
  }));
  ca::AudioDeviceIOProcID spk_proc = 0;
  ASSERT_EQ(ca::AudioDeviceCreateIOProcIDWithBlock(&spk_proc, *spk, nullptr, render_block(0.5f)), 0);
  ASSERT_EQ(ca::AudioDeviceStart(*spk, spk_proc), 0);

  test_clock::JumpClock clock;
  {
    // The inner scope destroys both captures and the tap before the render proc on spk is
    // destroyed below.
    auto from_mic = audio::coreaudio::input::InputCapture::open(*mic, clock);
    auto from_wide = audio::coreaudio::input::InputCapture::open(*wide, clock);
    auto tap = audio::coreaudio::tap::CaTapSource::open(false, clock);
    ASSERT_TRUE(from_mic && from_wide && tap);
    // The aggregate device exists once the tap is open. Cycling it is what drives the tap's
    // capture.
    auto aggregate = ctl::device_id(audio::coreaudio::tap::kSelfCheckAggregateUid);
    ASSERT_TRUE(aggregate);
    ca::AudioObjectID devices[] = {*mic, *wide, *spk, *aggregate};
    for (auto d : devices) ASSERT_TRUE(ctl::run_io_cycle(d));  // warm-up

    // 1500 cycles overflow every queue: the microphone's 384,000 samples and the tap's one second.
    long allocations = allocations_during([&] {
      for (int cycle = 0; cycle < 1500; ++cycle)
        for (auto d : devices) ctl::run_io_cycle(d);
    });
    EXPECT_EQ(allocations, 0);
    // A full microphone queue reads back exactly kRawQueueSamples.
    EXPECT_EQ(from_mic->read().size(), audio::coreaudio::input::kRawQueueSamples);
    // The queue size is rounded down to whole frames: kRawQueueSamples / 18 × 18.
    EXPECT_EQ(from_wide->read().size(), audio::coreaudio::input::kRawQueueSamples / 18 * 18);
  }
  ca::AudioDeviceDestroyIOProcID(*spk, spk_proc);
}

}  // namespace
}  // namespace tolvex
