// The I/O registry as the installation identifier reads it: find the platform expert service, copy one of its
// string properties, release what was taken. On Linux the platform expert's "IOPlatformUUID" comes from
// /etc/machine-id. Any thread; every call is independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::platform::iokit {

using io_object_t = std::uint32_t;
using io_service_t = io_object_t;
inline constexpr io_object_t kIoObjectNull = 0;

// A matching dictionary: the class name a service must have.
struct MatchingDictionary {
  std::string class_name;
};

// A CFString: Unicode text, held as UTF-8.
struct CFString {
  std::string utf8;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The first service matching the dictionary on the default main port, or kIoObjectNull.
  virtual io_service_t get_matching_service(const MatchingDictionary& matching) = 0;
  // A string property of the entry; none when the entry has no such property.
  virtual std::optional<CFString> create_cf_property(io_service_t entry, const CFString& key) = 0;
  virtual void object_release(io_object_t object) = 0;
};

MatchingDictionary service_matching(std::string_view class_name);
CFString cf_string_create_with_cstring(std::string_view utf8);
// Copies the text and a NUL into `buffer`; false when it does not fit.
bool cf_string_get_cstring(const CFString& text, char* buffer, std::size_t buffer_size);

// The machine's registry: a platform expert ("IOPlatformExpertDevice") whose "IOPlatformUUID" is the machine id
// written as an upper-case UUID; without a readable machine id the property is missing.
Registry& default_registry();

// The machine id of `machine_id_text` (32 hex digits, as /etc/machine-id holds it) as an upper-case UUID.
std::optional<std::string> uuid_from_machine_id(std::string_view machine_id_text);

}  // namespace tolvex::platform::iokit
