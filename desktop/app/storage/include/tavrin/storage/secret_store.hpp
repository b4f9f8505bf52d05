// The secret store behind secure storage: items keyed by a service and an account.
// On Linux the store is the Secret Service reached through libsecret; tests use the in-memory store.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrin_app_lib::secure_storage {

// A failed store operation: the store's own error text.
struct StoreError {
  std::string text;
  // No keyring service runs to ask (no session bus, or none that provides the Secret Service): the
  // text says so; nothing could be stored or found.
  bool unavailable = false;
};

// The text of a store that cannot be reached; `detail` is the system's own reason.
std::string no_keyring_text(std::string_view detail);
// `text` as a sign-out's refusal tells it: where it holds no_keyring_text, that part says that the
// keyring keeps the sign-in until the user starts it and signs out again; the rest is kept as it is.
std::string for_sign_out(std::string_view text);

// One item of the store, like a keychain entry handle: it names an item that may or may not exist.
class SecretStore {
public:
  virtual ~SecretStore() = default;

  // Checks that an item can be addressed at all (the "open the entry" step). Fails for an empty
  // service or account, or when the store cannot be reached.
  virtual common::Expected<void, StoreError> open(std::string_view service, std::string_view account) = 0;
  // The secret, nothing when no such item exists.
  virtual common::Expected<std::optional<std::string>, StoreError> read(std::string_view service,
                                                                     std::string_view account) = 0;
  // Creates or replaces the item.
  virtual common::Expected<void, StoreError> write(std::string_view service, std::string_view account,
                                                std::string_view secret) = 0;
  // true when an item was deleted, false when there was none.
  virtual common::Expected<bool, StoreError> remove(std::string_view service, std::string_view account) = 0;
};

// A store that keeps its items in memory only; for tests. It can be told to fail.
class MemorySecretStore;
std::shared_ptr<MemorySecretStore> make_memory_store();

class MemorySecretStore : public SecretStore {
public:
  common::Expected<void, StoreError> open(std::string_view service, std::string_view account) override;
  common::Expected<std::optional<std::string>, StoreError> read(std::string_view service,
                                                             std::string_view account) override;
  common::Expected<void, StoreError> write(std::string_view service, std::string_view account,
                                        std::string_view secret) override;
  common::Expected<bool, StoreError> remove(std::string_view service, std::string_view account) override;

  // Test controls: every later operation fails with this text (nullopt: works again); `unavailable`
  // makes the failure that of a store with no keyring service behind it.
  void fail_with(std::optional<std::string> text, bool unavailable = false);
  // Number of read/write/remove calls that reached the store.
  int accesses() const;
  // Direct look at an item, not counted as an access.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;

  MemorySecretStore();
  ~MemorySecretStore() override;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Secret Service store (libsecret). Items carry the attributes "service" and "account" and are
// written to the default collection. There is no fallback: when no Secret Service answers, every
// operation fails.
std::shared_ptr<SecretStore> make_libsecret_store();

// The process-wide default store that secure storage uses; start-up installs the Secret Service store.
void set_default_store(std::shared_ptr<SecretStore> store);
std::shared_ptr<SecretStore> default_store();

}  // namespace tavrin_app_lib::secure_storage
