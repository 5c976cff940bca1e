/*
 * Works out the installation ids. installation_ids keeps one compute result for the whole process.
 * With a platform UUID, compute hashes kHashPrefix plus the normalised UUID to make the id, and
 * reports any valid id found in the data folder's file as the legacy one. Without a platform UUID
 * it reuses that file's id, or creates, persists and returns a fresh random one. The trim helpers
 * here treat the Unicode white space that space_at recognises in UTF-8 as blank.
 */
#include "install_id.hpp"

#include "common/utf8.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/once.hpp"

namespace tolvex::install_id {
namespace {

namespace fs = std::filesystem;
namespace iokit = platform::iokit;

constexpr std::string_view kTarget = "tolvex_lib::install_id";
// Size of the C string buffer for the platform UUID, terminator included.
constexpr std::size_t kUuidBufferBytes = 64;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Length of the Unicode White_Space character at `i` (0 when there is none).
std::size_t space_at(std::string_view s, std::size_t i) {
  // Checks the single-byte ASCII blanks first, then a fixed list of two- and three-byte sequences
  // and one three-byte range. Callers must pass i < s.size().
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = s.substr(i);
  for (std::string_view ws : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                              "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (rest.starts_with(ws)) return ws.size();
  }
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;
  return 0;
}

// Skips leading blanks, then scans forward while remembering where the last non-blank byte ended,
// so inner blanks stay and "  ab c \n" gives "ab c". Multi-byte blanks are stepped over whole.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = space_at(s, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(begin, end - begin);
}


bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly 36 characters, with hyphens at positions 8, 13, 18 and 23 and hex digits of either case
// elsewhere; version and variant bits are not checked.
bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Lower-case hex of the digest; len is 32 for SHA-256, which gives 64 characters.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A random UUID in Boost's lower-case hyphenated text form.
std::string new_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Writes the id with no newline, truncating any old file in place; partial writes are resumed and
// EINTR is retried.
Status persist(const fs::path& data_dir, const std::string& id) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(os_error(ec.value()));
  int fd = ::open((data_dir / kFileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  std::string_view rest = id;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_error(errno));
  return ok();
}

}  // namespace

json::OrderedJson to_json(const InstallIds& ids) {
  json::OrderedJson out = json::OrderedJson::object();
  out["installationId"] = ids.installation_id;
  if (ids.legacy_installation_id) out["legacyInstallationId"] = *ids.legacy_installation_id;
  return out;
}

// Picks the form by length: 32 bare hex digits, 38 with braces, 45 with a "urn:uuid:" prefix in
// any case, and otherwise the 36-character hyphenated form.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s)
      if (!is_hex(c)) return false;
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (s.size() == 45) {
    std::string prefix(s.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return prefix == "urn:uuid:" && hyphenated(s.substr(9));
  }
  return hyphenated(s);
}

// Trims first, then strips braces repeatedly from both ends, so " {{ABC}} " gives "abc"; only
// ASCII capitals are lowered.
std::string normalize_platform_uuid(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && (t.front() == '{' || t.front() == '}')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '{' || t.back() == '}')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each failure is logged and yields none, which makes compute fall back to the file id. The
// service is released as soon as the property has been read.
std::optional<std::string> platform_uuid(iokit::Registry& registry) {
  iokit::io_service_t service = registry.get_matching_service(iokit::service_matching("IOPlatformExpertDevice"));
  if (service == iokit::kIoObjectNull) {
    log::warn(kTarget, "install id: IOPlatformExpertDevice not found; using file id");
    return std::nullopt;
  }
  auto key = iokit::cf_string_create_with_cstring("IOPlatformUUID");
  auto property = registry.create_cf_property(service, key);
  registry.object_release(service);
  if (!property) {
    log::warn(kTarget, "install id: IOPlatformUUID missing; using file id");
    return std::nullopt;
  }
  char buffer[kUuidBufferBytes] = {};
  if (!iokit::cf_string_get_cstring(*property, buffer, sizeof buffer)) {
    log::warn(kTarget, "install id: IOPlatformUUID unreadable; using file id");
    return std::nullopt;
  }
  // Takes bytes up to the first null within the buffer and replaces invalid UTF-8 before trimming.
  std::string text = utf8::lossy(std::string_view(buffer, ::strnlen(buffer, sizeof buffer)));
  std::string trimmed(trim(text));
  if (trimmed.empty()) {
    log::warn(kTarget, "install id: IOPlatformUUID empty; using file id");
    return std::nullopt;
  }
  return trimmed;
}

// Gives none when the file is missing or unreadable, or when its trimmed content is not a form
// that parses_as_uuid accepts. The id is returned as written, without normalising.
std::optional<std::string> read_file_id(const fs::path& data_dir) {
  std::ifstream in(data_dir / kFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  std::string_view id = trim(text);
  if (!parses_as_uuid(id)) return std::nullopt;
  return std::string(id);
}

InstallIds compute(const std::optional<std::string>& uuid, const fs::path& data_dir) {
  // With a platform UUID, the id is the hex SHA-256 of kHashPrefix followed by the normalised
  // UUID, and any id left in the file by an earlier run is reported as legacy.
  if (uuid) {
    std::string input(kHashPrefix);
    input += normalize_platform_uuid(*uuid);
    return {sha256_hex(input), read_file_id(data_dir)};
  }
  if (auto file_id = read_file_id(data_dir)) return {*file_id, std::nullopt};
  std::string id = new_uuid();
  // A failed write is only logged. The fresh id is still used for this run, but the next process
  // will find no file and create a new one.
  if (auto saved = persist(data_dir, id); !saved) log::warn(kTarget, "install id: cannot persist: {}", saved.error());
  return {id, std::nullopt};
}

// The registry and the folder matter only on the first call; later calls return the stored ids
// whatever they pass.
InstallIds installation_ids(const fs::path& data_dir, iokit::Registry& registry) {
  static OnceCell<InstallIds> cell;
  return cell.get_or_init([&] { return compute(platform_uuid(registry), data_dir); });
}

}  // namespace tolvex::install_id
