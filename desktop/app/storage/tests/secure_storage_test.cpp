/*
 * Exercises SecureStorage over an in-memory secret store that can be told to fail and that counts
 * how often it is asked. Values go through the storage object, while peek, write and accesses look
 * at the store behind it, which shows what is cached and what is persisted. A second object made
 * over the same store plays the part of a restarted process. The tests cover the access token, the
 * refresh token, other keys, the device id, sign-out, error texts and logging.
 */
#include <gtest/gtest.h>
#include "common/result.hpp"

#include <common/log.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "tavrin/storage/device_id.hpp"
#include "tavrin/storage/secure_storage.hpp"

namespace ss = tavrin_app_lib::secure_storage;

namespace {

// The store outlives each SecureStorage made from it within a test, so whatever a new object still
// finds must have come from the store and not from memory.
struct Fixture : ::testing::Test {
  std::shared_ptr<ss::MemorySecretStore> store = ss::make_memory_store();
  int machine_id_calls = 0;
  common::Expected<std::string, std::string> machine_id = std::string("3d1219c7c4c5404aaa1f6d2a48adfda4");

  // The callback reads machine_id when it is called, not when the object is made, so a test can
  // change the outcome afterwards. It captures this, so the storage must not outlive the fixture.
  std::unique_ptr<ss::SecureStorage> make() {
    return std::make_unique<ss::SecureStorage>(store, [this]() {
      ++machine_id_calls;
      return machine_id;
    });
  }
};

TEST_F(Fixture, AccessTokenLivesInMemoryOnlyAndDiesWithTheProcess) {
  ASSERT_TRUE(store->write(ss::kService, "access-token", "legacy-item"));  // left by an earlier version
  // Taken after the seeding write, so that any later difference comes from the storage object
  // alone.
  const int before = store->accesses();
  {
    auto storage = make();
    ASSERT_TRUE(storage->set_secure("access-token", "at-1"));
    EXPECT_EQ(storage->get_secure("access-token").value(), "at-1");
    EXPECT_EQ(store->accesses(), before);
    EXPECT_EQ(store->peek(ss::kService, "access-token"), "legacy-item");
  }
  auto restarted = make();
  EXPECT_EQ(restarted->get_secure("access-token").value(), std::nullopt);  // the old item is never read
  // Removing the old item is a separate step: neither setting nor reading the access token touches
  // it.
  restarted->purge_legacy_access_token();
  EXPECT_EQ(store->peek(ss::kService, "access-token"), std::nullopt);
  restarted->purge_legacy_access_token();  // nothing left: quietly done
}

TEST_F(Fixture, RefreshTokenIsReadFromTheStoreOnceThenFromMemory) {
  auto storage = make();
  // Missing: nothing, and the next read asks the store again.
  EXPECT_EQ(storage->get_secure("refresh-token").value(), std::nullopt);
  // A miss is not remembered, which is why an item created later by another program is found
  // without a restart.
  const int after_miss = store->accesses();
  EXPECT_EQ(storage->get_secure("refresh-token").value(), std::nullopt);
  EXPECT_EQ(store->accesses(), after_miss + 1);

  // Made outside the application: read once, then served from the cache.
  ASSERT_TRUE(store->write(ss::kService, "refresh-token", "rt-outside"));
  EXPECT_EQ(storage->get_secure("refresh-token").value(), "rt-outside");
  const int after_hit = store->accesses();
  EXPECT_EQ(storage->get_secure("refresh-token").value(), "rt-outside");
  EXPECT_EQ(store->accesses(), after_hit);

  ASSERT_TRUE(storage->set_secure("refresh-token", "rt-2"));
  EXPECT_EQ(store->peek(ss::kService, "refresh-token"), "rt-2");
  // The new object has an empty cache, so this value can only come from the store.
  EXPECT_EQ(make()->get_secure("refresh-token").value(), "rt-2");  // survives a restart
}

TEST_F(Fixture, OtherKeysAreNotCached) {
  auto storage = make();
  ASSERT_TRUE(storage->set_secure("webhook-secret", "w"));
  // Written behind the back of the storage object: a cached copy would still give "w" below.
  ASSERT_TRUE(store->write(ss::kService, "webhook-secret", "changed"));
  EXPECT_EQ(storage->get_secure("webhook-secret").value(), "changed");
  ASSERT_TRUE(storage->delete_secure("webhook-secret"));
  ASSERT_TRUE(storage->delete_secure("webhook-secret"));  // no item: still success
  // Key names are compared with regard to case, so a different spelling is not an auth key.
  EXPECT_FALSE(ss::is_auth_key("Refresh-Token"));
  EXPECT_TRUE(ss::is_auth_key("refresh-token"));
}

TEST_F(Fixture, StoreFailuresCarryTheKeyAndTheStoreText) {
  auto storage = make();
  ASSERT_TRUE(storage->set_secure("refresh-token", "good"));
  store->fail_with("boom");
  EXPECT_EQ(storage->set_secure("refresh-token", "bad").error().message(), "保存密钥失败 [refresh-token]: boom");
  // The cache may change only after the store has accepted the write. Updating it first would
  // leave "bad" in memory while the store still holds "good".
  EXPECT_EQ(storage->get_secure("refresh-token").value(), "good");  // the cache was left as it was
  EXPECT_EQ(storage->get_secure("other").error().message(), "读取密钥失败 [other]: boom");
  EXPECT_EQ(storage->delete_secure("refresh-token").error().message(), "删除密钥失败 [refresh-token]: boom");
  // The empty key is reported ahead of the store failure, which is still switched on here.
  EXPECT_EQ(storage->set_secure("", "x").error().message(), "创建密钥链条目失败 []: empty service or account");
  storage->clear_all_auth_keys();  // never fails, even when the store does
  EXPECT_EQ(storage->get_secure("access-token").value(), std::nullopt);
}

// A stored refresh token is the sign-in; a store with no keyring service behind it holds none (signed
// out, not an error), while any other failure of the store stays an error.
TEST_F(Fixture, TheSignInCheckReadsAMissingKeyringAsSignedOut) {
  auto storage = make();
  EXPECT_EQ(storage->has_refresh_token().value(), false);
  ASSERT_TRUE(store->write(ss::kService, "refresh-token", "rt"));
  EXPECT_EQ(make()->has_refresh_token().value(), true);

  // The second argument marks the store as unavailable rather than failing in some other way. Only
  // this kind of failure counts as signed out.
  store->fail_with(ss::no_keyring_text("Cannot autolaunch D-Bus without X11 $DISPLAY"), true);
  // Each check uses a new object, because a refresh token cached by an earlier read would answer
  // without asking the store.
  EXPECT_EQ(make()->has_refresh_token().value(), false);
  // Reading the token itself stays an error under the same failure, so the user can be told why
  // signing in does not work.
  const std::string read = make()->get_secure("refresh-token").error().message();
  EXPECT_TRUE(read.starts_with("读取密钥失败 [refresh-token]: no keyring service (Secret Service) is running")) << read;
  EXPECT_NE(read.find("signing in needs one"), std::string::npos) << read;
  EXPECT_NE(read.find("Cannot autolaunch D-Bus"), std::string::npos) << read;

  store->fail_with("the collection is locked");
  EXPECT_EQ(make()->has_refresh_token().error().message(), "读取密钥失败 [refresh-token]: the collection is locked");
}

TEST_F(Fixture, WithoutAStoreSignInSecretsFailButTheAccessTokenWorks) {
  // This changes the shared default and leaves it empty. The other tests here are not affected,
  // since they hand their own store to the constructor.
  ss::set_default_store(nullptr);
  ss::SecureStorage storage;
  EXPECT_EQ(storage.set_secure("refresh-token", "x").error().message(),
            "创建密钥链条目失败 [refresh-token]: no secret store installed");
  EXPECT_TRUE(storage.set_secure("access-token", "a"));
  EXPECT_EQ(storage.get_secure("refresh-token").error().message(),
            "创建密钥链条目失败 [refresh-token]: no secret store installed");
}

TEST_F(Fixture, SignOutEmptiesEverything) {
  auto storage = make();
  storage->clear_all_auth_keys();  // nothing stored yet
  ASSERT_TRUE(storage->set_secure("access-token", "a"));
  ASSERT_TRUE(storage->set_secure("refresh-token", "r"));
  ASSERT_TRUE(storage->get_device_id());
  storage->clear_all_auth_keys();
  EXPECT_EQ(storage->get_secure("access-token").value(), std::nullopt);
  EXPECT_EQ(storage->get_secure("refresh-token").value(), std::nullopt);
  EXPECT_EQ(store->peek(ss::kService, "refresh-token"), std::nullopt);
  ASSERT_TRUE(storage->get_device_id());
  // One call before and one after the sign-out: clearing the auth keys also drops the remembered
  // device id, so it is worked out again.
  EXPECT_EQ(machine_id_calls, 2);
}

// A sign-out the keyring does not carry out (it refused, or did not answer) is refused with why, and
// the sign-in stays as it was, in memory too: the keyring would give it back once it answers again.
// Once the keyring answers, the sign-out is done.
TEST_F(Fixture, ASignOutTheKeyringDidNotCarryOutIsRefusedAndChangesNothing) {
  auto storage = make();
  ASSERT_TRUE(storage->set_secure("access-token", "a"));
  ASSERT_TRUE(storage->set_secure("refresh-token", "r"));
  // Unlike the sign-in check, sign-out treats an unavailable keyring as a failure too, so both
  // kinds must give the same result.
  for (const bool unavailable : {true, false}) {
    SCOPED_TRACE(unavailable ? "no answer" : "refused");
    store->fail_with("no answer within 5 s", unavailable);
    auto refused = storage->sign_out();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "未能退出登录: 删除密钥失败 [refresh-token]: no answer within 5 s");
    // The store is failing, so this answer comes from memory. It holds only if the store's item is
    // deleted before the cached tokens are cleared.
    EXPECT_EQ(storage->get_secure("refresh-token").value(), "r");
    EXPECT_EQ(storage->get_secure("access-token").value(), "a");
    EXPECT_EQ(storage->has_refresh_token().value(), true);
    EXPECT_EQ(store->peek(ss::kService, "refresh-token"), "r");
  }
  // An empty value switches the failure off again.
  store->fail_with(std::nullopt);
  ASSERT_TRUE(storage->sign_out());
  EXPECT_EQ(storage->get_secure("access-token").value(), std::nullopt);
  EXPECT_EQ(storage->has_refresh_token().value(), false);
  EXPECT_EQ(store->peek(ss::kService, "refresh-token"), std::nullopt);
  ASSERT_TRUE(storage->sign_out());  // nothing left: done again
}

