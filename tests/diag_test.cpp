/*
 * Tests diagnostics. redact masks user folder names and bearer tokens. DiagEvent has a spool form
 * with a fixed field order that leaves out absent fields, and an upload form with sorted keys;
 * parse_pending_events keeps only well-formed spool lines, and append_event enforces a size cap.
 * The Uploader takes commands in order, reads the spool, posts batches to a scripted test server,
 * and keeps, rewrites or deletes the spool according to how each response status is classified.
 */
#include "diag.hpp"

#include <gtest/gtest.h>

#include "platform/keychain/fake_keychain.hpp"
#include "session/record_env.hpp"
#include "support/http_test_server.hpp"

namespace tolvex::diag {
namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;
using json::Json;
using namespace tolvex::testing_records;
using tolvex::testing::HttpTestServer;
using tolvex::testing::ScriptedResponse;

TEST(DiagRedact, UserFoldersAndBearerTokens) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Path rules the cases pin down: after a /Users/ segment matched in any letter case, with either
  // kind of slash, the name up to the next slash, space or quote becomes *, even when it is empty.
  // A /Userss/ segment, or Users/ with no leading slash, is left alone, and bytes that are not
  // valid UTF-8 pass through outside a name but are masked inside one.
  const Case cases[] = {
      {"open /Users/alice/Library/x.txt failed", "open /Users/*/Library/x.txt failed"},
      {R"(C:\Users\Bob Smith\file)", R"(C:\Users\* Smith\file)"},
      {"/var/data/users/someone-else", "/var/data/users/*"},
      {"see /USERS/x and /uSeRs/y/z", "see /USERS/* and /uSeRs/*/z"},
      {"ends at /Users/", "ends at /Users/*"},
      {"double /Users//x", "double /Users/*/x"},
      {"quoted \"/Users/ann\" and '/Users/ben'", "quoted \"/Users/*\" and '/Users/*'"},
      {"/Users/a/Users/b", "/Users/*/Users/*"},
      {"no /Userss/x or Users/x", "no /Userss/x or Users/x"},
      {"nbsp /Users/na\xC2\xA0me", "nbsp /Users/*\xC2\xA0me"},
      {"Authorization: Bearer abc.def rest", "Authorization: Bearer *** rest"},
      {"bearer=  tok", "bearer=  ***"},
      {"BEARER:  tok then", "BEARER:  *** then"},
      {"xbearer tok", "xbearer tok"},
      {"9bearer tok", "9bearer tok"},
      {"bearers", "bearer***"},
      {"-Bearer tok", "-Bearer ***"},
      {"Bearer \"tok\"", "Bearer \"tok\""},
      {"Bearer", "Bearer"},
      {"Bearer /Users/eve/secret", "Bearer ***"},
      {"\xE2\x80\x83" "bearer\xE3\x80\x80tok\xE2\x80\xA8next", "\xE2\x80\x83" "bearer\xE3\x80\x80***\xE2\x80\xA8next"},
      {"invalid \xff bytes /Users/\xfe\xfd/x", "invalid \xff bytes /Users/*/x"},
  };
  // Bearer rules: a bearer keyword in any case, not preceded by a letter or digit, keeps its
  // following spaces, colons or equals signs, and the token after them up to whitespace becomes
  // ***. This also happens with no separator at all, and a token that runs into a path swallows
  // it. A token starting with a quote, or a keyword with nothing after it, is kept.
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// Builds an event with only uuid, ts and kind "env" set; the optional fields stay empty.
DiagEvent event(std::string uuid, std::uint64_t ts = 1) {
  DiagEvent e;
  e.uuid = std::move(uuid);
  e.ts = ts;
  e.kind = "env";
  return e;
}

TEST(DiagEventForm, SpoolFieldOrderAndUploadByteOrder) {
  DiagEvent minimal = event("u-1", 7);
  // Absent optional fields are left out of the spool form rather than written as null.
  EXPECT_EQ(json::dump(to_spool_json(minimal)), R"({"uuid":"u-1","ts":7,"kind":"env"})");
  DiagEvent full{"u-2", 8, "s-1", "session_ended", "relay_closed", "bye", Json::parse(R"({"z":1,"a":[true]})")};
  // The spool form keeps a fixed order, with sessionId between ts and kind, while the keys inside
  // data come out sorted.
  EXPECT_EQ(json::dump(to_spool_json(full)),
            R"({"uuid":"u-2","ts":8,"sessionId":"s-1","kind":"session_ended","code":"relay_closed","message":"bye",)"
            R"("data":{"a":[true],"z":1}})");
  // The upload form sorts the top-level keys as well.
  EXPECT_EQ(json::dump(to_upload_json(full)),
            R"({"code":"relay_closed","data":{"a":[true],"z":1},"kind":"session_ended","message":"bye",)"
            R"("sessionId":"s-1","ts":8,"uuid":"u-2"})");
  // new_event generates a version-4-shaped uuid and a current timestamp, and passes the message
  // through redact.
  DiagEvent made = new_event("user_report", std::string("s"), std::nullopt, std::string("at /Users/me/x"), std::nullopt);
  EXPECT_TRUE(has_shape(made.uuid, kUuidV4Shape)) << made.uuid;
  EXPECT_GT(made.ts, 1'600'000'000'000u);
  EXPECT_EQ(made.message, "at /Users/*/x");
}

TEST(DiagSpool, ParsePendingLines) {
  std::string text =
      R"({"uuid":"a","ts":1,"kind":"k"})" "\n"
      R"(  {"uuid":"b","ts":2,"kind":"k","sessionId":null,"code":null,"message":null,"data":null,"extra":5}  )" "\r\n"
      "\n"
      "broken\n"
      R"({"uuid":"c","ts":-1,"kind":"k"})" "\n"
      R"({"uuid":"d","ts":1.5,"kind":"k"})" "\n"
      R"({"uuid":"e","kind":"k"})" "\n"
      R"({"uuid":5,"ts":1,"kind":"k"})" "\n"
      R"({"uuid":"f","ts":1,"kind":"k","code":3})" "\n"
      R"({"uuid":"g","ts":1,"kind":"k"} x)" "\n"
      R"([1,2])" "\n"
      R"({"uuid":"h","ts":18446744073709551615,"kind":"k","data":{"x":null}})";
  auto events = parse_pending_events(text);
  // Kept: a, the padded b line (its CRLF, surrounding spaces, explicit nulls and unknown field are
  // tolerated), and h with the largest 64-bit ts. Dropped: the blank line, text that is not JSON,
  // a negative, fractional or missing ts, a non-string uuid or code, text after the object, and a
  // top-level array.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (DiagEvent{"a", 1, std::nullopt, "k", std::nullopt, std::nullopt, std::nullopt}));
  // Explicit nulls read as absent fields, so b equals an event built without them.
  EXPECT_EQ(events[1], (DiagEvent{"b", 2, std::nullopt, "k", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(events[2].ts, 18446744073709551615u);
  // A null inside data is kept as is; only top-level nulls count as absent.
  EXPECT_EQ(json::dump(*events[2].data), R"({"x":null})");
  EXPECT_TRUE(parse_pending_events("\n\n").empty());
}

TEST(DiagSpool, SizeCapDeletesAWholeOversizedSpool) {
  auto dir = fresh_dir("cap");
  DiagEvent e = event("new");
  std::string line = json::dump(to_spool_json(e)) + "\n";
  // At exactly kSpoolMaxBytes the line is still appended; one byte more and the whole old spool is
  // dropped before the line is written, so the new line is all that remains.
  for (std::uint64_t size : {kSpoolMaxBytes, kSpoolMaxBytes + 1}) {
    auto spool = dir / ("spool-" + std::to_string(size));
    put(spool, std::string(size, 'x'));
    append_event(spool, e);
    if (size == kSpoolMaxBytes) {
      EXPECT_EQ(fs::file_size(spool), size + line.size());
    } else {
      EXPECT_EQ(slurp(spool), line);
    }
  }
  append_event(dir / "missing" / "spool", e);  // an unwritable spool loses the event quietly
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(DiagUpload, HttpBaseAndStatusTable) {
  // ws and wss map to http and https, and every trailing /ws segment is stripped. An http(s) URL
  // keeps its scheme, and a segment that only starts with ws, like /wss, stays.
  EXPECT_EQ(relay_ws_to_http_base("wss://relay.example/ws"), "https://relay.example");
  EXPECT_EQ(relay_ws_to_http_base("ws://127.0.0.1:8080/ws"), "http://127.0.0.1:8080");
  EXPECT_EQ(relay_ws_to_http_base("wss://relay.example"), "https://relay.example");
  EXPECT_EQ(relay_ws_to_http_base("https://relay.example/ws/ws"), "https://relay.example");
  EXPECT_EQ(relay_ws_to_http_base("https://relay.example/wss"), "https://relay.example/wss");
  EXPECT_EQ(relay_ws_to_http_base(kDefaultRelayUrl), "https://relay.tolvex.im");

  struct Case {
    std::optional<long> status;
    UploadOutcome outcome;
  };
  // In these cases 2xx is accepted, 401 is unauthorized, and the other 4xx statuses except 429 are
  // refused; 429, 1xx, 3xx, 5xx and no status at all mean retry later.
  const Case cases[] = {{200, UploadOutcome::Accepted},    {204, UploadOutcome::Accepted},
                        {299, UploadOutcome::Accepted},    {401, UploadOutcome::Unauthorized},
                        {429, UploadOutcome::RetryLater},  {400, UploadOutcome::Refused},
                        {404, UploadOutcome::Refused},     {499, UploadOutcome::Refused},
                        {100, UploadOutcome::RetryLater},  {302, UploadOutcome::RetryLater},
                        {500, UploadOutcome::RetryLater},  {503, UploadOutcome::RetryLater},
                        {std::nullopt, UploadOutcome::RetryLater}};
  for (const auto& c : cases) EXPECT_EQ(classify(c.status), c.outcome) << c.status.value_or(-1);
}

// Each test gets a keychain holding the relay token tok-1, installed as the process default and
// cleared again in TearDown, plus a fresh directory named after the test and a scripted HTTP
// server.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain = std::make_shared<kc::FakeKeychain>();
    keychain->put("tolvex", "relay-auth-token", "tok-1");
    kc::set_domain_default_for_testing(keychain);
    dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    spool = dir / "events.jsonl";
  }
  void TearDown() override { kc::set_domain_default_for_testing(nullptr); }

  // A spool of `n` valid events (uuids e0, e1, ...), in the spool form.
  std::string write_spool(int n) {
    std::string text;
    // Event i gets uuid e<i> and ts i, which is why the first uploaded event shows ts 0.
    for (int i = 0; i < n; ++i) text += json::dump(to_spool_json(event("e" + std::to_string(i), i))) + "\n";
    put(spool, text);
    return text;
  }
  // Runs the commands through an uploader against the test server and waits until it has handled them all.
  void run(std::vector<Cmd> cmds, std::chrono::milliseconds timeout = kRequestTimeout) {
    // close ends the command stream and join waits for the uploader's thread, so every queued
    // command and the requests it caused are finished when run returns.
    auto uploader = Uploader::start({spool, "1.20.3", server.base_url(), timeout});
    for (auto& c : cmds) uploader->send(std::move(c));
    uploader->close();
    uploader->join();
  }
  std::vector<std::string> uuids_sent(std::size_t request) {
    std::vector<std::string> out;
    // at throws if fewer requests were made, which fails the test instead of reading past the end.
    Json body = Json::parse(server.requests().at(request).body);
    for (const auto& e : body["events"]) out.push_back(e["uuid"]);
    return out;
  }
  std::vector<std::string> uuids_in_spool() {
    std::vector<std::string> out;
    // Reparsing drops any broken lines, so this lists only the events still pending.
    for (const auto& e : parse_pending_events(slurp(spool))) out.push_back(e.uuid);
    return out;
  }
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
    return out;
  }

  std::shared_ptr<kc::FakeKeychain> keychain;
  HttpTestServer server;
  fs::path dir, spool;
};

TEST_F(UploaderTest, BatchesOf200InSpoolOrderThenTheSpoolIsDeleted) {
  // 450 events go out as batches of 200, 200 and 50 in spool order; no response is pushed, every
  // batch is accepted, and the spool file is removed after the last one.
  write_spool(450);
  run({Flush{}});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(uuids_sent(0), range(0, 200));
  EXPECT_EQ(uuids_sent(1), range(200, 400));
  EXPECT_EQ(uuids_sent(2), range(400, 450));
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/diag/events");
  ASSERT_NE(r.header("authorization"), nullptr);
  EXPECT_EQ(*r.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(*r.header("content-type"), "application/json");
  // The body's top-level keys come in sorted order, and each event uses the upload form.
  EXPECT_TRUE(r.body.starts_with(R"({"appVersion":"1.20.3","events":[{"kind":"env","ts":0,"uuid":"e0"},)")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(],"os":"macos aarch64"})"));
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(UploaderTest, RetryLaterKeepsTheBatchAndEveryLaterOne) {
  write_spool(450);
  server.push({200});
  // The first batch is accepted and the second gets 503, so the pass stops there: the third batch
  // is never sent, and the spool is rewritten to hold e200 to e449.
  server.push({503});
  run({Flush{}});
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(uuids_in_spool(), range(200, 450));
}

TEST_F(UploaderTest, RefusedBatchesAreDropped) {
  write_spool(450);
  // A refused batch is dropped like an accepted one and the pass goes on, so all three requests
  // are made and nothing remains.
  server.push({400});
  run({Flush{}});
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(UploaderTest, UnauthorizedKeepsEverythingAndTurnsUploadsOff) {
  std::string text = write_spool(450);
  server.push({401});
  // After the 401 the next two flushes send nothing, and the spool bytes are untouched, not even
  // rewritten.
  run({Flush{}, Flush{}, Flush{}});
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(slurp(spool), text);
}

TEST_F(UploaderTest, NoTokenLeavesTheSpoolUntouched) {
  std::string text = write_spool(3) + "broken line\n";
  put(spool, text);
  // A lookup reporting item-not-found means there is no token, and the spool, broken line
  // included, is left byte for byte.
  keychain->set_status(kc::FakeKeychain::Op::Find, kc::kItemNotFound);
  run({Flush{}});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(slurp(spool), text);
}

TEST_F(UploaderTest, MissingOrUnparseableSpoolReadsNoKeychain) {
  run({Flush{}});
  put(spool, "junk\n\n{}\n");
  // The first run has no spool at all; the second has one with no valid event, which is deleted.
  // In neither case is the keychain consulted or a request made.
  run({Flush{}});
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_TRUE(keychain->calls().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploaderTest, BrokenAndCrlfLinesAreHandledAtTheRewrite) {
  put(spool, json::dump(to_spool_json(event("a"))) + "\r\nnot json\n" + json::dump(to_spool_json(event("b"))));
  server.push({503});
  run({Flush{}});
  EXPECT_EQ(uuids_sent(0), (std::vector<std::string>{"a", "b"}));
  // Only a and b are sent. After the 503 the rewrite keeps both, turns the CRLF ending into LF,
  // drops the line that is not JSON, and ends the last line with a newline.
  EXPECT_EQ(slurp(spool), json::dump(to_spool_json(event("a"))) + "\n" + json::dump(to_spool_json(event("b"))) + "\n");
}

TEST_F(UploaderTest, RedirectIsNotFollowed) {
  write_spool(2);
  // 302 classifies as retry later, and the redirect is not followed, so one request is made and
  // both events stay.
  server.push({302, {{"Location", server.base_url() + "/elsewhere"}}});
  run({Flush{}});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(uuids_in_spool(), range(0, 2));
}

TEST_F(UploaderTest, NoAnswerWithinTheLimitIsRetriedAtTheNextFlush) {
  write_spool(2);
  ScriptedResponse silent;
  silent.no_answer = true;
  server.push(silent);
  // The first request gets no answer and gives up after the 200 ms limit, leaving the events; the
  // second flush sends them again and they are accepted.
  run({Flush{}, Flush{}}, std::chrono::milliseconds(200));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(UploaderTest, EventsQueuedDuringAPassFollowTheRewrite) {
  write_spool(1);
  // late, queued after the first flush, is appended after that pass's rewrite and goes out with
  // the second flush; later, queued after the last flush, stays in the spool.
  run({Flush{}, event("late"), Flush{}, event("later")});
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(uuids_sent(1), std::vector<std::string>{"late"});
  EXPECT_EQ(uuids_in_spool(), std::vector<std::string>{"later"});
}

}  // namespace
}  // namespace tolvex::diag
