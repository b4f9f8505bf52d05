/*
 * Works out where DaVinci Resolve, its libraries, settings and plugins live on macOS and Linux,
 * and whether it is installed. Environment variables take precedence for most locations; otherwise
 * the macOS path is the default and the Linux one is chosen when only it exists. Many functions
 * return a path without checking it, so callers must still expect it to be absent. Config and
 * support paths need a home directory unless overridden, and give nullopt without one.
 */
#include "resolve_client/paths.hpp"

#include <pugixml.hpp>
#include <common/process.hpp>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/home.hpp"

namespace resolve_client::paths {
namespace {

// A variable set to an empty string is returned as "", distinct from an unset one, so callers that
// want to ignore empty values must test for them.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The error_code overload keeps a file system error from throwing; such a path counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Any root not ending in ".app" is treated as a Linux layout, including one given through
// RESOLVE_APP.
bool is_linux_root(const fs::path& root) { return root.extension() != ".app"; }

// Kit sub-paths of a macOS bundle, and their place in a Linux install.
std::vector<fs::path> kit_paths(const char* mac_rel, const char* linux_rel) {
  // One candidate per install root, in the same order and with no existence check, so callers
  // probe them in turn.
  std::vector<fs::path> out;
  for (const auto& root : resolve_install_roots()) out.push_back(root / (is_linux_root(root) ? linux_rel : mac_rel));
  return out;
}

fs::path linux_user_dir(const fs::path& home) { return home / ".local/share/DaVinciResolve"; }

// The per-user folder of macOS, unless only the Linux one exists.
fs::path user_folder(const fs::path& home, const char* mac_rel, const fs::path& linux_dir) {
  fs::path mac = home / mac_rel / "Blackmagic Design" / "DaVinci Resolve";
  // With neither folder present the macOS path is returned.
  if (!path_exists(mac) && path_exists(linux_dir)) return linux_dir;
  return mac;
}

std::optional<std::string> trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Blank input gives an empty string, not nullopt. For " 19.1\n" b is 1 and e is 4, so substr(1,
  // 4) yields "19.1".
  if (b == std::string::npos) return std::string();
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// CFBundleShortVersionString of an XML property list.
std::optional<std::string> plist_version(const fs::path& plist) {
  pugi::xml_document doc;
  // A missing or malformed file only leaves the version unknown.
  if (!doc.load_file(plist.c_str())) return std::nullopt;
  for (auto key : doc.select_nodes("/plist/dict/key")) {
    if (std::string(key.node().text().get()) != "CFBundleShortVersionString") continue;
    auto value = key.node().next_sibling("string");
    if (value) return trimmed(value.text().get());
  }
  return std::nullopt;
}

std::optional<std::string> run_defaults_read() {
  // This tool belongs to macOS; checking first avoids launching a process that can't start.
  if (::access("/usr/bin/defaults", X_OK) != 0) return std::nullopt;
  common::process::Options o;
  o.argv = {"/usr/bin/defaults", "read", std::string(MAC_BUNDLE_CONTENTS) + "/Info", "CFBundleShortVersionString"};
  o.err = common::process::Stream::Discard;
  // A version string is a few bytes: the rest of a runaway output is read and dropped.
  o.output_limit = 4096;
  // Bounds the wait, since detect_resolve_installation() blocks on this process.
  o.timeout = std::chrono::seconds(10);
  auto r = common::process::run(o);
  if (!r || !r->success()) return std::nullopt;
  return trimmed(r->out);
}

}  // namespace

std::optional<fs::path> home_dir() {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return std::move(*home);
}

// Order is priority: the RESOLVE_APP override, the system-wide macOS bundles, the one in the
// user's home, then the Linux install. The home entry is left out when no home directory is found.
std::vector<fs::path> resolve_install_roots() {
  std::vector<fs::path> roots;
  if (auto app = env("RESOLVE_APP"); app && !app->empty()) roots.emplace_back(*app);
  roots.emplace_back("/Applications/DaVinci Resolve/DaVinci Resolve.app");
  roots.emplace_back("/Applications/DaVinci Resolve.app");
  if (auto home = home_dir()) roots.push_back(*home / "Applications/DaVinci Resolve/DaVinci Resolve.app");
  roots.emplace_back(LINUX_INSTALL_DIR);
  return roots;
}

std::vector<fs::path> r3d_sdk_dirs() { return kit_paths("Contents/Libraries", "libs"); }
std::vector<fs::path> braw_sdk_dirs() { return kit_paths("Contents/Frameworks", "libs"); }
std::vector<fs::path> ffmpeg_lib_dirs() { return kit_paths("Contents/Libraries", "libs"); }
std::vector<fs::path> arri_image_sdk_dirs() { return kit_paths("Contents/Libraries", "libs"); }
std::vector<fs::path> sony_raw_lib_paths() {
  return kit_paths("Contents/Libraries/libSonyRawDev.dylib", "libs/libSonyRawDev.so");
}

fs::path fuscript_path() {
  if (auto f = env("TAVRIN_FUSCRIPT"); f && !f->empty()) return fs::path(*f);
  if (path_exists(MAC_FUSCRIPT)) return MAC_FUSCRIPT;
  if (path_exists(LINUX_FUSCRIPT)) return LINUX_FUSCRIPT;
  // Nothing was found, so the macOS path is returned as a default; the result doesn't prove that
  // the program exists.
  return MAC_FUSCRIPT;
}

fs::path system_resolve_dir() {
  // An override is taken as it is, with no existence check. It also moves the LUT, Fusion and
  // workflow plugin folders, which are built on this one.
  if (auto d = env("BMD_RESOLVE_SYSTEM_DIR")) return fs::path(*d);
  fs::path mac(SYSTEM_RESOLVE_DIR);
  if (!path_exists(mac) && path_exists(LINUX_INSTALL_DIR)) return fs::path(LINUX_INSTALL_DIR);
  return mac;
}

std::optional<fs::path> resolve_config_dir() {
  if (auto d = env("BMD_RESOLVE_CONFIG_DIR")) return fs::path(*d);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return user_folder(*home, "Library/Preferences", linux_user_dir(*home) / "configs");
}

std::optional<fs::path> resolve_support_dir() {
  if (auto d = env("BMD_RESOLVE_SUPPORT_DIR")) return fs::path(*d);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return user_folder(*home, "Library/Application Support", linux_user_dir(*home));
}

fs::path resolve_lut_dir() {
  if (auto d = env("BMD_RESOLVE_LUT_DIR")) return fs::path(*d);
  return system_resolve_dir() / "LUT";
}

std::optional<fs::path> resolve_dblist_path() {
  auto c = resolve_config_dir();
  if (!c) return std::nullopt;
  return *c / "dblist.conf";
}

std::optional<fs::path> resolve_user_config_path() {
  auto c = resolve_config_dir();
  if (!c) return std::nullopt;
  return *c / "config.user.xml";
}

std::vector<fs::path> fusion_dirs(const fs::path& rel) {
  // The system folder comes first; the per-user one follows only if it can be resolved.
  std::vector<fs::path> out{system_resolve_dir() / "Fusion" / rel};
  if (auto s = resolve_support_dir()) out.push_back(*s / "Fusion" / rel);
  return out;
}

fs::path ofx_dir() {
  if (auto d = env("TAVRIN_OFX_DIR")) return fs::path(*d);
  return LINUX_OFX_DIR;
}

fs::path workflow_plugins_dir() { return system_resolve_dir() / "Workflow Integration Plugins"; }

// The version is separate from the installed flag: an install whose version can't be read still
// gives installed = true with nullopt.
ResolveInstallation detect_resolve_installation() {
  // macOS: the fixed bundle only.
  if (path_exists(MAC_BUNDLE_CONTENTS)) return {run_defaults_read(), true};
  // Linux: the standard install, or a bundle moved with RESOLVE_APP.
  std::vector<fs::path> candidates;
  if (auto app = env("RESOLVE_APP"); app && !app->empty()) candidates.emplace_back(*app);
  candidates.emplace_back(LINUX_INSTALL_DIR);
  for (const auto& root : candidates) {
    if (path_exists(root / "Contents/Info.plist")) return {plist_version(root / "Contents/Info.plist"), true};
    // On Linux the bin/resolve file proves the install; Info.plist at the root serves only for the
    // version.
    if (path_exists(root / "bin/resolve")) return {plist_version(root / "Info.plist"), true};
  }
  return {std::nullopt, false};
}

// Runs the full detection, which on macOS launches a process, so it is costly to call often.
bool is_resolve_installed() { return detect_resolve_installation().installed; }

}  // namespace resolve_client::paths

namespace resolve_client {
bool check_tavrin_bridge_installed() {
  auto dir = paths::workflow_plugins_dir() / paths::BRIDGE_PLUGIN_DIR_NAME;
  std::error_code ec;
  // Both files must be there; a half-copied plugin folder counts as not installed, and so does a
  // file system error.
  if (!std::filesystem::exists(dir / "main.js", ec)) return false;
  return std::filesystem::exists(dir / "manifest.xml", ec);
}
}  // namespace resolve_client
