// A process-wide cell that is set at most once and read without a lock afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace tolvex {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() { delete value_.load(); }

  // Stores the value when the cell is empty; returns false (and drops `value`) when it was already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_.load(std::memory_order_relaxed)) return false;
    value_.store(new T(std::move(value)), std::memory_order_release);
    return true;
  }

  // The value, or nullptr while the cell is empty.
  const T* get() const { return value_.load(std::memory_order_acquire); }
  T* get() { return value_.load(std::memory_order_acquire); }

  template <class F>
  T& get_or_init(F&& make) {
    if (T* v = get()) return *v;
    std::lock_guard lock(mutex_);
    if (T* v = value_.load(std::memory_order_relaxed)) return *v;
    T* v = new T(make());
    value_.store(v, std::memory_order_release);
    return *v;
  }

 private:
  std::mutex mutex_;
  std::atomic<T*> value_{nullptr};
};

}  // namespace tolvex
