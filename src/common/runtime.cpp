/*
 * Creates the shared async runtime on first use. One io_context is kept alive by a work guard and
 * run by two to four detached named threads. A fixed four-thread pool takes blocking jobs. spawn
 * starts coroutines on the io_context and logs any exception that escapes them.
 */
#include "common/runtime.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "common/thread.hpp"

namespace tolvex::runtime {
namespace {

constexpr const char* kTarget = "tolvex_lib";
constexpr unsigned kBlockingThreads = 4;

struct Runtime {
  boost::asio::io_context io;
  // Without the guard, io.run would return as soon as the queue emptied and the workers would end.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool blocking{kBlockingThreads};
  std::vector<std::thread> workers;

  Runtime() {
    // Example: 8 hardware threads give 4 workers; 1, or 0 when the count is unknown, gives 2.
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) {
      auto worker = spawn_named("async-runtime", [this] { io.run(); });
      // A worker that cannot be created is skipped, and the runtime runs with fewer.
      if (worker) {
        workers.push_back(std::move(*worker));
        workers.back().detach();
      }
    }
  }
};

Runtime& instance() {
  // Leaked on purpose: detached workers may still touch it while static destructors run at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

boost::asio::any_io_executor executor() { return instance().io.get_executor(); }

boost::asio::thread_pool& blocking_pool() { return instance().blocking; }

void spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
    // A null exception_ptr means the task finished normally.
    if (error) log::error(kTarget, "async task failed: {}", describe(error));
  });
}

std::string describe(std::exception_ptr error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace tolvex::runtime
