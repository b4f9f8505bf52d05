// Secure storage: the sign-in secrets and the device identity.
//
// The refresh token is kept in the secret store (service "TavrinApp", the key as account) and cached
// in memory; the access token lives in memory only and never reaches the store. The device identity
// is the SHA-256 of the machine identifier, in lower-case hexadecimal, computed once per sign-in.
//
// Every function is synchronous and may block on the store; call it from a blocking thread.
// Failures are application errors of kind Other; the message names the key and the store's text.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/storage/secret_store.hpp"

namespace tavrin_app_lib::secure_storage {

inline constexpr std::string_view kService = "TavrinApp";
inline constexpr std::string_view kAccessToken = "access-token";
inline constexpr std::string_view kRefreshToken = "refresh-token";

// "access-token" and "refresh-token", compared exactly.
bool is_auth_key(std::string_view key);

// Where the machine identifier comes from; returns its text exactly as the identity hashes it.
using MachineIdSource = std::function<common::Expected<std::string, std::string>()>;

// The secure storage over one secret store. The process-wide instance is used by the free functions
// below; tests build their own over a memory store.
class SecureStorage {
public:
  // store == nullptr: the process-wide default store at the time of each call.
  explicit SecureStorage(std::shared_ptr<SecretStore> store = nullptr, MachineIdSource machine_id = {});
  ~SecureStorage();
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;

  error::Result<std::optional<std::string>> get_secure(std::string_view key);
  error::Result<void> set_secure(std::string_view key, std::string_view value);
  error::Result<void> delete_secure(std::string_view key);
  // Whether a refresh token is stored. False also when no keyring service runs (nothing can be
  // stored then); other failures of the store are errors, as for get_secure.
  error::Result<bool> has_refresh_token();
  // Sign-out: empties both caches and deletes the stored refresh token. Never fails: a deletion that
  // fails is only logged.
  void clear_all_auth_keys();
  // The sign-out a user asks for: as clear_all_auth_keys, but when the stored refresh token could not
  // be deleted (the keyring refused or did not answer) the sign-in is kept as it was, caches included,
  // and the failure is returned, for the sign-in would come back once the keyring answers again.
  error::Result<void> sign_out();
  error::Result<std::string> get_device_id();
  // Deletes an "access-token" item left in the store by earlier versions; failures are only logged.
  void purge_legacy_access_token();

private:
  // `keep_when_kept`: a refresh token the keyring still holds keeps the sign-in (sign_out).
  error::Result<void> clear_auth_keys(bool keep_when_kept);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

SecureStorage& process_storage();

inline error::Result<std::optional<std::string>> get_secure(std::string_view key) {
  return process_storage().get_secure(key);
}
inline error::Result<void> set_secure(std::string_view key, std::string_view value) {
  return process_storage().set_secure(key, value);
}
inline error::Result<void> delete_secure(std::string_view key) {
  return process_storage().delete_secure(key);
}
inline error::Result<bool> has_refresh_token() { return process_storage().has_refresh_token(); }
inline void clear_all_auth_keys() { process_storage().clear_all_auth_keys(); }
inline error::Result<void> sign_out() { return process_storage().sign_out(); }
inline error::Result<std::string> get_device_id() { return process_storage().get_device_id(); }
inline void purge_legacy_access_token() { process_storage().purge_legacy_access_token(); }

// Signed in means a refresh token is stored. A store failure counts as not signed in.
bool is_signed_in();

// Makes the Secret Service the process-wide default store; start-up calls it before anything else
// touches a secret.
void install_keychain_store();

}  // namespace tavrin_app_lib::secure_storage
