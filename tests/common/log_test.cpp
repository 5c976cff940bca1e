/*
 * Tests the logging front end. A live Capture collects every record with its level, target and
 * formatted message, and nested captures each see the lines logged while they exist. A rotating
 * file sink rolls over near a size limit and keeps a fixed number of old files. Adding a file sink
 * in a directory that cannot be written returns a false result.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvex::log {
namespace {

TEST(Log, CaptureSeesLevelTargetAndMessage) {
  Capture capture;
  error("tolvex_lib::session::pipeline", "pipeline {}: {}", "s1", "encoder failed");
  warn("tolvex_lib::audio::playback", "tts-playback: {}", 3);
  info("tolvex_lib", "plain");
  debug("tolvex_lib", "detail {}", 1.5);

  auto records = capture.records();
  // The four calls above give four records in call order, so indexes 0 to 3 follow that sequence.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].target, "tolvex_lib::session::pipeline");
  EXPECT_EQ(records[0].message, "pipeline s1: encoder failed");
  EXPECT_EQ(records[1].level, Level::Warn);
  EXPECT_EQ(records[3].level, Level::Debug);  // no level filter: debug lines reach the sinks
  EXPECT_EQ(capture.messages(Level::Warn, "tolvex_lib::audio::playback"),
            std::vector<std::string>{"tts-playback: 3"});
  EXPECT_TRUE(capture.contains(Level::Info, "plain"));
}

TEST(Log, CaptureEndsWithItsScope) {
  auto outer = std::make_unique<Capture>();
  {
    Capture inner;
    info("tolvex_lib", "both");
    // Both captures are alive here, so each gets the line; once inner is destroyed only outer
    // keeps collecting, which gives outer two records at the end.
    EXPECT_EQ(inner.records().size(), 1u);
  }
  info("tolvex_lib", "outer only");
  EXPECT_EQ(outer->records().size(), 2u);
}

TEST(Log, FileRotatesAtSizeAndKeepsFiveOldFiles) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tolvex-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A small size stands in for the 2,000,000 bytes of the program, so the rotation is seen quickly.
  ASSERT_TRUE(add_rotating_file(dir, "Tolvex.log", 4096, kLogFilesKept));
  std::string line(200, 'x');
  // 400 lines of just over 200 bytes each come to about 80 KB, many times the 4096-byte limit, so
  // the file rolls over often enough to fill every kept slot.
  for (int i = 0; i < 400; ++i) info("tolvex_lib", "{} {}", i, line);
  flush();
  // The file sinks are removed before the directory is listed and deleted, so no sink keeps
  // writing into it afterwards.
  remove_file_sinks();

  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(dir)) {
    ++files;
    // A file may pass the limit by up to 512 bytes, which is more than one line of about 210
    // bytes.
    EXPECT_LE(fs::file_size(entry.path()), 4096u + 512u) << entry.path();
  }
  EXPECT_EQ(files, 1 + kLogFilesKept);  // the current file and five old ones
  EXPECT_TRUE(fs::exists(dir / "Tolvex.5.log"));
  EXPECT_FALSE(fs::exists(dir / "Tolvex.6.log"));
  fs::remove_all(dir);
}

TEST(Log, FileSinkReportsAnUnwritableDirectory) {
  auto result = add_rotating_file("/proc/tolvex-no-such-dir", "Tolvex.log");
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace tolvex::log
