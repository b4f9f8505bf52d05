/*
 * Assembles the application's fixed configuration from build-time macros and constants.
 * build_app_config puts the pieces together: the identity, the single main window, the security
 * policy, the build paths and the plugin settings as JSON text. The only step that can fail is
 * parsing the version, in which case no configuration is returned at all.
 */
#include "tavrin/config/app_config.hpp"

#include <charconv>

#include "common/json.hpp"

namespace tavrin_app_lib::config {

const Identity& identity() {
  static const Identity id{TAVRIN_PRODUCT_NAME, TAVRIN_VERSION, TAVRIN_BUNDLE_ID};
  return id;
}

// Accepts exactly three numbers. The tail is cut off at the first "-" or "+" and only checked for
// not being empty, so "1.2.3-beta.1" and "1.2.3" yield equal values.
std::optional<SemVer> parse_semver(std::string_view text) {
  auto end = text.find_first_of("-+");
  std::string_view core = text.substr(0, end);
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? core.find('.') : core.size();
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view num = core.substr(0, dot);
    // A lone "0" is valid, but "01" is not.
    if (num.size() > 1 && num[0] == '0') return std::nullopt;
    // A number too large for 64 bits sets ec and is rejected, not wrapped.
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), parts[i]);
    if (ec != std::errc{} || p != num.data() + num.size()) return std::nullopt;
    core.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  if (!core.empty()) return std::nullopt;
  if (end != std::string_view::npos && end + 1 >= text.size()) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

// Members not set here keep the defaults of WindowConfig. In particular visible is false, so the
// window is configured to start hidden.
WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = std::string(identity().product_name);
  w.width = 1288;
  w.height = 856;
  w.min_width = 786;
  w.min_height = 500;
  return w;
}

std::string updater_endpoint() { return std::string("https://") + TAVRIN_UPDATE_HOST + "/latest.json"; }

std::string_view updater_pubkey() { return TAVRIN_UPDATER_PUBKEY; }

// Keys appear in the text in the sequence they are set, so keep the order of these calls.
std::string plugin_settings_json() {
  using common::json::Array;
  using common::json::Object;
  using common::json::Value;
  Value plugins = Value::object();
  plugins.set("deep-link", Object{{"desktop", Object{{"schemes", Array{std::string(kDeepLinkScheme)}}}}});
  Value updater = Value::object();
  updater.set("endpoints", Array{updater_endpoint()});
  updater.set("pubkey", std::string(updater_pubkey()));
  updater.set("windows", Object{{"installMode", "quiet"}});
  plugins.set("updater", std::move(updater));
  return common::json::dump(plugins);
}

std::optional<AppConfig> build_app_config() {
  AppConfig c;
  c.identity = identity();
  c.windows.push_back(main_window());
  c.security.csp = kContentSecurityPolicy;
  c.security.asset_scope = {"**"};
  c.build.dev_url = "http://localhost:3000/";
  c.build.frontend_dist = "../dist";
  c.build.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                   "icons/icon.ico"};
  c.plugins_json = plugin_settings_json();
  auto version = parse_semver(c.identity.version);
  if (!version) return std::nullopt;
  c.package = PackageInfo{std::string(c.identity.product_name), *version, "", "Tavrin Desktop App", "tavrin-app"};
  return c;
}

}  // namespace tavrin_app_lib::config
