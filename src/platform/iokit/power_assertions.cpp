/*
 * Keeps an in-process table of live power assertions behind one mutex; the IOPM calls change it
 * and the control functions read, arm or reset it. Creation checks the arguments first, then
 * consumes any armed failure, then assigns an id and appends, so the live list stays oldest first.
 * Release removes an entry by id and counts it.
 */
#include "platform/iokit/power_assertions.hpp"

#include <algorithm>
#include <mutex>

namespace tolvex::platform::iokit {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<control::Assertion> live;
  IOPMAssertionID next_id = 1;
  IOReturn failure = kIOReturnSuccess;
  int failures_left = 0;
  control::Counts counts;
};

Registry& registry() {
  // Never deleted, so a call made while the process is exiting still finds the table.
  static Registry* r = new Registry();  // lives for the process: guards may drop during exit
  return *r;
}

}  // namespace

IOReturn IOPMAssertionCreateWithName(std::string_view type, IOPMAssertionLevel level, std::string_view name,
                                     IOPMAssertionID* id) {
  if (id == nullptr || type != kIOPMAssertionTypePreventUserIdleDisplaySleep) return kIOReturnBadArgument;
  if (level != kIOPMAssertionLevelOn && level != kIOPMAssertionLevelOff) return kIOReturnBadArgument;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // An armed failure is consumed only by a call whose arguments passed, so a bad-argument call
  // leaves the remaining count untouched.
  if (r.failures_left > 0) {
    --r.failures_left;
    return r.failure;
  }
  IOPMAssertionID assigned = r.next_id++;
  // Skips 0 on wrap: after 4294967295 is assigned, next_id returns to 1, so id 0 is never handed
  // out.
  if (r.next_id == 0) r.next_id = 1;
  r.live.push_back({assigned, std::string(type), level, std::string(name)});
  ++r.counts.created;
  *id = assigned;
  return kIOReturnSuccess;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.live.begin(), r.live.end(), [&](const auto& a) { return a.id == id; });
  if (it == r.live.end()) return kIOReturnBadArgument;
  r.live.erase(it);
  ++r.counts.released;
  return kIOReturnSuccess;
}

namespace control {

std::vector<Assertion> assertions() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live;
}

void fail_create(IOReturn status, int times) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.failure = status;
  r.failures_left = times;
}

Counts counts() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.counts;
}

// Leaves next_id and the armed status value alone, so ids keep rising across resets.
void reset() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.clear();
  r.failures_left = 0;
  r.counts = {};
}

}  // namespace control

}  // namespace tolvex::platform::iokit
