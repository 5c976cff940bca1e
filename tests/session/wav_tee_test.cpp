/*
 * Checks the WAV tee, which writes 16-bit mono audio to a raw file and optionally a denoised file
 * named after a label, and the helpers that decide where those files go. The direct tests drive
 * WavTee through writes, flush, a clock-driven header refresh and finalize. They read the files
 * back in two ways: libsndfile for what a normal reader decodes, and raw header bytes for what a
 * reader would see mid-session. The pipeline tests go through open_for_pipeline, which picks a
 * folder from environment switches, a fixtures directory above the working directory, or a trace
 * folder, and reports failures as a warning or a trace event.
 */
#include "session/wav_tee.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>

#include "common/log.hpp"
#include "session/record_env.hpp"
#include "session/trace.hpp"

namespace tolvex::session::wav_tee {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace tolvex::testing_records;

// Holds what libsndfile reports for a file; samples has one entry per frame, which equals one per
// sample only because the files are asserted to be mono.
struct WavInfo {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<std::int16_t> samples;
};

// Returns nullopt when libsndfile cannot open the file; otherwise it reads every frame as shorts,
// so the file's header must already be valid for the sample count to be right.
std::optional<WavInfo> read_wav(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return std::nullopt;
  WavInfo out{info.samplerate, info.channels, info.format, std::vector<std::int16_t>(info.frames)};
  sf_read_short(f, out.samples.data(), info.frames);
  sf_close(f);
  return out;
}

// The size field of the "data" chunk, as a reader after a crash would see it.
std::uint32_t data_chunk_size(const fs::path& p) {
  // Reads the whole file and takes the first "data" tag, so the answer reflects whatever header
  // bytes are on disk at this moment, without any parsing by libsndfile.
  std::string bytes = slurp(p);
  auto at = bytes.find("data");
  // An absent tag, or fewer than four bytes after it, yields all ones, a value no assertion
  // expects, so such a file fails the comparison instead of reading past the buffer.
  if (at == std::string::npos || at + 8 > bytes.size()) return 0xFFFFFFFF;
  std::uint32_t size = 0;
  // Copies the four size bytes in host order; WAV stores them little-endian, so on a little-endian
  // host this is the chunk's byte count.
  std::memcpy(&size, bytes.data() + at + 4, 4);
  return size;
}

// The nested a/b folder does not exist beforehand, so a successful create shows that missing
// parents are made.
TEST(WavTeeTest, FilesHeadersAndFinalize) {
  auto dir = fresh_dir("tee") / "a" / "b";
  auto tee = WavTee::create(dir, "sess-1", true);
  ASSERT_TRUE(tee) << tee.error();
  for (std::int16_t s = 0; s < 5000; ++s) {
    ASSERT_TRUE(tee->raw.write_sample(s));
    ASSERT_TRUE(tee->denoised->write_sample(static_cast<std::int16_t>(-s)));
  }
  // Writes alone leave the header's data size at zero; only a flush or refresh rewrites it.
  EXPECT_EQ(data_chunk_size(dir / "sess-1-raw.wav"), 0u) << "before a flush the header announces no data";

  // After the flush, 5000 samples of 2 bytes each are announced and libsndfile reads all of them
  // back.
  ASSERT_TRUE(tee->flush());
  auto mid = read_wav(dir / "sess-1-raw.wav");
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->samples.size(), 5000u);
  EXPECT_EQ(mid->rate, 16000);
  EXPECT_EQ(mid->channels, 1);
  EXPECT_EQ(mid->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

  // The three extra samples go to the raw file only, so raw ends at 5003 samples and denoised
  // stays at 5000.
  const std::int16_t more[] = {7, 8, 9};
  ASSERT_TRUE(tee->raw.write_samples(more));
  ASSERT_TRUE(tee->finalize());
  auto raw = read_wav(dir / "sess-1-raw.wav");
  auto denoised = read_wav(dir / "sess-1-denoised.wav");
  ASSERT_TRUE(raw && denoised);
  EXPECT_EQ(raw->samples.size(), 5003u);
  EXPECT_EQ(raw->samples[4999], 4999);
  EXPECT_EQ(raw->samples[5002], 9);
  EXPECT_EQ(denoised->samples.size(), 5000u);
  EXPECT_EQ(denoised->samples[1234], -1234);

  // A second finalize fails, and the error names the raw writer first, with its own reason
  // appended.
  auto again = tee->finalize();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "failed to finalize raw wav: wav writer is closed");
}

