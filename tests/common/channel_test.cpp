/*
 * Tests the channel types on the project's clock abstraction. The bounded channel refuses sends
 * when full without consuming the value and blocks senders until there is room. It closes from
 * either end, and it times out receives against a ManualClock, so no real sleeping is needed. The
 * unbounded channel runs a notify callback, and the drop-oldest queue keeps only its newest items.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tolvex {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, TrySendReportsFullAndKeepsTheValue) {
  auto [tx, rx] = bounded_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(std::move(a)), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::Sent);
  // A refused send leaves c unmoved, which is what lets the same string be sent again once a recv
  // has made room.
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Full);
  EXPECT_EQ(c, "c");  // not moved from when refused
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Sent);
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "c");
}

TEST(BoundedChannel, BlockingSendWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> sent{false};
  // The producer captures its own copy of the sender, and that copy keeps the channel open while
  // the thread runs.
  std::thread producer([&, tx = tx]() mutable {
    sent = tx.send(2);
  });
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv(), 2);
}

// The receiver reports the end only when every sender copy has been destroyed and the buffered
// items have been read.
TEST(BoundedChannel, LastSenderGoneEndsTheReceiverAfterDraining) {
  auto [tx, rx] = bounded_channel<int>(4);
  auto tx2 = tx;
  tx.try_send(1);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(tx2.is_closed());
  tx2.try_send(2);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedChannel, ReceiverGoneOrClosedRefusesSends) {
  auto [tx, rx] = bounded_channel<int>(4);
  {
    auto full_tx = tx;
    full_tx.try_send(1);
    // Closing from the receiver side refuses later sends, even from a sender copy that is still
    // alive, but keeps what is already buffered.
    rx.close();
  }
  EXPECT_EQ(tx.try_send(2), SendStatus::Closed);
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(rx.try_recv(), 1);  // what was buffered can still be read
}

TEST(BoundedChannel, CloseWakesABlockedSender) {
  auto [tx, rx] = bounded_channel<int>(1);
  tx.try_send(1);
  std::atomic<int> result{-1};
  std::thread producer([&, tx = tx]() mutable { result = tx.send(2) ? 1 : 0; });
  // Whether the producer is already blocked or not yet sending, the close must refuse its send.
  rx.close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(BoundedChannel, TimedReceiveUsesTheInjectedClock) {
  ManualClock clock;
  auto [tx, rx] = bounded_channel<int>(1);
  std::thread reader([&] {
    auto got = rx.recv_until(clock, clock.now() + 100ms);
    EXPECT_TRUE(got.timed_out());
  });
  // The reader computes its deadline from clock.now(). Advancing before it is asleep would push
  // that deadline forward, so the 100ms step would not reach it and the join would hang.
  clock.wait_for_sleepers(1);
  clock.advance(100ms);
  reader.join();
  tx.try_send(7);
  auto got = rx.recv_until(clock, clock.now() + 100ms);
  ASSERT_TRUE(got.is_item());
  EXPECT_EQ(*got.item, 7);
}

TEST(UnboundedChannel, NeverRefusesWhileOpen) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(int(i)), SendStatus::Sent);
  EXPECT_EQ(rx.size(), 10000u);
  int notified = 0;
  rx.set_notify([&] { ++notified; });
  tx.try_send(1);
  tx.close();
  // Only calls made after set_notify count: one for the item sent next and one for the close. The
  // 10000 earlier sends add nothing.
  EXPECT_EQ(notified, 2);  // one arrival, one close
}

TEST(DropOldestQueue, FullQueueDropsTheOldest) {
  DropOldestQueue<int> queue(250);
  int dropped = 0;
  // 260 pushes into a capacity of 250 drop the 10 oldest values, 0 through 9, and flag each one
  // through lost, so the head becomes 10.
  for (int i = 0; i < 260; ++i) {
    bool lost = false;
    ASSERT_TRUE(queue.push(i, &lost));
    dropped += lost;
  }
  EXPECT_EQ(dropped, 10);
  EXPECT_EQ(queue.size(), 250u);
  EXPECT_EQ(queue.try_pop(), 10);
}

TEST(DropOldestQueue, CloseWakesReaderAfterDrainAndRefusesPushes) {
  ManualClock clock;
  DropOldestQueue<int> queue(4);
  queue.push(1);
  std::thread reader([&] {
    auto first = queue.pop_until(clock, clock.now() + 1s);
    EXPECT_TRUE(first.is_item());
    auto second = queue.pop_until(clock, clock.now() + 1s);
    EXPECT_TRUE(second.closed());
  });
  clock.wait_for_sleepers(1);
  // The reader took item 1 at once and is now asleep on the second pop. Closing wakes it with
  // closed rather than a timeout, because the clock never advances.
  queue.close();
  reader.join();
  EXPECT_FALSE(queue.push(2));
}

TEST(DropOldestQueue, ReadTimesOutAtTheDeadline) {
  ManualClock clock;
  DropOldestQueue<int> queue(4);
  std::thread reader([&] { EXPECT_TRUE(queue.pop_until(clock, clock.now() + 50ms).timed_out()); });
  clock.wait_for_sleepers(1);
  clock.advance(50ms);
  reader.join();
}

}  // namespace
}  // namespace tolvex
