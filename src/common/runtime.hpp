// The process's async runtime: a few worker threads running one io_context (command handlers, relay loops,
// watchers, listeners), and a separate pool for blocking work. Started on first use, never stopped: tasks
// still running at exit are simply abandoned with the process.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"

namespace tolvex::runtime {

boost::asio::any_io_executor executor();
boost::asio::thread_pool& blocking_pool();

// Runs an awaitable on the runtime without keeping a handle to it. An exception escaping the task is logged.
void spawn(boost::asio::awaitable<void> task);

// The description of an exception caught around a task or a blocking job.
std::string describe(std::exception_ptr error);

// Runs `job` on the blocking pool and resumes the caller with its value; a job that throws yields the
// exception's description as the error.
template <class F>
auto run_blocking(F job) -> boost::asio::awaitable<Result<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto work = [job = std::move(job)]() mutable -> Result<R> {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        return {};
      } else {
        return job();
      }
    } catch (...) {
      return std::unexpected(describe(std::current_exception()));
    }
  };
  // Resume on a pool thread (the bound executor decides where the coroutine continues), run, then hop back
  // onto the caller's own executor.
  auto home = co_await boost::asio::this_coro::executor;
  auto onto_pool = boost::asio::post(boost::asio::bind_executor(blocking_pool(), boost::asio::use_awaitable));
  co_await std::move(onto_pool);
  Result<R> result = work();
  auto back = boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
  co_await std::move(back);
  co_return result;
}

}  // namespace tolvex::runtime
