// The installation identifier: a one-way hash of the machine's platform UUID, or a random id kept in the data
// directory when there is none. Worked out at most once per process; any thread may ask.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/iokit/registry.hpp"

namespace tolvex::install_id {

struct InstallIds {
  std::string installation_id;
  std::optional<std::string> legacy_installation_id;
  bool operator==(const InstallIds&) const = default;
};

// {"installationId", "legacyInstallationId"}, the second left out when absent.
json::OrderedJson to_json(const InstallIds& ids);

// Names the product, the purpose and the version; changing it changes every hardware-derived id.
inline constexpr std::string_view kHashPrefix = "tolvex-install-1:";
static_assert(kHashPrefix.size() == 17);
inline constexpr std::string_view kFileName = "installation-id";

std::optional<std::string> platform_uuid(platform::iokit::Registry& registry = platform::iokit::default_registry());
std::optional<std::string> read_file_id(const std::filesystem::path& data_dir);
InstallIds compute(const std::optional<std::string>& platform_uuid, const std::filesystem::path& data_dir);

// The ids of this run: computed by the first call (later calls, even racing ones, get the same copy).
InstallIds installation_ids(const std::filesystem::path& data_dir,
                            platform::iokit::Registry& registry = platform::iokit::default_registry());

// Trimmed, braces at either end removed, ASCII capitals lowered.
std::string normalize_platform_uuid(std::string_view text);
// True for a UUID in any standard text form: hyphenated, 32 hex digits, in braces, or as a "urn:uuid:" URN.
bool parses_as_uuid(std::string_view text);

}  // namespace tolvex::install_id
