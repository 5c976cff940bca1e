/*
 * Exercises the caption-font downloader against a local HTTP test server, with a per-test app
 * whose data folder is a fresh directory. Each fixture builds a FontTable that keeps the real
 * languages and file names but points every URL, digest and size at a synthetic body, so downloads
 * can be checked byte for byte. Calls go through a small two-thread asio runtime that blocks until
 * a coroutine completes. The server records each request, and a log capture collects warnings
 * under the module's target.
 */
#include "fonts.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "session/record_env.hpp"
#include "support/http_test_server.hpp"

namespace tolvex::fonts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace webview = platform::webview;
using log::Level;
using testing::HttpTestServer;
using testing::ScriptedResponse;
using testing_records::fresh_dir;
using testing_records::put;
using testing_records::slurp;

constexpr std::string_view kTarget = "tolvex_lib::fonts";

// Runs coroutines on a private io_context served by two threads, so two ensures started in one
// test can overlap.
class Runtime {
 public:
  // The work guard keeps both run() calls alive while no task is queued; without it the threads
  // would return at once and spawned tasks would never run.
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard lets run() return once queued work is done, and joining waits for that, so
  // no task outlives the fixture members it uses.
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Hands back the future so a test can start several tasks before waiting; an exception thrown in
  // the task is rethrown from get().
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Formats the digest through the module's own sha256_hex, so expected digests have the same hex
// form as the code under test.
std::string hex_digest(std::string_view bytes) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return sha256_hex(std::span<const unsigned char, 32>(d, 32));
}

// A font body of `size` bytes, different for each seed.
std::string body_of(std::size_t size, unsigned seed) {
  // Each byte comes from a 32-bit xorshift step whose start depends on the seed, so bodies repeat
  // across runs and differ between seeds even at equal length; font i gets 20 000 + 1 000·i bytes,
  // from 20 000 for zh-CN to 23 000 for ko.
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

ScriptedResponse serve(std::string body, int status = 200) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Gives each test a fresh home folder, an app whose local data lives under home/data with a
// FontState managed on it, and a test-served copy of the four-entry table.
class CaptionFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fresh_dir("fonts");
    app_ = webview::App::create({}, webview::Paths{home_ / "data", home_ / "logs"});
    app_->manage(std::make_shared<FontState>());
    // The real table's languages and files, with small bodies served by the test's own host.
    for (std::size_t i = 0; i < 4; ++i) {
      // Everything is derived from the index, so table_[i], bodies_[i], urls_[i] and cache(i)
      // always describe the same language.
      bodies_[i] = body_of(20'000 + 1000 * i, static_cast<unsigned>(i));
      digests_[i] = hex_digest(bodies_[i]);
      urls_[i] = server_.base_url() + "/fonts/v1/" + std::string(CAPTION_FONTS[i].file);
      table_[i] = {CAPTION_FONTS[i].lang, CAPTION_FONTS[i].file, urls_[i], digests_[i], bodies_[i].size()};
    }
    // Any request not matched by a pushed response gets the zh-CN body.
    server_.set_default(serve(bodies_[0]));
  }

  fs::path cache(std::size_t i) const { return home_ / "data" / "fonts" / std::string(table_[i].file); }
  // replace_extension swaps only the last extension, so the zh-CN file ending .otf.woff2 gets the
  // sibling ending .otf.part as its temporary file.
  fs::path temp(std::size_t i) const { return fs::path(cache(i)).replace_extension("part"); }
  // An unset force is passed on as nullopt, not false; tests use both forms.
  Status ensure(std::string lang, std::optional<bool> force = std::nullopt) {
    return rt_.run(ensure_caption_font(app_, std::move(lang), force, table_));
  }
  Result<std::vector<std::uint8_t>> read(std::string lang) {
    return rt_.run(read_caption_font(app_, std::move(lang), table_));
  }
  std::string url(std::size_t i) const { return urls_[i]; }

  fs::path home_;
  webview::AppHandle app_;
  HttpTestServer server_;
  std::array<std::string, 4> bodies_, digests_, urls_;
  FontTable table_;
  log::Capture capture_;
  // Declared last so it is destroyed first: its destructor joins the workers before the server,
  // app and capture they use are torn down.
  Runtime rt_;
};

