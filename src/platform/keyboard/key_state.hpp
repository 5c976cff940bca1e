// The desktop's global keyboard state, asked by virtual key code. This desktop gives applications no way to
// read which keys are down, so every key reads as up; callers keep their full logic regardless.
#pragma once

#include <cstdint>

namespace tolvex::platform::keyboard {

// Whether the key with this virtual key code is held down right now; any thread.
inline bool key_down(std::uint32_t /*virtual_key*/) { return false; }

}  // namespace tolvex::platform::keyboard
