#pragma once
// Where DaVinci Resolve lives: application bundles, the camera kits inside
// them, the version, and Resolve's configuration, support, LUT, Fusion and
// OFX folders. Pure look-ups: nothing is cached and nothing here fails.
//
// The macOS locations keep their values and their RESOLVE_APP and
// BMD_RESOLVE_* overrides; the standard Linux install (/opt/resolve and
// ~/.local/share/DaVinciResolve) is a further candidate. The system-wide
// support folder (Fusion, LUT, Workflow Integration Plugins) can be moved
// with BMD_RESOLVE_SYSTEM_DIR.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace resolve_client::paths {

namespace fs = std::filesystem;

inline constexpr const char* SYSTEM_RESOLVE_DIR = "/Library/Application Support/Blackmagic Design/DaVinci Resolve";
inline constexpr const char* OFX_DIR = "/Library/OFX/Plugins";
// Where OFX plugins live on Linux; TAVRIN_OFX_DIR moves it (tests).
inline constexpr const char* LINUX_OFX_DIR = "/usr/OFX/Plugins";
inline constexpr const char* BRIDGE_PLUGIN_DIR_NAME = "tavrin-bridge";
inline constexpr const char* MAC_BUNDLE_CONTENTS = "/Applications/DaVinci Resolve/DaVinci Resolve.app/Contents";
inline constexpr const char* LINUX_INSTALL_DIR = "/opt/resolve";
inline constexpr const char* MAC_FUSCRIPT = "/Applications/DaVinci Resolve/DaVinci Resolve.app/Contents/Libraries/Fusion/fuscript";
inline constexpr const char* LINUX_FUSCRIPT = "/opt/resolve/libs/Fusion/fuscript";

struct ResolveInstallation {
  std::optional<std::string> version;
  bool installed = false;
  bool operator==(const ResolveInstallation&) const = default;
};

std::vector<fs::path> resolve_install_roots();
std::vector<fs::path> r3d_sdk_dirs();
std::vector<fs::path> braw_sdk_dirs();
std::vector<fs::path> ffmpeg_lib_dirs();
std::vector<fs::path> arri_image_sdk_dirs();
std::vector<fs::path> sony_raw_lib_paths();

// The system-wide Resolve support folder.
fs::path system_resolve_dir();
// Empty when neither the variable nor a home folder is known.
std::optional<fs::path> resolve_config_dir();
std::optional<fs::path> resolve_support_dir();
fs::path resolve_lut_dir();
std::optional<fs::path> resolve_dblist_path();
std::optional<fs::path> resolve_user_config_path();
// The system Fusion folder joined with `rel`, then the per-user one.
std::vector<fs::path> fusion_dirs(const fs::path& rel);
fs::path ofx_dir();
// Resolve's Fusion script runner: TAVRIN_FUSCRIPT when set (tests), else the macOS bundle's fuscript,
// else the Linux install's; when neither exists, the macOS path (so running it says it is missing).
fs::path fuscript_path();
fs::path workflow_plugins_dir();

ResolveInstallation detect_resolve_installation();
bool is_resolve_installed();

std::optional<fs::path> home_dir();

}  // namespace resolve_client::paths

namespace resolve_client {
// The Bridge plugin's files ("main.js", then "manifest.xml") are in place.
bool check_tavrin_bridge_installed();
}  // namespace resolve_client
