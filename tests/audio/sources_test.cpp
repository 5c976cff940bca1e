/*
 * Tests the audio sources: the pacer that spaces frames 20 ms apart, the MockSineSource tone, and
 * WavSource reading of PCM16 stereo 48 kHz WAV files. JumpClock keeps a list of requested sleeps
 * and a count of clock reads, and stall() jumps its time, so pacing is checked without real
 * waiting. WAV inputs are written into a scratch directory with sim_test::write_wav. libsndfile is
 * also called directly to get the reader's own error text for comparison.
 */
#include "audio/sources.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>

#include "audio/jump_clock.hpp"
#include "platform/coreaudio/sim_fixture.hpp"

namespace tolvex::audio::sources {
namespace {

using namespace std::chrono_literals;
using test_clock::JumpClock;

// Each case stalls the clock once after three paced frames and counts the frames released without
// a sleep. Up to 220 ms the count is stall / 20 (100 ms gives 5, 200 ms gives 10, 220 ms gives
// 11). At 250 ms and longer only one frame is released before the schedule restarts.
TEST(Pacer, ReleasesOnScheduleCatchesUpShortStallsAndRestartsAfterLongOnes) {
  struct Case {
    std::chrono::milliseconds stall;
    int back_to_back;  // frames released without any wait after the stall
  } cases[] = {{0ms, 0}, {15ms, 0}, {100ms, 5}, {200ms, 10}, {220ms, 11}, {250ms, 1}, {1000ms, 1}};
  for (auto& c : cases) {
    JumpClock clock;
    MockSineSource source(clock);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(source.next_frame().value());
    ASSERT_EQ(clock.sleeps, (std::vector<Clock::Duration>{20ms, 20ms, 20ms})) << "the first frame waits 20 ms too";
    clock.sleeps.clear();

    clock.stall(c.stall);
    int immediate = 0;
    // The loop stops on the first frame that slept again, and that frame is not counted as
    // immediate.
    while (clock.sleeps.empty()) {
      ASSERT_TRUE(source.next_frame().value());
      if (clock.sleeps.empty()) ++immediate;
      // Caps the loop so that a pacer that never sleeps again fails the test instead of hanging
      // it.
      ASSERT_LT(immediate, 100);
    }
    EXPECT_EQ(immediate, c.back_to_back) << c.stall.count() << " ms stall";
    // From here on the regular spacing, one sleep per frame and no busy polling of the clock.
    clock.sleeps.clear();
    clock.reads = 0;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(source.next_frame().value());
    EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>(5, 20ms))) << c.stall.count() << " ms stall";
    // Allows at most three clock reads per frame, so the pacer must sleep to its deadline instead
    // of polling now().
    EXPECT_LE(clock.reads, 5 * 3);
  }
}

// Fifty frames at 20 ms make one second, and a 440 Hz tone crosses zero twice per period, giving
// about 880 sign changes. A phase reset at a frame boundary would shift that count.
TEST(MockSineSource, ContinuousToneAt440HzOnBothChannels) {
  JumpClock clock;
  MockSineSource source(clock);
  int crossings = 0;
  float prev = 0.0f, peak = 0.0f;
  for (std::uint32_t i = 0; i < 50; ++i) {  // one second
    auto frame = source.next_frame();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->seq, i);
    // Each frame's capture stamp equals the clock's epoch in milliseconds at the moment the frame
    // is returned.
    EXPECT_EQ((*frame)->captured_at_ms, static_cast<u128>(clock.epoch_ms()));
    ASSERT_EQ((*frame)->samples.size(), kFramePairs);
    if (i == 0) {
      // The tone starts at phase zero, so its very first sample is exactly 0.
      EXPECT_EQ((*frame)->samples[0][0], 0.0f);
    }
    for (auto [l, r] : (*frame)->samples) {
      ASSERT_EQ(l, r);
      // 0.18 is the amplitude, and the peak check below confirms it is reached to within 1e-4.
      ASSERT_LE(std::abs(l), 0.18f);
      peak = std::max(peak, std::abs(l));
      if ((prev < 0.0f) != (l < 0.0f)) ++crossings;
      prev = l;
    }
  }
  EXPECT_NEAR(crossings, 880, 2);  // two per period, no phase jump between frames
  EXPECT_NEAR(peak, 0.18f, 1e-4f);
}

