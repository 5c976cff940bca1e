// Shared between the simulated platform stand-ins (not for product code): the armed failures and the live
// converter count that the control API reports.
#pragma once

#include <optional>

#include "platform/coreaudio/control.hpp"
#include "platform/coreaudio/types.hpp"

namespace tolvex::platform::coreaudio::sim {

// The status an armed failure gives this call, consuming one of its times.
std::optional<OSStatus> take_failure(control::Call call, AudioObjectPropertySelector selector = 0);
void count_converter(int delta);

}  // namespace tolvex::platform::coreaudio::sim
