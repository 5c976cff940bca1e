// Captured audio as every producer hands it out (20 ms of 48 kHz stereo per frame), the source interface the
// pipelines consume, the shared 20 ms pacer, and the two sources that need no hardware. A source is owned and
// used by one thread at a time; these two hold no threads and no locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace tolvex::audio::sources {

__extension__ using u128 = unsigned __int128;

using StereoPair = std::array<float, 2>;  // left, right

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kFramePairs = 960;  // 20 ms at 48 kHz
inline constexpr auto kFramePeriod = std::chrono::milliseconds(20);
// A consumer further behind than this restarts the schedule rather than receiving a burst.
inline constexpr auto kPacerCatchUpLimit = std::chrono::milliseconds(200);

struct CapturedAudioFrame {
  u128 captured_at_ms = 0;  // ms since the UNIX epoch (system clock); 0 before the epoch
  std::vector<StereoPair> samples;
  std::uint32_t seq = 0;  // per source, wraps
};

// The result of a pull with a time limit.
struct PullOutcome {
  enum class Kind { Frame, Timeout, Ended, Error };
  Kind kind = Kind::Ended;
  CapturedAudioFrame frame;  // Frame only
  std::string error;         // Error only

  static PullOutcome of_frame(CapturedAudioFrame f) { return {Kind::Frame, std::move(f), {}}; }
  static PullOutcome timeout() { return {Kind::Timeout, {}, {}}; }
  static PullOutcome ended() { return {Kind::Ended, {}, {}}; }
  static PullOutcome of_error(std::string text) { return {Kind::Error, {}, std::move(text)}; }
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Blocks until the next frame. None: the source has ended for good. Error: the source failed.
  virtual Result<std::optional<CapturedAudioFrame>> next_frame() = 0;
  // Default: next_frame, ignoring the limit.
  virtual PullOutcome pull_frame(Clock::Duration limit);
  // Why the source ended. Default: none.
  virtual std::optional<std::string> end_reason() { return std::nullopt; }
  // A pending one-shot notice, returned once. Default: none.
  virtual std::optional<std::string_view> take_notice() { return std::nullopt; }
};

// Waits for `deadline` and moves it 20 ms on; a consumer more than 200 ms behind gets a fresh schedule.
void pace_to_20ms_deadline(Clock::Instant& deadline, Clock& clock);

// The "mock" source: a continuous 440 Hz tone at 0.18, identical on both channels. Never fails, never ends.
class MockSineSource final : public AudioSource {
 public:
  explicit MockSineSource(Clock& clock = system_clock());
  Result<std::optional<CapturedAudioFrame>> next_frame() override;

 private:
  Clock* clock_;
  Clock::Instant deadline_;
  std::uint32_t seq_ = 0;
  float phase_ = 0.0f;
};

// The "wav" source: a 48 kHz stereo 16-bit file, read whole at open, played once at the 20 ms pace.
class WavSource final : public AudioSource {
 public:
  static Result<WavSource> open(const std::filesystem::path& path, Clock& clock = system_clock());
  Result<std::optional<CapturedAudioFrame>> next_frame() override;

  std::size_t frame_count() const { return frames_.size(); }

 private:
  WavSource(std::vector<std::vector<StereoPair>> frames, Clock& clock);

  std::vector<std::vector<StereoPair>> frames_;
  Clock* clock_;
  Clock::Instant deadline_;
  std::uint32_t index_ = 0;
};

// Milliseconds since the UNIX epoch from the clock's wall time, 0 before the epoch.
u128 wall_ms(const Clock& clock);

}  // namespace tolvex::audio::sources
