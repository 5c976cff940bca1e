/*
 * Keeps one running instance per data folder: the first launch holds an exclusive non-blocking
 * flock on the lock file and listens on a Unix stream socket beside it. A later launch finds the
 * lock taken, sends its arguments and folder as a JSON object {"args","cwd"} and gets a null guard
 * back. acquire hands the guard's raw pointer to a thread running serve, so the guard must outlive
 * that thread. The destructor makes sure of this by setting stopping_, shutting the listening
 * socket down and joining before any descriptor is closed.
 */
#include "run/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/thread.hpp"

namespace tolvex::run {
namespace {

// A launch message is its arguments and folder; anything longer is cut off and read as no arguments.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// The first instance may still be between taking the lock and listening.
constexpr int kConnectAttempts = 40;
// With 40 attempts at 50 ms each, a second launch keeps trying to connect for about two seconds
// before it gives up silently.
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

// Reads errno before anything else runs, so the text and the number describe the same failure;
// callers call it right after the failing system call and before any close.
std::string os_error(std::string_view what) {
  int err = errno;
  return fmt::format("{}: {} (os error {})", what, std::strerror(err), err);
}

// sun_path must hold the path and its terminating NUL, so a path exactly as long as the array is
// refused; with Linux's 108-byte sun_path the text may be at most 107 bytes.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return fail(fmt::format("socket path too long: {}", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Best effort: every failure ends silently, because the second launch exits either way. A refused
// connect, for example when the first instance has not reached listen yet, closes that socket and
// retries. Once connected, the message goes out in pieces until it is all sent or send fails, and
// closing the socket is what ends the message for serve.
void tell_first_instance(const sockaddr_un& addr, const std::string& message) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      std::size_t sent = 0;
      while (sent < message.size()) {
        // MSG_NOSIGNAL stops a reader that closed early from raising SIGPIPE in this process.
        ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace

// The folder must exist before the lock file is opened, and the socket address is checked before
// locking, so an over-long path fails without touching the lock. The result is an error on I/O
// failure, a null pointer when another process holds the lock, and a guard otherwise.
Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd, OnSecondLaunch on_second) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  auto socket_path = dir / kInstanceSocketFile;
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());

  int lock_fd = ::open((dir / kInstanceLockFile).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(os_error("instance lock"));
  // EWOULDBLOCK means another process holds the lock, and any other errno is a real failure. The
  // lock belongs to the open descriptor, so it lasts as long as lock_fd_ stays open and goes away
  // when the process dies.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    bool taken = errno == EWOULDBLOCK;
    std::string error = os_error("instance lock");
    ::close(lock_fd);
    if (!taken) return fail(error);
    json::Json message{{"args", args}, {"cwd", cwd}};
    tell_first_instance(*addr, json::dump(message));
    // An empty pointer inside a success is how the caller learns that another instance is running.
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock, so a socket file left behind is a dead instance's.
  ::unlink(socket_path.c_str());
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    std::string error = os_error("instance socket");
    ::close(lock_fd);
    return fail(error);
  }
  // chmod to 0600 right after bind limits connections to the owning user; a backlog of 8 holds
  // connections from launches that arrive while serve is busy.
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) {
    std::string error = os_error("instance socket");
    ::close(listen_fd);
    ::close(lock_fd);
    return fail(error);
  }
  std::unique_ptr<SingleInstance> guard(new SingleInstance(lock_fd, listen_fd, socket_path, std::move(on_second)));
  // The thread gets only the raw pointer, without ownership; the pointer stays valid because the
  // destructor joins the thread before the object is gone.
  auto thread = spawn_named("single-instance", [raw = guard.get()] { raw->serve(); });
  if (!thread) return fail(thread.error());
  guard->thread_ = std::move(*thread);
  return guard;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                               OnSecondLaunch on_second)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)), on_second_(std::move(on_second)) {}

// The order of steps matters: the flag is set first, so serve stops once accept returns. The join
// comes before listen_fd_ is closed, so the thread never uses a closed descriptor. The socket file
// is removed while the lock is still held.
SingleInstance::~SingleInstance() {
  stopping_.store(true);
  // Wakes the accept call; the thread then sees the flag and ends.
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

// Connections are served one at a time on the guard's thread, and the callback runs here, so a
// slow callback delays later launches.
void SingleInstance::serve() {
  while (!stopping_.load()) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are passing errors and are retried; any other error, including the
      // one that shutdown causes in the destructor, ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::string message;
    char buffer[4096];
    // Reading stops at end of stream, at an error, or once 64 KiB are reached. The check comes
    // before each recv, so a message can go past the cap by up to one 4096-byte buffer.
    while (message.size() < kMaxMessageBytes) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A connection accepted while the destructor runs is dropped without calling back.
    if (stopping_.load()) return;
    std::vector<std::string> args;
    std::string cwd;
    // Fields of the wrong type are ignored one by one: array items that are not strings are
    // skipped, and a missing or non-string cwd stays empty. A malformed message therefore still
    // calls back with whatever could be read.
    if (auto parsed = json::parse(message); parsed && parsed->is_object()) {
      if (auto* a = json::member(*parsed, "args"); a && a->is_array())
        for (auto& v : *a)
          if (v.is_string()) args.push_back(v.get<std::string>());
      if (auto* c = json::member(*parsed, "cwd"); c && c->is_string()) cwd = c->get<std::string>();
    }
    if (on_second_) on_second_(std::move(args), std::move(cwd));
  }
}

}  // namespace tolvex::run
