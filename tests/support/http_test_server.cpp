/*
 * Runs a real HTTP/1.1 server on a loopback port chosen by the kernel, for tests to point clients
 * at. The constructor binds and starts an accept thread, and each accepted connection gets its own
 * thread. That thread reads one request, records it, takes the next scripted response or the
 * default, and writes it. A pipe polled by every wait is the stop signal: the destructor writes
 * one byte, which wakes the acceptor and any connection still waiting, then joins all threads. The
 * mutex guards the script, the default, the recorded requests and the thread list, and the
 * condition variable wakes wait_for_requests after each recording.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tolvex::testing {
namespace {

// A head over 64 KiB without its blank line, or a Content-Length over 16 MiB, drops the connection
// without recording the request.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// ASCII-only lowercasing, used for case-insensitive header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reason phrases for the statuses tests script; any other code goes out with the word Status.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// A linear scan that lowercases both names. When a header repeats, it returns the first match,
// pointing into this request's own vector.
const std::string* RecordedRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == wanted) return &v;
  return nullptr;
}

HttpTestServer::HttpTestServer() {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Nothing reads the byte back, so the pipe's read end stays readable and every current and later
// poll sees the stop.
HttpTestServer::~HttpTestServer() {
  char b = 1;
  (void)!::write(wake_pipe_[1], &b, 1);  // every wait below polls this pipe too
  acceptor_.join();
  // The list is swapped out under the lock and joined outside it, because running connection
  // threads take the same mutex to record their requests.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string HttpTestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::push(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(response));
}

void HttpTestServer::set_default(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  default_ = std::move(response);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return requests_.size() >= n; });
}

// A ready wake pipe ends the loop even when a connection is also pending, and a failed accept is
// skipped. Each connection thread closes its own socket after serve returns.
void HttpTestServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// Reads up to the blank line ending the head, parses the method, target and headers, then waits
// for Content-Length body bytes and drops anything past them. For example, "POST /x HTTP/1.1" with
// "Content-Length: 3" gives method POST, target /x and a three-byte body.
void HttpTestServer::serve(int fd) {
  // Waits for the client's bytes or the server's stop; false on stop, error or end of stream.
  auto read_more = [&](std::string& into) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return false;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  };

  std::string data;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes || !read_more(data)) return;
  }
  RecordedRequest request;
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  // pos points at each CRLF, and the line starts two bytes later. Lines without a colon are
  // skipped, a later Content-Length overrides an earlier one, and strtoull reads a non-number as
  // 0.
  for (std::size_t pos = line_end; pos != std::string_view::npos && pos < head.size();) {
    std::size_t start = pos + 2;
    std::size_t next = head.find("\r\n", start);
    std::string_view line = head.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      if (lower(name) == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = next;
  }
  if (content_length > kMaxBodyBytes) return;
  std::string body = data.substr(head_end + 4);
  while (body.size() < content_length) {
    if (!read_more(body)) return;
  }
  request.body = body.substr(0, content_length);

  // The request is recorded before any reply is written, so wait_for_requests can return while a
  // delayed or silent reply is still pending.
  ScriptedResponse response;
  {
    std::lock_guard lock(mutex_);
    if (script_.empty()) {
      response = default_;
    } else {
      response = std::move(script_.front());
      script_.pop_front();
    }
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();

  if (response.no_answer) {
    std::string ignored;
    while (read_more(ignored)) ignored.clear();  // until the client gives up or the server stops
    return;
  }
  // The delay waits on the wake pipe, so stopping the server during a delay drops the reply.
  if (response.delay.count() > 0) {
    pollfd p{wake_pipe_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(response.delay.count())) > 0) return;
  }
  // Content-Length and Connection: close come first, and scripted headers are appended after them
  // unchanged.
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [n, v] : response.headers) out += n + ": " + v + "\r\n";
  out += "\r\n" + response.body;
  std::string_view rest = out;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE, and partial sends loop
    // on the remainder. shutdown then signals end of stream, and the connection thread closes the
    // socket afterwards.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tolvex::testing