// With noise suppression off, the denoised writer is absent and finalize produces only the raw
// file.
TEST(WavTeeTest, WithoutNoiseSuppressionOnlyRaw) {
  auto dir = fresh_dir("raw_only");
  auto tee = WavTee::create(dir, "s", false);
  ASSERT_TRUE(tee);
  EXPECT_FALSE(tee->denoised.has_value());
  ASSERT_TRUE(tee->finalize());
  EXPECT_TRUE(fs::exists(dir / "s-raw.wav"));
  EXPECT_FALSE(fs::exists(dir / "s-denoised.wav"));
}

TEST(WavTeeTest, CreationErrors) {
  auto dir = fresh_dir("errors");
  put(dir / "file", "x");
  struct Case {
    fs::path dir;
    std::function<void()> prepare;
    std::string error;
    bool raw_left;
  };
  // Each case shows one way creation fails: a regular file as a parent folder gives errno 20; a
  // directory already at the raw path gives 21 and leaves nothing behind; a directory at the
  // denoised path also gives 21, but the raw file has already been made and stays.
  const Case cases[] = {
      {dir / "file" / "sub", [] {}, "failed to create " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)",
       false},
      {dir / "d1", [&] { fs::create_directories(dir / "d1" / "x-raw.wav"); },
       "failed to create " + (dir / "d1" / "x-raw.wav").string() + ": Is a directory (os error 21)", false},
      {dir / "d2", [&] { fs::create_directories(dir / "d2" / "x-denoised.wav"); },
       "failed to create " + (dir / "d2" / "x-denoised.wav").string() + ": Is a directory (os error 21)", true},
  };
  for (const auto& c : cases) {
    // Prepare runs before create so the blocking directory is in place at the moment the tee opens
    // its files.
    c.prepare();
    auto tee = WavTee::create(c.dir, "x", true);
    ASSERT_FALSE(tee);
    EXPECT_EQ(tee.error(), c.error);
    EXPECT_EQ(fs::is_regular_file(c.dir / "x-raw.wav"), c.raw_left) << c.error;
  }
}

// A label containing a path separator is refused before any file is opened, and exactly one
// warning is logged under the wav_tee target.
TEST(WavTeeTest, LabelUnfitForAFileNameIsRefused) {
  auto dir = fresh_dir("label");
  log::Capture capture;
  auto tee = WavTee::create(dir, "../up", false);
  ASSERT_FALSE(tee);
  EXPECT_EQ(tee.error(), "label is not usable in a file name");
  // Neither folder gains an entry, so the refusal also prevents writing anything outside the
  // target directory.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::is_empty(dir.parent_path() / "label"));
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::session::wav_tee").size(), 1u);
}

// The ManualClock decides when refresh_if_due rewrites the header, so time advances only when the
// test moves it.
TEST(WavTeeTest, HeadersRefreshOncePerSecond) {
  auto dir = fresh_dir("refresh");
  ManualClock clock;
  auto tee = WavTee::create(dir, "s", false, clock);
  ASSERT_TRUE(tee);
  ASSERT_TRUE(tee->raw.write_sample(1));
  clock.advance(std::chrono::milliseconds(999));
  tee->refresh_if_due();
  // At 999 ms the refresh is not yet due, so the header still announces zero bytes.
  EXPECT_EQ(data_chunk_size(dir / "s-raw.wav"), 0u);
  clock.advance(std::chrono::milliseconds(1));
  tee->refresh_if_due();
  // At exactly 1000 ms the header is rewritten; one 16-bit sample gives 2 bytes.
  EXPECT_EQ(data_chunk_size(dir / "s-raw.wav"), 2u);
  ASSERT_TRUE(tee->raw.write_sample(2));
  clock.advance(std::chrono::milliseconds(500));
  tee->refresh_if_due();
  // Only 500 ms have passed since the last refresh, so the second sample is not yet announced and
  // the size stays at 2.
  EXPECT_EQ(data_chunk_size(dir / "s-raw.wav"), 2u);
}

