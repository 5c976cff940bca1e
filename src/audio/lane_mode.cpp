/*
 * Names and parses the lane mode, and runs the token protocol for the virtual microphone. issue
 * draws increasing tokens from `generation`, take raises `owner` to a token, and release clears
 * `owner` only while it still holds that token. raw_voice_may_write reads the same record to
 * decide one raw frame.
 */
#include "audio/lane_mode.hpp"

#include <fmt/format.h>

namespace tolvex::audio {

std::string_view lane_mode_name(LaneMode mode) { return mode == LaneMode::Direct ? "direct" : "interpret"; }

Result<LaneMode> lane_mode_from_json(const json::Json& value) {
  if (!value.is_string()) {
    return fail(fmt::format("invalid type: {} `{}`, expected `interpret` or `direct`", value.type_name(),
                            json::dump(value)));
  }
  const auto& name = value.get_ref<const std::string&>();
  if (name == "interpret") return LaneMode::Interpret;
  if (name == "direct") return LaneMode::Direct;
  return fail(fmt::format("unknown variant `{}`, expected `interpret` or `direct`", name));
}

LaneClaim LaneClaim::issue(std::shared_ptr<LaneModeState> lane) {
  LaneClaim claim;
  if (lane) {
    // fetch_add returns the old value, so the first claim gets token 1 and 0 stays free to mean
    // nobody.
    claim.token_ = lane->generation.fetch_add(1) + 1;
    claim.lane_ = std::move(lane);
  }
  return claim;
}

LaneClaim::LaneClaim(LaneClaim&& other) noexcept
    : lane_(std::move(other.lane_)), token_(std::exchange(other.token_, 0)) {}

LaneClaim& LaneClaim::operator=(LaneClaim&& other) noexcept {
  if (this != &other) {
    release();
    lane_ = std::move(other.lane_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

LaneClaim::~LaneClaim() { release(); }

LaneClaim LaneClaim::twin() const {
  LaneClaim copy;
  copy.lane_ = lane_;
  copy.token_ = token_;
  return copy;
}

void LaneClaim::take() const {
  if (!lane_) return;
  // Once a newer claim has been issued, an older one can no longer take ownership.
  if (lane_->generation.load() != token_) return;
  auto current = lane_->owner.load();
  // On failure, compare_exchange_weak reloads `current`, so the loop ends as soon as `owner` holds
  // this token or a larger one.
  while (current < token_ && !lane_->owner.compare_exchange_weak(current, token_)) {
  }
}

void LaneClaim::release() const {
  if (!lane_) return;
  auto expected = token_;
  // If another token owns the microphone, the compare fails and `owner` is left alone. This makes
  // a second release by a twin harmless.
  lane_->owner.compare_exchange_strong(expected, 0);
}

bool raw_voice_may_write(const LaneModeState& lane, bool speech_playing) {
  if (lane.busy.load()) return false;
  if (lane.direct.load()) return true;
  return lane.ptt_held->load() || (!speech_playing && lane.owner.load() == 0);
}

}  // namespace tolvex::audio
