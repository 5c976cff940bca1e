// The tone probe behind the device checks: one second of a 440 Hz tone played into an output sink while an
// audio source listens, the heard level reported as it goes, and whether the tone came back. Runs on the
// caller's (worker) thread and blocks in the source; the sink's device drains it meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/output.hpp"
#include "audio/sources.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"

namespace tolvex::commands {

inline constexpr std::size_t kToneSamples = 48000;  // 1 s at 48 kHz, mono
inline constexpr float kToneFrequencyHz = 440.0f;
inline constexpr float kToneAmplitude = 0.4f;
inline constexpr std::size_t kFramesPerLevel = 5;  // one level report per 100 ms of frames
inline constexpr auto kProbeLimit = std::chrono::seconds(3);
inline constexpr float kHeardAbove = 0.05f;

// The probe tone as 16-bit samples.
std::vector<std::int16_t> probe_tone();

// Called with the loudest sample of every five frames, and with 0 once at the end of a run without error.
using LevelCallback = std::function<void(float peak)>;

// True when the loudest reported block, or what was heard since the last report, is above 0.05. Errors: the
// sink's text ("render device invalidated" once its device has gone) or the source's.
Result<bool> run_tone_probe(audio::output::OutputSink& sink, audio::sources::AudioSource& source,
                            const LevelCallback& on_level, Clock& clock = system_clock());

}  // namespace tolvex::commands