// TOLVEX_WAV_DIR is cleared so that folder selection depends only on what each block sets.
TEST(WavTeePipeline, UntracedSwitchAndFolders) {
  auto dir = fresh_dir("pipeline");
  ScopedCwd cwd(dir);
  ScopedEnv wav_dir("TOLVEX_WAV_DIR", std::nullopt);
  {
    ScopedEnv on("TOLVEX_WAV_TEE", "true");
    // With no trace, a switch value of "true" turns nothing on and gives no warning, while "1"
    // below does enable the tee.
    auto p = open_for_pipeline(nullptr, "main", "s", true);
    EXPECT_FALSE(p.tee || p.warning);
  }
  ScopedEnv on("TOLVEX_WAV_TEE", "1");
  bool fixtures_above = false;
  // Walks from the temporary folder up to the root, because any fixtures directory above it would
  // change where an untraced tee goes.
  for (auto p = dir; p != p.parent_path(); p = p.parent_path()) fixtures_above |= fs::is_directory(p / "fixtures");
  // The no-fixtures warning can only be checked when no such directory exists above the temporary
  // folder.
  if (!fixtures_above) {
    auto p = open_for_pipeline(nullptr, "main", "s", true);
    EXPECT_FALSE(p.tee);
    EXPECT_EQ(p.warning, "wav tee disabled: no fixtures/ directory found above cwd");
    EXPECT_TRUE(fs::is_empty(dir));
  }
  {
    // An explicit TOLVEX_WAV_DIR is used as given and created if it is missing, even without a
    // fixtures directory.
    ScopedEnv wav("TOLVEX_WAV_DIR", (dir / "caps").string());
    auto p = open_for_pipeline(nullptr, "main", "s", false);
    ASSERT_TRUE(p.tee);
    EXPECT_TRUE(fs::exists(dir / "caps" / "s-raw.wav"));
    // The first tee is finished before the switch to a blocked folder, so its files are closed.
    finish(*p.tee);
    put(dir / "blocker", "x");
    // A regular file given as the folder makes creation fail, and the error comes back as a
    // warning with the "wav tee disabled: " prefix.
    ScopedEnv bad("TOLVEX_WAV_DIR", (dir / "blocker").string());
    auto q = open_for_pipeline(nullptr, "main", "s", false);
    EXPECT_EQ(q.warning,
              "wav tee disabled: failed to create " + (dir / "blocker").string() + ": Not a directory (os error 20)");
  }
  fs::create_directories(dir / "real");
  // fixtures is a symlink, and the expected path keeps the link's name rather than the real
  // folder's path.
  fs::create_directory_symlink(dir / "real", dir / "fixtures");
  fs::create_directories(dir / "x" / "y");
  // Two levels below the fixtures link, the upward search still finds it and appends
  // local/captures.
  ScopedCwd deeper(dir / "x" / "y");
  EXPECT_EQ(resolve_captures_dir(), dir / "fixtures" / "local" / "captures");
}

// TOLVEX_WAV_TEE is unset, yet tees still open, because a trace puts them in the trace folder
// regardless of the switch.
TEST(WavTeePipeline, TracedTeeLivesInTheTraceFolder) {
  auto dir = fresh_dir("traced");
  ScopedEnv off("TOLVEX_WAV_TEE", std::nullopt);
  auto trace = trace::TraceWriter::spawn(dir, Json::object());
  ASSERT_NE(trace, nullptr);
  auto with = open_for_pipeline(trace.get(), "main", "m1", true);
  auto without = open_for_pipeline(trace.get(), "voice", "v1", false);
  ASSERT_TRUE(with.tee && without.tee);
  EXPECT_FALSE(with.warning || without.warning);
  // A label containing a dot is refused; with a trace the caller gets neither a tee nor a warning,
  // and the failure is written to the trace's events instead.
  auto failed = open_for_pipeline(trace.get(), "voice", "bad.label", false);
  EXPECT_FALSE(failed.tee || failed.warning);
  finish(*with.tee);
  finish(*without.tee);
  // The finished future is taken before the trace is released; waiting on it ensures the folder
  // and events file are complete before they are checked.
  auto done = trace->finished();
  trace.reset();
  done.wait();
  EXPECT_TRUE(fs::exists(dir / "m1-raw.wav"));
  EXPECT_TRUE(fs::exists(dir / "m1-denoised.wav"));
  EXPECT_TRUE(fs::exists(dir / "v1-raw.wav"));
  EXPECT_FALSE(fs::exists(dir / "v1-denoised.wav"));
  std::string events = slurp(dir / "events.jsonl");
  // The failure event carries the refusal text and the lane it came from.
  EXPECT_NE(events.find(R"({"data":{"error":"label is not usable in a file name"},"kind":"wav_tee_failed","lane":"voice",)"),
            std::string::npos)
      << events;
}

}  // namespace
}  // namespace tolvex::session::wav_tee
