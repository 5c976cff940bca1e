// Generic passwords (service, account) in the user's default keychain, answering with the keychain's status
// codes. The default keychain is the Secret Service when the session bus offers one, else a store in memory
// for the life of the process (never a file). Calls block; callers serialise them and keep them off async
// workers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::platform::keychain {

using OSStatus = std::int32_t;

inline constexpr OSStatus kSuccess = 0;
inline constexpr OSStatus kUserCanceled = -128;
inline constexpr OSStatus kParam = -50;
inline constexpr OSStatus kInternalComponent = -2070;
inline constexpr OSStatus kNotAvailable = -25291;
inline constexpr OSStatus kReadOnly = -25292;
inline constexpr OSStatus kAuthFailed = -25293;
inline constexpr OSStatus kNoSuchKeychain = -25294;
inline constexpr OSStatus kInvalidKeychain = -25295;
inline constexpr OSStatus kDuplicateItem = -25299;
inline constexpr OSStatus kItemNotFound = -25300;
inline constexpr OSStatus kInteractionNotAllowed = -25308;

// A status with the keychain's description of it.
struct KeychainStatus {
  OSStatus code = kSuccess;
  std::string description;
  bool ok() const { return code == kSuccess; }
};

// The description this keychain gives a status that carries no text of its own.
std::string status_description(OSStatus code);
KeychainStatus make_status(OSStatus code);

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Whether the keychain can be used at all (what opening the default keychain reports).
  virtual KeychainStatus open() { return {}; }
  // kItemNotFound when there is no such item.
  virtual KeychainStatus find_generic_password(std::string_view service, std::string_view account,
                                               std::vector<std::uint8_t>& data) = 0;
  // kDuplicateItem when the item exists.
  virtual KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                              std::span<const std::uint8_t> data) = 0;
  // Replaces an existing item's data; kItemNotFound when there is none.
  virtual KeychainStatus modify_generic_password(std::string_view service, std::string_view account,
                                                 std::span<const std::uint8_t> data) = 0;
  // kItemNotFound when there is no such item.
  virtual KeychainStatus delete_generic_password(std::string_view service, std::string_view account) = 0;
};

// The user's default keychain: `status` tells whether it could be opened. Chosen once per process.
std::shared_ptr<Keychain> copy_domain_default(KeychainStatus& status);
// Replaces what copy_domain_default answers (a fake in tests; none restores the machine's choice).
void set_domain_default_for_testing(std::shared_ptr<Keychain> keychain);

// The backends, for the code that picks one and for tests.
std::shared_ptr<Keychain> make_memory_keychain();
// The Secret Service on the session bus, or none (with the reason in `status`) when the bus has none.
std::shared_ptr<Keychain> open_secret_service(KeychainStatus& status);

}  // namespace tolvex::platform::keychain
