// Keep-awake: a counted hold on one process-wide display-sleep assertion. The first holder creates the
// assertion, the last holder to go releases it. Any thread may acquire or drop a hold.
#pragma once

#include <cstdint>

namespace tolvex::power {

inline constexpr const char* kAssertionName = "Tolvex is showing live captions";

class KeepAwake {
 public:
  // Never fails: a refused assertion is logged and the hold still counts.
  static KeepAwake acquire();

  KeepAwake(KeepAwake&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake() { release(); }

 private:
  KeepAwake() = default;
  void release();

  bool counted_ = false;  // false once moved from
};

// The process-wide record, for tests and diagnostics.
struct KeepAwakeRecord {
  bool held = false;
  std::uint32_t assertion_id = 0;
  std::uint32_t holders = 0;
};
KeepAwakeRecord keep_awake_record();

}  // namespace tolvex::power
