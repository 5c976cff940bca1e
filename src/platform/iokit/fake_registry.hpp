// A registry for tests: the platform expert and its UUID property are whatever the test sets, and every
// release is counted so a test can see that what was taken was given back.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/iokit/registry.hpp"

namespace tolvex::platform::iokit {

class FakeRegistry final : public Registry {
 public:
  bool has_platform_expert = true;
  std::optional<std::string> platform_uuid;  // none: the property is missing
  std::atomic<int> lookups{0};
  std::atomic<int> releases{0};

  io_service_t get_matching_service(const MatchingDictionary& matching) override {
    ++lookups;
    return has_platform_expert && matching.class_name == "IOPlatformExpertDevice" ? 7 : kIoObjectNull;
  }
  std::optional<CFString> create_cf_property(io_service_t entry, const CFString& key) override {
    if (entry != 7 || key.utf8 != "IOPlatformUUID" || !platform_uuid) return std::nullopt;
    return CFString{*platform_uuid};
  }
  void object_release(io_object_t) override { ++releases; }
};

}  // namespace tolvex::platform::iokit
