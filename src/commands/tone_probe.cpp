/*
 * Builds the probe tone and runs the probe loop. Each pass offers the sink whatever part of the
 * tone it has not yet taken, reads one frame from the source, and folds that frame's peak into a
 * five-frame block whose maximum is reported. The loop ends when the source has no more frames,
 * when the sink has played out the whole tone, or when three seconds have passed. The result
 * compares the loudest level heard with the threshold.
 */
#include "commands/tone_probe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace tolvex::commands {

namespace {

constexpr float kTwoPi = 6.2831855f;

}  // namespace

std::vector<std::int16_t> probe_tone() {
  std::vector<std::int16_t> tone(kToneSamples);
  for (std::size_t i = 0; i < kToneSamples; ++i) {
    // Single precision, in this order, so every build makes the same samples.
    const float x = (static_cast<float>(i) * kToneFrequencyHz) / 48000.0f * kTwoPi;
    const float value = std::sin(x) * kToneAmplitude * 32767.0f;
    const float clamped = std::clamp(std::trunc(value), -32768.0f, 32767.0f);
    tone[i] = static_cast<std::int16_t>(clamped);
  }
  return tone;
}

Result<bool> run_tone_probe(audio::output::OutputSink& sink, audio::sources::AudioSource& source,
                            const LevelCallback& on_level, Clock& clock) {
  const std::vector<std::int16_t> tone = probe_tone();
  const auto started = clock.now();
  std::size_t written = 0;
  std::size_t frames = 0;
  float block_peak = 0.0f;
  float overall_peak = 0.0f;

  for (;;) {
    if (written < tone.size()) {
      auto took = sink.write(std::span<const std::int16_t>(tone).subspan(written));
      if (!took) return fail(took.error().text());
      // `min` keeps `written` within the tone even if the sink reports taking more than it was
      // offered.
      written += std::min(*took, tone.size() - written);
    }

    auto frame = source.next_frame();
    if (!frame) return fail(frame.error());
    // An empty frame means the source has ended, and the loop stops without error.
    if (!*frame) break;

    float peak = 0.0f;
    for (const auto& pair : (*frame)->samples)
      for (float v : pair)
        if (std::fabs(v) > peak) peak = std::fabs(v);  // NaN compares false and is skipped
    block_peak = std::max(block_peak, peak);

    // `frames` counts 0 to 4, so `on_level` fires on every fifth frame and the block then starts
    // again.
    if (frames == kFramesPerLevel - 1) {
      on_level(block_peak);
      overall_peak = std::max(overall_peak, block_peak);
      block_peak = 0.0f;
      frames = 0;
    } else {
      ++frames;
    }

    // The drain check runs only once every sample has been written; before that, an empty queue
    // just means the sink is waiting for more.
    if (written == tone.size()) {
      auto queued = sink.queued_frames();
      if (!queued) return fail(queued.error().text());
      if (*queued == 0) break;  // the whole tone has been played
    }
    if (clock.now() - started > kProbeLimit) break;
  }
  on_level(0.0f);
  // `block_peak` is included so that frames heard after the last report still count toward the
  // result.
  return std::max(overall_peak, block_peak) > kHeardAbove;
}

}  // namespace tolvex::commands
