#include "power.hpp"

#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "platform/iokit/power_assertions.hpp"

namespace tolvex::power {

namespace {

namespace iokit = platform::iokit;

constexpr std::string_view kTarget = "tolvex_lib::power";

struct Record {
  std::mutex mutex;
  KeepAwakeRecord state;
};

Record& record() {
  static Record* r = new Record();  // lives for the process: sessions may drop their hold during exit
  return *r;
}

}  // namespace

KeepAwake KeepAwake::acquire() {
  auto& r = record();
  KeepAwake guard;
  guard.counted_ = true;
  std::lock_guard lock(r.mutex);
  if (r.state.holders > 0) {
    ++r.state.holders;
    return guard;
  }
  iokit::IOPMAssertionID id = 0;
  iokit::IOReturn status = iokit::IOPMAssertionCreateWithName(iokit::kIOPMAssertionTypePreventUserIdleDisplaySleep,
                                                              iokit::kIOPMAssertionLevelOn, kAssertionName, &id);
  bool created = status == iokit::kIOReturnSuccess;
  if (created) {
    log::info(kTarget, "keep-awake: display and system sleep held off");
  } else {
    log::warn(kTarget, "keep-awake: request failed: {}",
              fmt::format("IOPMAssertionCreateWithName returned {:#x}", static_cast<std::uint32_t>(status)));
  }
  // A hold left over from before (none in normal operation) must not leak its assertion.
  if (r.state.held) iokit::IOPMAssertionRelease(r.state.assertion_id);
  r.state = {created, created ? id : 0, 1};
  return guard;
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    release();
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

void KeepAwake::release() {
  if (!std::exchange(counted_, false)) return;
  auto& r = record();
  bool held = false;
  std::uint32_t id = 0;
  {
    std::lock_guard lock(r.mutex);
    std::uint32_t before = r.state.holders;
    if (before > 0) --r.state.holders;
    if (before > 1) return;
    held = std::exchange(r.state.held, false);
    id = r.state.assertion_id;
  }
  // Released outside the lock, so a slow power service never holds up another session's start.
  if (held) {
    log::info(kTarget, "keep-awake: released");
    iokit::IOPMAssertionRelease(id);
  }
}

KeepAwakeRecord keep_awake_record() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  return r.state;
}

}  // namespace tolvex::power
