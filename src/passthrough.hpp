// The raw-voice lane: the user's own microphone carried into the virtual microphone whenever no interpreted
// speech is due. Its configuration comes from the stored settings at start-up and from the main window later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tolvex::passthrough {

// ---- configuration ----

struct PassthroughConfig {
  std::optional<std::uint32_t> passthroughVk;  // push-to-talk virtual key code; the lane accepts 1..254
  std::optional<std::string> micDeviceId;      // none: the system's default input
  bool micAlwaysOpen = false;                  // write whatever the mic gate says

  bool operator==(const PassthroughConfig&) const = default;

  // None unless the setup wizard is done and the lane is not switched off; `without_key` ignores the stored
  // push-to-talk key.
  static std::optional<PassthroughConfig> from_settings(const json::Json& settings, bool without_key);
};

// The command argument: an object, an array [vk, micDeviceId(, micAlwaysOpen)] or null (none). The errors are
// the JSON decoder's texts ("invalid type: ..., expected ...", "invalid length ...").
Result<std::optional<PassthroughConfig>> config_from_json(const json::Json& value);

}  // namespace tolvex::passthrough
