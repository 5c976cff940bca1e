// A keychain for tests: an in-memory store whose calls can be made to answer a chosen status, to panic, to
// wait at a gate (a prompt left open) or to take a fixed time, and which records every call in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/panic.hpp"
#include "platform/keychain/keychain.hpp"

namespace tolvex::platform::keychain {

// Every operation goes through enter, which records the call, holds it at the gate, applies any
// delay, and then panics or returns the programmed status. Only when that status is success does
// the operation touch the in-memory store, which answers like a real keychain's items.
class FakeKeychain final : public Keychain {
 public:
  enum class Op { Open, Find, Add, Modify, Delete };

  // One recorded call. Open records an empty service and account.
  struct Call {
    Op op;
    std::string service;
    std::string account;
  };

  // Every later call of `op` answers `status` (with `description`, else the standard one); kSuccess restores
  // the store's own answers.
  void set_status(Op op, OSStatus status, std::string description = {}) {
    std::lock_guard lock(mutex_);
    if (status == kSuccess) {
      statuses_.erase(op);
    } else {
      // An empty description takes the standard text, so kItemNotFound gets "no such item".
      statuses_[op] = {status, description.empty() ? status_description(status) : std::move(description)};
    }
  }
  // Every later call of `op` panics with `message`, as a failing keychain job would.
  void set_panic(Op op, std::string message) {
    std::lock_guard lock(mutex_);
    // When a panic and a status are both set for an operation, the panic wins, because enter
    // raises it before returning the status.
    panics_[op] = std::move(message);
  }
  // While shut, calls wait at the gate.
  void shut_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until `n` calls wait at the gate.
  void wait_for_gate(int n) {
    std::unique_lock lock(mutex_);
    // Counts the calls currently held in enter. A call leaves the count once the gate lets it
    // through.
    cv_.wait(lock, [&] { return at_gate_ >= n; });
  }
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }

  void put(std::string_view service, std::string_view account, std::string_view data) {
    std::lock_guard lock(mutex_);
    // Writes straight to the store without going through enter, so seeding items is neither
    // recorded nor gated.
    items_[{std::string(service), std::string(account)}] = std::vector<std::uint8_t>(data.begin(), data.end());
  }
  std::optional<std::string> item(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
  }
  std::size_t item_count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  KeychainStatus open() override { return enter(Op::Open, "", ""); }

  KeychainStatus find_generic_password(std::string_view service, std::string_view account,
                                       std::vector<std::uint8_t>& data) override {
    // A programmed failure is returned before the store is looked at, so the item is left as it
    // was.
    if (auto s = enter(Op::Find, service, account); !s.ok()) return s;
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return make_status(kItemNotFound);
    data = it->second;
    return {};
  }
  KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> data) override {
    if (auto s = enter(Op::Add, service, account); !s.ok()) return s;
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(std::string(service), std::string(account));
    if (items_.count(key)) return make_status(kDuplicateItem);
    items_[key] = std::vector<std::uint8_t>(data.begin(), data.end());
    return {};
  }
  KeychainStatus modify_generic_password(std::string_view service, std::string_view account,
                                         std::span<const std::uint8_t> data) override {
    if (auto s = enter(Op::Modify, service, account); !s.ok()) return s;
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return make_status(kItemNotFound);
    it->second.assign(data.begin(), data.end());
    return {};
  }
  KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override {
    if (auto s = enter(Op::Delete, service, account); !s.ok()) return s;
    std::lock_guard lock(mutex_);
    if (items_.erase({std::string(service), std::string(account)}) == 0) return make_status(kItemNotFound);
    return {};
  }

 private:
  KeychainStatus enter(Op op, std::string_view service, std::string_view account) {
    std::unique_lock lock(mutex_);
    // The call is recorded before it waits, so calls() already shows a call held at a shut gate.
    calls_.push_back({op, std::string(service), std::string(account)});
    ++at_gate_;
    // Wakes wait_for_gate, which waits on the same condition variable.
    cv_.notify_all();
    cv_.wait(lock, [&] { return gate_open_; });
    --at_gate_;
    // The delay, panic and status are copied under the lock, and the lock is released before
    // sleeping or panicking, so other calls and the test's controls are not blocked meanwhile.
    auto delay = delay_;
    std::optional<std::string> panic_message;
    if (auto p = panics_.find(op); p != panics_.end()) panic_message = p->second;
    // A default-constructed status is success, so with nothing programmed the operation goes on to
    // the store.
    KeychainStatus status;
    if (auto s = statuses_.find(op); s != statuses_.end()) status = s->second;
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (panic_message) panic(*panic_message);
    return status;
  }

  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  int at_gate_ = 0;
  std::chrono::milliseconds delay_{0};
  std::map<Op, KeychainStatus> statuses_;
  std::map<Op, std::string> panics_;
  // Keyed by (service, account), with the bytes held as given.
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
  std::vector<Call> calls_;
};

}  // namespace tolvex::platform::keychain
