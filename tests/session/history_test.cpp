/*
 * Checks the session history module in two halves: HistoryWriter appends one JSON-lines file per
 * session, named from its start time and session id, with a session.meta line ahead of the first
 * caption row, and the reading functions validate names, list summaries, read merged entries and
 * delete files. The writer stamps each row from a ManualClock, so every tsMs in the expected text
 * is fixed and advances only through set_wall. Files come either from the writer or are written by
 * hand through put and read back with slurp. The round trip at the end feeds the writer's output
 * to list and read.
 */
#include "session/history.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/log.hpp"
#include "session/record_env.hpp"

namespace tolvex::session::history {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace tolvex::testing_records;

// Wraps raw payload text in a caption.close message, the only message kind that produces a caption
// row.
Json close_msg(std::string_view payload) {
  return Json::parse(std::string(R"({"type":"caption.close","payload":)") + std::string(payload) + "}");
}

// Each test writes under its own folder named after the test, and the clock's wall time starts at
// 1700000005000 ms, which becomes the tsMs of the rows.
class HistoryWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()) / "history";
  }
  // Every writer from here starts at 1700000000123 with kind "interpreter", so its file is
  // 1700000000123-s1.jsonl when the id is "s1".
  HistoryWriter make(std::string id = "s1", Json config = Json::object()) {
    return HistoryWriter(dir, std::move(id), 1700000000123, config, "interpreter", clock);
  }
  fs::path dir;
  ManualClock clock{ManualClock::WallTime(std::chrono::milliseconds(1700000005000))};
};

// Meta keys are written sorted, nested ones too, so gameProfile z,a comes out as a,z.
// source.finalText and translation.finalText become sourceText and translatedText, payload keys
// such as extra and targetLanguage are dropped, and the status row carries the clock's new time.
TEST_F(HistoryWriterTest, WritesMetaLineThenCaptionRowsByteForByte) {
  Json config = Json::parse(R"({"targetLanguage":"de","gameProfile":{"z":1,"a":2},"sessionId":"s1"})");
  auto writer = make("s1", config);
  writer.record(Json::parse(R"({"type":"caption.update","payload":{"segmentId":"x"}})"));
  // A caption.update writes nothing, and the folder is not even created.
  EXPECT_FALSE(fs::exists(dir)) << "only caption.close rows create the file";

  writer.record(close_msg(R"({"segmentId":"seg-1","startMs":10,"endMs":20,"source":{"finalText":"hola"},
    "translation":{"finalText":"hello"},"speaker":"A","speakerLabel":null,"direction":"in","status":"done",
    "sourceSegmentId":"p","sourceStart":1,"sourceEnd":2,"targetLanguage":"en","extra":true})"));
  // Moving the clock forward 1000 ms gives the status row tsMs 1700000006000.
  clock.set_wall(ManualClock::WallTime(std::chrono::milliseconds(1700000006000)));
  writer.record_status("seg-1", "dropped");

  EXPECT_EQ(slurp(dir / "1700000000123-s1.jsonl"),
            R"({"gameProfile":{"a":2,"z":1},"kind":"interpreter","sessionId":"s1","sourceLanguage":"auto",)"
            R"("startedAtMs":1700000000123,"targetLanguage":"de","type":"session.meta","userId":null})"
            "\n"
            R"({"direction":"in","endMs":20,"segmentId":"seg-1","sourceEnd":2,"sourceSegmentId":"p",)"
            R"("sourceStart":1,"sourceText":"hola","speaker":"A","speakerLabel":null,"startMs":10,"status":"done",)"
            R"("translatedText":"hello","tsMs":1700000005000,"type":"caption"})"
            "\n"
            R"({"segmentId":"seg-1","status":"dropped","tsMs":1700000006000,"type":"caption"})"
            "\n");
}

