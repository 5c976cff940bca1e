// The active-session slot: at most one running session, behind the asynchronous lock whose holder may start,
// stop, park or resume it. Empty (null) while no session runs; dropping the session is its teardown.
#pragma once

#include <memory>

#include "common/async_mutex.hpp"

namespace tolvex::session {

struct ActiveSession;

class SessionSlot : public AsyncMutex<std::shared_ptr<ActiveSession>> {};

}  // namespace tolvex::session
