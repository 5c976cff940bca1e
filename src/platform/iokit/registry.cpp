/*
 * Backs the registry interface with the machine's own data. The only service is the platform
 * expert, with handle 1, and its IOPlatformUUID is read from /etc/machine-id afresh on each
 * request and reformatted by uuid_from_machine_id. The CF helpers only wrap or copy UTF-8 strings.
 */
#include "platform/iokit/registry.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvex::platform::iokit {
namespace {

constexpr io_service_t kPlatformExpert = 1;
constexpr const char* kMachineIdPath = "/etc/machine-id";

class MachineRegistry final : public Registry {
 public:
  io_service_t get_matching_service(const MatchingDictionary& matching) override {
    return matching.class_name == "IOPlatformExpertDevice" ? kPlatformExpert : kIoObjectNull;
  }

  std::optional<CFString> create_cf_property(io_service_t entry, const CFString& key) override {
    if (entry != kPlatformExpert || key.utf8 != "IOPlatformUUID") return std::nullopt;
    std::ifstream in(kMachineIdPath);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto uuid = uuid_from_machine_id(text.str());
    if (!uuid) return std::nullopt;
    return CFString{*uuid};
  }

  // Handles here are plain numbers with nothing held behind them, so releasing has nothing to
  // free.
  void object_release(io_object_t) override {}
};

}  // namespace

MatchingDictionary service_matching(std::string_view class_name) { return {std::string(class_name)}; }

CFString cf_string_create_with_cstring(std::string_view utf8) { return {std::string(utf8)}; }

bool cf_string_get_cstring(const CFString& text, char* buffer, std::size_t buffer_size) {
  // Needs room for the NUL: "abc" fits a buffer of 4 but not one of 3.
  if (text.utf8.size() + 1 > buffer_size) return false;
  std::memcpy(buffer, text.utf8.data(), text.utf8.size());
  buffer[text.utf8.size()] = '\0';
  return true;
}

Registry& default_registry() {
  static MachineRegistry registry;
  return registry;
}

std::optional<std::string> uuid_from_machine_id(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  // Only trailing newlines, spaces and carriage returns are stripped. Anything else, leading
  // whitespace included, makes the length or hex check fail.
  if (text.size() != 32) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    // Example: "0123456789abcdef0123456789abcdef" becomes "01234567-89AB-CDEF-0123-456789ABCDEF".
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace tolvex::platform::iokit