TEST_F(Fixture, DeviceIdIsHashedOnceAndFailuresAreNotKept) {
  auto storage = make();
  machine_id = std::unexpected(std::string("/etc/machine-id: No such file or directory"));
  EXPECT_EQ(storage->get_device_id().error().message(), "读取 Machine ID 失败: /etc/machine-id: No such file or directory");
  machine_id = std::string("3d1219c7c4c5404aaa1f6d2a48adfda4");
  const auto id = storage->get_device_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, ss::sha256_hex("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_EQ(storage->get_device_id().value(), *id);
  // Three requests, two calls: the first failed and was not kept, the second succeeded, and the
  // third was answered from memory.
  EXPECT_EQ(machine_id_calls, 2);
}

TEST_F(Fixture, NoLogLineCarriesASecret) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The most detailed level lets every message through to the sink.
  common::log::set_level(common::log::Level::Trace);
  common::log::set_sink([&](common::log::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(mutex);
    lines.emplace_back(message);
  });
  {
    auto storage = make();
    (void)storage->set_secure("access-token", "SECRET-A");
    (void)storage->set_secure("refresh-token", "SECRET-R");
    (void)storage->get_secure("refresh-token");
    (void)make()->get_secure("refresh-token");
    // Error paths build messages of their own, so a refused write and a refused delete are logged
    // as well.
    store->fail_with("write refused");
    (void)storage->set_secure("refresh-token", "SECRET-X");
    storage->clear_all_auth_keys();
  }
  // The sink refers to the local mutex and lines, so it has to be removed before they go out of
  // scope.
  common::log::set_sink({});
  common::log::set_level(common::log::Level::Info);
  // Without any captured line the loop below would pass without having checked anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
