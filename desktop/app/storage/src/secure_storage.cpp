/*
 * Puts an in-memory cache for the two auth tokens in front of a secret store and derives the
 * device id from the machine id. The access token is kept in memory only, while other keys are
 * written to the store; the refresh token is cached as well after a successful read or write.
 * Signing out empties the caches first, then deletes the stored refresh token, and puts the tokens
 * back if that fails. The token lock covers only work on the map, not calls into the store, so a
 * slow keyring does not block cached reads.
 */
#include "common/result.hpp"
#include "tavrin/storage/secure_storage.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "log.hpp"
#include "tavrin/storage/device_id.hpp"

namespace tavrin_app_lib::secure_storage {

namespace log = storage_detail;
using storage_detail::kSecureTarget;

namespace {
std::unexpected<error::Error> fail(std::string text) { return std::unexpected(error::Error::other(std::move(text))); }
}  // namespace

bool is_auth_key(std::string_view key) { return key == kAccessToken || key == kRefreshToken; }

struct SecureStorage::Impl {
  // When set, it is used instead of the process default. When null, the default is looked up on
  // each call, so a store installed later is picked up.
  std::shared_ptr<SecretStore> fixed_store;
  MachineIdSource machine_id;

  std::shared_mutex token_mutex;
  // std::less<> lets find take a string_view without building a string for each lookup.
  std::map<std::string, std::string, std::less<>> tokens;

  std::mutex device_mutex;
  std::optional<std::string> device_id;

  // The store at the time of the call, or the reason there is none.
  error::Result<std::shared_ptr<SecretStore>> open(std::string_view key) {
    auto store = fixed_store ? fixed_store : default_store();
    if (!store) return fail(fmt::format("创建密钥链条目失败 [{}]: {}", key, "no secret store installed"));
    if (auto opened = store->open(kService, key); !opened)
      return fail(fmt::format("创建密钥链条目失败 [{}]: {}", key, opened.error().text));
    return store;
  }