TEST(MockSineSource, PullNeverTimesOut) {
  JumpClock clock;
  MockSineSource source(clock);
  // The mock source never ends, so a pull with a 200 ms limit always yields a frame, and no end
  // reason or notice is pending.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(source.pull_frame(200ms).kind, PullOutcome::Kind::Frame);
  EXPECT_FALSE(source.end_reason());
  EXPECT_FALSE(source.take_notice());
}

class WavSourceTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = sim_test::scratch_dir("wav_source");
  std::filesystem::path write(const std::string& name, int channels, int rate, int format, std::size_t pairs,
                              std::vector<short> head = {}) {
    std::vector<short> samples(pairs * static_cast<std::size_t>(channels));
    // Interleaved samples follow (i * 37) % 20000 - 10000, values in -10000..9999. head then
    // overwrites the first samples so a test can place exact edge values.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i * 37) % 20000 - 10000);
    std::copy(head.begin(), head.end(), samples.begin());
    auto path = dir / name;
    sim_test::write_wav(path, channels, rate, format, samples);
    return path;
  }
};

TEST_F(WavSourceTest, PlaysWholeFramesOnceInFileOrder) {
  struct Case {
    std::size_t pairs;
    std::size_t frames;
  } cases[] = {{2000, 2}, {959, 0}, {960, 1}, {0, 0}};
  for (auto& c : cases) {
    JumpClock clock;
    auto source = WavSource::open(write("stereo.wav", 2, 48000, SF_FORMAT_PCM_16, c.pairs), clock);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->frame_count(), c.frames);
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      auto frame = source->next_frame();
      ASSERT_TRUE(frame && *frame);
      EXPECT_EQ((*frame)->seq, i);
      EXPECT_EQ((*frame)->samples.size(), kFramePairs);
    }
    // Once every frame is played, a pull reports Ended, next_frame yields an empty frame rather
    // than an error, and no end reason is set.
    EXPECT_EQ(source->pull_frame(200ms).kind, PullOutcome::Kind::Ended) << c.pairs;
    auto after = source->next_frame();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    EXPECT_FALSE(source->end_reason());
    EXPECT_EQ(clock.sleeps.size(), c.frames) << "one paced wait per frame, none once ended";
  }
}

// Samples are divided by 32767, so 32767 becomes exactly 1.0 and -32768 lands just below -1.0.
// Pair 1 is (0, 1), so its right sample is 1/32767.
TEST_F(WavSourceTest, ScalesBy32767) {
  auto source = WavSource::open(write("edges.wav", 2, 48000, SF_FORMAT_PCM_16, 960, {32767, -32768, 0, 1}));
  ASSERT_TRUE(source);
  auto frame = source->next_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->samples[0][0], 1.0f);
  EXPECT_EQ((*frame)->samples[0][1], -32768.0f / 32767.0f);
  EXPECT_LT((*frame)->samples[0][1], -1.0f);
  EXPECT_EQ((*frame)->samples[1][1], 1.0f / 32767.0f);
}

TEST_F(WavSourceTest, RefusesOtherFormatsAndPassesReaderErrorsThrough) {
  struct Case {
    const char* what;
    int channels;
    int rate;
    int format;
  } refused[] = {
      {"mono", 1, 48000, SF_FORMAT_PCM_16},
      {"44.1 kHz", 2, 44100, SF_FORMAT_PCM_16},
      {"24-bit", 2, 48000, SF_FORMAT_PCM_24},
      {"float", 2, 48000, SF_FORMAT_FLOAT},
  };
  // A mismatch in channels, rate or sample encoding is refused with one shared message.
  for (auto& c : refused) {
    auto source = WavSource::open(write("refused.wav", c.channels, c.rate, c.format, 1000));
    ASSERT_FALSE(source) << c.what;
    EXPECT_EQ(source.error(), "WAV source expects PCM16 stereo at 48 kHz") << c.what;
  }

  auto junk = dir / "junk.wav";
  // A file that is not audio and a path that does not exist cover two different ways the reader
  // can fail to open.
  std::ofstream(junk) << "this is not audio";
  for (auto path : {dir / "missing.wav", junk}) {
    SF_INFO info{};
    // Opening directly with libsndfile first means sf_strerror(nullptr) holds the library's text
    // for that failed open.
    SNDFILE* direct = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_EQ(direct, nullptr);
    std::string reader_text = sf_strerror(nullptr);
    auto source = WavSource::open(path);
    ASSERT_FALSE(source);
    // WavSource passes the reader's error text through unchanged.
    EXPECT_EQ(source.error(), reader_text);
    EXPECT_FALSE(reader_text.empty());
  }
}

}  // namespace
}  // namespace tolvex::audio::sources
