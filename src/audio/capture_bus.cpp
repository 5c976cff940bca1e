/*
 * Implements the bus's per-reader ring queues. On the capture thread, publish copies each frame
 * into every open subscriber's ring under that subscriber's lock, then wakes one reader.
 * recv_timeout pops the oldest slot, or waits on the shared clock until a frame arrives, the
 * subscriber closes, or the deadline passes. Closing is one atomic flag per subscriber: a dropped
 * subscription sets it and the bus prunes that entry later, while the bus destructor sets it for
 * everyone and wakes them. BusSource turns a subscription into an audio source that ends when the
 * queue reports Closed.
 */
#include "audio/capture_bus.hpp"

#include <algorithm>

namespace tolvex::audio::capture_bus {

// The ring's capacity is fixed here for the subscriber's life; publish's modulo arithmetic needs
// it to be non-zero.
SubscriberShared::SubscriberShared(Clock& c) : clock(&c), slots(kQueueFrames) {}

BusSubscription& BusSubscription::operator=(BusSubscription&& other) noexcept {
  if (this != &other) {
    // The state being replaced is marked closed, so the bus drops it on its next prune instead of
    // filling it forever.
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

BusSubscription::~BusSubscription() { close(); }

void BusSubscription::close() {
  if (shared_) shared_->closed.store(true, std::memory_order_seq_cst);
  shared_.reset();
}

RecvOutcome BusSubscription::recv_timeout(Clock::Duration limit) {
  if (!shared_) return {RecvOutcome::Kind::Closed, {}};
  SubscriberShared& s = *shared_;
  // The deadline is taken before the lock, so time spent waiting for the lock counts against the
  // limit.
  const auto deadline = s.clock->now() + limit;
  std::unique_lock lock(s.mutex);
  for (;;) {
    // Queued frames are checked before the closed flag, so frames published before closing are
    // still delivered.
    if (s.count > 0) {
      RecvOutcome out{RecvOutcome::Kind::Frame, std::move(s.slots[s.head])};
      s.head = (s.head + 1) % s.slots.size();
      --s.count;
      return out;
    }
    if (s.closed.load(std::memory_order_acquire)) return {RecvOutcome::Kind::Closed, {}};
    if (s.clock->now() >= deadline) return {RecvOutcome::Kind::Timeout, {}};
    s.clock->wait_until(lock, s.ready, deadline,
                        [&] { return s.count > 0 || s.closed.load(std::memory_order_acquire); });
  }
}

CaptureBus::CaptureBus(Clock& clock) : clock_(&clock) {}

CaptureBus::~CaptureBus() {
  std::lock_guard lock(mutex_);
  for (auto& s : subscribers_) {
    {
      // Stored under the queue lock so that a reader between its check and its wait cannot miss the wake.
      std::lock_guard queue_lock(s->mutex);
      s->closed.store(true, std::memory_order_seq_cst);
    }
    s->ready.notify_all();
  }
}

BusSubscription CaptureBus::subscribe() {
  auto shared = std::make_shared<SubscriberShared>(*clock_);
  std::lock_guard lock(mutex_);
  subscribers_.push_back(shared);
  return BusSubscription(std::move(shared));
}

void CaptureBus::prune_locked() {
  std::erase_if(subscribers_, [](const auto& s) { return s->closed.load(std::memory_order_acquire); });
}

void CaptureBus::publish(const CapturedAudioFrame& frame) {
  std::lock_guard lock(mutex_);
  prune_locked();
  for (auto& s : subscribers_) {
    {
      std::lock_guard queue_lock(s->mutex);
      const std::size_t cap = s->slots.size();
      // A full ring drops its oldest frame by advancing head. With cap 250, head 7 and count 250,
      // head becomes 8 and count 249. The new frame then lands at (8 + 249) % 250 = 7, which is
      // the dropped slot.
      if (s->count == cap) {
        s->head = (s->head + 1) % cap;
        --s->count;
      }
      CapturedAudioFrame& slot = s->slots[(s->head + s->count) % cap];
      slot.captured_at_ms = frame.captured_at_ms;
      slot.seq = frame.seq;
      // A slot whose frame was dropped still holds its buffer, so a full queue costs no allocation.
      slot.samples.assign(frame.samples.begin(), frame.samples.end());
      ++s->count;
    }
    // Notified after the queue lock is released, so the woken reader does not block straight away
    // on that lock.
    s->ready.notify_one();
  }
}

bool CaptureBus::has_subscribers() {
  std::lock_guard lock(mutex_);
  prune_locked();
  return !subscribers_.empty();
}

Result<std::optional<CapturedAudioFrame>> BusSource::next_frame() {
  for (;;) {
    RecvOutcome r = subscription_.recv_timeout(kBusSourcePoll);
    switch (r.kind) {
      case RecvOutcome::Kind::Frame:
        return std::optional<CapturedAudioFrame>(std::move(r.frame));
      // A timeout only means nothing arrived yet; next_frame keeps waiting until a frame arrives
      // or the queue closes.
      case RecvOutcome::Kind::Timeout:
        continue;
      case RecvOutcome::Kind::Closed:
        ended_ = true;
        return std::optional<CapturedAudioFrame>();
    }
  }
}

// The timeout passes through to the caller, unlike in next_frame; only Closed sets ended_.
sources::PullOutcome BusSource::pull_frame(Clock::Duration limit) {
  RecvOutcome r = subscription_.recv_timeout(limit);
  switch (r.kind) {
    case RecvOutcome::Kind::Frame:
      return sources::PullOutcome::of_frame(std::move(r.frame));
    case RecvOutcome::Kind::Timeout:
      return sources::PullOutcome::timeout();
    case RecvOutcome::Kind::Closed:
      break;
  }
  ended_ = true;
  return sources::PullOutcome::ended();
}

std::optional<std::string> BusSource::end_reason() {
  if (ended_) return std::string("capture bus closed");
  return std::nullopt;
}

}  // namespace tolvex::audio::capture_bus
