// System audio: what the other applications play, captured through a private mono process tap and the private
// aggregate device around it, handed out as 20 ms frames on a fixed schedule, silence included. The source
// rebuilds its tap when the tap's format changes and when it has heard nothing but digital silence for too
// long. A source belongs to one thread; only its I/O procedure runs elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/coreaudio/mod.hpp"
#include "audio/coreaudio/sample_queue.hpp"
#include "audio/sources.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"

namespace tolvex::audio::coreaudio::tap {

// The aggregate device of the session's capture, which leaves this program's own output out, and that of the
// system-audio check, which hears it.
inline constexpr std::string_view kAggregateUid = "im.tolvex.catap.aggregate";
inline constexpr std::string_view kSelfCheckAggregateUid = "im.tolvex.catap.selfcheck";
inline constexpr std::string_view kAggregateName = "Tolvex System Capture";
inline constexpr std::string_view kSilentNotice = "system_audio_silent";

inline constexpr auto kFirstWatchdogWindow = std::chrono::seconds(30);
inline constexpr std::uint32_t kWatchdogRebuilds = 3;
inline constexpr std::uint32_t kFormatCheckFrames = 128;
inline constexpr std::size_t kMonoBacklogSamples = 48000;  // one second at 48 kHz

// The queue between the aggregate device's I/O procedure and the source: one second of audio at most.
struct TapShared {
  explicit TapShared(std::size_t capacity) : queue(capacity) {}
  std::mutex mutex;
  SampleQueue queue;
};

// One built tap: the process tap, its aggregate device and the running I/O procedure. Dropping it stops and
// destroys the procedure, then the aggregate device, then the tap.
class TapCapture {
 public:
  static Result<TapCapture> build(bool exclude_self);

  TapCapture(TapCapture&& other) noexcept;
  TapCapture& operator=(TapCapture&& other) noexcept;
  TapCapture(const TapCapture&) = delete;
  TapCapture& operator=(const TapCapture&) = delete;
  ~TapCapture();

  // Moves everything queued into `out` (interleaved), which is emptied first.
  void take(std::vector<float>& out);

  double rate() const { return rate_; }
  std::uint64_t channels() const { return channels_; }
  AudioObjectID tap() const { return tap_; }
  AudioObjectID aggregate() const { return aggregate_; }

 private:
  TapCapture() = default;
  void close();

  std::shared_ptr<TapShared> shared_;
  ca::AudioDeviceIOBlock block_;
  ca::AudioDeviceIOProcID proc_id_ = 0;
  double rate_ = 0;
  std::uint64_t channels_ = 1;
  AudioObjectID tap_ = 0;
  AudioObjectID aggregate_ = 0;
};

// The "system-loopback" source. `exclude_self` leaves this program's own output out of what it hears.
class CaTapSource final : public sources::AudioSource {
 public:
  static Result<CaTapSource> open(bool exclude_self, Clock& clock = system_clock());

  CaTapSource(CaTapSource&&) noexcept = default;
  CaTapSource& operator=(CaTapSource&&) noexcept = default;

  // Waits for the next 20 ms deadline and always gives a frame.
  Result<std::optional<sources::CapturedAudioFrame>> next_frame() override;
  // "system_audio_silent", once per source, raised with the second rebuild for silence.
  std::optional<std::string_view> take_notice() override;

 private:
  CaTapSource(TapCapture device, std::optional<RateConverter> converter, bool exclude_self, Clock& clock);
  Status rebuild();
  void check_format();
  void watch_zero_run(bool silent);

  Clock* clock_;
  // Declared before the converter, so that the converter is disposed of first.
  std::optional<TapCapture> device_;
  std::vector<float> mono_;
  std::vector<float> raw_;
  std::vector<float> converted_;
  std::optional<RateConverter> converter_;
  Clock::Instant deadline_;
  Clock::Duration watchdog_window_ = kFirstWatchdogWindow;
  std::optional<Clock::Instant> zero_since_;
  std::optional<std::string_view> notice_;
  std::uint32_t format_check_ = 0;
  std::uint32_t seq_ = 0;
  std::uint32_t rebuilds_left_ = kWatchdogRebuilds;
  bool exclude_self_ = false;
  bool notice_given_ = false;
};

}  // namespace tolvex::audio::coreaudio::tap
