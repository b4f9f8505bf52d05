/*
 * Holds the process-wide default secret store, words the messages about a missing keyring and
 * provides a store that keeps its secrets in a map in memory. The default is handed in and out as
 * a shared pointer under one mutex. The two message functions depend on each other: for_sign_out
 * looks for the exact text no_keyring_text produces. In the memory store, read, write and remove
 * first count the access, then report a failure set by fail_with, and only then touch the map.
 */
#include "tavrin/storage/secret_store.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

namespace tavrin_app_lib::secure_storage {

namespace {

std::mutex g_default_mutex;
std::shared_ptr<SecretStore> g_default_store;

}  // namespace

// Callers that already fetched the old store keep it alive through their own pointer. If this was
// the last one, the old store is destroyed while the mutex is held, so its destructor must not
// call default_store.
void set_default_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_default_mutex);
  g_default_store = std::move(store);
}

namespace {
constexpr std::string_view kNoKeyring = "no keyring service (Secret Service) is running";
constexpr std::string_view kKeyrings = "(such as gnome-keyring, or KeePassXC with its Secret Service integration)";
}  // namespace

std::string no_keyring_text(std::string_view detail) {
  std::string text = fmt::format("{}, and signing in needs one to keep the sign-in: start one {} in this session and sign in again",
                                 kNoKeyring, kKeyrings);
  if (!detail.empty()) text += " (" + std::string(detail) + ")";
  return text;
}

// Searches for the message without detail, so text around it survives: "X: " + message + " (d)"
// keeps "X: " in front and " (d)" behind. Text without the message comes back unchanged.
std::string for_sign_out(std::string_view text) {
  const std::string sign_in = no_keyring_text({});
  const std::size_t at = text.find(sign_in);
  if (at == std::string_view::npos) return std::string(text);
  return fmt::format("{}{}, and the sign-in it keeps stays there until it is removed: start the keyring {} in this session "
                     "and sign out again{}",
                     text.substr(0, at), kNoKeyring, kKeyrings, text.substr(at + sign_in.size()));
}

std::shared_ptr<SecretStore> default_store() {
  std::lock_guard lock(g_default_mutex);
  return g_default_store;
}

struct MemorySecretStore::Impl {
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<std::string> failure;
  // Passed on only together with failure; without a failure text it has no effect.
  bool unavailable = false;
  int accesses = 0;
};

MemorySecretStore::MemorySecretStore() : impl_(std::make_unique<Impl>()) {}
MemorySecretStore::~MemorySecretStore() = default;

std::shared_ptr<MemorySecretStore> make_memory_store() { return std::make_shared<MemorySecretStore>(); }

// Checks the names only. It neither counts as an access nor reports a set failure, which shows up
// at the following read, write or remove.
common::Expected<void, StoreError> MemorySecretStore::open(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return std::unexpected(StoreError{"empty service or account"});
  return {};
}

common::Expected<std::optional<std::string>, StoreError> MemorySecretStore::read(std::string_view service,
                                                                              std::string_view account) {
  std::lock_guard lock(impl_->mutex);
  ++impl_->accesses;
  if (impl_->failure) return std::unexpected(StoreError{*impl_->failure, impl_->unavailable});
  auto it = impl_->items.find({std::string(service), std::string(account)});
  // A missing item is a success with an empty optional, not an error.
  if (it == impl_->items.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

common::Expected<void, StoreError> MemorySecretStore::write(std::string_view service, std::string_view account,
                                                         std::string_view secret) {
  std::lock_guard lock(impl_->mutex);
  ++impl_->accesses;
  if (impl_->failure) return std::unexpected(StoreError{*impl_->failure, impl_->unavailable});
  impl_->items[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

common::Expected<bool, StoreError> MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(impl_->mutex);
  ++impl_->accesses;
  if (impl_->failure) return std::unexpected(StoreError{*impl_->failure, impl_->unavailable});
  return impl_->items.erase({std::string(service), std::string(account)}) > 0;
}

// Passing nullopt ends the failure; the stored items are untouched throughout.
void MemorySecretStore::fail_with(std::optional<std::string> text, bool unavailable) {
  std::lock_guard lock(impl_->mutex);
  impl_->failure = std::move(text);
  impl_->unavailable = unavailable;
}

int MemorySecretStore::accesses() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accesses;
}

// Ignores a set failure and does not raise the access count, so looking does not disturb either.
std::optional<std::string> MemorySecretStore::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->items.find({std::string(service), std::string(account)});
  if (it == impl_->items.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin_app_lib::secure_storage
