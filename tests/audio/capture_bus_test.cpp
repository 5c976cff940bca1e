/*
 * Tests the capture bus, which fans each published frame out to every live subscription, and
 * BusSource, which reads one subscription as a frame source. frame() puts its sequence number in
 * every left sample and its negation in every right sample, so drain() can check that each
 * delivered frame matches its seq. The timed tests run a reader on another thread and wait on a
 * ManualClock until that reader is blocked. Only then do they advance time, publish or destroy the
 * bus, so the outcome of each wait is settled by the test rather than by thread timing.
 */
#include "audio/capture_bus.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace tolvex::audio::capture_bus {
namespace {

using namespace std::chrono_literals;

// captured_at_ms is 1000 + seq, so frame(7) is stamped 1007, which PublishCopiesTheFrame checks.
CapturedAudioFrame frame(std::uint32_t seq) {
  CapturedAudioFrame f;
  f.seq = seq;
  f.captured_at_ms = 1000 + seq;
  f.samples.assign(sources::kFramePairs, {static_cast<float>(seq), -static_cast<float>(seq)});
  return f;
}

// Everything queued right now, in order.
std::vector<std::uint32_t> drain(BusSubscription& sub) {
  std::vector<std::uint32_t> seqs;
  for (;;) {
    // A zero limit returns Timeout at once on an empty queue, so the loop stops when the queue
    // runs dry; a Closed outcome stops it too.
    auto r = sub.recv_timeout(0ms);
    if (r.kind != RecvOutcome::Kind::Frame) break;
    EXPECT_EQ(r.frame.samples.size(), sources::kFramePairs);
    EXPECT_EQ(r.frame.samples[0][0], static_cast<float>(r.frame.seq));
    seqs.push_back(r.frame.seq);
  }
  return seqs;
}

// Both ends are included: range(51, 300) holds 250 values.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (auto i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// reader drains after every publish, so it never falls behind. stalled never reads, so its queue
// fills to 250 and then loses one old frame per publish, ending with 51..300 (300 − 250 + 1 = 51).
// Frame 101 still reaches reader on the next drain.
TEST(CaptureBus, EachReaderKeepsTheNewest250AndNeverSlowsAnother) {
  ManualClock clock;
  CaptureBus bus(clock);
  auto reader = bus.subscribe();
  auto stalled = bus.subscribe();
  std::vector<std::uint32_t> got;
  for (std::uint32_t i = 1; i <= 300; ++i) {
    if (i == 101) {
      auto late = bus.subscribe();  // sees nothing published before it
      bus.publish(frame(i));
      EXPECT_EQ(drain(late), std::vector<std::uint32_t>{101});
      continue;
    }
    bus.publish(frame(i));
    auto now = drain(reader);
    got.insert(got.end(), now.begin(), now.end());
  }
  EXPECT_EQ(got, range(1, 300)) << "the reading subscriber missed nothing";
  EXPECT_EQ(drain(stalled), range(51, 300)) << "the stalled one kept the newest 250";
}

TEST(CaptureBus, A251stPublishDropsOnlyTheOldest) {
  CaptureBus bus;
  auto sub = bus.subscribe();
  // The queue is full after frame 250, so frame 251 pushes out frame 1 and leaves 2..251.
  for (std::uint32_t i = 1; i <= 251; ++i) bus.publish(frame(i));
  EXPECT_EQ(drain(sub), range(2, 251));
}

TEST(CaptureBus, PublishCopiesTheFrame) {
  CaptureBus bus;
  auto sub = bus.subscribe();
  auto f = frame(7);
  bus.publish(f);
  // Changing the caller's frame after publish must not reach the queued copy.
  f.samples[0] = {99.0f, 99.0f};
  auto r = sub.recv_timeout(0ms);
  ASSERT_EQ(r.kind, RecvOutcome::Kind::Frame);
  EXPECT_EQ(r.frame.samples[0][0], 7.0f);
  EXPECT_EQ(r.frame.captured_at_ms, 1007u);
}

TEST(CaptureBus, DroppedSubscriptionsLeaveAtTheNextCheck) {
  CaptureBus bus;
  EXPECT_FALSE(bus.has_subscribers());
  std::optional<BusSubscription> a(bus.subscribe());
  std::optional<BusSubscription> b(bus.subscribe());
  EXPECT_TRUE(bus.has_subscribers());
  // One live subscription still counts, so the bus keeps reporting subscribers until the last one
  // is destroyed.
  a.reset();
  EXPECT_TRUE(bus.has_subscribers());
  b.reset();
  EXPECT_FALSE(bus.has_subscribers());
  // Publishing with no subscribers must simply do nothing.
  bus.publish(frame(1));  // to nobody
}

TEST(CaptureBus, TimeoutsFollowTheClock) {
  ManualClock clock;
  CaptureBus bus(clock);
  auto sub = bus.subscribe();
  EXPECT_EQ(sub.recv_timeout(0ms).kind, RecvOutcome::Kind::Timeout) << "a zero limit never waits";

  auto waiting = std::async(std::launch::async, [&] { return sub.recv_timeout(200ms).kind; });
  // Waiting until the reader sleeps on the clock makes sure the advance falls inside its 200 ms
  // wait; an earlier advance would leave it waiting on a clock that never moves again.
  clock.wait_for_sleepers(1);
  clock.advance(200ms);
  EXPECT_EQ(waiting.get(), RecvOutcome::Kind::Timeout);

  // The 10 s limit is never reached because the clock stays put, so only the publish can end this
  // wait.
  auto woken = std::async(std::launch::async, [&] { return sub.recv_timeout(10s).frame.seq; });
  clock.wait_for_sleepers(1);
  bus.publish(frame(5));
  EXPECT_EQ(woken.get(), 5u) << "a publish wakes the reader before its limit";
}

TEST(CaptureBus, DroppingTheBusWakesReadersAfterTheirQueuedFrames) {
  ManualClock clock;  // never advanced: only the close can end the waits
  auto bus = std::make_unique<CaptureBus>(clock);
  auto idle = bus->subscribe();
  auto busy = bus->subscribe();
  bus->publish(frame(1));
  bus->publish(frame(2));
  ASSERT_EQ(drain(idle), (std::vector<std::uint32_t>{1, 2}));
  auto waiter = std::async(std::launch::async, [&] { return idle.recv_timeout(1h).kind; });
  clock.wait_for_sleepers(1);
  // Destroying the bus ends idle's one-hour wait with Closed, since nothing was queued for it.
  bus.reset();
  EXPECT_EQ(waiter.get(), RecvOutcome::Kind::Closed);

  // busy still receives its queued frames 1 and 2 before it sees Closed, so closing the bus does
  // not discard queued frames.
  EXPECT_EQ(busy.recv_timeout(1h).frame.seq, 1u);
  EXPECT_EQ(busy.recv_timeout(1h).frame.seq, 2u);
  EXPECT_EQ(busy.recv_timeout(1h).kind, RecvOutcome::Kind::Closed);
}

TEST(BusSource, EndsWithItsReasonOnceTheBusClosedAndDrained) {
  ManualClock clock;
  auto bus = std::make_unique<CaptureBus>(clock);
  BusSource pulled(bus->subscribe());
  BusSource nexted(bus->subscribe());
  bus->publish(frame(3));
  EXPECT_EQ(pulled.pull_frame(0ms).kind, sources::PullOutcome::Kind::Frame);
  EXPECT_EQ(pulled.pull_frame(0ms).kind, sources::PullOutcome::Kind::Timeout);
  // end_reason stays empty while the bus is open, even after a Timeout.
  EXPECT_FALSE(pulled.end_reason());
  bus.reset();

  EXPECT_EQ(pulled.pull_frame(200ms).kind, sources::PullOutcome::Kind::Ended);
  EXPECT_EQ(pulled.end_reason(), "capture bus closed");

  // A result whose outer and inner values both test true carries a frame. An outer value whose
  // inner value is false marks the end, and from then on end_reason is set.
  auto first = nexted.next_frame();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->seq, 3u);
  EXPECT_FALSE(nexted.end_reason());
  auto end = nexted.next_frame();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(nexted.end_reason(), "capture bus closed");
}

TEST(BusSource, NextFrameWaitsThroughSilences) {
  ManualClock clock;
  CaptureBus bus(clock);
  BusSource source(bus.subscribe());
  // next_frame polls in kBusSourcePoll steps. Each loop waits for it to sleep again before
  // advancing, so four empty polls pass before frame 9 arrives and is returned.
  auto got = std::async(std::launch::async, [&] { return source.next_frame(); });
  for (int i = 0; i < 4; ++i) {
    clock.wait_for_sleepers(1);
    clock.advance(kBusSourcePoll);
  }
  clock.wait_for_sleepers(1);
  bus.publish(frame(9));
  auto result = got.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->seq, 9u);
  EXPECT_FALSE(source.end_reason());
}

}  // namespace
}  // namespace tolvex::audio::capture_bus
