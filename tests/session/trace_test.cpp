/*
 * Tests trace capture: whether maybe_spawn starts a writer given TOLVEX_TRACE, TOLVEX_TRACE_DIR
 * and any fixtures folder, and the JSON-lines file its writer thread produces. Further tests cover
 * drop counting under load, per-utterance WAV files, timed flushing, counters lines and the
 * trace-mark thread. Writer tests end through close_and_wait, because the events file and WAVs are
 * only checked once the writer thread has finished. A ManualClock makes timestamps and flush
 * timing deterministic, and a before_receive hook lets a test stall the thread before each
 * receive.
 */
#include "session/trace.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "session/record_env.hpp"

namespace tolvex::session::trace {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace tolvex::testing_records;

// Parses each line of the file as its own JSON value, one element per line in file order.
std::vector<Json> lines_of(const fs::path& file) {
  std::vector<Json> out;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Waits (in real time, bounded) for the writer thread to finish after the last holder let go.
void close_and_wait(std::shared_ptr<TraceWriter>& writer) {
  // The future is taken before the reset, because after it the test no longer holds the writer.
  // The reset lets the thread finish once no other holder remains.
  auto done = writer->finished();
  writer.reset();
  // The 30 second bound turns a hung writer thread into a failed assertion instead of a stuck
  // test.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A gate the writer thread stops at before each receive while it is shut.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    // The predicate covers spurious wake-ups and the case where release() ran before wait().
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      // The flag is set under the mutex, so a waiter cannot test it and go to sleep between the
      // store and the notify.
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Returns the frames as 16-bit samples, or an empty vector when libsndfile cannot open the file.
// The rate is written only on success. The buffer holds one sample per frame, which matches the
// mono files compared below.
std::vector<std::int16_t> read_wav(const fs::path& p, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
  sf_read_short(f, samples.data(), info.frames);
  sf_close(f);
  if (rate) *rate = info.samplerate;
  return samples;
}

// Any value other than exactly "1" leaves tracing off, even "1 " with a trailing space. With "1",
// an empty TOLVEX_TRACE_DIR and no fixtures folder above the working directory there is no root,
// so nothing is spawned and nothing is logged.
TEST(TraceSwitch, OnlyExactlyOneWithARootTraces) {
  auto dir = fresh_dir("switch");
  ScopedCwd cwd(dir);
  ScopedEnv trace_dir("TOLVEX_TRACE_DIR", "");
  for (const char* v : {"true", "1 ", "0", ""}) {
    ScopedEnv on("TOLVEX_TRACE", v);
    EXPECT_EQ(maybe_spawn("s1", Json::object(), "captions", "1.0"), nullptr) << v;
  }
  ScopedEnv on("TOLVEX_TRACE", "1");
  // Walks up to the filesystem root, where parent_path() returns the path itself. A fixtures
  // folder anywhere above would supply a root and make the expectation meaningless.
  for (auto p = dir; p != p.parent_path(); p = p.parent_path())
    if (fs::is_directory(p / "fixtures")) GTEST_SKIP() << "a fixtures folder lies above " << dir;
  log::Capture capture;
  EXPECT_EQ(maybe_spawn("s1", Json::object(), "captions", "1.0"), nullptr);
  EXPECT_TRUE(capture.records().empty());
}

TEST(TraceSwitch, RootFromEnvironmentOrFixtures) {
  auto dir = fresh_dir("root");
  ScopedEnv on("TOLVEX_TRACE", "1");
  {
    // The root's two levels do not exist yet; the writer creates them along with its own folder.
    ScopedEnv trace_dir("TOLVEX_TRACE_DIR", (dir / "deep" / "er").string());
    log::Capture capture;
    auto writer = maybe_spawn("sess_1", Json::parse(R"({"b":1,"a":2})"), "interpreter", "9.9.9");
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->dir().parent_path(), dir / "deep" / "er");
    auto name = writer->dir().filename().string();
    // The folder name is the start time, a dash and the session id. The part before the first dash
    // is reused below as startedAtMs.
    EXPECT_TRUE(name.ends_with("-sess_1")) << name;
    auto infos = capture.messages(log::Level::Info, "tolvex_lib::session::trace");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "session sess_1: trace capture on (" + writer->dir().string() + ")");
    auto folder = writer->dir();
    close_and_wait(writer);
    auto lines = lines_of(folder / "events.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    std::string t = name.substr(0, name.find('-'));
    // The meta line's data holds the config with its keys sorted: {"b":1,"a":2} is dumped as a
    // before b.
    EXPECT_EQ(json::dump(lines[0]["data"]),
              R"({"appVersion":"9.9.9","config":{"a":2,"b":1},"kind":"interpreter","sessionId":"sess_1","startedAtMs":)" +
                  t + "}");
  }
  // With TOLVEX_TRACE_DIR unset, the root is the nearest fixtures folder above the working
  // directory, with local/traces appended.
  ScopedEnv trace_dir("TOLVEX_TRACE_DIR", std::nullopt);
  fs::create_directories(dir / "proj" / "fixtures");
  fs::create_directories(dir / "proj" / "a" / "b");
  ScopedCwd cwd(dir / "proj" / "a" / "b");
  EXPECT_EQ(resolve_trace_root(), dir / "proj" / "fixtures" / "local" / "traces");
}

TEST(TraceSwitch, SessionIdUnfitForAFolderNameIsNotTraced) {
  auto dir = fresh_dir("unsafe");
  ScopedEnv on("TOLVEX_TRACE", "1");
  ScopedEnv trace_dir("TOLVEX_TRACE_DIR", dir.string());
  log::Capture capture;
  // This id would climb out of the root when joined as a folder name. It is refused with one
  // warning, and nothing is created under the root.
  EXPECT_EQ(maybe_spawn("../../x", Json::object(), "captions", "1"), nullptr);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::session::trace").size(), 1u);
}

TEST(TraceWriterTest, MetaLineFirstThenEventsInQueueOrder) {
  auto dir = fresh_dir("meta") / "t";
  // A fixed wall time makes every ts the same millisecond value.
  ManualClock clock(ManualClock::WallTime(std::chrono::milliseconds(1700000000042)));
  auto writer = TraceWriter::spawn(dir, Json::parse(R"({"sessionId":"s"})"), {.clock = &clock});
  ASSERT_NE(writer, nullptr);
  writer->event("main", "gate", "open", Json::parse(R"({"z":0,"a":1})"));
  writer->relay_batch("voice", Json::parse(R"({"type":"trace","items":[1]})"));
  close_and_wait(writer);
  auto text = slurp(dir / "events.jsonl");
  // The meta line takes seq 0, stage trace and no lane. Each later line takes the next seq in call
  // order, and relay_batch stores the whole payload as data under stage relay and kind
  // relay.batch.
  EXPECT_EQ(text,
            R"({"data":{"sessionId":"s"},"kind":"meta","seq":0,"src":"desktop","stage":"trace","ts":1700000000042})"
            "\n"
            R"({"data":{"a":1,"z":0},"kind":"open","lane":"main","seq":1,"src":"desktop","stage":"gate","ts":1700000000042})"
            "\n"
            R"({"data":{"items":[1],"type":"trace"},"kind":"relay.batch","lane":"voice","seq":2,"src":"desktop","stage":"relay","ts":1700000000042})"
            "\n");
}

TEST(TraceWriterTest, ExistingEventsFileIsTruncatedAndUnwritableFolderWarns) {
  auto dir = fresh_dir("truncate");
  // This old content is longer than the new meta line, so a single line afterwards shows the file
  // was truncated rather than appended to.
  put(dir / "events.jsonl", "old old old old old old old old\n");
  auto writer = TraceWriter::spawn(dir, Json::object());
  close_and_wait(writer);
  EXPECT_EQ(lines_of(dir / "events.jsonl").size(), 1u);

  put(dir / "file", "x");
  log::Capture capture;
  // A regular file in the path makes directory creation fail. spawn then returns nullptr and logs
  // exactly one warning that carries the OS error text.
  EXPECT_EQ(TraceWriter::spawn(dir / "file" / "sub", Json::object()), nullptr);
  auto warns = capture.messages(log::Level::Warn, "tolvex_lib::session::trace");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "trace disabled: failed to create " + (dir / "file" / "sub").string() +
                          ": Not a directory (os error 20)");
}

TEST(TraceWriterTest, FloodWhileStalledIsCountedByGapLines) {
  auto dir = fresh_dir("flood");
  Gate gate;
  // before_receive runs on the writer thread, so the first 9000 events are queued while the thread
  // is held, far more than the queue can hold.
  auto writer = TraceWriter::spawn(dir, Json::object(), {.before_receive = [&] { gate.wait(); }});
  ASSERT_NE(writer, nullptr);
  constexpr int kFirst = 9000, kSecond = 9000;
  for (int i = 0; i < kFirst; ++i) writer->event("main", "ws", "recv", i);
  gate.release();
  for (int i = 0; i < kSecond; ++i) writer->event("main", "ws", "recv", i);
  close_and_wait(writer);

  auto lines = lines_of(dir / "events.jsonl");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "meta");
  EXPECT_EQ(lines[1]["kind"], "gap") << "the first message is followed by the count of the first flood's losses";
  // "So far" may already include losses of the second flood, which runs while the writer catches up.
  EXPECT_GE(lines[1]["data"]["dropped"].get<std::uint64_t>(), kFirst - (kQueueCapacity - 1));
  // Gap lines carry no lane.
  EXPECT_EQ(lines[1].count("lane"), 0u);

