// Records every event the application emits, for tests (and the bridge's own tests).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/webview/app.hpp"

namespace tolvex::platform::webview {

class EventRecorder {
 public:
  explicit EventRecorder(AppHandle app)
      : guard_(app->listen([this](const Event& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        })) {}

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::size_t count(const std::string& name) const { return named(name).size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  ListenerGuard guard_;  // declared last, so delivery stops before the members above go
};

}  // namespace tolvex::platform::webview
