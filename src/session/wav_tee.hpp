// WAV copies of what a capture pipeline sends (raw and, with noise suppression, denoised; 16 kHz mono 16-bit),
// and the WAV writer the trace also uses for received speech. A writer belongs to one thread at a time: the
// pipeline's own thread for the tee, the trace-writer thread for speech captures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace tolvex::session::trace {
class TraceWriter;
}

namespace tolvex::session::wav_tee {

inline constexpr std::uint32_t kTeeSampleRate = 16'000;
// A traced pipeline refreshes the headers at most this often, so a crash leaves files valid up to there.
inline constexpr auto kHeaderRefreshInterval = std::chrono::seconds(1);

// A mono 16-bit PCM WAV file open for writing. Its header announces no data until flush() or finalize().
class WavWriter {
 public:
  // Creates (or replaces) the file; the error is the system's text.
  static Result<WavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate);

  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  ~WavWriter();  // closes the file as finalize() would, ignoring errors

  Status write_sample(std::int16_t sample);
  Status write_samples(std::span<const std::int16_t> samples);
  // Rewrites the header for the samples written so far; the file stays open.
  Status flush();
  // Completes the header and closes the file; later calls fail.
  Status finalize();

  std::uint64_t samples_written() const;

  struct File;

 private:
  explicit WavWriter(std::unique_ptr<File> file);
  std::unique_ptr<File> file_;
};

class WavTee {
 public:
  // Creates dir (with ancestors), "{label}-raw.wav" and, when asked, "{label}-denoised.wav".
  static Result<WavTee> create(const std::filesystem::path& dir, std::string_view label, bool with_denoised,
                               Clock& clock = system_clock());

  WavWriter raw;
  std::optional<WavWriter> denoised;

  Status flush();
  // Completes and closes both files.
  Status finalize();
  // A traced pipeline calls this after each frame: refreshes the headers once a second has passed since the
  // last refresh (or creation); the result is ignored.
  void refresh_if_due();

 private:
  WavTee(WavWriter raw, std::optional<WavWriter> denoised, Clock& clock);
  Clock* clock_;
  Clock::Instant last_refresh_;
};

// The pipeline's tee and, when it could not have one, the session warning it sends instead.
struct PipelineTee {
  std::optional<WavTee> tee;
  std::optional<std::string> warning;
};

// How a capture pipeline opens its tee: in the trace folder when the session is traced (a failure becomes a
// "wav_tee_failed" trace line on `lane`), otherwise only with TOLVEX_WAV_TEE=1, in the captures folder.
PipelineTee open_for_pipeline(trace::TraceWriter* trace, std::string_view lane, std::string_view label,
                              bool with_denoised);
// The pipeline's last step: finalize, reporting a failure on standard error only.
void finish(WavTee& tee);

// TOLVEX_WAV_DIR, else "fixtures/local/captures" of the nearest folder (from the working directory up) that
// has a "fixtures" sub-folder.
std::optional<std::filesystem::path> resolve_captures_dir();

// "{nearest folder with fixtures/}/fixtures/local" (links followed), shared with the trace root.
std::optional<std::filesystem::path> nearest_fixtures_local();
// An environment variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name);

}  // namespace tolvex::session::wav_tee
