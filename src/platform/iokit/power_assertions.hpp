// Power assertions as the program uses them: create a named assertion that keeps the display awake, release it
// by id. On Linux nothing sleeps on our behalf; the live assertions are kept in a registry that the control API
// and tests read, and creation can be made to fail with a chosen status. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::platform::iokit {

using IOReturn = std::int32_t;
using IOPMAssertionID = std::uint32_t;
using IOPMAssertionLevel = std::uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2);
inline constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xe00002e2);
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOff = 0;
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOn = 255;
inline constexpr std::string_view kIOPMAssertionTypePreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";

// Writes the new assertion's id (never 0) on success; an unknown type gives kIOReturnBadArgument.
IOReturn IOPMAssertionCreateWithName(std::string_view type, IOPMAssertionLevel level, std::string_view name,
                                     IOPMAssertionID* id);
// kIOReturnBadArgument for an id that is not live.
IOReturn IOPMAssertionRelease(IOPMAssertionID id);

namespace control {

struct Assertion {
  IOPMAssertionID id = 0;
  std::string type;
  IOPMAssertionLevel level = 0;
  std::string name;
};

// The live assertions, oldest first.
std::vector<Assertion> assertions();
// The next `times` creations return `status` and create nothing.
void fail_create(IOReturn status, int times = 1);
// How many assertions were created and released since the last reset.
struct Counts {
  std::uint64_t created = 0;
  std::uint64_t released = 0;
};
Counts counts();
// Drops every live assertion, armed failure and count.
void reset();

}  // namespace control

}  // namespace tolvex::platform::iokit
