// A fixed-capacity queue of interleaved f32 samples between a device's I/O procedure and the thread that reads
// it. Its owner's mutex guards it. Pushing past the capacity drops the oldest whole frames, never single
// samples, so the channels of a multi-channel device stay in place. Never allocates after construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolvex::audio::coreaudio {

class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity = 0) : buf_(capacity) {}

  std::size_t capacity() const { return buf_.size(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Real-time safe. Appends the whole frames of `n` samples of `channels` channels (a trailing partial frame
  // is not kept). A block that alone holds more than the queue keeps only its newest whole frames.
  void push(const float* data, std::size_t n, std::uint32_t channels) {
    const std::size_t ch = std::max<std::uint32_t>(channels, 1);
    const std::size_t room = buf_.size() / ch * ch;
    if (room == 0) return;
    n = n / ch * ch;
    if (n > room) {
      data += n - room;
      n = room;
      clear();
    }
    if (size_ + n > room) {
      std::size_t drop = (size_ + n - room + ch - 1) / ch * ch;
      drop = std::min(drop, size_);
      head_ = (head_ + drop) % buf_.size();
      size_ -= drop;
    }
    std::size_t tail = (head_ + size_) % buf_.size();
    std::size_t first = std::min(n, buf_.size() - tail);
    std::copy_n(data, first, buf_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy_n(data + first, n - first, buf_.begin());
    size_ += n;
  }

  // Appends everything queued to `out`, oldest first, and empties the queue.
  void drain_into(std::vector<float>& out) {
    std::size_t first = std::min(size_, buf_.size() - head_);
    auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(first));
    out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size_ - first));
    clear();
  }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

  void swap(SampleQueue& other) noexcept {
    buf_.swap(other.buf_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tolvex::audio::coreaudio
