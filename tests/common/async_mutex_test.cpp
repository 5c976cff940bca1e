/*
 * Tests AsyncMutex guarding a value. Coroutines on an asio io_context that wait for the lock are
 * served in the order they arrived, and each keeps the lock while it is suspended. A blocking lock
 * taken on another thread waits until the holder releases it.
 */
#include "common/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <vector>

namespace tolvex {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, WaitersAreServedInArrivalOrderWhileTheHolderWaits) {
  asio::io_context io;
  AsyncMutex<std::vector<std::string>> mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());

  for (std::string name : {"first", "second", "third"}) {
    asio::co_spawn(
        io,
        [&, name]() -> asio::awaitable<void> {
          // The guard lives for the whole coroutine, so the lock is held across the timer wait
          // below and no other waiter can run between "name" and "name done".
          auto guard = co_await mutex.lock();
          guard->push_back(name);
          // Holding the lock across a wait keeps the others out.
          asio::steady_timer yield_timer(io, std::chrono::milliseconds(0));
          co_await yield_timer.async_wait(asio::use_awaitable);
          guard->push_back(name + " done");
        },
        asio::detached);
  }
  // poll runs each coroutine only up to its lock wait without blocking, so first, second and third
  // are queued in that order before the holder releases.
  io.poll();  // every coroutine is now queued on the lock
  (**holder).push_back("holder");
  holder->unlock();
  io.run();
  auto guard = mutex.lock_blocking();
  EXPECT_EQ(*guard, (std::vector<std::string>{"holder", "first", "first done", "second", "second done", "third",
                                              "third done"}));
}

TEST(AsyncMutex, BlockingTakerWaitsForTheHolder) {
  AsyncMutex<int> mutex;
  auto held = mutex.lock_blocking();
  std::thread taker([&] {
    auto g = mutex.lock_blocking();
    *g += 1;
  });
  *held = 41;
  // Releasing before join is required, since the taker blocks on the lock until this unlock.
  held.unlock();
  taker.join();
  EXPECT_EQ(*mutex.lock_blocking(), 42);
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace tolvex
