// The output ring: a fixed float buffer between one producer (the owner of an output sink) and one consumer (the
// real-time render callback). Three counters that only rise synchronise the two sides; neither ever waits for
// the other, and neither side allocates after the ring is made.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tolvex::audio::ring {

struct Shared {
  explicit Shared(std::size_t capacity_samples) : buffer(capacity_samples, 0.0f) {}

  std::vector<float> buffer;  // fixed capacity; slot of a sample = its counter modulo the capacity
  std::atomic<std::uint64_t> write{0};       // total samples ever written (producer)
  std::atomic<std::uint64_t> read{0};        // total samples ever consumed (consumer)
  std::atomic<std::uint64_t> discard_to{0};  // samples before this count are skipped (producer)
};

// The producer side; used by one thread at a time.
class Producer {
 public:
  Producer() = default;
  explicit Producer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::size_t capacity() const { return shared_->buffer.size(); }
  // Samples written and neither played nor discarded.
  std::size_t queued() const {
    const std::uint64_t w = shared_->write.load(std::memory_order_relaxed);
    const std::uint64_t start = std::max(shared_->read.load(std::memory_order_acquire),
                                         shared_->discard_to.load(std::memory_order_relaxed));
    return w > start ? static_cast<std::size_t>(w - start) : 0;
  }
  // Room for new samples; a discard frees none until the consumer next reads.
  std::size_t free() const {
    const std::uint64_t w = shared_->write.load(std::memory_order_relaxed);
    const std::uint64_t r = shared_->read.load(std::memory_order_acquire);
    return static_cast<std::size_t>(capacity() + r - w);
  }

  // Stores min(n, free) samples, the i-th being sample_at(i); returns how many.
  template <class F>
  std::size_t write_with(std::size_t n, F&& sample_at) {
    const std::size_t k = std::min(n, free());
    const std::uint64_t w = shared_->write.load(std::memory_order_relaxed);
    const std::size_t cap = capacity();
    float* buf = shared_->buffer.data();
    for (std::size_t i = 0; i < k; ++i) buf[(w + i) % cap] = sample_at(i);
    shared_->write.store(w + k, std::memory_order_seq_cst);
    return k;
  }
  std::size_t write(const float* samples, std::size_t n) {
    return write_with(n, [samples](std::size_t i) { return samples[i]; });
  }

  // Everything queued so far is skipped by the consumer.
  void discard_queued() {
    shared_->discard_to.store(shared_->write.load(std::memory_order_relaxed), std::memory_order_seq_cst);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The consumer side; runs on the real-time thread.
class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Real-time: fills `out` with up to m queued samples and zeros after them (an underrun plays silence);
  // returns the samples taken from the ring.
  std::size_t read_into(float* out, std::size_t m) {
    const std::uint64_t w = shared_->write.load(std::memory_order_acquire);
    const std::uint64_t start = std::max(shared_->read.load(std::memory_order_relaxed),
                                         shared_->discard_to.load(std::memory_order_acquire));
    const std::size_t available = w > start ? static_cast<std::size_t>(w - start) : 0;
    const std::size_t k = std::min(available, m);
    const std::size_t cap = shared_->buffer.size();
    const float* buf = shared_->buffer.data();
    for (std::size_t i = 0; i < k; ++i) out[i] = buf[(start + i) % cap];
    std::fill(out + k, out + m, 0.0f);
    shared_->read.store(start + k, std::memory_order_seq_cst);
    return k;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A new ring of `capacity_samples` zeroed samples, all counters 0.
inline std::pair<Producer, Consumer> ring(std::size_t capacity_samples) {
  auto shared = std::make_shared<Shared>(capacity_samples);
  return {Producer(shared), Consumer(shared)};
}

}  // namespace tolvex::audio::ring
