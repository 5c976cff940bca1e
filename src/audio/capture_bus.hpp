// Fans every captured frame out to any number of readers, each with its own drop-oldest queue of 250 frames,
// so a stalled reader never holds up the capture thread or another reader. The capture worker publishes; each
// subscription is read by one thread at a time. Lock order: the bus lock, then one queue lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources.hpp"
#include "common/clock.hpp"

namespace tolvex::audio::capture_bus {

using sources::CapturedAudioFrame;

inline constexpr std::size_t kQueueFrames = 250;  // 5 s of audio per reader
inline constexpr auto kBusSourcePoll = std::chrono::milliseconds(200);

struct SubscriberShared {
  explicit SubscriberShared(Clock& clock);

  Clock* clock;
  std::mutex mutex;
  std::condition_variable_any ready;
  // A ring of reserved slots: a slot whose frame was dropped keeps its sample buffer for the next copy.
  std::vector<CapturedAudioFrame> slots;
  std::size_t head = 0;
  std::size_t count = 0;
  std::atomic<bool> closed{false};
};

struct RecvOutcome {
  enum class Kind { Frame, Timeout, Closed };
  Kind kind = Kind::Closed;
  CapturedAudioFrame frame;  // Frame only
};

class BusSubscription {
 public:
  explicit BusSubscription(std::shared_ptr<SubscriberShared> shared) : shared_(std::move(shared)) {}
  BusSubscription(BusSubscription&&) noexcept = default;
  BusSubscription& operator=(BusSubscription&& other) noexcept;
  BusSubscription(const BusSubscription&) = delete;
  BusSubscription& operator=(const BusSubscription&) = delete;
  // Marks the subscriber closed; wakes nobody. The bus drops it at its next publish or has_subscribers.
  ~BusSubscription();

  // The oldest queued frame; Closed only once the subscriber is closed and its queue is empty.
  RecvOutcome recv_timeout(Clock::Duration limit);

 private:
  void close();
  std::shared_ptr<SubscriberShared> shared_;
};

class CaptureBus {
 public:
  explicit CaptureBus(Clock& clock = system_clock());
  // Closes every subscriber and wakes all of their readers; queued frames can still be read.
  ~CaptureBus();
  CaptureBus(const CaptureBus&) = delete;
  CaptureBus& operator=(const CaptureBus&) = delete;

  // Receives only frames published after this call.
  BusSubscription subscribe();
  // Runs on the capture thread: copies the frame into every open queue, dropping a full queue's oldest
  // frame. Never waits for a reader; allocates at most one sample buffer per subscriber, none for a full queue.
  void publish(const CapturedAudioFrame& frame);
  // Forgets closed subscribers and reports whether any remain.
  bool has_subscribers();

 private:
  void prune_locked();

  Clock* clock_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<SubscriberShared>> subscribers_;
};

// A subscription as an audio source: ends, with "capture bus closed", once the bus closed and drained.
class BusSource final : public sources::AudioSource {
 public:
  explicit BusSource(BusSubscription subscription) : subscription_(std::move(subscription)) {}

  Result<std::optional<CapturedAudioFrame>> next_frame() override;
  sources::PullOutcome pull_frame(Clock::Duration limit) override;
  std::optional<std::string> end_reason() override;

 private:
  BusSubscription subscription_;
  bool ended_ = false;
};

}  // namespace tolvex::audio::capture_bus
