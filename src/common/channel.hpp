// Queues between threads: a bounded channel (try-send, blocking send), an unbounded channel, and the
// drop-oldest queue of a bus subscriber. Any thread may use either end; a receiver sees the end of the
// channel once every sender is gone (or someone closed it) and the buffered items are drained.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace tolvex {

enum class SendStatus { Sent, Full, Closed };

template <class T>
struct Received {
  enum class Kind { Item, Timeout, Closed };
  Kind kind;
  std::optional<T> item;

  bool is_item() const { return kind == Kind::Item; }
  bool timed_out() const { return kind == Kind::Timeout; }
  bool closed() const { return kind == Kind::Closed; }
};

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool closed = false;
  std::function<void()> notify;  // called (without the lock) after an item arrives or the channel closes

  bool full() const { return capacity != 0 && items.size() >= capacity; }

  void close() {
    std::function<void()> n;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      n = notify;
    }
    readable.notify_all();
    writable.notify_all();
    if (n) n();
  }

  void pushed(std::unique_lock<std::mutex>& lock) {
    auto n = notify;
    lock.unlock();
    readable.notify_one();
    if (n) n();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { add(); }
  Sender(const Sender& o) : core_(o.core_) { add(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Never waits. Moves from `value` only when it was sent.
  SendStatus try_send(T&& value) {
    if (!core_) return SendStatus::Closed;
    std::unique_lock lock(core_->mutex);
    if (core_->closed) return SendStatus::Closed;
    if (core_->full()) return SendStatus::Full;
    core_->items.push_back(std::move(value));
    core_->pushed(lock);
    return SendStatus::Sent;
  }
  SendStatus try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Waits for room; false when the channel is closed.
  bool send(T value) {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    core_->writable.wait(lock, [&] { return core_->closed || !core_->full(); });
    if (core_->closed) return false;
    core_->items.push_back(std::move(value));
    core_->pushed(lock);
    return true;
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }
  void close() {
    if (core_) core_->close();
  }
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->close();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for an item; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->readable.wait(lock, [&] { return core_->closed || !core_->items.empty(); });
    return take(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    return take(lock);
  }

  // Never waits: an item, Timeout when none is buffered yet, or Closed once the channel is closed and drained.
  Received<T> poll() {
    std::unique_lock lock(core_->mutex);
    bool closed = core_->closed;
    if (auto item = take(lock)) return {Received<T>::Kind::Item, std::move(item)};
    return {closed ? Received<T>::Kind::Closed : Received<T>::Kind::Timeout, std::nullopt};
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

  Received<T> recv_until(Clock& clock, Clock::Instant deadline) {
    std::unique_lock lock(core_->mutex);
    bool ready = clock.wait_until(lock, core_->readable, deadline,
                                  [&] { return core_->closed || !core_->items.empty(); });
    if (!ready) return {Received<T>::Kind::Timeout, std::nullopt};
    if (auto item = take(lock)) return {Received<T>::Kind::Item, std::move(item)};
    return {Received<T>::Kind::Closed, std::nullopt};
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  // Closing from the receiving side makes every later send fail; buffered items can still be read.
  void close() {
    if (core_) core_->close();
  }

  // Installs a callback run after each arrival and at close (for an event loop waiting on this receiver).
  void set_notify(std::function<void()> notify) {
    std::lock_guard lock(core_->mutex);
    core_->notify = std::move(notify);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    lock.unlock();
    core_->writable.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A queue that never blocks its writer: when full, the oldest item makes room for the new one. Its slots are
// allocated once, so pushing never allocates beyond what moving T does.
template <class T>
class DropOldestQueue {
 public:
  explicit DropOldestQueue(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

  // Returns false when the queue is closed (the item is dropped). `dropped` tells whether an old item went.
  bool push(T item, bool* dropped = nullptr) {
    bool lost = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (count_ == slots_.size()) {
        head_ = (head_ + 1) % slots_.size();
        --count_;
        lost = true;
      }
      slots_[(head_ + count_) % slots_.size()] = std::move(item);
      ++count_;
    }
    ready_.notify_one();
    if (dropped) *dropped = lost;
    return true;
  }

  // An item, or Timeout at the deadline, or Closed once the queue is closed and drained.
  Received<T> pop_until(Clock& clock, Clock::Instant deadline) {
    std::unique_lock lock(mutex_);
    bool ready = clock.wait_until(lock, ready_, deadline, [&] { return closed_ || count_ > 0; });
    if (count_ > 0) return {Received<T>::Kind::Item, take()};
    return {ready ? Received<T>::Kind::Closed : Received<T>::Kind::Timeout, std::nullopt};
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    return take();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  std::size_t capacity() const { return slots_.size(); }

 private:
  T take() {
    T item = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace tolvex
