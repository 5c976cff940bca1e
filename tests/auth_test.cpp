/*
 * Tests the auth layer that keeps the relay token in the platform keychain and builds the relay
 * WebSocket request. A FakeKeychain installed as the domain default records each call and can
 * return chosen statuses, panic, or hold calls behind a gate. A log Capture collects records, and
 * TearDown fails any test whose log lines contain the token. Coroutines run on a Runtime with one
 * io_context thread. Tests use spawn and wait_for_waiters to line up concurrent callers on the
 * keychain before opening the gate, then check queue order, timeouts and how failures become error
 * strings.
 */
#include "auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "common/log.hpp"
#include "platform/keychain/fake_keychain.hpp"
#include "session/record_env.hpp"

namespace tolvex::auth {
namespace {

namespace asio = boost::asio;
namespace kc = platform::keychain;
using Op = kc::FakeKeychain::Op;
using testing_records::ScopedEnv;

// A recognisable value that TearDown searches for in every captured log message.
constexpr std::string_view kToken = "tok-SECRET-7f3a";

// An async runtime for the test: one worker thread running an io_context.
class Runtime {
 public:
  // Members are set up in declaration order, so io_ and the work guard exist before the thread
  // starts running. The guard stops io_.run() from returning while the queue is empty.
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Dropping the guard lets run() return once queued work finishes, so the join can complete.
  ~Runtime() {
    work_.reset();
    thread_.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // use_future makes the coroutine's result, or its exception, come back through a std::future.
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread, not the worker thread, until the task finishes.
    return spawn(std::move(task)).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class T>
bool ready(const std::future<T>& f) {
  // A zero timeout polls the future without blocking.
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Spins until keyring_waiters() reports exactly n, so the next spawn arrives in a known order.
void wait_for_waiters(std::size_t n) {
  while (keyring_waiters() != n) std::this_thread::yield();
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain = std::make_shared<kc::FakeKeychain>();
    // Installing the fake as the domain default routes the auth code's keychain calls to it.
    kc::set_domain_default_for_testing(keychain);
  }
  void TearDown() override {
    // Opens the gate first so that any call a test left blocked can finish before the fake is
    // uninstalled.
    keychain->open_gate();
    kc::set_domain_default_for_testing(nullptr);
    set_token_read_limit_for_testing(std::nullopt);
    for (const auto& r : capture.records())
      EXPECT_EQ(r.message.find(kToken), std::string::npos) << "the token reached a log line: " << r.message;
  }
  // Open calls are filtered out, so the op lists show only item operations.
  std::vector<Op> ops() const {
    std::vector<Op> out;
    for (const auto& c : keychain->calls())
      if (c.op != Op::Open) out.push_back(c.op);
    return out;
  }
  std::vector<std::string> warns() const { return capture.messages(log::Level::Warn, "tolvex_lib::auth"); }
  std::vector<std::string> infos() const { return capture.messages(log::Level::Info, "tolvex_lib::auth"); }

  std::shared_ptr<kc::FakeKeychain> keychain;
  log::Capture capture;
  Runtime rt;
};

TEST_F(AuthTest, CommandsStoreReadReplaceAndClear) {
  // A missing item reads as success with no value, and clearing twice succeeds both times.
  EXPECT_EQ(*rt.run(auth_get_token()), std::nullopt);
  EXPECT_TRUE(rt.run(auth_clear_token()));
  EXPECT_TRUE(rt.run(auth_clear_token()));
  ASSERT_TRUE(rt.run(auth_store_token(std::string(kToken))));
  EXPECT_EQ(*rt.run(auth_get_token()), std::string(kToken));
  ASSERT_TRUE(rt.run(auth_store_token("second")));
  EXPECT_EQ(keychain->item("tolvex", "relay-auth-token"), "second");
  EXPECT_EQ(keychain->item_count(), 1u);
  // Each command starts with a Find. The get and both clears are one Find each, the first store is
  // Find then Add, then comes a get, and the second store is Find then Modify because the item now
  // exists.
  EXPECT_EQ(ops(), (std::vector<Op>{Op::Find, Op::Find, Op::Find, Op::Find, Op::Add, Op::Find, Op::Find, Op::Modify}));
  ASSERT_TRUE(rt.run(auth_clear_token()));
  EXPECT_EQ(keychain->item_count(), 0u);
  for (const auto& c : keychain->calls()) {
    if (c.op == Op::Open) continue;
    EXPECT_EQ(c.service, "tolvex");
    EXPECT_EQ(c.account, "relay-auth-token");
  }
}

TEST_F(AuthTest, KeychainStatusesBecomeStorageErrors) {
  struct Case {
    Op op;
    kc::OSStatus status;
    std::string error;
  };
  // Each status is set on one op, and both a read and a store must fail with the same text.
  // Not-available, read-only, missing and damaged keychains are access errors, while refused
  // credentials and cancellation are failures. Each case resets the status afterwards.
  const Case cases[] = {
      {Op::Find, kc::kNotAvailable, "Couldn't access platform secure storage: the keychain is not available"},
      {Op::Find, kc::kReadOnly, "Couldn't access platform secure storage: the keychain is read-only"},
      {Op::Find, kc::kNoSuchKeychain, "Couldn't access platform secure storage: the keychain does not exist"},
      {Op::Find, kc::kInvalidKeychain, "Couldn't access platform secure storage: the keychain is damaged"},
      {Op::Find, kc::kAuthFailed, "Platform secure storage failure: the keychain refused the credentials"},
      {Op::Open, kc::kNotAvailable, "Couldn't access platform secure storage: the keychain is not available"},
      {Op::Open, kc::kUserCanceled, "Platform secure storage failure: the request was cancelled"},
  };
  for (const auto& c : cases) {
    keychain->set_status(c.op, c.status);
    auto got = rt.run(auth_get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    auto stored = rt.run(auth_store_token("x"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.error);
    keychain->set_status(c.op, kc::kSuccess);
  }
  // A message given with the status becomes the error text.
  keychain->set_status(Op::Add, kc::kInteractionNotAllowed, "locked");
  auto stored = rt.run(auth_store_token("x"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Platform secure storage failure: locked");
}

TEST_F(AuthTest, NonUtf8DataAndFailedJobs) {
  // Invalid UTF-8 makes the explicit get fail, while the timed read falls back to no token and
  // logs one warning.
  keychain->put("tolvex", "relay-auth-token", "\xff\xfe");
  auto got = rt.run(auth_get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Data is not UTF-8 encoded");
  EXPECT_EQ(rt.run(stored_token_with_timeout()), std::nullopt);
  EXPECT_EQ(warns(), std::vector<std::string>{"Data is not UTF-8 encoded; connecting without auth token"});

  // A job that panics surfaces as "keyring task failed" with the panic text, and the store that
  // follows must still get the keychain.
  keychain->set_panic(Op::Delete, "boom");
  auto cleared = rt.run(auth_clear_token());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "keyring task failed: boom");
  EXPECT_TRUE(rt.run(auth_store_token("fine"))) << "the lock was given back by the failed job";
}

TEST_F(AuthTest, KeyringSwitchActsOnlyOnTheRelaySide) {
  keychain->put("tolvex", "relay-auth-token", kToken);
  {
    // With TOLVEX_KEYRING set to 0 only the connection side is switched off: no keychain call and
    // no bearer header, while auth_get_token still reads the item.
    ScopedEnv off("TOLVEX_KEYRING", "0");
    auto before = keychain->calls().size();
    EXPECT_EQ(rt.run(stored_token_with_timeout()), std::nullopt);
    EXPECT_EQ(keychain->calls().size(), before) << "the keychain is not touched";
    auto request = rt.run(build_ws_request("wss://relay.example/ws"));
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->bearer_attached);
    EXPECT_EQ(request->header("authorization"), nullptr);
    EXPECT_EQ(*rt.run(auth_get_token()), std::string(kToken)) << "the pages still see the token";
  }
  // Only the exact value 0 switches the keyring off, so 00, false and the empty string all leave
  // it on.
  for (const char* value : {"00", "false", ""}) {
    ScopedEnv other("TOLVEX_KEYRING", value);
    EXPECT_EQ(rt.run(stored_token_with_timeout()), std::string(kToken)) << value;
  }
}

TEST_F(AuthTest, SlowKeychainTimesOutAndCommandsWaitForIt) {
  keychain->put("tolvex", "relay-auth-token", kToken);
  set_token_read_limit_for_testing(std::chrono::milliseconds(30));
  keychain->shut_gate();  // a prompt that stays open
  auto request = rt.spawn(build_ws_request("wss://relay.example/ws"));
  // Waits until the read is held at the gate, so the 30 ms limit is what ends the request build.
  keychain->wait_for_gate(1);
  auto built = request.get();
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->bearer_attached);
  EXPECT_EQ(warns(), std::vector<std::string>{"keyring read (or the wait for another keychain call) exceeded 5s; "
                                              "connecting without auth token"});
  EXPECT_EQ(infos(), std::vector<std::string>{"ws request: no stored token, connecting unauthenticated"});

  // The abandoned read is still blocked behind the gate, so a new get queues behind it and
  // finishes only once the gate opens.
  auto get = rt.spawn(auth_get_token());
  wait_for_waiters(1);
  EXPECT_FALSE(ready(get)) << "the abandoned read still holds the lock";
  keychain->open_gate();
  EXPECT_EQ(*get.get(), std::string(kToken));
}

// With the first get held at the gate, each later call is spawned only after the one before it is
// counted as waiting, which fixes their order. The op log shows b deleting, c finding nothing and
// adding, and d reading the new value.
TEST_F(AuthTest, WaitersAreServedInArrivalOrder) {
  keychain->put("tolvex", "relay-auth-token", kToken);
  keychain->shut_gate();
  auto a = rt.spawn(auth_get_token());
  keychain->wait_for_gate(1);  // the first call holds the keychain
  auto b = rt.spawn(auth_clear_token());
  wait_for_waiters(1);
  auto c = rt.spawn(auth_store_token("new"));
  wait_for_waiters(2);
  auto d = rt.spawn(auth_get_token());
  wait_for_waiters(3);
  keychain->open_gate();
  EXPECT_EQ(*a.get(), std::string(kToken));
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  EXPECT_EQ(*d.get(), "new");
  EXPECT_EQ(ops(), (std::vector<Op>{Op::Find, Op::Find, Op::Delete, Op::Find, Op::Add, Op::Find}));
}

TEST_F(AuthTest, AWaiterThatTimedOutLeavesTheQueue) {
  keychain->put("tolvex", "relay-auth-token", kToken);
  set_token_read_limit_for_testing(std::chrono::milliseconds(30));
  keychain->shut_gate();
  auto holder = rt.spawn(auth_get_token());
  keychain->wait_for_gate(1);
  // The timed read gives up while still queued and removes itself, so the count drops to 0 and its
  // Find never appears.
  EXPECT_EQ(rt.run(stored_token_with_timeout()), std::nullopt);  // gives up while waiting for the lock
  EXPECT_EQ(keyring_waiters(), 0u);
  auto clear = rt.spawn(auth_clear_token());
  wait_for_waiters(1);
  keychain->open_gate();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(clear.get());
  EXPECT_EQ(ops(), (std::vector<Op>{Op::Find, Op::Find, Op::Delete})) << "the timed-out read never ran";
}

// The host is lowercased, the target keeps its query, and the headers come in a fixed order with
// Host carrying the explicit port. The Sec-WebSocket-Key is 24 characters, base64 of 16 bytes, and
// differs between requests.
TEST_F(AuthTest, RequestHeadersAndBearerRules) {
  auto plain = rt.run(build_ws_request("wss://Relay.Example:8443/ws?x=1"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url.scheme, "wss");
  EXPECT_EQ(plain->url.host, "relay.example");
  EXPECT_EQ(plain->url.port, 8443);
  EXPECT_EQ(plain->url.target, "/ws?x=1");
  ASSERT_EQ(plain->headers.size(), 5u);
  EXPECT_EQ(plain->headers[0], (std::pair<std::string, std::string>{"Host", "relay.example:8443"}));
  EXPECT_EQ(plain->headers[1], (std::pair<std::string, std::string>{"Connection", "Upgrade"}));
  EXPECT_EQ(plain->headers[2], (std::pair<std::string, std::string>{"Upgrade", "websocket"}));
  EXPECT_EQ(plain->headers[3], (std::pair<std::string, std::string>{"Sec-WebSocket-Version", "13"}));
  EXPECT_EQ(plain->headers[4].first, "Sec-WebSocket-Key");
  EXPECT_EQ(plain->headers[4].second.size(), 24u);
  EXPECT_NE(rt.run(build_ws_request("wss://relay.example/ws"))->headers[4].second, plain->headers[4].second);
  EXPECT_EQ(infos().back(), "ws request: no stored token, connecting unauthenticated");

  keychain->put("tolvex", "relay-auth-token", kToken);
  for (const char* url : {"wss://relay.example/ws", "ws://127.0.0.1:9000/ws", "ws://localhost/ws", "ws://[::1]:80/",
                          "ws://127.8.9.10/"}) {
    auto r = rt.run(build_ws_request(url));
    ASSERT_TRUE(r) << url;
    EXPECT_TRUE(r->bearer_attached) << url;
    ASSERT_NE(r->header("Authorization"), nullptr) << url;
    EXPECT_EQ(*r->header("authorization"), "Bearer " + std::string(kToken));
  }
  EXPECT_EQ(infos().back(), "ws request: bearer token attached");

  capture.clear();
  auto before = keychain->calls().size();
  for (const char* url : {"ws://relay.example/ws", "ws://10.0.0.1/ws", "ws://127.0.0.1.example/"}) {
    auto r = rt.run(build_ws_request(url));
    ASSERT_TRUE(r) << url;
    EXPECT_FALSE(r->bearer_attached) << url;
    EXPECT_EQ(r->header("authorization"), nullptr) << url;
  }
  EXPECT_EQ(keychain->calls().size(), before) << "no keychain read for a token that would not be sent";
  auto w = warns();
  EXPECT_LE(w.size(), 1u) << "logged once per process";
}

// Line breaks, NUL, DEL and other control bytes fail the request, while tab and UTF-8 bytes pass.
// The timed read does no such check.
TEST_F(AuthTest, TokenBytesThatCannotTravelInAHeader) {
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {{"a\nb", false}, {"a\rb", false}, {std::string("a\0b", 3), false}, {"a\x7f", false},
                        {"a\x1f", false}, {"a\tb", true}, {"caf\xc3\xa9", true}};
  for (const auto& c : cases) {
    keychain->put("tolvex", "relay-auth-token", c.token);
    auto r = rt.run(build_ws_request("wss://relay.example/ws"));
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r->header("authorization"), "Bearer " + c.token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "stored auth token contains invalid header characters");
      EXPECT_EQ(rt.run(stored_token_with_timeout()), c.token) << "the timed read alone still returns it";
    }
  }
}

// Each bad URL fails as "invalid relay url <url>: <reason>". The good parses show a
// case-insensitive scheme, an IPv6 host stored without brackets but with them in the Host header,
// / for an empty path, and ports 80 or 443 when none is given.
TEST(AuthUrl, ParseErrorsAreReportedWithTheUrl) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"relay.example/ws", "URL has no scheme"},
      {"https://relay.example/ws", "unsupported URL scheme https"},
      {"ws://", "empty host"},
      {"ws:///ws", "empty host"},
      {"ws://:80/", "empty host"},
      {"ws://relay.example:0/", "invalid port number"},
      {"ws://relay.example:65536/", "invalid port number"},
      {"ws://relay.example:8x/", "invalid port number"},
      {"ws://user:pw@relay.example/", "URL has credentials"},
      {"ws://relay.example/ws#frag", "URL has a fragment"},
      {"ws://relay example/", "invalid character in URL"},
      {"ws://relay.example/\r\nX: y", "invalid character in URL"},
      {"ws://[::1/", "invalid IPv6 address"},
      {"ws://[nothex]/", "invalid IPv6 address"},
      {"ws://re%6cay/", "invalid host"},
  };
  // Needs its own Runtime because this test has no fixture.
  Runtime rt;
  for (const auto& c : cases) {
    auto r = rt.run(build_ws_request(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), std::string("invalid relay url ") + c.url + ": " + c.error);
  }
  auto ok = parse_ws_url("WS://[::1]:9/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "::1");
  EXPECT_EQ(ok->host_header, "[::1]:9");
  EXPECT_EQ(parse_ws_url("ws://h")->target, "/");
  EXPECT_EQ(parse_ws_url("ws://h?q")->target, "/?q");
  EXPECT_EQ(parse_ws_url("ws://h:")->port, 80);
  EXPECT_EQ(parse_ws_url("wss://h")->port, 443);
}

}  // namespace
}  // namespace tolvex::auth
