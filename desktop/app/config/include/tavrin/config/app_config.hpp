#pragma once
// The application's fixed configuration: identity, the configured window, the
// content security policy and the plugin settings. Everything here is decided
// when the application is built; nothing is read at run time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_app_lib::config {

struct Identity {
  std::string_view product_name;       // "Tavrin"
  std::string_view version;            // "0.7.2"
  std::string_view bundle_identifier;  // build setting
};
const Identity& identity();

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};
// Parses "MAJOR.MINOR.PATCH" with an optional "-pre"/"+build" tail (ignored for ordering).
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::optional<std::pair<double, double>> max_size;
  bool center = true;
  std::optional<std::pair<double, double>> position;  // logical pixels, when not centred
  bool create = true;
  bool visible = false;
  bool focus = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Overlay;
  bool hidden_title = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, incognito = false;
  bool javascript_disabled = false;
};

struct SecurityConfig {
  std::string_view csp;
  std::vector<std::string> asset_scope;  // patterns of the local-file scheme
  bool freeze_prototype = false;
  bool global_api = false;
};

struct BuildConfig {
  std::string_view dev_url;      // development server of the interface
  std::string_view frontend_dist;
  std::vector<std::string_view> icons;
};

struct AppConfig {
  Identity identity;
  std::vector<WindowConfig> windows;  // exactly one, "main"
  SecurityConfig security;
  BuildConfig build;
  std::string plugins_json;  // the plugin settings as ordered JSON text
  PackageInfo package;
};

// The policy applied to every page of the interface (253 characters).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: http://asset.localhost https: data: blob:; "
    "media-src 'self' asset: http://asset.localhost; "
    "connect-src 'self' ipc: http://ipc.localhost https:";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMetadataWindowLabel = "timeline-item-metadata";
inline constexpr std::string_view kDeepLinkScheme = "tavrin";

WindowConfig main_window();
// The plugin settings: {"deep-link": {...}, "updater": {...}} with keys in their fixed order.
std::string plugin_settings_json();
// Update feed address (https://<update host>/latest.json).
std::string updater_endpoint();
// The minisign public key as configured (base64 of the two-line key text).
std::string_view updater_pubkey();
// Builds the whole configuration record. Fails only if a constant does not parse.
std::optional<AppConfig> build_app_config();

}  // namespace tavrin_app_lib::config
