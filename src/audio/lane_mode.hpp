// Who may speak into the virtual microphone: the lock-free lane record shared by the voice lane, the raw-voice
// lane, speech playback, the push-to-talk watch and the loopback test, and the claim a voice lane holds.
// Every field is an atomic; any thread may read or write without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tolvex::audio {

enum class LaneMode : std::uint8_t { Interpret = 0, Direct = 1 };

std::string_view lane_mode_name(LaneMode mode);
// Accepts exactly the JSON strings "interpret" and "direct".
Result<LaneMode> lane_mode_from_json(const json::Json& value);

struct LaneModeState {
  // A flag of its own so that the push-to-talk watch can hold it beyond the record.
  std::shared_ptr<std::atomic<bool>> ptt_held = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> owner{0};       // token of the claim that owns the virtual microphone; 0 = nobody
  std::atomic<std::uint64_t> generation{0};  // the last token issued
  std::atomic<bool> direct{false};
  std::atomic<bool> busy{false};  // a loopback test runs; the raw-voice lane must not write

  static std::shared_ptr<LaneModeState> create() { return std::make_shared<LaneModeState>(); }
};

// The voice lane's hold on the virtual microphone. Dropping it releases ownership, but only while this claim
// is still the owner, so a stale claim can never clear a newer one.
class LaneClaim {
 public:
  LaneClaim() = default;
  // Issues the next token; issuing does not take ownership. A claim without a lane does nothing.
  static LaneClaim issue(std::shared_ptr<LaneModeState> lane);

  LaneClaim(LaneClaim&& other) noexcept;
  LaneClaim& operator=(LaneClaim&& other) noexcept;
  LaneClaim(const LaneClaim&) = delete;
  LaneClaim& operator=(const LaneClaim&) = delete;
  ~LaneClaim();

  // A second guard with the same token (the voice lane keeps one, its relay loop the other); each gives
  // ownership back only while the token still owns it.
  LaneClaim twin() const;
  // Raises `owner` to this token, unless a newer claim was issued or a larger token already owns it.
  void take() const;
  // Gives ownership back when this claim owns it.
  void release() const;

  std::uint64_t token() const { return token_; }
  bool has_lane() const { return static_cast<bool>(lane_); }

 private:
  std::shared_ptr<LaneModeState> lane_;
  std::uint64_t token_ = 0;
};

// The raw-voice lane's rule for one microphone frame: may it be written to the virtual microphone?
bool raw_voice_may_write(const LaneModeState& lane, bool speech_playing);

}  // namespace tolvex::audio

namespace nlohmann {
template <>
struct adl_serializer<tolvex::audio::LaneMode> {
  template <class J>
  static void to_json(J& j, tolvex::audio::LaneMode mode) {
    j = std::string(tolvex::audio::lane_mode_name(mode));
  }
};
}  // namespace nlohmann