// Pins the shipped table: language order, sizes, file names, HTTPS URLs ending in the versioned
// fonts path, and 64-character digests.
TEST(CaptionFontTable, LanguagesFilesAndSizes) {
  const std::pair<std::string_view, std::uint64_t> expected[] = {
      {"zh-CN", 7'995'716}, {"zh-TW", 5'396'172}, {"ja", 4'294'516}, {"ko", 3'632'688}};
  const std::string_view files[] = {"SourceHanSansCN-VF.otf.woff2", "SourceHanSansTW-VF.otf.woff2",
                                    "SourceHanSansJP-VF.otf.woff2", "SourceHanSansKR-VF.otf.woff2"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(CAPTION_FONTS[i].lang, expected[i].first);
    EXPECT_EQ(CAPTION_FONTS[i].size, expected[i].second);
    EXPECT_EQ(CAPTION_FONTS[i].file, files[i]);
    EXPECT_TRUE(CAPTION_FONTS[i].url.starts_with("https://"));
    EXPECT_TRUE(CAPTION_FONTS[i].url.ends_with(std::string("/fonts/v1/") + std::string(files[i])));
    EXPECT_EQ(CAPTION_FONTS[i].sha256.size(), 64u);
  }
  // Checks sha256_hex against a fixed lowercase hex string for a three-byte input.
  unsigned char abc[32];
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, abc);
  EXPECT_EQ(sha256_hex(std::span<const unsigned char, 32>(abc, 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A first ensure makes exactly one GET for the file and leaves the full body in the cache and no
// temporary file.
TEST_F(CaptionFontTest, DownloadsOnceThenServesTheCache) {
  EXPECT_TRUE(ensure("zh-CN"));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].target, "/fonts/v1/SourceHanSansCN-VF.otf.woff2");
  EXPECT_EQ(slurp(cache(0)), bodies_[0]);
  EXPECT_FALSE(fs::exists(temp(0)));
  EXPECT_EQ(temp(0).filename(), "SourceHanSansCN-VF.otf.part");

  EXPECT_TRUE(ensure("zh-CN", false));  // cached at the right length: no network
  EXPECT_EQ(server_.requests().size(), 1u);
  // read returns the cached bytes without contacting the server, and no warning was logged on the
  // whole path.
  auto bytes = read("zh-CN");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), bodies_[0]);
  EXPECT_TRUE(capture_.messages(Level::Warn, kTarget).empty());
}

// Lookup is exact: another case, an unlisted code, the empty string and a trailing space are
// rejected before any request or folder is made.
TEST_F(CaptionFontTest, UnknownLanguagesTouchNothing) {
  for (std::string lang : {"zh-cn", "en", "", "ja "}) {
    EXPECT_EQ(ensure(lang), fail("unknown caption font lang: " + lang));
    EXPECT_EQ(read(lang), fail("unknown caption font lang: " + lang));
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(home_ / "data" / "fonts"));
}

// Without force, a cached file of the table's length counts as present whatever its content; with
// force, a body that fails verification is retried once and the old file is kept.
TEST_F(CaptionFontTest, ForcedEnsureReplacesOnlyAVerifiedFile) {
  fs::create_directories(cache(2).parent_path());
  std::string old = body_of(bodies_[2].size(), 99);  // right length, other content: served as it is
  put(cache(2), old);
  EXPECT_TRUE(ensure("ja"));
  EXPECT_TRUE(server_.requests().empty());

  std::string tampered = bodies_[2];
  tampered[100] ^= 1;
  server_.set_default(serve(tampered));
  const std::string why = fmt::format("{} failed verification: {} bytes, sha256 {}", table_[2].file,
                                      tampered.size(), hex_digest(tampered));
  EXPECT_EQ(ensure("ja", true), fail(why));
  EXPECT_EQ(server_.requests().size(), 2u);  // the attempt and its one retry
  EXPECT_EQ(slurp(cache(2)), old);
  EXPECT_FALSE(fs::exists(temp(2)));
  EXPECT_EQ(capture_.messages(Level::Warn, kTarget),
            (std::vector<std::string>{"caption font ja: " + why + "; retrying once",
                                      "caption font ja: retry failed: " + why}));

  // Once the server sends the real body, a forced ensure replaces the cached file.
  server_.set_default(serve(bodies_[2]));
  EXPECT_TRUE(ensure("ja", true));
  EXPECT_EQ(slurp(cache(2)), bodies_[2]);
}

// The pushed 404 is served before the default, so the first GET fails and the retry succeeds; only
// the first failure is logged.
TEST_F(CaptionFontTest, FailedFirstAttemptIsRetriedOnce) {
  server_.push(serve("gone", 404));
  server_.set_default(serve(bodies_[1]));
  EXPECT_TRUE(ensure("zh-TW"));
  EXPECT_EQ(capture_.messages(Level::Warn, kTarget),
            std::vector<std::string>{"caption font zh-TW: get " + url(1) + ": HTTP 404 Not Found; retrying once"});
  EXPECT_EQ(slurp(cache(1)), bodies_[1]);

  capture_.clear();
  // When both attempts fail, ensure returns the second attempt's error and leaves neither cache
  // nor temporary file.
  server_.set_default(serve("busy", 503));
  const std::string why = "get " + url(3) + ": HTTP 503 Service Unavailable";
  EXPECT_EQ(ensure("ko"), fail(why));
  EXPECT_EQ(capture_.messages(Level::Warn, kTarget),
            (std::vector<std::string>{"caption font ko: " + why + "; retrying once",
                                      "caption font ko: retry failed: " + why}));
  EXPECT_FALSE(fs::exists(cache(3)));
  EXPECT_FALSE(fs::exists(temp(3)));
}

