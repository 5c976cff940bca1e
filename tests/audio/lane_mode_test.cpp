/*
 * Tests LaneClaim and LaneModeState. Each issue on a lane hands out the next token and raises the
 * lane's generation, and take makes a claim the owner only while its token is the newest. Release
 * or destruction clears ownership only when that claim still owns the lane. Further cases cover a
 * claim with no lane, moved claims, the JSON names of LaneMode with their error texts, and the
 * table that decides whether raw voice may be written.
 */
#include "audio/lane_mode.hpp"

#include <gtest/gtest.h>

namespace tolvex::audio {
namespace {

TEST(LaneClaim, NewerClaimWinsAndStaleClaimCannotClearIt) {
  auto lane = LaneModeState::create();
  auto a = std::make_unique<LaneClaim>(LaneClaim::issue(lane));
  // Tokens start at 1; owner 0 means nobody owns the lane.
  EXPECT_EQ(a->token(), 1u);
  a->take();
  EXPECT_EQ(lane->owner, 1u);
  auto b = LaneClaim::issue(lane);
  b.take();
  EXPECT_EQ(lane->owner, 2u);
  a.reset();  // dropping A releases only what A owns
  EXPECT_EQ(lane->owner, 2u);
  b.release();
  EXPECT_EQ(lane->owner, 0u);
  b.take();  // after a reconnect
  EXPECT_EQ(lane->owner, 2u);
}

TEST(LaneClaim, TakeAfterANewerIssueDoesNothing) {
  auto lane = LaneModeState::create();
  auto a = LaneClaim::issue(lane);
  auto b = LaneClaim::issue(lane);
  a.take();
  // A holds token 1 but the generation is already 2, so its take is ignored and the lane stays
  // unowned.
  EXPECT_EQ(lane->owner, 0u);
  EXPECT_EQ(lane->generation, 2u);
}

TEST(LaneClaim, ClaimWithoutLaneDoesNothing) {
  // A null lane gives a claim whose take and release do nothing.
  LaneClaim none = LaneClaim::issue(nullptr);
  EXPECT_FALSE(none.has_lane());
  none.take();
  none.release();
}

TEST(LaneClaim, MovedClaimReleasesOnce) {
  auto lane = LaneModeState::create();
  auto a = LaneClaim::issue(lane);
  a.take();
  LaneClaim moved = std::move(a);
  // The move transfers ownership without releasing; only the last holder's destruction clears
  // owner.
  EXPECT_EQ(lane->owner, 1u);
  { LaneClaim gone = std::move(moved); }
  EXPECT_EQ(lane->owner, 0u);
}

TEST(LaneMode, JsonNames) {
  EXPECT_EQ(lane_mode_from_json("direct"), LaneMode::Direct);
  EXPECT_EQ(lane_mode_from_json("interpret"), LaneMode::Interpret);
  struct Case {
    json::Json value;
    const char* error;
  } bad[] = {
      {"Direct", "unknown variant `Direct`, expected `interpret` or `direct`"},
      {"", "unknown variant ``, expected `interpret` or `direct`"},
      {1, "invalid type: number `1`, expected `interpret` or `direct`"},
  };
  for (auto& c : bad) {
    auto r = lane_mode_from_json(c.value);
    ASSERT_FALSE(r);
    // Errors name the bad value and list both accepted names; matching is case-sensitive, so
    // "Direct" is refused.
    EXPECT_EQ(r.error(), c.error);
  }
  json::Json j = LaneMode::Direct;
  // Serialization writes the lowercase name as a JSON string.
  EXPECT_EQ(j.dump(), "\"direct\"");
}

TEST(LaneModeState, RawVoiceWriteRule) {
  struct Case {
    bool busy, direct, ptt, playing;
    std::uint64_t owner;
    bool may_write;
  } cases[] = {
      {true, true, true, false, 0, false},   // a loopback test blocks everything
      {false, true, false, true, 5, true},   // direct mode always writes
      {false, false, true, true, 5, true},   // push-to-talk held
      {false, false, false, false, 0, true}, // interpret, nobody speaking, nobody owns
      {false, false, false, true, 0, false}, // speech playing
      {false, false, false, false, 3, false},// a voice lane owns the microphone
  };
  // The rule has an order: busy blocks everything, then direct mode or held push-to-talk allows
  // writing, and otherwise writing needs both no speech playing and owner 0.
  for (auto& c : cases) {
    LaneModeState lane;
    lane.busy = c.busy;
    lane.direct = c.direct;
    // ptt_held is reached through a pointer, unlike the plain fields set around it.
    lane.ptt_held->store(c.ptt);
    lane.owner = c.owner;
    EXPECT_EQ(raw_voice_may_write(lane, c.playing), c.may_write)
        << c.busy << c.direct << c.ptt << c.playing << c.owner;
  }
}

}  // namespace
}  // namespace tolvex::audio
