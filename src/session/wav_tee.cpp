/*
 * Writes mono 16-bit PCM WAV files through libsndfile on a descriptor this code opens itself.
 * Samples are collected in a block of kBlockSamples and handed to libsndfile when the block fills,
 * on flush() and on close. A writer is used in the order create, any writes and flushes, then
 * finalize; after that every call fails, and a writer that is destroyed without finalize closes
 * its file quietly. WavTee pairs a raw writer with an optional denoised one and refreshes both
 * headers on a schedule set by an injected clock. The free functions decide where a pipeline's tee
 * lives: the trace folder, or a captures folder gated by environment variables and found by
 * searching upward for "fixtures".
 */
#include "session/wav_tee.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "session/history.hpp"
#include "session/trace.hpp"

namespace tolvex::session::wav_tee {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvex_lib::session::wav_tee";
// Samples are gathered and handed to libsndfile in blocks, not one system call per sample.
constexpr std::size_t kBlockSamples = 4096;

// Puts the platform text and the number side by side, for example "No such file or directory (os
// error 2)" for ENOENT on Linux.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool valid_utf8(std::string_view s) {
  // The environment's bytes count as text only when they decode; a cheap structural check is enough here.
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the sequence length: below 0x80 is ASCII (1), 110xxxxx gives 2, 1110xxxx
    // gives 3 and 11110xxx gives 4. A stray continuation byte or 0xF8 and above gives 0. For
    // example 0xC3 >> 5 == 0x6, so its length is 2.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Fails on an undecodable lead byte, on a sequence that runs past the end, and on the leads
    // 0xC0 and 0xC1, whose two-byte forms could only encode ASCII.
    if (len == 0 || i + len > s.size() || (len == 2 && c < 0xC2)) return false;
    // Every byte after the lead must have the form 10xxxxxx.
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

// A null `sf` marks the file closed. `samples` counts every accepted sample, including those still
// waiting in `block`.
struct WavWriter::File {
  int fd = -1;
  SNDFILE* sf = nullptr;
  std::vector<std::int16_t> block;
  std::uint64_t samples = 0;

  // Hands the whole block over in one sf_write_short call. The block is cleared even after a short
  // write, so those samples are dropped and never retried.
  Status drain() {
    if (block.empty()) return ok();
    sf_count_t n = sf_write_short(sf, block.data(), static_cast<sf_count_t>(block.size()));
    bool complete = n == static_cast<sf_count_t>(block.size());
    block.clear();
    if (!complete) return fail(sf_strerror(sf));
    return ok();
  }

  // Draining has to come before sf_close, because the handle is gone afterwards. The descriptor is
  // closed separately because create() opened the file with SF_FALSE. A drain error is reported
  // ahead of a close error. A second call fails because `sf` is already null.
  Status close() {
    if (!sf) return fail("wav writer is closed");
    Status drained = drain();
    int code = sf_close(sf);
    sf = nullptr;
    ::close(fd);
    fd = -1;
    if (!drained) return drained;
    if (code != 0) return fail(sf_error_number(code));
    return ok();
  }
};

WavWriter::WavWriter(std::unique_ptr<File> file) : file_(std::move(file)) {}
WavWriter::WavWriter(WavWriter&&) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    // The writer being overwritten is completed and closed first, with its errors ignored, so its
    // header is finished before its handle is lost.
    if (file_ && file_->sf) (void)file_->close();
    file_ = std::move(o.file_);
  }
  return *this;
}

WavWriter::~WavWriter() {
  // A moved-from writer has a null `file_` and is skipped.
  if (file_ && file_->sf) (void)file_->close();
}

Result<WavWriter> WavWriter::create(const fs::path& path, std::uint32_t sample_rate) {
  // O_TRUNC empties an existing file. The 0666 mode is still reduced by the process umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // SF_FALSE leaves the descriptor open when libsndfile closes, so File keeps ownership of `fd`.
  SNDFILE* sf = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!sf) {
    // With a null handle, sf_strerror reports why the last open failed. The text is copied before
    // the descriptor is closed.
    std::string why = sf_strerror(nullptr);
    ::close(fd);
    return fail(why);
  }
  auto file = std::make_unique<File>();
  file->fd = fd;
  file->sf = sf;
  // Reserving up front means the push_backs up to kBlockSamples never reallocate.
  file->block.reserve(kBlockSamples);
  return WavWriter(std::move(file));
}

Status WavWriter::write_sample(std::int16_t sample) {
  if (!file_ || !file_->sf) return fail("wav writer is closed");
  // The count is raised before the drain, so samples_written() also includes samples whose drain
  // then failed.
  file_->block.push_back(sample);
  ++file_->samples;
  // For example, 10000 samples cause two drains of 4096; the remaining 1808 wait for flush() or
  // finalize().
  if (file_->block.size() >= kBlockSamples) return file_->drain();
  return ok();
}

Status WavWriter::write_samples(std::span<const std::int16_t> samples) {
  for (std::int16_t s : samples) {
    // Stops at the first failure; the samples of the span accepted before it stay written or
    // buffered.
    if (auto r = write_sample(s); !r) return r;
  }
  return ok();
}

