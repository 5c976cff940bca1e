/*
 * Implements the keychain with two backends behind one interface: a mutex-guarded map that lasts
 * for the process, and the Secret Service reached through libsecret, whose items are matched by
 * service and account attributes. from_error maps Secret Service errors to keychain status codes.
 * copy_domain_default first checks a test override; otherwise it picks a backend once per process
 * by probing the session bus, and returns it with the status of its open().
 */
#include "platform/keychain/keychain.hpp"

#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <utility>

namespace tolvex::platform::keychain {
namespace {

constexpr int kBusCallTimeoutMs = 2000;
constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

class MemoryKeychain final : public Keychain {
 public:
  KeychainStatus find_generic_password(std::string_view service, std::string_view account,
                                       std::vector<std::uint8_t>& data) override {
    // Each call holds the lock for its whole body, so calls from several threads do not
    // interleave.
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return make_status(kItemNotFound);
    data = it->second;
    return {};
  }
  KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    // emplace leaves an existing item untouched and reports that it exists, which gives
    // kDuplicateItem without overwriting.
    if (!items_.emplace(key(service, account), std::vector<std::uint8_t>(data.begin(), data.end())).second)
      return make_status(kDuplicateItem);
    return {};
  }
  KeychainStatus modify_generic_password(std::string_view service, std::string_view account,
                                         std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return make_status(kItemNotFound);
    it->second.assign(data.begin(), data.end());
    return {};
  }
  KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (items_.erase(key(service, account)) == 0) return make_status(kItemNotFound);
    return {};
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
};

const SecretSchema* schema() {
  // The schema's two string attributes carry service and account on every lookup, store and clear.
  // The null-named entry ends the attribute list.
  static const SecretSchema s = {
      "im.tolvex.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The keychain status a Secret Service error stands for, with the service's message as its description.
KeychainStatus from_error(GError* error) {
  // Errors outside the listed cases stay kInternalComponent. A D-Bus error, or an I/O error other
  // than cancellation, means the service could not be reached.
  OSStatus code = kInternalComponent;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    code = kInteractionNotAllowed;
  } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    code = kNoSuchKeychain;
  } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
    code = kUserCanceled;
  } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
    code = kNotAvailable;
  }
  // Takes ownership of the error and frees it, so callers must not touch it afterwards. The
  // service's own message is kept when there is one.
  KeychainStatus status{code, error->message ? error->message : status_description(code)};
  g_error_free(error);
  return status;
}

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainStatus find_generic_password(std::string_view service, std::string_view account,
                                       std::vector<std::uint8_t>& data) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    // A blocking libsecret call on the default session that matches on the schema's service and
    // account attributes.
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return from_error(error);
    // No error and no value means nothing matched.
    if (!value) return make_status(kItemNotFound);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    data.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    // The bytes are copied into data before the value is released.
    secret_value_unref(value);
    return {};
  }

  KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> data) override {
    std::vector<std::uint8_t> existing;
    // Add looks first: an existing item gives kDuplicateItem, and only kItemNotFound goes on to
    // store. Any other failure, such as a locked collection, is passed back unchanged.
    auto found = find_generic_password(service, account, existing);
    if (found.ok()) return make_status(kDuplicateItem);
    if (found.code != kItemNotFound) return found;
    return store(service, account, data);
  }

  KeychainStatus modify_generic_password(std::string_view service, std::string_view account,
                                         std::span<const std::uint8_t> data) override {
    std::vector<std::uint8_t> existing;
    auto found = find_generic_password(service, account, existing);
    // Stores only over an item that already exists, which keeps the kItemNotFound contract that
    // store alone would not.
    if (!found.ok()) return found;
    return store(service, account, data);
  }

  KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return from_error(error);
    // FALSE without an error means no item matched the attributes.
    if (!removed) return make_status(kItemNotFound);
    return {};
  }

 private:
  // The Secret Service replaces an item with the same attributes, so storing is both add and modify.
  KeychainStatus store(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
    std::string s(service), a(account);
    // The label the service shows: "chat (alice)" for service "chat" and account "alice".
    std::string label = s + " (" + a + ")";
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                      "service", s.c_str(), "account", a.c_str(), nullptr);
    // Released on both paths, before the error check.
    secret_value_unref(value);
    if (error) return from_error(error);
    return {};
  }
};

