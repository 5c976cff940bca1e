// diag::init changes process-wide state once, so this program walks through the life of diagnostics in order:
// off, a failed start, the start that folds a left-over panic log, recording, markers and panics.
#include <gtest/gtest.h>

#include <thread>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"
#include "diag.hpp"
#include "platform/keychain/fake_keychain.hpp"
#include "session/record_env.hpp"

namespace tolvex::diag {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace tolvex::testing_records;

std::vector<Json> lines_of(const fs::path& p) {
  std::vector<Json> out;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// The uploader appends on its own thread; wait (bounded, real time) until the spool has `n` lines.
std::vector<Json> wait_for_lines(const fs::path& p, std::size_t n) {
  for (int i = 0; i < 4000; ++i) {
    auto lines = lines_of(p);
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lines_of(p);
}

TEST(DiagLifecycle, FromOffToOn) {
  // No upload ever leaves this test: the keychain holds no token.
  auto keychain = std::make_shared<platform::keychain::FakeKeychain>();
  platform::keychain::set_domain_default_for_testing(keychain);
  auto root = fresh_dir("lifecycle");

  // Off: nothing is recorded and no marker is written.
  record("env");
  flush();
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(mark_once(root / "data", "first-launch", "first_launch"));
  EXPECT_FALSE(fs::exists(root / "data" / "first-launch"));

  // A data directory where "diag" cannot be made leaves diagnostics off.
  put(root / "blocker", "x");
  {
    log::Capture capture;
    init(root / "blocker", "1.0.0");
    EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::diag"),
              std::vector<std::string>{"diag: cannot create spool dir: Not a directory (os error 20)"});
    EXPECT_FALSE(enabled());
  }

  // A left-over panic log of two lines is appended to the spool unchanged and deleted.
  auto data = root / "data";
  fs::create_directories(data / "diag");
  std::string old_spool = R"({"uuid":"old","ts":1,"kind":"env"})" "\n";
  std::string panics = R"({"uuid":"p1","ts":2,"kind":"panic","message":"a"})" "\n"
                       R"({"uuid":"p2","ts":3,"kind":"panic","message":"b"})" "\n";
  put(data / "diag" / "events.jsonl", old_spool);
  put(data / "diag" / "panic.jsonl", panics);

  std::atomic<int> shell_hook_calls{0};
  set_panic_hook([&](const PanicInfo&) { ++shell_hook_calls; });
  init(data, "1.20.3");
  EXPECT_TRUE(enabled());
  EXPECT_EQ(slurp(data / "diag" / "events.jsonl"), old_spool + panics);
  EXPECT_FALSE(fs::exists(data / "diag" / "panic.jsonl"));

  // A second start folds its own panic log (a blank one is only deleted) and replaces nothing else.
  auto other = root / "other";
  fs::create_directories(other / "diag");
  put(other / "diag" / "panic.jsonl", " \n\t\n");
  init(other, "9.9.9");
  EXPECT_FALSE(fs::exists(other / "diag" / "panic.jsonl"));
  EXPECT_FALSE(fs::exists(other / "diag" / "events.jsonl"));

  // Recording: the event reaches the spool with the message redacted and the rest as given.
  record("user_report", std::string("s-1"), std::nullopt, std::string("Bearer abc at /Users/zoe/x"),
         Json::parse(R"({"b":1,"a":2})"));
  record("first_audio_frame");
  flush();  // no token: nothing is sent, the spool stays
  auto lines = wait_for_lines(data / "diag" / "events.jsonl", 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3]["kind"], "user_report");
  EXPECT_EQ(lines[3]["message"], "Bearer *** at /Users/*/x");
  EXPECT_EQ(lines[3]["sessionId"], "s-1");
  EXPECT_EQ(json::dump(lines[3]["data"]), R"({"a":2,"b":1})");
  EXPECT_EQ(lines[4].size(), 3u);

  // Markers: once per data directory; a marker that cannot be made warns and records nothing.
  EXPECT_TRUE(mark_once(data, "first-launch", "first_launch"));
  EXPECT_TRUE(fs::exists(data / "first-launch"));
  EXPECT_FALSE(mark_once(data, "first-launch", "first_launch"));
  {
    log::Capture capture;
    EXPECT_FALSE(mark_once(root / "blocker" / "sub", "activated", "activated"));
    EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::diag"),
              std::vector<std::string>{"diag: cannot write activated marker: Not a directory (os error 20)"});
  }
  lines = wait_for_lines(data / "diag" / "events.jsonl", 6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5]["kind"], "first_launch");

  // A panic on another thread leaves one panic line, and the shell's hook still runs.
  auto t = spawn_named("panicker", [] { panic("it broke in /Users/joe/src"); });
  ASSERT_TRUE(t);
  t->join();
  auto panic_lines = lines_of(data / "diag" / "panic.jsonl");
  ASSERT_EQ(panic_lines.size(), 1u);
  EXPECT_EQ(panic_lines[0]["kind"], "panic");
  EXPECT_EQ(panic_lines[0].size(), 4u);
  std::string message = panic_lines[0]["message"];
  EXPECT_TRUE(message.starts_with("panicked at ")) << message;
  EXPECT_TRUE(message.ends_with(":\nit broke in /Users/*/src")) << message;
  EXPECT_EQ(shell_hook_calls.load(), 1);
  EXPECT_FALSE(fs::exists(other / "diag" / "panic.jsonl")) << "the first panic log stays the one in use";

  platform::keychain::set_domain_default_for_testing(nullptr);
}

}  // namespace
}  // namespace tolvex::diag