  std::set<std::uint64_t> seen;
  std::uint64_t gap_sum = 0, gaps = 0, max_seq = 0;
  for (const auto& l : lines) {
    std::uint64_t seq = l["seq"];
    EXPECT_TRUE(seen.insert(seq).second) << "seq " << seq << " twice";
    max_seq = std::max(max_seq, seq);
    if (l["kind"] == "gap") {
      gap_sum += l["data"]["dropped"].get<std::uint64_t>();
      ++gaps;
    }
  }
  // Seqs handed out: one for meta, one per event call and one per gap line. Dropped lines still
  // use up their seq, so the count of seqs absent from the file must equal the sum of all gap
  // counts.
  std::uint64_t issued = 1 + kFirst + kSecond + gaps;
  EXPECT_LT(max_seq, issued);
  std::uint64_t missing = issued - seen.size();
  EXPECT_EQ(gap_sum, missing) << "every lost line is counted once, and no lost seq appears";
}

TEST(TraceWriterTest, SpeechCapturesPerUtterance) {
  auto dir = fresh_dir("speech");
  auto writer = TraceWriter::spawn(dir, Json::object());
  // Each chunk appends to the file named after its two numbers. A chunk for 11 under the same
  // first number 4 closes file 10. tts_end for a pair that is not open does nothing. A pair still
  // open is closed when the writer ends.
  writer->tts_chunk({1, 2, 3}, 4, 10);
  writer->tts_chunk({4, 5}, 4, 10);
  writer->tts_chunk({7}, 4, 11);  // another utterance finalizes the first file
  writer->tts_end(4, 10);         // stale: 10 is closed already, 11 stays open
  writer->tts_chunk({8, 9}, 4, 11);
  writer->tts_end(4, 11);
  writer->tts_chunk({-1}, 5, 10);  // left open until the writer closes
  close_and_wait(writer);

  int rate = 0;
  EXPECT_EQ(read_wav(dir / "tts-4-10.wav", &rate), (std::vector<std::int16_t>{1, 2, 3, 4, 5}));
  // Files are written at 48000 Hz whatever the chunks contain.
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(read_wav(dir / "tts-4-11.wav"), (std::vector<std::int16_t>{7, 8, 9}));
  EXPECT_EQ(read_wav(dir / "tts-5-10.wav"), (std::vector<std::int16_t>{-1}));
}

