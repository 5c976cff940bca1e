/*
 * Tests a sample-rate converter reached through an AudioConverter-style C API. pcm() builds
 * packed, interleaved 32-bit float descriptions, and the first test checks which source and
 * destination pairs AudioConverterNew accepts. The second test drives
 * AudioConverterFillComplexBuffer with Feeder, an input procedure that hands over one block and
 * then stops, to check output counts, leftover input and the status the fill returns. The control
 * hooks count live converters and arm the next failure of a named call, and each test expects no
 * converter left alive at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/audiotoolbox/converter.hpp"
#include "platform/coreaudio/control.hpp"

namespace tolvex::platform::audiotoolbox {
namespace {

namespace cc = coreaudio;

// Always describes packed, interleaved float32 samples, so bytes per frame is 4 × channels: 2
// channels gives 8, and 0 channels gives 0.
AudioStreamBasicDescription pcm(double rate, std::uint32_t channels) {
  AudioStreamBasicDescription d;
  d.sample_rate = rate;
  d.format_id = cc::kAudioFormatLinearPCM;
  d.format_flags = cc::kAudioFormatFlagIsFloat | cc::kAudioFormatFlagIsPacked;
  d.bytes_per_packet = d.bytes_per_frame = 4 * channels;
  d.frames_per_packet = 1;
  d.channels_per_frame = channels;
  d.bits_per_channel = 32;
  return d;
}

TEST(AudioConverter, AcceptsOnlyMatchingFloatPcm) {
  struct Case {
    const char* what;
    AudioStreamBasicDescription src;
    AudioStreamBasicDescription dst;
    OSStatus want;
  };
  // Only the float flag is dropped, so this describes integer samples even though bits_per_channel
  // stays 32.
  auto int16 = pcm(44100, 2);
  int16.format_flags = cc::kAudioFormatFlagIsPacked;
  auto planar = pcm(44100, 2);
  planar.format_flags |= cc::kAudioFormatFlagIsNonInterleaved;
  auto zero_rate = pcm(0, 2);
  auto no_channels = pcm(44100, 0);
  // Only the first two cases have the same channel count, float interleaved samples and a non-zero
  // rate, and only they expect status 0.
  Case cases[] = {
      {"stereo 44.1 to 48", pcm(44100, 2), pcm(48000, 2), 0},
      {"mono 16 to 48", pcm(16000, 1), pcm(48000, 1), 0},
      {"channel counts differ", pcm(44100, 2), pcm(48000, 1), kAudioConverterErr_FormatNotSupported},
      {"integer samples", int16, pcm(48000, 2), kAudioConverterErr_FormatNotSupported},
      {"non-interleaved", planar, pcm(48000, 2), kAudioConverterErr_FormatNotSupported},
      {"zero rate", zero_rate, pcm(48000, 2), kAudioConverterErr_FormatNotSupported},
      {"no channels", no_channels, pcm(48000, 0), kAudioConverterErr_FormatNotSupported},
  };
  for (auto& c : cases) {
    AudioConverterRef conv = nullptr;
    EXPECT_EQ(AudioConverterNew(&c.src, &c.dst, &conv), c.want) << c.what;
    // A converter must exist exactly when the status is 0, so a refused pair has to leave conv
    // null.
    EXPECT_EQ(conv != nullptr, c.want == 0) << c.what;
    if (conv) AudioConverterDispose(conv);
  }
  EXPECT_EQ(cc::control::live_counts().converters, 0u);
}

// An input procedure that gives its whole block on the first call and reports the end on every
// later call. calls lets a test check how often the converter asked for input.
struct Feeder {
  std::vector<float> block;
  int calls = 0;
  bool handed = false;
  static OSStatus proc(AudioConverterRef, std::uint32_t* packets, AudioBufferList* data,
                       AudioStreamPacketDescription**, void* user) {
    auto& self = *static_cast<Feeder*>(user);
    ++self.calls;
    // After the block is gone, it reports zero packets and a non-zero four-character status, which
    // the fill is expected to stop at and return unchanged.
    if (self.handed) {
      *packets = 0;
      return static_cast<OSStatus>(cc::fourcc("arun"));
    }
    self.handed = true;
    *packets = static_cast<std::uint32_t>(self.block.size());
    // The converter reads straight from the block's storage, so the block must outlive the fill
    // that uses it.
    data->buffers[0].data = self.block.data();
    // The byte size is frames × 4 because the source is mono float.
    data->buffers[0].data_byte_size = static_cast<std::uint32_t>(self.block.size() * 4);
    return 0;
  }
};

TEST(AudioConverter, FillStopsAtTheProceduresStatusAndKeepsWhatDidNotFit) {
  auto src = pcm(24000, 1);
  auto dst = pcm(48000, 1);
  AudioConverterRef conv = nullptr;
  // 24 kHz to 48 kHz mono is a ratio of 2, so 240 input frames can make at most 480 output frames.
  ASSERT_EQ(AudioConverterNew(&src, &dst, &conv), 0);
  EXPECT_EQ(cc::control::live_counts().converters, 1u);

  Feeder feeder;
  feeder.block.assign(240, 0.5f);
  std::vector<float> out(1000, -1.0f);
  AudioBufferList list;
  list.number_buffers = 1;
  list.buffers[0] = {1, static_cast<std::uint32_t>(out.size() * 4), out.data()};
  // packets goes in as the output capacity in frames and comes back as the number of frames
  // written.
  std::uint32_t packets = 1000;
  EXPECT_EQ(AudioConverterFillComplexBuffer(conv, &Feeder::proc, &feeder, &packets, &list, nullptr),
            static_cast<OSStatus>(cc::fourcc("arun")));
  // One call delivers the block and the second returns the stop status.
  EXPECT_EQ(feeder.calls, 2);
  // Twice the input, less the filter's delay, which comes out with the next block.
  EXPECT_GT(packets, 360u);
  EXPECT_LE(packets, 480u);
  std::uint32_t first = packets;

  // A full output keeps the unread input for the next fill instead of losing it.
  feeder = Feeder{};
  // The new Feeder has handed reset to false, so it can give a fresh block of 240 frames.
  feeder.block.assign(240, 0.5f);
  // Asking for only 100 frames means the first block already fills the request, so the converter
  // must not call for more input.
  std::uint32_t small = 100;
  list.buffers[0].data_byte_size = static_cast<std::uint32_t>(out.size() * 4);
  EXPECT_EQ(AudioConverterFillComplexBuffer(conv, &Feeder::proc, &feeder, &small, &list, nullptr), 0);
  EXPECT_EQ(small, 100u);
  EXPECT_EQ(feeder.calls, 1);
  std::uint32_t rest = 1000;
  list.buffers[0].data_byte_size = static_cast<std::uint32_t>(out.size() * 4);
  // The status is ignored here: this feeder has already handed its block, so its procedure reports
  // the end after the converter uses up the kept input.
  AudioConverterFillComplexBuffer(conv, &Feeder::proc, &feeder, &rest, &list, nullptr);
  // Once the filter is primed, every input frame gives two output frames, split or not.
  EXPECT_EQ(small + rest, 480u);
  // The first fill comes out short of 480 because the filter was not yet primed, while the split
  // fills together give exactly 480.
  EXPECT_LT(first, 480u);

  // Arms the next fill to fail with -50, and the failed fill must report zero frames written.
  cc::control::fail_call(cc::control::Call::ConverterFillComplexBuffer, -50);
  std::uint32_t failed = 1000;
  EXPECT_EQ(AudioConverterFillComplexBuffer(conv, &Feeder::proc, &feeder, &failed, &list, nullptr), -50);
  EXPECT_EQ(failed, 0u);
  AudioConverterDispose(conv);
  EXPECT_EQ(cc::control::live_counts().converters, 0u);

  // With ConverterNew armed to fail, creation returns the armed status instead of making a
  // converter.
  cc::control::fail_call(cc::control::Call::ConverterNew, -50);
  EXPECT_EQ(AudioConverterNew(&src, &dst, &conv), -50);
}

}  // namespace
}  // namespace tolvex::platform::audiotoolbox
