/*
 * Checks the installation of the Bridge plugin and the launcher script against a fake Resolve
 * tree, by what ends up on disk, in the stored record and in the log. Each test builds its own
 * Env, and many then change one thing, such as a deleted folder, a newer manifest or another
 * application version, and run the installer again. A BridgeSetup put into the App's state stands
 * in for the bundled plugin folder, the application version or both.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <resolve_client/paths.hpp>

#include "bridge_test_support.hpp"
#include "tavrin/bridge/bridge.hpp"
#include "tavrin/bridge/launcher_script.hpp"

using namespace tavrin_app_lib;
using namespace tavrin_app_lib::bridge;
using bridge_test::Env;
using bridge_test::read;
using bridge_test::write;
namespace fs = std::filesystem;

namespace {
// Reads the plugin's source folder, so the expected content follows the plugin without being
// copied into the test.
std::string plugin_source(const char* name) {
  return read(fs::path(TAVRIN_BRIDGE_PLUGIN_DIR) / name);
}
// Only the version varies. The other fields must stay, since a manifest without Name fails to
// parse, as WithoutResolveOrWithoutResources shows.
std::string manifest(const std::string& version) {
  return "<BlackmagicDesign><Plugin><Id>app.tavrin.bridge</Id><Name>Tavrin Bridge</Name><Version>" + version +
         "</Version><Description>d</Description><FilePath>main.js</FilePath></Plugin></BlackmagicDesign>";
}
}  // namespace

TEST(BridgeInstall, FirstRunInstallsRegistersAndRecords) {
  Env env;
  env.install_resolve("20.3.1");
  bridge_test::Logs logs;
  shell::CommandTable table;
  register_bridge_commands(table);

  auto r = bridge_test::call(*env.app, table, "ensure_bridge_installed");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(read(env.plugin_dir() / "main.js"), plugin_source("main.js"));
  EXPECT_EQ(read(env.plugin_dir() / "manifest.xml"), plugin_source("manifest.xml"));
  EXPECT_EQ(read(env.autoload_list()), "app.tavrin.bridge\n");
  EXPECT_TRUE(logs.has("[Bridge] First run, installing v1.0.0..."));
  EXPECT_TRUE(resolve_client::check_tavrin_bridge_installed());

  auto record = bridge_test::call(*env.app, table, "get_bridge_record");
  // No BridgeSetup is given here, so 0.7.2 is the application's own version.
  EXPECT_EQ(record.json, R"({"version":"1.0.0","checkedAppVersion":"0.7.2","installed":true})");
  EXPECT_EQ(bridge_test::call(*env.app, table, "check_bridge_status").json, R"({"status":"installed","version":"1.0.0"})");
  EXPECT_EQ(bridge_test::call(*env.app, table, "get_bundled_bridge_version").json, "\"1.0.0\"");
  // The record reached the store file.
  EXPECT_NE(read(env.app->settings().file()).find("checkedAppVersion"), std::string::npos);
}

TEST(BridgeInstall, LaterStartsFollowTheRecord) {
  Env env;
  env.install_resolve();
  bridge_test::Logs logs;
  ASSERT_TRUE(ensure_bridge_installed_internal(*env.app));

  // Same application version: nothing happens, even with the folder gone.
  fs::remove_all(env.plugin_dir());
  // The record already names this application version, so the call succeeds without restoring the
  // folder. The status check does look at the disk and reports it missing; reinstall_bridge
  // ignores the record and copies again.
  ASSERT_TRUE(ensure_bridge_installed_internal(*env.app));
  EXPECT_FALSE(fs::exists(env.plugin_dir()));
  EXPECT_EQ(check_bridge_status(*env.app).value(), BridgeStatus{BridgeNotInstalled{}});
  ASSERT_TRUE(reinstall_bridge(*env.app));
  EXPECT_TRUE(fs::exists(env.plugin_dir() / "main.js"));

  // Application updated, plugin unchanged: no copy, the record is confirmed.
  env.app->manage(std::make_shared<BridgeSetup>(BridgeSetup{std::nullopt, std::string("0.8.0")}));
  // With the folder gone, its continued absence proves that nothing was copied: 1.0.0 is not
  // greater than 1.0.0, so only the checked application version moves to 0.8.0.
  fs::remove_all(env.plugin_dir());
  ASSERT_TRUE(ensure_bridge_installed_internal(*env.app));
  EXPECT_FALSE(fs::exists(env.plugin_dir()));
  EXPECT_TRUE(logs.has("[Bridge] v1.0.0 is up to date"));
  EXPECT_EQ(get_bridge_record(*env.app), (BridgeRecord{"1.0.0", "0.8.0", true}));
}

TEST(BridgeInstall, NewerPluginReplacesTheWholeFolder) {
  Env env;
  env.install_resolve();
  auto res = env.root / "res";
  write(res / "manifest.xml", manifest("1.1.0"));
  write(res / "main.js", "// new");
  write(res / "lib/util.js", "// nested");
  write(env.plugin_dir() / "manifest.xml", manifest("1.0.0"));
  write(env.plugin_dir() / "stale.js", "old");
  env.app->manage(std::make_shared<BridgeSetup>(BridgeSetup{res, std::string("0.9.0")}));
  // The record must name an application version other than 0.9.0, or the installer would stop
  // before comparing plugin versions.
  ASSERT_TRUE(save_bridge_record(*env.app, {"1.0.0", "0.7.2", true}));
  EXPECT_EQ(common::to_json_string(check_bridge_status(*env.app).value()),
            R"({"status":"updateAvailable","current":"1.0.0","available":"1.1.0"})");

  bridge_test::Logs logs;
  ASSERT_TRUE(ensure_bridge_installed_internal(*env.app));
  EXPECT_TRUE(logs.has("[Bridge] Updating: 1.0.0 -> 1.1.0"));
  // The stale file shows that the old folder is replaced, not merged into; the nested one shows
  // that the copy descends into subfolders.
  EXPECT_FALSE(fs::exists(env.plugin_dir() / "stale.js"));
  EXPECT_EQ(read(env.plugin_dir() / "lib/util.js"), "// nested");
  EXPECT_EQ(get_bridge_record(*env.app), (BridgeRecord{"1.1.0", "0.9.0", true}));
}

TEST(BridgeInstall, WithoutResolveOrWithoutResources) {
  Env env;
  bridge_test::Logs logs;
  ASSERT_TRUE(ensure_bridge_installed_internal(*env.app));
  EXPECT_TRUE(logs.has("[Bridge] DaVinci Resolve not installed, skipping"));
  EXPECT_FALSE(fs::exists(env.root / "sys"));
  EXPECT_EQ(common::to_json_string(check_bridge_status(*env.app).value()), R"({"status":"resolveNotInstalled"})");
  EXPECT_EQ(reinstall_bridge(*env.app).error().message(), "DaVinci Resolve is not installed");

  env.install_resolve();
  env.app->manage(std::make_shared<BridgeSetup>(BridgeSetup{env.root / "missing", std::nullopt}));
  // Missing resources are no failure at startup, and no record is written that could hold back a
  // later attempt. The explicit reinstall below reports the same condition as an error.
  ASSERT_TRUE(ensure_bridge_installed_internal(*env.app));
  EXPECT_TRUE(logs.has("[Bridge] Bundled Bridge not found (dev mode?): Bundled Bridge manifest.xml not found at: "));
  EXPECT_FALSE(get_bridge_record_internal(*env.app).has_value());
  auto r = reinstall_bridge(*env.app);
  ASSERT_FALSE(r);
  // rfind with position 0 is a prefix test; what follows the prefix is left open.
  EXPECT_EQ(r.error().message().rfind("Bridge 资源未找到，开发模式下请先运行 ", 0), 0u);
  write(env.plugin_dir() / "manifest.xml", manifest("1.0.0"));
  // With no bundled version to compare against, an installed plugin is reported as installed, not
  // as an error.
  EXPECT_EQ(check_bridge_status(*env.app).value(), BridgeStatus{BridgeInstalled{"1.0.0"}});
  write(env.plugin_dir() / "manifest.xml", "<BlackmagicDesign><Plugin><Id>x</Id></Plugin></BlackmagicDesign>");
  EXPECT_EQ(check_bridge_status(*env.app).error().message(), "Failed to parse manifest.xml: missing field `Name`");
}

TEST(BridgeInstall, AutoLoadList) {
  struct Case {
    std::optional<std::string> resolve_version;
    std::optional<std::string> existing;
    std::optional<std::string> expect;  // none: no list written
  };
  // The list is written from 20.3 on, compared by number: 20.10 counts as later than 20.3, and a
  // bare 20 as earlier. An unreadable version is treated as new enough. An existing list keeps its
  // entries and gains a missing final newline before the new one is added; an entry already there,
  // even with spaces around it, leaves the file untouched.
  const Case cases[] = {
      {"20.2.1", std::nullopt, std::nullopt},
      {"20", std::nullopt, std::nullopt},
      {"19.1", std::nullopt, std::nullopt},
      {"20.3", std::nullopt, "app.tavrin.bridge\n"},
      {"20.10", std::nullopt, "app.tavrin.bridge\n"},
      {"21", std::nullopt, "app.tavrin.bridge\n"},
      {std::nullopt, std::nullopt, "app.tavrin.bridge\n"},
      {"20.3", "a.one\nb.two", "a.one\nb.two\napp.tavrin.bridge\n"},
      {"20.3", "a.one\n  app.tavrin.bridge  \n", "a.one\n  app.tavrin.bridge  \n"},
  };
  for (const auto& c : cases) {
    // A fresh Env for each case keeps one case's list and record from reaching the next.
    Env env;
    env.install_resolve(c.resolve_version);
    if (c.existing) write(env.autoload_list(), *c.existing);
    ASSERT_TRUE(do_install_bridge(*env.app));
    if (c.expect) EXPECT_EQ(read(env.autoload_list()), *c.expect) << c.resolve_version.value_or("?");
    else EXPECT_FALSE(fs::exists(env.autoload_list())) << *c.resolve_version;
  }
}

TEST(BridgeInstall, VersionComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool gt;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", true}, {"1.10.0", "1.9.9", true}, {"2.0", "2.0.0", false}, {"2.0.0", "2.0", false},
      {"1.2.3.9", "1.2.3", false}, {"1.2.1", "1.2.3-beta", true}, {"2.x.1", "2.0.9", true}, {"+1.0", "0.9", true},
      {"", "0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_gt(c.a, c.b), c.gt) << c.a << " > " << c.b;
}

TEST(BridgeInstall, RecordInTheStore) {
  Env env;
  ASSERT_TRUE(env.app->settings().set("bridge", common::json::parse(R"({"version":"1.0.0","installed":true})").value()));
  // The stored object lacks checkedAppVersion, and the result is a default record, not a partly
  // filled one.
  EXPECT_EQ(get_bridge_record(*env.app), BridgeRecord{});
  env.install_resolve();
  write(env.plugin_dir() / "manifest.xml", manifest("0.9.0"));
  // Refreshing takes version and installed state from the disk, whatever the store said.
  EXPECT_EQ(refresh_bridge_status(*env.app).value(), (BridgeRecord{"0.9.0", "0.7.2", true}));
  fs::remove_all(env.plugin_dir());
  // The checked version equals the running one here, so it is the false installed flag alone that
  // lets the next call install.
  EXPECT_EQ(refresh_bridge_status(*env.app).value(), (BridgeRecord{"", "0.7.2", false}));
  // A record that says not installed makes the next start install.
  ASSERT_TRUE(ensure_bridge_installed_internal(*env.app));
  EXPECT_TRUE(fs::exists(env.plugin_dir() / "main.js"));
}

TEST(BridgeInstall, StartupTaskInstallsBoth) {
  Env env;
  env.install_resolve();
  bridge_test::Logs logs;
  // The task has done both installations by the time it returns, so the checks need no waiting.
  startup_install_task(*env.app);
  EXPECT_TRUE(logs.has("[Setup] Bridge installation check completed"));
  EXPECT_TRUE(logs.has("[Setup] Resolve script entry check completed"));
  EXPECT_TRUE(fs::exists(env.plugin_dir() / "main.js"));
  EXPECT_TRUE(fs::exists(resolve_script::launcher_script_dir() / "Tavrin.lua"));
}

TEST(LauncherScript, WrittenOnceAndRepaired) {
  Env env;
  auto file = env.root / "support/Fusion/Scripts/Utility/Tavrin.lua";
  ASSERT_TRUE(resolve_script::ensure_launcher_script());
  EXPECT_FALSE(fs::exists(file));  // no Resolve: nothing written

  env.install_resolve();
  bridge_test::Logs logs;
  ASSERT_TRUE(resolve_script::ensure_launcher_script());
  EXPECT_EQ(resolve_script::launcher_script_dir(), file.parent_path());
  auto text = read(file);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char hex[65];
  // Each byte takes two digits and a terminator that the next write covers; the last starts at 62
  // and ends exactly at the 65th char.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // Pins the script's exact bytes, so any change to LAUNCHER_SCRIPT needs a new digest here.
  EXPECT_EQ(std::string(hex), "4bb66670629e6c839bb4bce8706fdd50c58ba0014131d214aad5758139227798");
  EXPECT_TRUE(logs.has("[ResolveScript] Installed to \"" + file.string() + "\""));

  ASSERT_TRUE(resolve_script::ensure_launcher_script());
  EXPECT_TRUE(logs.has("[ResolveScript] Already up to date: "));

  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // One copy has an extra final newline, the other CRLF line endings. Lua would run both alike,
  // yet each must be rewritten, because the comparison is by bytes.
  for (const auto& damaged : {text + "\n", crlf}) {
    write(file, damaged);
    ASSERT_TRUE(resolve_script::ensure_launcher_script());
    EXPECT_EQ(read(file), text);
  }
}