  std::optional<std::string> cached(std::string_view key) {
    std::shared_lock lock(token_mutex);
    auto it = tokens.find(key);
    if (it == tokens.end()) return std::nullopt;
    // Returns a copy, because the entry may be replaced or erased once the lock is released.
    return it->second;
  }
  void cache(std::string_view key, std::string_view value) {
    std::unique_lock lock(token_mutex);
    tokens.insert_or_assign(std::string(key), std::string(value));
  }
  void uncache(std::string_view key) {
    std::unique_lock lock(token_mutex);
    if (auto it = tokens.find(key); it != tokens.end()) tokens.erase(it);
  }
};

SecureStorage::SecureStorage(std::shared_ptr<SecretStore> store, MachineIdSource machine_id)
    : impl_(std::make_unique<Impl>()) {
  impl_->fixed_store = std::move(store);
  impl_->machine_id = machine_id ? std::move(machine_id) : MachineIdSource([] { return read_machine_id(); });
}

SecureStorage::~SecureStorage() = default;

error::Result<std::optional<std::string>> SecureStorage::get_secure(std::string_view key) {
  if (is_auth_key(key)) {
    if (auto value = impl_->cached(key)) {
      log::debug(kSecureTarget, "[SecureStorage] 从内存缓存读取: {}", key);
      return value;
    }
  }
  // Past the cache, a missing access token is simply absent: set_secure does not store it, so the
  // keyring is not asked.
  if (key == kAccessToken) return std::optional<std::string>{};

  auto store = TAVRIN_TRY(impl_->open(key));
  auto value = (store)->read(kService, key);
  if (!value) {
    log::error(kSecureTarget, "[SecureStorage] 读取密钥失败 [{}]: {}", key, value.error().text);
    return fail(fmt::format("读取密钥失败 [{}]: {}", key, value.error().text));
  }
  if (!*value) {
    log::debug(kSecureTarget, "[SecureStorage] 密钥不存在: {}", key);
    return std::optional<std::string>{};
  }
  log::debug(kSecureTarget, "[SecureStorage] 已读取密钥: {}", key);
  // Only a value that was found is cached. An absent refresh token is looked up in the store again
  // next time.
  if (is_auth_key(key)) impl_->cache(key, **value);
  return *value;
}

// Differs from get_secure in one case: if the store reports itself unavailable, the answer is
// false with a warning instead of an error. Other read failures, and a store that cannot be
// opened, are still errors.
error::Result<bool> SecureStorage::has_refresh_token() {
  if (impl_->cached(kRefreshToken)) return true;
  auto store = TAVRIN_TRY(impl_->open(kRefreshToken));
  auto value = (store)->read(kService, kRefreshToken);
  if (!value) {
    if (value.error().unavailable) {
      log::warn(kSecureTarget, "[SecureStorage] 无法读取登录状态: {}", value.error().text);
      return false;
    }
    log::error(kSecureTarget, "[SecureStorage] 读取密钥失败 [{}]: {}", kRefreshToken, value.error().text);
    return fail(fmt::format("读取密钥失败 [{}]: {}", kRefreshToken, value.error().text));
  }
  if (!*value) return false;
  impl_->cache(kRefreshToken, **value);
  return true;
}

// The store is written before the cache. If the write fails, the function returns early and the
// cache keeps the value it had, so memory does not hold a refresh token that was not saved.
error::Result<void> SecureStorage::set_secure(std::string_view key, std::string_view value) {
  if (key == kAccessToken) {
    log::debug(kSecureTarget, "[SecureStorage] 仅内存保存（不持久化）: {}", key);
  } else {
    auto store = TAVRIN_TRY(impl_->open(key));
    if (auto written = (store)->write(kService, key, value); !written) {
      log::error(kSecureTarget, "[SecureStorage] 保存密钥失败 [{}]: {}", key, written.error().text);
      return fail(fmt::format("保存密钥失败 [{}]: {}", key, written.error().text));
    }
    log::debug(kSecureTarget, "[SecureStorage] 已保存密钥: {}", key);
  }
  if (is_auth_key(key)) impl_->cache(key, value);
  return {};
}

error::Result<void> SecureStorage::delete_secure(std::string_view key) {
  // Memory is cleared before the store is tried, so the token is gone from the cache even when the
  // keyring fails.
  if (is_auth_key(key)) impl_->uncache(key);
  if (key == kAccessToken) {
    log::debug(kSecureTarget, "[SecureStorage] 仅内存删除（本就未持久化）: {}", key);
    return {};
  }
  auto store = TAVRIN_TRY(impl_->open(key));
  auto removed = (store)->remove(kService, key);
  if (!removed) {
    log::error(kSecureTarget, "[SecureStorage] 删除密钥失败 [{}]: {}", key, removed.error().text);
    return fail(fmt::format("删除密钥失败 [{}]: {}", key, removed.error().text));
  }
  if (*removed)
    log::info(kSecureTarget, "[SecureStorage] 已删除密钥: {}", key);
  else
    log::debug(kSecureTarget, "[SecureStorage] 密钥不存在（无需删除）: {}", key);
  return {};
}

// A refresh token the service rejected is dropped from memory whatever the keyring does.
void SecureStorage::clear_all_auth_keys() { (void)clear_auth_keys(false); }

// Passing true makes a failed deletion restore the tokens, so the caller stays signed in and can
// try again.
error::Result<void> SecureStorage::sign_out() { return clear_auth_keys(true); }

// Shared by both ways of clearing. keep_when_kept decides what happens if the refresh token cannot
// be deleted from the store: true puts the earlier tokens back, false leaves the cache empty. The
// device id is not put back in either case, since get_device_id can derive it again.
error::Result<void> SecureStorage::clear_auth_keys(bool keep_when_kept) {
  log::warn(kSecureTarget, "[SecureStorage] ⚠️ 开始清除所有认证密钥");
  std::map<std::string, std::string, std::less<>> held;
  {
    // The swap empties the cache in one step and keeps the old tokens for a possible restore. The
    // lock must end with this block, because delete_secure takes the same mutex, which is not
    // recursive.
    std::unique_lock lock(impl_->token_mutex);
    held.swap(impl_->tokens);
  }
  log::debug(kSecureTarget, "[SecureStorage] 已清除 token 内存缓存");
  {
    std::lock_guard lock(impl_->device_mutex);
    impl_->device_id.reset();
  }
  log::debug(kSecureTarget, "[SecureStorage] 已清除 device_id 内存缓存");
  if (auto r = delete_secure(kAccessToken); !r)
    log::warn(kSecureTarget, "[SecureStorage] ✗ 删除 access_token 失败: {}", r.error().message());
  else
    log::info(kSecureTarget, "[SecureStorage] ✓ 已删除 access_token");
  if (auto r = delete_secure(kRefreshToken); !r) {
    log::warn(kSecureTarget, "[SecureStorage] ✗ 删除 refresh_token 失败: {}", r.error().message());
    if (!keep_when_kept) return fail(r.error().message());
    // The stored sign-in is still there: the tokens held before stay, so that the process does not
    // show itself signed out while the keyring keeps the sign-in (a token set meanwhile is kept).
    {
      std::unique_lock lock(impl_->token_mutex);
      for (auto& [key, value] : held) impl_->tokens.try_emplace(key, std::move(value));
    }
    log::warn(kSecureTarget, "[SecureStorage] ✗ 未能退出登录，登录信息仍保存在密钥链中");
    // The error may carry the advice to sign in again; for_sign_out replaces it with advice that
    // fits signing out.
    return fail("未能退出登录: " + for_sign_out(r.error().message()));
  }
  log::info(kSecureTarget, "[SecureStorage] ✓ 已删除 refresh_token");
  log::warn(kSecureTarget, "[SecureStorage] ✓ 清除认证密钥完成");
  return {};
}

// The mutex is released while the machine id is read. Two first callers may both compute the id;
// the same machine id gives the same hash, so the later assignment changes nothing.
error::Result<std::string> SecureStorage::get_device_id() {
  {
    std::lock_guard lock(impl_->device_mutex);
    if (impl_->device_id) {
      log::debug(kSecureTarget, "[SecureStorage] 从内存缓存读取 device_id");
      return *impl_->device_id;
    }
  }
  log::debug(kSecureTarget, "[SecureStorage] 首次读取 device_id，正在获取系统 Machine ID...");
  auto machine_id = impl_->machine_id();
  // A failure is not remembered, so the next call reads the machine id again.
  if (!machine_id) return fail(fmt::format("读取 Machine ID 失败: {}", machine_id.error()));
  log::debug(kSecureTarget, "[SecureStorage] 读取到 Machine ID: {}", *machine_id);
  std::string id = sha256_hex(*machine_id);
  log::info(kSecureTarget, "[SecureStorage] ✓ 获取系统 Machine ID 成功");
  std::lock_guard lock(impl_->device_mutex);
  impl_->device_id = id;
  return id;
}

// Removes an access token entry from the store itself. It calls the store directly because
// delete_secure returns before reaching it for this key. The token in memory is not touched, and
// failures are only logged, so the caller is not stopped by them.
void SecureStorage::purge_legacy_access_token() {
  auto store = impl_->fixed_store ? impl_->fixed_store : default_store();
  if (!store) {
    log::warn(kSecureTarget, "[SecureStorage] 创建遗留 access-token 句柄失败: {}", "no secret store installed");
    return;
  }
  if (auto opened = store->open(kService, kAccessToken); !opened) {
    log::warn(kSecureTarget, "[SecureStorage] 创建遗留 access-token 句柄失败: {}", opened.error().text);
    return;
  }
  auto removed = store->remove(kService, kAccessToken);
  if (!removed)
    log::warn(kSecureTarget, "[SecureStorage] 清理遗留 access-token 条目失败: {}", removed.error().text);
  else if (*removed)
    log::info(kSecureTarget, "[SecureStorage] 已清理遗留的 access-token 密钥链条目");
}

void install_keychain_store() { set_default_store(make_libsecret_store()); }

// Built on the first call; C++ guarantees that concurrent first callers get the same, fully
// constructed object.
SecureStorage& process_storage() {
  static SecureStorage storage;
  return storage;
}

// A failed read counts as not signed in, just like a missing token, so the caller cannot tell the
// two apart.
bool is_signed_in() {
  auto token = get_secure(kRefreshToken);
  return token && token->has_value();
}

}  // namespace tavrin_app_lib::secure_storage
