// A loopback HTTP/1.1 server for tests. Each request is answered by the next scripted response (status,
// headers, body, a delay before answering, or no answer at all until the server stops); when the script is used
// up, the default response answers. Every request is recorded. One thread per connection, Connection: close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::testing {

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool no_answer = false;  // keep the connection open and say nothing
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of a header (names compare without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  void push(ScriptedResponse response);
  void set_default(ScriptedResponse response);
  std::vector<RecordedRequest> requests() const;
  // Blocks until at least `n` requests have been received.
  void wait_for_requests(std::size_t n) const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ScriptedResponse> script_;
  ScriptedResponse default_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tolvex::testing
