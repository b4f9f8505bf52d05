/*
 * Checks the built configuration and the access rules against literal expectations. The
 * configuration tests cover fixed values, the key order of the plugin settings and version
 * parsing. The access tests run calls from various windows and contexts through check_call, then
 * apply the returned scopes to sample values as a caller would.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavrin/config/access.hpp"
#include "tavrin/config/app_config.hpp"

using namespace tavrin_app_lib::config;

TEST(AppConfig, IdentityWindowAndPolicy) {
  auto c = build_app_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity.product_name, "Tavrin");
  EXPECT_EQ(c->package.version, (SemVer{0, 7, 2}));
  EXPECT_EQ(c->package.package_name, "tavrin-app");
  ASSERT_EQ(c->windows.size(), 1u);
  const auto& w = c->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.width, 1288);
  EXPECT_EQ(w.min_height, 500);
  // The policy is joined from several literals, so its total length reveals a lost space or an
  // accidental edit in any of them.
  EXPECT_EQ(kContentSecurityPolicy.size(), 253u);
  EXPECT_EQ(c->security.asset_scope, std::vector<std::string>{"**"});
}

TEST(AppConfig, PluginSettingsKeepOrderAndKey) {
  // ordered_json keeps the keys as they stand in the text; the plain json type would sort them and
  // hide a changed order.
  auto j = nlohmann::ordered_json::parse(plugin_settings_json());
  EXPECT_EQ(j.begin().key(), "deep-link");
  EXPECT_EQ(j["deep-link"]["desktop"]["schemes"], nlohmann::ordered_json::array({"tavrin"}));
  std::vector<std::string> keys;
  for (auto it = j["updater"].begin(); it != j["updater"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(j["updater"]["endpoints"].size(), 1u);
  std::string ep = j["updater"]["endpoints"][0];
  EXPECT_TRUE(ep.starts_with("https://") && ep.ends_with("/latest.json"));
  EXPECT_EQ(j["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(j["updater"]["windows"]["installMode"], "quiet");
}

TEST(AppConfig, SemverParsing) {
  struct Case { const char* text; bool ok; } cases[] = {
      {"0.7.2", true}, {"1.2.3-beta.1", true}, {"1.2.3+b5", true}, {"1.2", false},
      {"1.2.3.4", false}, {"01.2.3", false}, {"1.x.3", false}, {"", false}, {"1.2.3-", false}};
  for (auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  // Parts compare as numbers: 7 is less than 10, although "0.10.0" sorts before "0.7.2" as text.
  EXPECT_LT(*parse_semver("0.7.2"), *parse_semver("0.10.0"));
}

// Varies window, context and name in turn. The set_size, hostname and get_current operations are
// refused even for the local main window, because no list declares them. The last two names pass
// from any window, since they are not looked up in the table.
TEST(Access, CallChecks) {
  struct Case {
    std::string name;
    std::string window;
    ExecutionContext ctx;
    bool allowed;
  } cases[] = {
      {"plugin:window|show", "main", ExecutionContext::Local, true},
      {"plugin:window|show", "timeline-item-metadata", ExecutionContext::Local, true},
      {"plugin:window|show", "other", ExecutionContext::Local, false},
      {"plugin:window|show", "main-2", ExecutionContext::Local, false},
      {"plugin:window|show", "main", ExecutionContext::Remote, false},
      {"plugin:window|set_size", "main", ExecutionContext::Local, false},
      {"plugin:os|hostname", "main", ExecutionContext::Local, false},
      {"plugin:os|platform", "main", ExecutionContext::Local, true},
      {"plugin:deep-link|get_current", "main", ExecutionContext::Local, false},
      {"plugin:updater|check", "main", ExecutionContext::Local, true},
      {"get_gpu_info", "anything", ExecutionContext::Local, true},
      {"plugin:__CHANNEL__|fetch", "anything", ExecutionContext::Local, true},
  };
  for (const auto& c : cases) {
    // The webview label can stay empty because the table's entries hold window patterns only.
    auto r = check_call(c.name, {c.window, "", c.ctx});
    EXPECT_EQ(r.has_value(), c.allowed) << c.name << " from " << c.window;
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
  // The total follows the declared operation lists, so adding or removing an operation there means
  // updating this number.
  EXPECT_EQ(granted_operations().size(), 156u);
}

TEST(Access, OpenerScopes) {
  auto url = check_call("plugin:opener|open_url", {"main", "", ExecutionContext::Local});
  ASSERT_TRUE(url);
  // The URL patterns belong to the opener plugin as a whole and therefore arrive in global_scope,
  // while the path pattern below belongs to open_path alone and arrives in command_scope.
  EXPECT_TRUE(scope_allows(url->global_scope, "url", "tel:+123"));
  EXPECT_TRUE(scope_allows(url->global_scope, "url", "https://example.com/a/b?c"));
  // No deny entry is involved here: both URLs are refused because no allowed pattern fits them.
  EXPECT_FALSE(scope_allows(url->global_scope, "url", "file:///etc/passwd"));
  EXPECT_FALSE(scope_allows(url->global_scope, "url", "javascript:alert(1)"));
  auto path = check_call("plugin:opener|open_path", {"main", "", ExecutionContext::Local});
  ASSERT_TRUE(path);
  EXPECT_TRUE(scope_allows(path->command_scope, "path", "/any/where/at/all"));
}