TEST(TraceWriterTest, BufferedLinesReachTheFileOnceASecondHasPassed) {
  auto dir = fresh_dir("flush");
  ManualClock clock;
  auto writer = TraceWriter::spawn(dir, Json::object(), {.clock = &clock});
  writer->event("main", "ws", "recv", 1);
  // Returns once the writer thread sleeps on the clock, so the meta and event lines are handled
  // but still buffered.
  clock.wait_for_sleepers(1);
  // Both messages are in the write buffer at most; nothing is on disk before a second has passed.
  EXPECT_EQ(slurp(dir / "events.jsonl"), "");
  // Advancing by kFlushInterval wakes the thread to flush. The loop then polls the file in real
  // time for up to about 15 s.
  clock.advance(kFlushInterval);
  std::string text;
  for (int i = 0; i < 3000 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = slurp(dir / "events.jsonl");
  }
  // Two lines: the meta line and the one event.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  close_and_wait(writer);
}

TEST(TraceCounters, TickWritesCountersUntilStopped) {
  auto dir = fresh_dir("counters");
  ManualClock clock(ManualClock::WallTime(std::chrono::milliseconds(5)));
  auto writer = TraceWriter::spawn(dir, Json::object(), {.clock = &clock});
  std::atomic<bool> stop{false};
  // While stop is false, counters_tick writes one counters line from the reader and returns true.
  // Once stop is set it writes nothing and returns false, so only one counters line follows meta.
  EXPECT_TRUE(counters_tick(*writer, "main", [] { return Counters{1, 2, 3, 4, 5}; }, stop));
  stop = true;
  EXPECT_FALSE(counters_tick(*writer, "main", [] { return Counters{9, 9, 9, 9, 9}; }, stop));
  close_and_wait(writer);
  auto lines = lines_of(dir / "events.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  // Counters{1,2,3,4,5} maps to framesSent, framesDropped, framesGated, queueDepthPeak and
  // lastVoicedMs in that order; the dump sorts the keys.
  EXPECT_EQ(json::dump(lines[1]),
            R"({"data":{"framesDropped":2,"framesGated":3,"framesSent":1,"lastVoicedMs":5,"queueDepthPeak":4},)"
            R"("kind":"counters","lane":"main","seq":1,"src":"desktop","stage":"pipeline","ts":5})");
}

TEST(TraceCounters, TaskEndsAtTheFirstTickAfterStop) {
  auto dir = fresh_dir("counters_task");
  auto writer = TraceWriter::spawn(dir, Json::object());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> reads{0};
  boost::asio::io_context io;
  // Runs on the io_context and calls the reader once per 1 ms period, checking stop before each
  // read. The third read sets stop but its line is still written, so three counters lines follow
  // meta and io.run() returns at the next tick.
  spawn_counters(io.get_executor(), writer, "main",
                 [&] {
                   if (++reads == 3) stop->store(true);
                   return Counters{};
                 },
                 stop, std::chrono::milliseconds(1));
  io.run();  // returns once the task has ended
  EXPECT_EQ(reads.load(), 3);
  close_and_wait(writer);
  auto lines = lines_of(dir / "events.jsonl");
  EXPECT_EQ(lines.size(), 1u + 3u);
}

// Counts threads of this process whose /proc comm file, the thread name plus a newline, matches
// name.
int threads_named(const char* name) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string comm = slurp(e.path() / "comm");
    if (comm == std::string(name) + "\n") ++n;
  }
  return n;
}

TEST(TraceMarkWatch, EndsWithTheWriter) {
  auto dir = fresh_dir("mark");
  auto writer = TraceWriter::spawn(dir, Json::object());
  int before = threads_named("trace-mark");
  // The mark thread lives only as long as the writer. The polls allow about 2 s for it to appear
  // and 10 s for it to go.
  spawn_mark_watch(writer);
  int now = before;
  for (int i = 0; i < 2000 && now == before; ++i) {  // the thread names itself once it runs
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = threads_named("trace-mark");
  }
  EXPECT_EQ(now, before + 1);
  close_and_wait(writer);
  for (int i = 0; i < 2000 && now > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = threads_named("trace-mark");
  }
  EXPECT_EQ(now, before);
}

}  // namespace
}  // namespace tolvex::session::trace