// Calls download directly to see its error text and cleanup for a body that is too long and one
// that is one byte short.
TEST_F(CaptionFontTest, OversizeAndShortBodiesAreRefused) {
  fs::create_directories(cache(0).parent_path());
  // A stale temporary file from an interrupted run is truncated by the next download.
  put(temp(0), std::string(50'000, 'x'));
  server_.set_default(serve(bodies_[0] + std::string(100'000, 'z')));
  auto big = download(table_[0], cache(0));
  ASSERT_FALSE(big);
  const std::string prefix = std::string(table_[0].file) + ": larger than manifest (";
  ASSERT_TRUE(big.error().starts_with(prefix)) << big.error();
  ASSERT_TRUE(big.error().ends_with("+ bytes)")) << big.error();
  // The byte count follows the prefix; stoull stops at the "+" after it.
  std::uint64_t counted = std::stoull(big.error().substr(prefix.size()));
  EXPECT_GT(counted, table_[0].size);
  EXPECT_LT(counted, table_[0].size + 100'000);  // stopped at the first chunk past the limit
  // The refused download removes the stale temporary file too and creates no cache file.
  EXPECT_FALSE(fs::exists(temp(0)));
  EXPECT_FALSE(fs::exists(cache(0)));

  // A body one byte short passes the size limit and then fails verification, the message giving
  // its length and digest.
  server_.set_default(serve(bodies_[0].substr(1)));
  EXPECT_EQ(download(table_[0], cache(0)),
            fail(fmt::format("{} failed verification: {} bytes, sha256 {}", table_[0].file, bodies_[0].size() - 1,
                             hex_digest(bodies_[0].substr(1)))));
  EXPECT_FALSE(fs::exists(temp(0)));
}

// read deletes a cached file whose length differs from the table, and ensure treats such a file as
// absent and downloads again.
TEST_F(CaptionFontTest, WrongLengthCacheIsDownloadedAgainAndDeletedOnRead) {
  fs::create_directories(cache(0).parent_path());
  put(cache(0), bodies_[0].substr(1));
  EXPECT_EQ(read("zh-CN"), fail(fmt::format("cached {} is {} bytes, manifest says {}; deleted", table_[0].file,
                                            bodies_[0].size() - 1, bodies_[0].size())));
  EXPECT_FALSE(fs::exists(cache(0)));
  // rfind(..., 0) == 0 checks only the start, since what follows comes from the OS error text.
  EXPECT_EQ(read("zh-CN").error().rfind("read " + std::string(table_[0].file) + ": No such file or directory", 0),
            0u);

  put(cache(0), bodies_[0].substr(1));
  EXPECT_TRUE(ensure("zh-CN"));  // one byte short is not present
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(slurp(cache(0)), bodies_[0]);
}

// The queued reply is delayed 100 ms so the second ensure starts while the first download is in
// flight; the default reply would also succeed, so only the request count shows the second call
// made no request of its own.
TEST_F(CaptionFontTest, ConcurrentEnsuresOfOneLanguageDownloadOnce) {
  ScriptedResponse slow = serve(bodies_[0]);
  slow.delay = std::chrono::milliseconds(100);
  server_.push(slow);
  auto first = rt_.spawn(ensure_caption_font(app_, "zh-CN", std::nullopt, table_));
  auto second = rt_.spawn(ensure_caption_font(app_, "zh-CN", false, table_));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CaptionFontTest, NetworkAndFolderFailures) {
  fs::create_directories(home_ / "data");
  // A regular file at the fonts folder path makes directory creation fail with EEXIST, before any
  // request.
  put(home_ / "data" / "fonts", "a file where the folder goes");
  auto blocked = ensure("ko");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "create " + (home_ / "data" / "fonts").string() + ": File exists (os error 17)");
  EXPECT_TRUE(server_.requests().empty());
  fs::remove(home_ / "data" / "fonts");

  // Points only zh-CN at loopback port 1, which the test expects to refuse; just the start of the
  // error is checked because the rest comes from the connection failure.
  FontTable closed = table_;
  closed[0].url = "http://127.0.0.1:1/fonts/v1/SourceHanSansCN-VF.otf.woff2";
  auto refused = rt_.run(ensure_caption_font(app_, "zh-CN", std::nullopt, closed));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("get http://127.0.0.1:1/fonts/v1/SourceHanSansCN-VF.otf.woff2: "))
      << refused.error();

  // An app created with empty Paths has no local data folder, and ensure and read both report the
  // same error.
  auto no_dir = webview::App::create({}, webview::Paths{});
  no_dir->manage(std::make_shared<FontState>());
  EXPECT_EQ(rt_.run(ensure_caption_font(no_dir, "ko", std::nullopt, table_)),
            fail("no app local data dir: the data folder is unknown"));
  EXPECT_EQ(rt_.run(read_caption_font(no_dir, "ko", table_)), fail("no app local data dir: the data folder is unknown"));

}

}  // namespace
}  // namespace tolvex::fonts