// A message with no payload, or whose type is not a string, writes nothing. An empty or non-object
// payload still writes a row with five null fields, and speaker appears only when the payload has
// it, even as null.
TEST_F(HistoryWriterTest, PayloadShapes) {
  struct Case {
    const char* name;
    const char* message;
    const char* row;  // nullptr: nothing written
  };
  const Case cases[] = {
      {"no payload", R"({"type":"caption.close"})", nullptr},
      {"type not a string", R"({"type":1,"payload":{}})", nullptr},
      {"empty payload",
       R"({"type":"caption.close","payload":{}})",
       R"({"endMs":null,"segmentId":null,"sourceText":null,"startMs":null,"translatedText":null,"tsMs":1700000005000,"type":"caption"})"},
      {"payload not an object",
       R"({"type":"caption.close","payload":[1]})",
       R"({"endMs":null,"segmentId":null,"sourceText":null,"startMs":null,"translatedText":null,"tsMs":1700000005000,"type":"caption"})"},
      {"speaker null kept",
       R"({"type":"caption.close","payload":{"speaker":null}})",
       R"({"endMs":null,"segmentId":null,"sourceText":null,"speaker":null,"startMs":null,"translatedText":null,"tsMs":1700000005000,"type":"caption"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder first means each case checks only its own writer's file.
    fs::remove_all(dir);
    auto writer = make();
    writer.record(Json::parse(c.message));
    auto file = dir / "1700000000123-s1.jsonl";
    if (!c.row) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    std::string text = slurp(file);
    // Skips the meta line and compares only the single caption row.
    EXPECT_EQ(text.substr(text.find('\n') + 1), std::string(c.row) + "\n");
  }
}

// sourceLanguage falls back to "auto" when absent or when the configuration is not an object, but
// an explicit null is kept. targetLanguage is copied whatever its type, and gameProfile is null
// when absent.
TEST_F(HistoryWriterTest, MetaDefaultsFromConfiguration) {
  struct Case {
    const char* config;
    const char* source;
    const char* target;
  };
  const Case cases[] = {
      {R"({"sourceLanguage":null})", "null", "null"},
      {R"({})", "\"auto\"", "null"},
      {R"("not an object")", "\"auto\"", "null"},
      {R"({"sourceLanguage":"fr","targetLanguage":["x"]})", "\"fr\"", "[\"x\"]"},
  };
  for (const auto& c : cases) {
    auto writer = make("s1", Json::parse(c.config));
    EXPECT_EQ(json::dump(writer.meta()["sourceLanguage"]), c.source) << c.config;
    EXPECT_EQ(json::dump(writer.meta()["targetLanguage"]), c.target) << c.config;
    EXPECT_TRUE(writer.meta()["gameProfile"].is_null());
  }
}

// Status rows written before any caption row create neither the file nor its folder.
TEST_F(HistoryWriterTest, StatusRowsAloneCreateNoFile) {
  auto writer = make();
  writer.record_status("voice-0-1", "dropped");
  writer.record_status("voice-0-1", "error");
  EXPECT_FALSE(fs::exists(dir));
}

// Both writers append to one file, and each writes its own meta line before its first row, giving
// meta, caption, meta, caption, caption.
TEST_F(HistoryWriterTest, TwoWritersOfOneNameShareTheFileWithTwoMetaLines) {
  auto a = make();
  auto b = make();
  a.record(close_msg(R"({"segmentId":"1"})"));
  b.record(close_msg(R"({"segmentId":"2"})"));
  a.record(close_msg(R"({"segmentId":"3"})"));
  auto lines = slurp(dir / "1700000000123-s1.jsonl");
  std::vector<std::string> types;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) types.push_back(Json::parse(line)["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"session.meta", "caption", "session.meta", "caption", "caption"}));
}

// After the meta write fails, the writer still counts the meta as unwritten. The next row
// therefore starts with a fresh meta line in the new file, and the lost row is never written
// again.
TEST_F(HistoryWriterTest, FailedMetaWriteIsRetriedFromScratchByTheNextRow) {
  fs::create_directories(dir);
  auto file = dir / "1700000000123-s1.jsonl";
  fs::create_symlink("/dev/full", file);  // opens, but every write fails
  auto writer = make();
  writer.record(close_msg(R"({"segmentId":"lost"})"));
  fs::remove(file);
  writer.record(close_msg(R"({"segmentId":"kept"})"));
  auto text = slurp(file);
  EXPECT_EQ(text.substr(0, text.find('\n')), json::dump(writer.meta()));
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(HistoryWriterTest, NoDirectoryWritesNothing) {
  // With no folder, recording does nothing and the writer reports no path.
  HistoryWriter writer(std::nullopt, "s1", 1, Json::object(), "captions", clock);
  writer.record(close_msg("{}"));
  EXPECT_FALSE(writer.path().has_value());
}

// Ids containing traversal, a slash, a dot, a space, non-ASCII bytes or a newline create no folder
// and leave no path. Each logs exactly one warning, and the id itself is kept out of it; letters,
// digits, hyphens and underscores pass.
TEST_F(HistoryWriterTest, SessionIdUnfitForAFileNameWritesNothingAndWarns) {
  for (std::string id : {"../escape", "a/b", "a.b", "a b", "caf\xc3\xa9", "x\n"}) {
    log::Capture capture;
    // The parent folder is removed as well, so the existence check below shows nothing at all was
    // created.
    fs::remove_all(dir.parent_path());
    auto writer = make(id);
    writer.record(close_msg(R"({"segmentId":"1","source":{"finalText":"x"}})"));
    EXPECT_FALSE(fs::exists(dir.parent_path())) << id;
    EXPECT_FALSE(writer.path().has_value());
    auto warns = capture.messages(log::Level::Warn, "tolvex_lib::session::history");
    ASSERT_EQ(warns.size(), 1u) << id;
    EXPECT_EQ(warns[0].find(id), std::string::npos) << "the refused id stays out of the log";
  }
  EXPECT_TRUE(session_id_fits_file_name("Abc-09_z"));
}

// ------------------------------------------------------------------------------------------------------ reading

TEST(HistoryFileName, AcceptsAndRefuses) {
  // Refused names include path parts, leading letters, uppercase or other extensions, extra dots,
  // spaces, non-ASCII bytes and the empty name, and all share one error text; the two accepted
  // names begin with digits.
  for (const char* name : {"../x.jsonl", "a.jsonl", ".jsonl", "1.JSONL", "1 2.jsonl", "1.tmp.jsonl", "1/2.jsonl",
                           "1\xc3\xa9.jsonl", "", "1.json", "1.jsonl.bak"}) {
    auto r = validate_file_name(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "invalid history file name");
  }
  for (const char* name : {"1.jsonl", "17-desktop-1_a.jsonl"}) EXPECT_TRUE(validate_file_name(name)) << name;
}

// A missing folder lists empty and delete_all succeeds, but reading or deleting a single file
// passes on the operating system's not-found text.
TEST(HistoryListing, MissingFolder) {
  auto dir = fresh_dir("missing") / "history";
  EXPECT_TRUE(list(dir).empty());
  EXPECT_TRUE(delete_all(dir));
  auto r = read(dir, "1-a.jsonl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  auto d = delete_file(dir, "1-a.jsonl");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "No such file or directory (os error 2)");
}

// Only .jsonl regular files whose first line is a meta with a non-negative whole startedAtMs are
// listed, newest first. 200-d, 5-neg, 6-frac, 7-empty, 8-other.txt, 9-bad-utf8 and the
// 10-dir.jsonl folder are left out. 100-a yields entryCount 4 and endedAtMs 160, so neither row
// stamped 999 (one status-only, one with empty texts) raises its end time.
TEST(HistoryListing, SummariesNewestFirstWithCounts) {
  auto dir = fresh_dir("listing");
  put(dir / "100-a.jsonl",
      R"({"type":"session.meta","sessionId":"a","startedAtMs":100,"kind":"captions","gameProfile":null,)"
      R"("sourceLanguage":"auto","targetLanguage":"de"})"
      "\r\n"
      R"({"type":"caption","segmentId":"1","sourceText":"x","tsMs":150})" "\n"
      R"({"type":"caption","segmentId":"1","sourceText":"x2","tsMs":160})" "\n"
      R"({"type":"caption","sourceText":"no id","tsMs":90})" "\n"
      R"({"type":"caption","translatedText":"no id either"})" "\n"
      R"({"type":"caption","segmentId":"2","status":"done","tsMs":999})" "\n"
      R"({"type":"caption","segmentId":"3","sourceText":"","translatedText":"","tsMs":999})" "\n"
      "not json\n"
      R"({"type":"caption","segmentId":"4","translatedText":"y","tsMs":-4})");
  put(dir / "300-b.jsonl", R"({"type":"session.meta","sessionId":7,"startedAtMs":300,"kind":1})");
  put(dir / "300-c.jsonl", R"({"type":"session.meta","sessionId":"c","startedAtMs":300})" "\n");
  put(dir / "200-d.jsonl", R"({"type":"caption","sourceText":"first line is not meta"})" "\n");
  put(dir / "5-neg.jsonl", R"({"type":"session.meta","startedAtMs":-5})");
  put(dir / "6-frac.jsonl", R"({"type":"session.meta","startedAtMs":1.5})");
  put(dir / "7-empty.jsonl", "");
  put(dir / "8-other.txt", R"({"type":"session.meta","startedAtMs":8})");
  put(dir / "9-bad-utf8.jsonl", "{\"type\":\"session.meta\",\"startedAtMs\":9,\"x\":\"\xff\"}");
  fs::create_directories(dir / "10-dir.jsonl");

  auto summaries = list(dir);
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].started_at_ms, 300u);
  EXPECT_EQ(summaries[1].started_at_ms, 300u);
  EXPECT_EQ(summaries[2].file_name, "100-a.jsonl");
  EXPECT_EQ(json::dump(to_json(summaries[2])),
            R"({"fileName":"100-a.jsonl","sessionId":"a","startedAtMs":100,"endedAtMs":160,"entryCount":4,)"
            R"("kind":"captions","gameProfile":null,"sourceLanguage":"auto","targetLanguage":"de"})");
  // The two files starting at 300 may come in either order here, so each is matched by its name.
  for (const auto& s : {summaries[0], summaries[1]}) {
    if (s.file_name == "300-b.jsonl") {
      // A non-string sessionId becomes "" and a non-string kind becomes null. A file with no rows
      // ends at its start time, 300, with 0 entries.
      EXPECT_EQ(json::dump(to_json(s)),
                R"({"fileName":"300-b.jsonl","sessionId":"","startedAtMs":300,"endedAtMs":300,"entryCount":0,)"
                R"("kind":null,"gameProfile":null,"sourceLanguage":null,"targetLanguage":null})");
    } else {
      EXPECT_EQ(s.file_name, "300-c.jsonl");
      EXPECT_EQ(s.entry_count, 0u);
      EXPECT_EQ(s.ended_at_ms, 300u);
    }
  }
}

// Twenty files alternate start times 1 and 0, so the listing must be the ten with start 1 in
// directory order followed by the ten with 0. This shows that sorting keeps ties in the order the
// directory gives.
TEST(HistoryListing, EqualStartTimesKeepDirectoryOrder) {
  auto dir = fresh_dir("order");
  for (int i = 0; i < 20; ++i)
    put(dir / ("f" + std::to_string(i) + ".jsonl"),
        R"({"type":"session.meta","startedAtMs":)" + std::to_string(i % 2) + "}");
  std::vector<std::string> expected;  // start time 1 first, each group in the directory's own order
  for (char start : {'1', '0'})
    for (const auto& e : fs::directory_iterator(dir))
      if (slurp(e.path()).find(std::string(":") + start + "}") != std::string::npos)
        expected.push_back(e.path().filename().string());
  std::vector<std::string> listed;
  for (const auto& s : list(dir)) listed.push_back(s.file_name);
  EXPECT_EQ(listed, expected);
}

// A row with neither sourceText nor translatedText only updates the status of the entry with the
// same id. "dropped" then stays even after a later done. A status row arriving before its caption
// is held and applied when the caption comes, unless it is "done", and a later held status
// replaces an earlier one. A repeated caption replaces its entry in place but keeps a status set
// by a status row. Rows without a string id are kept separately; other types and unparseable lines
// are skipped.
TEST(HistoryRead, MergesStatusesAndRepeatedRows) {
  struct Case {
    const char* name;
    std::vector<const char*> rows;
    const char* entries;
  };
  const Case cases[] = {
      {"dropped then done stays dropped",
       {R"({"type":"caption","segmentId":"a","sourceText":"x"})", R"({"type":"caption","segmentId":"a","status":"dropped"})",
        R"({"type":"caption","segmentId":"a","status":"done"})"},
       R"([{"segmentId":"a","sourceText":"x","status":"dropped","type":"caption"}])"},
      {"done then dropped is dropped",
       {R"({"type":"caption","segmentId":"a","sourceText":"x"})", R"({"type":"caption","segmentId":"a","status":"done"})",
        R"({"type":"caption","segmentId":"a","status":"dropped"})"},
       R"([{"segmentId":"a","sourceText":"x","status":"dropped","type":"caption"}])"},
      {"done alone",
       {R"({"type":"caption","segmentId":"a","sourceText":"x"})", R"({"type":"caption","segmentId":"a","status":"done"})"},
       R"([{"segmentId":"a","sourceText":"x","status":"done","type":"caption"}])"},
      {"status null is applied, status row without status changes nothing",
       {R"({"type":"caption","segmentId":"a","sourceText":"x","status":"done"})",
        R"({"type":"caption","segmentId":"a","status":null})", R"({"type":"caption","segmentId":"a"})"},
       R"([{"segmentId":"a","sourceText":"x","status":null,"type":"caption"}])"},
      {"pending error wins over the caption row's own status",
       {R"({"type":"caption","segmentId":"a","status":"error"})",
        R"({"type":"caption","segmentId":"a","sourceText":"x","status":"done"})"},
       R"([{"segmentId":"a","sourceText":"x","status":"error","type":"caption"}])"},
      {"pending done is discarded",
       {R"({"type":"caption","segmentId":"a","status":"done"})",
        R"({"type":"caption","segmentId":"a","translatedText":"x","status":"speaking"})"},
       R"([{"segmentId":"a","status":"speaking","translatedText":"x","type":"caption"}])"},
      {"later pending status replaces an earlier one",
       {R"({"type":"caption","segmentId":"a","status":"error"})", R"({"type":"caption","segmentId":"a","status":"done"})",
        R"({"type":"caption","segmentId":"a","sourceText":"x"})"},
       R"([{"segmentId":"a","sourceText":"x","type":"caption"}])"},
      {"repeated row replaces in place, sticky status kept",
       {R"({"type":"caption","segmentId":"a","sourceText":"1"})", R"({"type":"caption","segmentId":"b","sourceText":"2"})",
        R"({"type":"caption","segmentId":"a","status":"error"})",
        R"({"type":"caption","segmentId":"a","sourceText":"1b","status":"done"})"},
       R"([{"segmentId":"a","sourceText":"1b","status":"error","type":"caption"},{"segmentId":"b","sourceText":"2","type":"caption"}])"},
      {"rows without a string segment id stay separate; others skipped",
       {R"({"type":"caption","sourceText":"1"})", R"({"type":"caption","segmentId":5,"sourceText":"2"})", "garbage",
        R"({"type":"other","segmentId":"z","sourceText":"3"})", R"([1,2])"},
       R"([{"sourceText":"1","type":"caption"},{"segmentId":5,"sourceText":"2","type":"caption"}])"},
      {"status row for a never-seen caption is dropped",
       {R"({"type":"caption","segmentId":"a","status":"error"})"}, "[]"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"type":"session.meta","startedAtMs":1})" "\n";
    for (const char* r : c.rows) text += std::string(r) + "\n";
    // read_text works on the text directly, so no file or name check is involved.
    auto result = read_text(text);
    EXPECT_EQ(json::dump(result["entries"]), c.entries) << c.name;
    // The first line is always the meta, and it is returned with sorted keys.
    EXPECT_EQ(json::dump(result["meta"]), R"({"startedAtMs":1,"type":"session.meta"})") << c.name;
  }
}

// The first line that parses becomes the meta even when it is a caption, and CRLF endings are
// accepted. A file where nothing parses yields no entries and a null meta, and the name is
// validated before the file is opened.
TEST(HistoryRead, MetaIsTheFirstParseableLine) {
  auto dir = fresh_dir("read_meta");
  put(dir / "1-a.jsonl", "junk\r\n" R"({"type":"caption","segmentId":"a","sourceText":"x"})" "\r\n"
                         R"({"type":"caption","segmentId":"b","sourceText":"y"})");
  auto r = read(dir, "1-a.jsonl");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r), R"({"entries":[{"segmentId":"b","sourceText":"y","type":"caption"}],)"
                            R"("meta":{"segmentId":"a","sourceText":"x","type":"caption"}})");
  put(dir / "2-b.jsonl", "nothing\nparses\n");
  EXPECT_EQ(json::dump(*read(dir, "2-b.jsonl")), R"({"entries":[],"meta":null})");
  auto refused = read(dir, "../1-a.jsonl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid history file name");
}

