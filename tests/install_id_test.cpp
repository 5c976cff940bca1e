/*
 * Tests the installation-id module: hashing a normalised platform UUID into a 64-character id,
 * reading or creating an installation-id file when no platform UUID exists, reporting a valid file
 * id as the legacy id, reading the UUID through a fake registry, and caching the result. Each test
 * uses its own fresh directory and checks both the file on disk and the warnings logged under the
 * module's target.
 */
#include "install_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/log.hpp"
#include "platform/iokit/fake_registry.hpp"
#include "session/record_env.hpp"

namespace tolvex::install_id {
namespace {

namespace fs = std::filesystem;
using namespace tolvex::testing_records;

// Its first group doubles as a probe that the hash never contains the raw value.
constexpr const char* kUuid = "5e1f7a0c-3b2d-4c8e-9f10-a2b3c4d5e6f7";

bool lower_hex64(const std::string& s) { return has_shape(s, std::string(64, 'x')); }

// Different spellings of one UUID hash alike, the hash does not contain the UUID, and this path
// writes no file.
TEST(InstallIdHash, NormalisedPlatformUuidGivesOneStableHash) {
  auto dir = fresh_dir("hash");
  auto bare = compute(std::string(kUuid), dir);
  EXPECT_TRUE(lower_hex64(bare.installation_id)) << bare.installation_id;
  EXPECT_EQ(bare.installation_id.find("5e1f7a0c"), std::string::npos);
  // Upper case, doubled or reversed braces and surrounding white space all normalise to the bare
  // form.
  for (const char* form : {"  {5E1F7A0C-3B2D-4C8E-9F10-A2B3C4D5E6F7}  ", "{{5e1f7a0c-3b2d-4c8e-9f10-a2b3c4d5e6f7}}",
                           "\t5e1f7a0c-3b2d-4c8e-9f10-A2B3C4D5E6F7\n", "}5e1f7a0c-3b2d-4c8e-9f10-a2b3c4d5e6f7{"}) {
    EXPECT_EQ(compute(std::string(form), dir).installation_id, bare.installation_id) << form;
  }
  // Removing the hyphens changes the normalised input and so the hash.
  EXPECT_NE(compute(std::string("5e1f7a0c3b2d4c8e9f10a2b3c4d5e6f7"), dir).installation_id, bare.installation_id)
      << "only braces, case and surrounding white space are normalised";
  // Unicode white space is trimmed as well as ASCII, and braces and case are then normalised.
  EXPECT_EQ(normalize_platform_uuid("\xE3\x80\x80{AB}\xC2\xA0"), "ab");
  EXPECT_FALSE(fs::exists(dir / "installation-id")) << "the hardware path never creates the file";
  EXPECT_FALSE(bare.legacy_installation_id);
  // With no legacy id the JSON object holds only the installationId key.
  EXPECT_EQ(json::dump(to_json(bare)), R"({"installationId":")" + bare.installation_id + R"("})");
}

// A valid file id beside a platform UUID is reported trimmed as legacyInstallationId; an invalid
// file is ignored and left as it was.
TEST(InstallIdHash, LegacyIdIsTheValidFileId) {
  auto dir = fresh_dir("legacy");
  put(dir / "installation-id", std::string("  ") + kUuid + "\n");
  auto ids = compute(std::string("ABC"), dir);
  EXPECT_TRUE(lower_hex64(ids.installation_id));
  EXPECT_EQ(ids.legacy_installation_id, kUuid);
  EXPECT_EQ(json::dump(to_json(ids)),
            R"({"installationId":")" + ids.installation_id + R"(","legacyInstallationId":")" + kUuid + R"("})");
  put(dir / "installation-id", "not a uuid");
  EXPECT_FALSE(compute(std::string("ABC"), dir).legacy_installation_id);
  EXPECT_EQ(slurp(dir / "installation-id"), "not a uuid") << "ignored, never rewritten, with a platform UUID";
}

// Accepted are hyphenated or plain hex in either case, braced hyphenated, and a URN prefix in any
// case; rejected are empty, too short, a non-hex digit, misplaced hyphens and braces around the
// plain form.
TEST(InstallIdFile, AcceptedForms) {
  for (const char* text : {"5e1f7a0c-3b2d-4c8e-9f10-a2b3c4d5e6f7", "5E1F7A0C3B2D4C8E9F10A2B3C4D5E6F7",
                           "{5e1f7a0c-3b2d-4c8e-9f10-a2b3c4d5e6f7}", "URN:uuid:5e1f7a0c-3b2d-4c8e-9f10-a2b3c4d5e6f7"}) {
    EXPECT_TRUE(parses_as_uuid(text)) << text;
  }
  for (const char* text : {"", "5e1f7a0c-3b2d-4c8e-9f10-a2b3c4d5e6f", "5e1f7a0c-3b2d-4c8e-9f10-a2b3c4d5e6fg",
                           "5e1f7a0c3b2d-4c8e-9f10-a2b3c4d5e6f7-", "{5e1f7a0c3b2d4c8e9f10a2b3c4d5e6f7}"}) {
    EXPECT_FALSE(parses_as_uuid(text)) << text;
  }
  auto dir = fresh_dir("forms");
  put(dir / "installation-id", "{5E1F7A0C-3B2D-4C8E-9F10-A2B3C4D5E6F7}\r\n");
  EXPECT_EQ(read_file_id(dir), "{5E1F7A0C-3B2D-4C8E-9F10-A2B3C4D5E6F7}") << "kept as stored, only trimmed";
}

// Without a platform UUID, an id of kUuidV4Shape is generated, written and returned unchanged
// later; a file that does not parse is replaced by a new id.
TEST(InstallIdFile, WithoutPlatformUuidTheFileIdIsMadeOnceAndKept) {
  // The data subfolder does not exist yet, so compute has to create it before writing the file.
  auto dir = fresh_dir("file") / "data";
  auto first = compute(std::nullopt, dir);
  EXPECT_TRUE(has_shape(first.installation_id, kUuidV4Shape)) << first.installation_id;
  EXPECT_EQ(slurp(dir / "installation-id"), first.installation_id);
  EXPECT_EQ(compute(std::nullopt, dir), first);
  put(dir / "installation-id", first.installation_id + "\n");
  EXPECT_EQ(compute(std::nullopt, dir), first) << "a trailing line feed is accepted and not answered";

  put(dir / "installation-id", "garbage");
  auto fresh = compute(std::nullopt, dir);
  EXPECT_NE(fresh.installation_id, first.installation_id);
  EXPECT_EQ(slurp(dir / "installation-id"), fresh.installation_id);
}

// A regular file as parent makes persisting fail with ENOTDIR, yet compute still returns a
// 36-character id and logs a single warning.
TEST(InstallIdFile, UnwritableFolderStillAnswersAndWarns) {
  auto dir = fresh_dir("unwritable");
  put(dir / "blocker", "x");
  log::Capture capture;
  auto ids = compute(std::nullopt, dir / "blocker" / "data");
  EXPECT_EQ(ids.installation_id.size(), 36u);
  EXPECT_EQ(capture.messages(log::Level::Warn, "tolvex_lib::install_id"),
            std::vector<std::string>{"install id: cannot persist: Not a directory (os error 20)"});
}

// Each case sets whether the platform service is found and what its UUID property holds, then
// checks the UUID returned, the one warning if any, and that the service was released exactly once
// when found.
TEST(InstallIdPlatform, RegistryOutcomes) {
  struct Case {
    bool expert;
    std::optional<std::string> property;
    std::optional<std::string> uuid;
    const char* warning;
  };
  // 63 characters pass while 64 count as unreadable; a value cut at its embedded NUL and trimmed
  // gives "ABC"; only white space counts as empty.
  const Case cases[] = {
      {false, kUuid, std::nullopt, "install id: IOPlatformExpertDevice not found; using file id"},
      {true, std::nullopt, std::nullopt, "install id: IOPlatformUUID missing; using file id"},
      {true, std::string(64, 'A'), std::nullopt, "install id: IOPlatformUUID unreadable; using file id"},
      {true, std::string(63, 'A'), std::string(63, 'A'), nullptr},
      {true, " \t\n", std::nullopt, "install id: IOPlatformUUID empty; using file id"},
      {true, std::string(" ABC\0DEF", 8), "ABC", nullptr},
      {true, "  " + std::string(kUuid) + " ", kUuid, nullptr},
  };
  for (const auto& c : cases) {
    platform::iokit::FakeRegistry registry;
    registry.has_platform_expert = c.expert;
    registry.platform_uuid = c.property;
    log::Capture capture;
    EXPECT_EQ(platform_uuid(registry), c.uuid);
    auto warns = capture.messages(log::Level::Warn, "tolvex_lib::install_id");
    if (c.warning) {
      EXPECT_EQ(warns, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warns.empty());
    }
    EXPECT_EQ(registry.releases.load(), c.expert ? 1 : 0) << "the service object is released";
  }
}

// 32 hex digits and a newline become an upper-case 8-4-4-4-12 UUID; too few digits or a non-hex
// digit give nullopt.
TEST(InstallIdPlatform, MachineIdBecomesAnUpperCaseUuid) {
  EXPECT_EQ(platform::iokit::uuid_from_machine_id("0123456789abcdef0123456789ABCDEF\n"),
            "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_FALSE(platform::iokit::uuid_from_machine_id("0123"));
  EXPECT_FALSE(platform::iokit::uuid_from_machine_id("0123456789abcdef0123456789abcdeg"));
}

// Two threads race on the first call and get equal ids; a later call ignores the rewritten file
// and the registry is queried once.
TEST(InstallIdCell, ComputedOnceEvenWhenTheFileChanges) {
  auto dir = fresh_dir("cell");
  platform::iokit::FakeRegistry registry;
  registry.platform_uuid = kUuid;
  put(dir / "installation-id", kUuid);
  InstallIds a, b;
  std::thread other([&] { a = installation_ids(dir, registry); });
  b = installation_ids(dir, registry);
  other.join();
  put(dir / "installation-id", "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(a, b);
  EXPECT_EQ(installation_ids(dir, registry), a);
  EXPECT_EQ(a.legacy_installation_id, kUuid);
  EXPECT_EQ(registry.lookups.load(), 1);
}

}  // namespace
}  // namespace tolvex::install_id
