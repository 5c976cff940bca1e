/*
 * Checks the generic-password contract that any keychain backend must keep, by running one shared
 * sequence of not-found, add, duplicate, find, modify and delete calls against the in-memory
 * keychain and, when a private session bus is present, the Secret Service. It also checks that
 * tests can install their own domain default and remove it again, and that the real domain default
 * writes to the same store as the Secret Service.
 */
#include "platform/keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvex::platform::keychain {
namespace {

// Copies bytes as they are, so the "\xff" in the stored value reaches the backend as a raw
// non-UTF-8 byte that the round trip must keep.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The generic-password contract every backend keeps.
void exercise(Keychain& k, std::string_view service) {
  std::vector<std::uint8_t> data;
  // Before anything is added, modify and delete report kItemNotFound just as find does, so neither
  // of them creates the item.
  EXPECT_EQ(k.find_generic_password(service, "acct", data).code, kItemNotFound);
  EXPECT_EQ(k.modify_generic_password(service, "acct", bytes("x")).code, kItemNotFound);
  EXPECT_EQ(k.delete_generic_password(service, "acct").code, kItemNotFound);

  auto added = k.add_generic_password(service, "acct", bytes("one\xff"));
  ASSERT_TRUE(added.ok()) << added.description;
  // A second add for the same service and account is refused rather than overwriting, and the find
  // that follows still returns "one\xff".
  EXPECT_EQ(k.add_generic_password(service, "acct", bytes("two")).code, kDuplicateItem);
  ASSERT_TRUE(k.find_generic_password(service, "acct", data).ok());
  EXPECT_EQ(data, bytes("one\xff"));
  EXPECT_EQ(k.find_generic_password(service, "other", data).code, kItemNotFound) << "the account is part of the key";

  ASSERT_TRUE(k.modify_generic_password(service, "acct", bytes("two")).ok());
  ASSERT_TRUE(k.find_generic_password(service, "acct", data).ok());
  EXPECT_EQ(data, bytes("two"));

  ASSERT_TRUE(k.delete_generic_password(service, "acct").ok());
  EXPECT_EQ(k.find_generic_password(service, "acct", data).code, kItemNotFound);
}

TEST(MemoryKeychain, GenericPasswords) {
  auto k = make_memory_keychain();
  EXPECT_TRUE(k->open().ok());
  exercise(*k, "tolvex-test");
}

TEST(KeychainDefault, TestsCanInstallTheirOwn) {
  auto mine = make_memory_keychain();
  set_domain_default_for_testing(mine);
  KeychainStatus status;
  EXPECT_EQ(copy_domain_default(status), mine);
  EXPECT_TRUE(status.ok());
  // Clearing with nullptr restores the normal choice, so the next copy is no longer the installed
  // memory keychain.
  set_domain_default_for_testing(nullptr);
  EXPECT_NE(copy_domain_default(status), mine);
}

// Runs against a real Secret Service only inside the private session bus that with_secret_service.sh starts
// (never against the user's own keyring); elsewhere it skips.
TEST(SecretService, GenericPasswords) {
  // Both variables are needed, so a plain developer session bus is never used.
  if (!std::getenv("TOLVEX_PRIVATE_SECRET_SERVICE") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no private session bus";
  KeychainStatus status;
  auto k = open_secret_service(status);
  if (!k) GTEST_SKIP() << "no Secret Service: " << status.description;
  exercise(*k, "tolvex-integration-test");

  KeychainStatus chosen;
  auto machine = copy_domain_default(chosen);
  ASSERT_TRUE(chosen.ok());
  std::vector<std::uint8_t> data;
  // Written through the domain default but read and deleted through k, which holds only if both
  // reach the same store; the delete lets a later run start from not-found again.
  ASSERT_TRUE(machine->add_generic_password("tolvex-integration-test", "default", bytes("via default")).ok());
  ASSERT_TRUE(k->find_generic_password("tolvex-integration-test", "default", data).ok())
      << "the default keychain is the Secret Service when the bus offers one";
  EXPECT_EQ(data, bytes("via default"));
  EXPECT_TRUE(k->delete_generic_password("tolvex-integration-test", "default").ok());
}

}  // namespace
}  // namespace tolvex::platform::keychain