// delete_file validates the name first, so notes.txt is refused. delete_all removes every
// lowercase .jsonl name, including one with a space that validation would refuse, and leaves
// notes.txt and x.JSONL.
TEST(HistoryDelete, OneAndAll) {
  auto dir = fresh_dir("delete");
  put(dir / "1-a.jsonl", "x");
  put(dir / "2-b.jsonl", "x");
  put(dir / "notes.txt", "x");
  put(dir / "x.JSONL", "x");
  put(dir / "not-checked name.jsonl", "x");

  auto refused = delete_file(dir, "notes.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid history file name");
  ASSERT_TRUE(delete_file(dir, "1-a.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "1-a.jsonl"));

  ASSERT_TRUE(delete_all(dir));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "x.JSONL"}));
}

TEST(HistoryRoundTrip, WriterOutputListsAndReads) {
  auto dir = fresh_dir("roundtrip");
  // A default ManualClock is enough because only the count, the status and the meta are compared.
  ManualClock clock;
  {
    // The scope ends the writer before listing, so the listing reads the file in its final written
    // form.
    HistoryWriter writer(dir, "sess-1", 42, Json::parse(R"({"sourceLanguage":"en","targetLanguage":"es"})"),
                         "captions", clock);
    writer.record(close_msg(R"({"segmentId":"voice-0-7","source":{"finalText":"hi"},"speaker":"self"})"));
    writer.record_status("voice-0-7", "dropped");
  }
  auto summaries = list(dir);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].file_name, "42-sess-1.jsonl");
  // The status row merges into its caption, so the file lists one entry, not two.
  EXPECT_EQ(summaries[0].entry_count, 1u);
  auto r = read(dir, summaries[0].file_name);
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["entries"].size(), 1u);
  EXPECT_EQ((*r)["entries"][0]["status"], "dropped");
  EXPECT_EQ((*r)["meta"]["sessionId"], "sess-1");
}

}  // namespace
}  // namespace tolvex::session::history
