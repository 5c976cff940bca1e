/*
 * Tests the float ring made by ring(capacity), which is split into a producer half and a consumer
 * half. The tests cover partial writes bounded by free room, reads that fill with zeros on
 * underrun without moving ahead of the writer, discard_queued skipping samples while the freed
 * room appears only at the next read, wrap-around over many cycles, and a two-thread stream
 * checked for order. Each test writes counting sequences so that any lost, repeated or reordered
 * sample shows as a mismatch, and reads the producer's queued() and free() to check the
 * accounting.
 */
#include "audio/ring.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvex::audio::ring {
namespace {

// Builds n floats holding from, from+1, and so on, so a read-back equals counting(k, m) only when
// nothing was dropped or reordered; for example counting(5, 3) gives {5, 6, 7}.
std::vector<float> counting(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
  return v;
}

TEST(Ring, WritesArePartialAndRoomComesBackOnRead) {
  auto [producer, consumer] = ring(9600);
  auto samples = counting(0, 12000);
  // Only 9600 of the 12000 samples fit, so write reports how many it accepted instead of failing,
  // and the other 2400 are left to the caller.
  EXPECT_EQ(producer.write(samples.data(), samples.size()), 9600u);
  EXPECT_EQ(producer.free(), 0u);
  EXPECT_EQ(producer.queued(), 9600u);
  std::vector<float> out(480);
  EXPECT_EQ(consumer.read_into(out.data(), out.size()), 480u);
  EXPECT_EQ(out, counting(0, 480));
  // A read of 480 gives back exactly that much room: 9600 capacity minus 9120 still queued leaves
  // 480 free.
  EXPECT_EQ(producer.free(), 480u);
  EXPECT_EQ(producer.queued(), 9120u);
}

TEST(Ring, UnderrunPlaysZerosAndNeverReadsAheadOfTheWriter) {
  auto [producer, consumer] = ring(9600);
  auto samples = counting(1, 100);
  producer.write(samples.data(), samples.size());
  // Prefilled with -7 so the zeros written by the underrun can be told apart from slots that were
  // never touched.
  std::vector<float> out(480, -7.0f);
  // The return counts only the 100 real samples, yet the remaining 380 slots are still overwritten
  // with silence.
  EXPECT_EQ(consumer.read_into(out.data(), out.size()), 100u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 100), samples);
  EXPECT_EQ(std::vector<float>(out.begin() + 100, out.end()), std::vector<float>(380, 0.0f));
  EXPECT_EQ(producer.queued(), 0u);
  EXPECT_EQ(producer.free(), 9600u);
  // The next sample written is the next one read: the underrun did not skip ahead.
  float next = 101.0f;
  producer.write(&next, 1);
  EXPECT_EQ(consumer.read_into(out.data(), 1), 1u);
  EXPECT_EQ(out[0], 101.0f);
}

TEST(Ring, DiscardSkipsAtOnceButFreesRoomOnlyAtTheNextRead) {
  auto [producer, consumer] = ring(9600);
  auto samples = counting(1, 9000);
  producer.write(samples.data(), samples.size());
  producer.discard_queued();
  EXPECT_EQ(producer.queued(), 0u);
  // After the 9000 samples are discarded, queued() is 0 at once but free() stays at 9600 - 9000 =
  // 600 until the consumer reads.
  EXPECT_EQ(producer.free(), 600u);
  auto after = counting(50000, 300);
  producer.write(after.data(), after.size());
  EXPECT_EQ(producer.queued(), 300u);
  std::vector<float> out(480);
  // This read skips the 9000 discarded samples and returns only the 300 written after the discard,
  // and only then does free() return to 9600.
  EXPECT_EQ(consumer.read_into(out.data(), out.size()), 300u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 300), after) << "the discarded samples were skipped";
  EXPECT_EQ(producer.free(), 9600u);
}

TEST(Ring, WrapsAroundAcrossManyCyclesInOrder) {
  auto [producer, consumer] = ring(1000);
  std::size_t written = 0, read = 0;
  std::vector<float> out(333);
  for (int round = 0; round < 500; ++round) {
    // Chunk sizes cycle through 97, 147 and up to 397 while each read takes at most 333, so some
    // writes are cut short and positions wrap the 1000 capacity at shifting offsets. Each chunk
    // starts at the count accepted so far, so a rejected tail is never counted as written.
    auto chunk = counting(written, 97 + static_cast<std::size_t>(round % 7) * 50);
    written += producer.write(chunk.data(), chunk.size());
    const std::size_t k = consumer.read_into(out.data(), out.size());
    for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(out[i], static_cast<float>(read + i)) << "round " << round;
    read += k;
  }
  // Proves data kept flowing, so the order check above was not passed by moving almost nothing.
  EXPECT_GT(read, 50'000u);
}

TEST(Ring, ProducerAndConsumerThreadsNeverTearTheStream) {
  auto [producer, consumer] = ring(9600);
  constexpr std::size_t kTotal = 2'000'000;
  // write_with calls the lambda for each slot index it fills and returns the count, which advances
  // next. Values wrap at 1000003, below 2^24, so every one is an exact float and the reader's
  // equality checks are exact.
  std::thread writer([&producer = producer] {
    std::size_t next = 0;
    while (next < kTotal) {
      next += producer.write_with(std::min<std::size_t>(960, kTotal - next),
                                  [next](std::size_t i) { return static_cast<float>((next + i) % 1'000'003); });
      std::this_thread::yield();
    }
  });
  std::vector<float> out(512);
  std::size_t seen = 0;
  bool in_order = true;
  while (seen < kTotal) {
    const std::size_t k = consumer.read_into(out.data(), out.size());
    // Gathers one flag instead of asserting each sample while the writer is still running.
    for (std::size_t i = 0; i < k; ++i) in_order &= out[i] == static_cast<float>((seen + i) % 1'000'003);
    seen += k;
    // A zero-length read means the writer is behind, and yielding lets it catch up.
    if (k == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(seen, kTotal);
}

}  // namespace
}  // namespace tolvex::audio::ring
