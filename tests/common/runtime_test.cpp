/*
 * Checks that run_blocking runs a job on a thread other than the one the coroutine started on and
 * resumes the coroutine on a thread other than the job's. It also checks that an exception thrown
 * by the job comes back as a failed Result whose error is the exception's text.
 */
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace tolvex::runtime {
namespace {

struct Seen {
  std::thread::id before, job, after;
  // Starts as a failure so that a value never assigned by the probe fails the checks below.
  Result<int> value = fail("not run");
  Result<void> thrown;
};

boost::asio::awaitable<Seen> probe() {
  Seen seen;
  seen.before = std::this_thread::get_id();
  seen.value = co_await run_blocking([&seen] {
    seen.job = std::this_thread::get_id();
    return 42;
  });
  seen.after = std::this_thread::get_id();
  // The thrown exception does not escape the co_await; it becomes the failed Result stored in
  // thrown.
  seen.thrown = co_await run_blocking([] { throw std::runtime_error("disk gone"); });
  co_return seen;
}

TEST(Runtime, BlockingJobsRunOnThePoolAndComeBack) {
  auto done = boost::asio::co_spawn(executor(), probe(), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Seen seen = done.get();
  ASSERT_TRUE(seen.value);
  EXPECT_EQ(*seen.value, 42);
  EXPECT_NE(seen.job, seen.before) << "the job ran on the runtime's own thread";
  EXPECT_NE(seen.job, seen.after) << "the caller did not come back from the pool";
  ASSERT_FALSE(seen.thrown);
  EXPECT_EQ(seen.thrown.error(), "disk gone");
}

}  // namespace
}  // namespace tolvex::runtime