Status WavWriter::flush() {
  if (!file_ || !file_->sf) return fail("wav writer is closed");
  if (auto r = file_->drain(); !r) return r;
  // Rewrites the header's size fields for the data written so far. The command's return value is
  // not checked; the handle's error state is read next instead.
  sf_command(file_->sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (int code = sf_error(file_->sf); code != 0) return fail(sf_error_number(code));
  return ok();
}

Status WavWriter::finalize() {
  // A second finalize() fails through close()'s check of `sf`.
  if (!file_) return fail("wav writer is closed");
  return file_->close();
}

std::uint64_t WavWriter::samples_written() const { return file_ ? file_->samples : 0; }

// ------------------------------------------------------------------------------------------------------ tee

WavTee::WavTee(WavWriter raw_writer, std::optional<WavWriter> denoised_writer, Clock& clock)
    : raw(std::move(raw_writer)), denoised(std::move(denoised_writer)), clock_(&clock), last_refresh_(clock.now()) {}

Result<WavTee> WavTee::create(const fs::path& dir, std::string_view label, bool with_denoised, Clock& clock) {
  // The label becomes part of the file names, so it is checked before any directory is created.
  if (!history::session_id_fits_file_name(label)) {
    log::warn(kTarget, "wav tee disabled: label is not usable in a file name (allowed: A-Z a-z 0-9 - _)");
    return fail("label is not usable in a file name");
  }
  std::error_code ec;
  // An existing directory is not an error.
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("failed to create {}: {}", dir.string(), os_error(ec.value())));
  auto raw_path = dir / fmt::format("{}-raw.wav", label);
  auto raw = WavWriter::create(raw_path, kTeeSampleRate);
  if (!raw) return fail(fmt::format("failed to create {}: {}", raw_path.string(), raw.error()));
  std::optional<WavWriter> denoised;
  if (with_denoised) {
    auto path = dir / fmt::format("{}-denoised.wav", label);
    auto d = WavWriter::create(path, kTeeSampleRate);
    // The raw file has already been created at this point; `raw` is destroyed on this return,
    // which closes it, and the file stays on disk.
    if (!d) return fail(fmt::format("failed to create {}: {}", path.string(), d.error()));
    denoised = std::move(*d);
  }
  return WavTee(std::move(*raw), std::move(denoised), clock);
}

Status WavTee::flush() {
  if (auto r = raw.flush(); !r) return r;
  if (denoised) return denoised->flush();
  return ok();
}

Status WavTee::finalize() {
  if (auto r = raw.finalize(); !r) {
    if (denoised) (void)denoised->finalize();
    return fail(fmt::format("failed to finalize raw wav: {}", r.error()));
  }
  if (denoised) {
    if (auto r = denoised->finalize(); !r) return fail(fmt::format("failed to finalize denoised wav: {}", r.error()));
  }
  return ok();
}

void WavTee::refresh_if_due() {
  auto now = clock_->now();
  // For example, with the last refresh at 0 s, calls at 0.4 s and 0.9 s return here; a call at 1.0
  // s flushes and moves `last_refresh_` to 1.0 s.
  if (now - last_refresh_ < kHeaderRefreshInterval) return;
  last_refresh_ = now;
  (void)flush();
}

PipelineTee open_for_pipeline(trace::TraceWriter* trace, std::string_view lane, std::string_view label,
                              bool with_denoised) {
  PipelineTee out;
  if (trace) {
    // A traced session ignores TOLVEX_WAV_TEE. A failure here becomes a trace event only, and
    // `warning` stays empty.
    auto tee = WavTee::create(trace->dir(), label, with_denoised);
    if (tee) {
      out.tee = std::move(*tee);
    } else {
      json::Json data = json::Json::object();
      data["error"] = tee.error();
      trace->event(lane, "pipeline", "wav_tee_failed", std::move(data));
    }
    return out;
  }
  const char* on = std::getenv("TOLVEX_WAV_TEE");
  // Only the exact value "1" turns the tee on.
  if (!on || std::string_view(on) != "1") return out;
  auto dir = resolve_captures_dir();
  if (!dir) {
    out.warning = "wav tee disabled: no fixtures/ directory found above cwd";
    return out;
  }
  auto tee = WavTee::create(*dir, label, with_denoised);
  if (tee) {
    out.tee = std::move(*tee);
  } else {
    out.warning = fmt::format("wav tee disabled: {}", tee.error());
  }
  return out;
}

void finish(WavTee& tee) {
  // The failure is not passed back to the caller.
  if (auto r = tee.finalize(); !r) std::fprintf(stderr, "wav tee finalize failed: %s\n", r.error().c_str());
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset, empty or non-UTF-8 value is treated the same way, as absent.
  if (!v || !*v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> nearest_fixtures_local() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  while (true) {
    // With `ec`, an error counts as no directory. The returned "fixtures/local" path is not
    // checked for existence.
    if (fs::is_directory(dir / "fixtures", ec)) return dir / "fixtures" / "local";
    fs::path parent = dir.parent_path();
    // The root is reached when parent_path() returns the same path.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<fs::path> resolve_captures_dir() {
  // The variable wins even when the folder it names does not exist yet; WavTee::create makes it.
  if (auto dir = env_text("TOLVEX_WAV_DIR")) return fs::path(*dir);
  if (auto local = nearest_fixtures_local()) return *local / "captures";
  return std::nullopt;
}

}  // namespace tolvex::session::wav_tee
