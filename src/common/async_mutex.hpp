// A mutual-exclusion lock for coroutines on the async runtime: one holder, waiters served in arrival order,
// held across waits. Blocking callers (tests, the main thread) may take it with lock_blocking().
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvex {

template <class T>
class AsyncMutex {
 public:
  // Move-only handle for one holding of the lock; destroying, reassigning or unlocking it releases
  // the lock once, and a moved-from or default guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    // Releases any lock this guard already holds before taking over the other one.
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Access to the guarded value; meaningful only while the guard tests true.
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    explicit operator bool() const { return owner_ != nullptr; }
    // std::exchange clears the owner first, so a second unlock() or the destructor does not
    // release again.
    void unlock() {
      if (auto* o = std::exchange(owner_, nullptr)) o->release();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // When free, the lock is taken at once and the handler is posted to its executor rather than run
  // inline; when held, a closure that posts the handler is queued for release() to run.
  boost::asio::awaitable<Guard> lock() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          // The handler is move-only but std::function needs a copyable callable, hence the
          // shared_ptr wrapper.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([shared] {
            auto ex = boost::asio::get_associated_executor(*shared);
            boost::asio::post(ex, std::move(*shared));
          });
        },
        boost::asio::use_awaitable);
    // locked_ is already true for this coroutine, either set above or left set by release() during
    // the hand-over.
    co_return Guard(this);
  }

  // Fails whenever the lock is held, even if waiters are queued; it never joins the queue.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  Guard lock_blocking() {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      return Guard(this);
    }
    bool granted = false;
    std::condition_variable cv;
    // The closure captures these stack locals by reference; the function stays in cv.wait until
    // the closure has run.
    waiters_.push_back([&] {
      std::lock_guard inner(mutex_);
      granted = true;
      cv.notify_one();
    });
    // cv.wait releases mutex_ while blocked, so release() and the closure's inner lock can take
    // it.
    cv.wait(lock, [&] { return granted; });
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }

 private:
  // Hands the lock straight to the oldest waiter, so nobody can overtake the queue.
  void release() {
    // The waiter runs after mutex_ is released, because the lock_blocking closure locks mutex_
    // itself; locked_ stays true through the hand-over.
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  // Guards only locked_ and waiters_; value_ is covered by the async lock, accessed through Guard.
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
  T value_{};
};

}  // namespace tolvex
