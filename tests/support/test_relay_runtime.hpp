// What the relay-link tests share: an async runtime like the program's (an io_context on two worker threads)
// that runs a coroutine to completion for the test thread, and the keychain the tests store tokens in.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth.hpp"
#include "platform/keychain/fake_keychain.hpp"

namespace tolvex::testing_relay {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Installs a fake keychain for the life of the object; with a token, stores it as the relay token.
class TokenStore {
 public:
  explicit TokenStore(std::optional<std::string> token = std::nullopt)
      : keychain_(std::make_shared<platform::keychain::FakeKeychain>()) {
    platform::keychain::set_domain_default_for_testing(keychain_);
    if (token) keychain_->put(auth::kService, auth::kAccount, *token);
  }
  ~TokenStore() { platform::keychain::set_domain_default_for_testing(nullptr); }
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

 private:
  std::shared_ptr<platform::keychain::FakeKeychain> keychain_;
};

}  // namespace tolvex::testing_relay
