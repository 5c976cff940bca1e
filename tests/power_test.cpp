/*
 * Checks that KeepAwake holders share a single power assertion, counted in keep_awake_record. The
 * first holder creates the assertion and the last one to drop releases it. The iokit::control
 * hooks are reset before and after each test, so assertion counts start from zero. Log messages
 * under kTarget show when the hold starts, is released or is refused.
 */
#include "power.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "platform/iokit/power_assertions.hpp"

namespace tolvex::power {
namespace {

namespace iokit = platform::iokit;
using log::Level;

constexpr std::string_view kTarget = "tolvex_lib::power";

class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override { iokit::control::reset(); }
  void TearDown() override { iokit::control::reset(); }
  log::Capture capture;
};

TEST_F(KeepAwakeTest, HoldersShareOneAssertionReleasedByTheLastDrop) {
  // The first acquire creates one assertion with the display-sleep type, level 255 and the
  // captions name. The record keeps its id.
  std::optional<KeepAwake> first = KeepAwake::acquire();
  auto live = iokit::control::assertions();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].type, "PreventUserIdleDisplaySleep");
  EXPECT_EQ(live[0].level, 255u);
  EXPECT_EQ(live[0].name, "Tolvex is showing live captions");
  EXPECT_EQ(keep_awake_record().assertion_id, live[0].id);

  // A second holder reuses the assertion, so creations stay at 1 while holders become 2.
  std::optional<KeepAwake> second = KeepAwake::acquire();
  EXPECT_EQ(iokit::control::counts().created, 1u);
  EXPECT_EQ(keep_awake_record().holders, 2u);

  first.reset();
  EXPECT_EQ(iokit::control::assertions().size(), 1u);
  // Dropping one of two holders keeps the assertion and logs no release.
  EXPECT_TRUE(capture.messages(Level::Info, kTarget) ==
              std::vector<std::string>{"keep-awake: display and system sleep held off"});

  second.reset();
  EXPECT_TRUE(iokit::control::assertions().empty());
  EXPECT_EQ(keep_awake_record().holders, 0u);
  EXPECT_FALSE(keep_awake_record().held);
  EXPECT_EQ(capture.messages(Level::Info, kTarget),
            (std::vector<std::string>{"keep-awake: display and system sleep held off", "keep-awake: released"}));
}

TEST_F(KeepAwakeTest, RefusedAssertionStillCountsAndTheNextAcquireTriesAgain) {
  // Creation is refused with kIOReturnNotPermitted. The holder is still counted, nothing is held,
  // and a warning names the returned code.
  iokit::control::fail_create(iokit::kIOReturnNotPermitted);
  {
    KeepAwake hold = KeepAwake::acquire();
    EXPECT_EQ(keep_awake_record().holders, 1u);
    EXPECT_FALSE(keep_awake_record().held);
    EXPECT_EQ(capture.messages(Level::Warn, kTarget),
              std::vector<std::string>{"keep-awake: request failed: IOPMAssertionCreateWithName returned 0xe00002e2"});
  }
  EXPECT_EQ(keep_awake_record().holders, 0u);
  // Nothing was created, so nothing is released, and no info message appears.
  EXPECT_EQ(iokit::control::counts().released, 0u);
  EXPECT_TRUE(capture.messages(Level::Info, kTarget).empty());

  // With the refusal gone, the next acquire tries again and does get the assertion.
  KeepAwake again = KeepAwake::acquire();
  EXPECT_TRUE(keep_awake_record().held);
  EXPECT_EQ(iokit::control::assertions().size(), 1u);
}

TEST_F(KeepAwakeTest, MovedHoldCountsOnce) {
  KeepAwake a = KeepAwake::acquire();
  // Moving a hold transfers it rather than adding another, so holders stays at 1.
  KeepAwake b = std::move(a);
  EXPECT_EQ(keep_awake_record().holders, 1u);
  KeepAwake c = KeepAwake::acquire();
  c = std::move(b);  // c's own hold goes, b's hold moves in
  EXPECT_EQ(keep_awake_record().holders, 1u);
  EXPECT_EQ(iokit::control::assertions().size(), 1u);
}

// 8 threads each acquire and drop a hold 200 times, 1600 pairs in all. Afterwards no holder or
// assertion is left, and every created assertion has been released.
TEST_F(KeepAwakeTest, HoldsFromManyThreadsLeaveNothingBehind) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) KeepAwake hold = KeepAwake::acquire();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(keep_awake_record().holders, 0u);
  EXPECT_TRUE(iokit::control::assertions().empty());
  auto counts = iokit::control::counts();
  EXPECT_EQ(counts.created, counts.released);
}

}  // namespace
}  // namespace tolvex::power
