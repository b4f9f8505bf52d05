// The Secret Service store against a real gnome-keyring (run through with-keyring.sh), and the
// behaviour when no Secret Service answers at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavrin/storage/secure_storage.hpp"
#include "test_support/support.hpp"

namespace ss = tavrin_app_lib::secure_storage;
namespace fs = std::filesystem;

namespace {

using Run = test_support::CommandResult;

// `s` quoted for /bin/sh (a temporary folder may hold a space).
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the probe in a new process (its answer or failure on standard output, the log dropped);
// env_prefix is put before it in a /bin/sh command line.
Run probe(const std::string& env_prefix, const std::string& args) {
  const std::string command = env_prefix + " '" + std::string(TAVRIN_SECRET_PROBE) + "' " + args + " 2>/dev/null";
  Run run = test_support::run_command({"sh", "-c", command});
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

TEST(Keyring, SecretSurvivesANewProcess) {
  if (!std::getenv("TAVRIN_TEST_KEYRING")) GTEST_SKIP() << "run through with-keyring.sh";
  ss::SecureStorage storage(ss::make_libsecret_store());

  ASSERT_TRUE(storage.set_secure("refresh-token", "rt-from-first-process"));
  auto read = probe("", "get refresh-token");
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "rt-from-first-process");
  EXPECT_EQ(probe("", "signed-in -").out, "yes");

  // The access token never reaches the keyring.
  ASSERT_TRUE(storage.set_secure("access-token", "at-memory-only"));
  EXPECT_EQ(probe("", "get access-token").out, "(none)");
  ASSERT_TRUE(ss::make_libsecret_store()->read(ss::kService, "access-token").value() == std::nullopt);

  // Written by another process, replaced, then deleted by sign-out.
  ASSERT_EQ(probe("", "set refresh-token rt-from-second-process").status, 0);
  EXPECT_EQ(ss::SecureStorage(ss::make_libsecret_store()).get_secure("refresh-token").value(),
            "rt-from-second-process");
  storage.clear_all_auth_keys();
  EXPECT_EQ(probe("", "get refresh-token").out, "(none)");

  // A legacy access-token item is purged.
  ASSERT_TRUE(ss::make_libsecret_store()->write(ss::kService, "access-token", "legacy"));
  storage.purge_legacy_access_token();
  EXPECT_EQ(ss::make_libsecret_store()->read(ss::kService, "access-token").value(), std::nullopt);
}

// No Secret Service: a bus address that leads nowhere, and no address, no bus socket and no X display
// to autolaunch one (found without asking GDBus); both fail the same way.
TEST(Keyring, WithoutSecretServiceNothingIsWritten) {
  const fs::path home = fs::temp_directory_path() / ("tavrin-no-keyring-" + std::to_string(::getpid()));
  const std::string dirs = " HOME=" + shell_quote((home).string()) + " XDG_DATA_HOME=" + shell_quote((home / "data").string()) +
                           " XDG_CONFIG_HOME=" + shell_quote((home / "config").string()) + " XDG_CACHE_HOME=" + shell_quote((home / "cache").string()) +
                           " XDG_RUNTIME_DIR=" + shell_quote((home).string());
  for (const std::string& env : {"env " + shell_quote("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()) + dirs + " DISPLAY=",
                                 "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY" + dirs}) {
    SCOPED_TRACE(env);
    fs::remove_all(home);
    fs::create_directories(home);
    auto written = probe(env, "set refresh-token must-not-land");
    EXPECT_EQ(written.status, 1);
    EXPECT_TRUE(written.out.starts_with("保存密钥失败 [refresh-token]: ")) << written.out;
    auto read = probe(env, "get refresh-token");
    EXPECT_EQ(read.status, 1);
    EXPECT_TRUE(read.out.starts_with("读取密钥失败 [refresh-token]: no keyring service (Secret Service) is running"))
        << read.out;
    EXPECT_EQ(probe(env, "delete refresh-token").status, 1);
    EXPECT_EQ(probe(env, "signed-in -").out, "no");
    // The in-memory access token still works within a process.
    EXPECT_EQ(probe(env, "set access-token a").status, 0);

    EXPECT_TRUE(fs::is_empty(home)) << "something was written under " << home;
  }
  fs::remove_all(home);
}

}  // namespace