// True when the session bus answers and has, or can start, a Secret Service.
bool bus_has_secret_service(KeychainStatus& status) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    // from_error supplies the message. The code is then forced to kNotAvailable, since without a
    // bus there is no keychain at all.
    status = from_error(error);
    status.code = kNotAvailable;
    return false;
  }
  // Errors from a bus call are dropped, and a null reply just counts as not found for that check.
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &e);
    if (e) g_error_free(e);
    return reply;
  };
  bool found = false;
  // A running owner of the name is enough. Otherwise the bus's activatable names are searched,
  // since the service can be started on demand.
  if (GVariant* reply = ask("NameHasOwner", g_variant_new("(s)", kSecretsBusName))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
    g_variant_unref(reply);
  }
  if (!found) {
    if (GVariant* reply = ask("ListActivatableNames", nullptr)) {
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      const gchar* name = nullptr;
      while (g_variant_iter_next(names, "&s", &name))
        if (g_strcmp0(name, kSecretsBusName) == 0) found = true;
      g_variant_iter_free(names);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  // On success the caller's status is left as it was. On failure it names the missing service.
  if (!found) status = {kNotAvailable, "the session bus has no Secret Service"};
  return found;
}

std::mutex& default_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Keychain>& test_default() {
  static std::shared_ptr<Keychain> k;
  return k;
}

}  // namespace

std::string status_description(OSStatus code) {
  switch (code) {
    case kSuccess: return "success";
    case kUserCanceled: return "the request was cancelled";
    case kParam: return "an argument was not valid";
    case kInternalComponent: return "the keychain service failed";
    case kNotAvailable: return "the keychain is not available";
    case kReadOnly: return "the keychain is read-only";
    case kAuthFailed: return "the keychain refused the credentials";
    case kNoSuchKeychain: return "the keychain does not exist";
    case kInvalidKeychain: return "the keychain is damaged";
    case kDuplicateItem: return "the item exists already";
    case kItemNotFound: return "no such item";
    case kInteractionNotAllowed: return "the keychain is locked and may not ask the user";
    // Unknown codes give their number, so -1 gives "keychain status -1".
    default: return "keychain status " + std::to_string(code);
  }
}

KeychainStatus make_status(OSStatus code) { return {code, status_description(code)}; }

std::shared_ptr<Keychain> make_memory_keychain() { return std::make_shared<MemoryKeychain>(); }

std::shared_ptr<Keychain> open_secret_service(KeychainStatus& status) {
  // Cleared first, so a success reports kSuccess with no text.
  status = {};
  if (!bus_has_secret_service(status)) return nullptr;
  return std::make_shared<SecretServiceKeychain>();
}

std::shared_ptr<Keychain> copy_domain_default(KeychainStatus& status) {
  std::shared_ptr<Keychain> keychain;
  {
    std::lock_guard lock(default_mutex());
    // The override is copied under the lock and used outside it, so a test that swaps it mid-call
    // does not affect a caller that already holds one.
    keychain = test_default();
  }
  if (!keychain) {
    // The static is initialised once, even with concurrent first callers. When there is no Secret
    // Service it falls back to memory, and the reason is discarded.
    static const std::shared_ptr<Keychain> machine = [] {
      KeychainStatus ignored;
      if (auto service = open_secret_service(ignored)) return service;
      return make_memory_keychain();
    }();
    keychain = machine;
  }
  // Neither backend here overrides open(), so both report success; a test keychain can report
  // otherwise.
  status = keychain->open();
  return keychain;
}

void set_domain_default_for_testing(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(default_mutex());
  // Passing null clears the override, and later calls return to the machine's choice.
  test_default() = std::move(keychain);
}

}  // namespace tolvex::platform::keychain
