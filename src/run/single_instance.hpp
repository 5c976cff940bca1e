// The single-instance guard: the first launch holds a lock file in the data folder and listens on a local
// socket beside it; a later launch finds the lock taken, hands its arguments and working folder to the first
// one over the socket and ends. The callback runs on the guard's own thread ("single-instance").
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace tolvex::run {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";
inline constexpr std::string_view kInstanceSocketFile = "instance.sock";

class SingleInstance {
 public:
  using OnSecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The guard of the first launch; null when another instance runs (it has been told of this launch).
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd, OnSecondLaunch on_second);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, OnSecondLaunch on_second);
  void serve();

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  OnSecondLaunch on_second_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tolvex::run
