/*
 * Keeps the Bridge plugin in Resolve's plugin folder in step with the copy built into the
 * executable. The embedded files go to a cache folder first, are then copied in place of the old
 * installation, and last the plugin's identifier is added to the auto-load list. One record in the
 * settings store, under "bridge", holds the plugin version and the application version that last
 * checked it. The start-up check decides from that record, while check_bridge_status and
 * refresh_bridge_status read the installed manifest. Save the record only after a successful
 * install: an unchanged record makes the next check try again.
 */
#include <common/json.hpp>
#include <common/log.hpp>
#include <pugixml.hpp>
#include <resolve_client/paths.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "tavrin/bridge/bridge.hpp"
#include "tavrin/bridge/launcher_script.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::bridge {
namespace {

constexpr const char* kInstallTarget = "tavrin_app_lib::bridge";
using error::Error;

// A path between double quotes with special characters escaped.
std::string quoted(const fs::path& p) {
  std::string out;
  common::json::write_string(out, p.string());
  return out;
}


// Follows symbolic links, so a dangling link counts as missing, and so does a path whose status
// can't be read.
bool metadata_ok(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Ten digits are enough for the largest u32 and keep the sum far below the uint64 limit, so the
  // range check after the loop is reliable: "4294967296" is parsed in full and then refused.
  // Leading zeros count towards the ten.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The result has at least one piece, even for empty input, so callers may read element 0
// unchecked. "20.3" gives "20" and "3", and a trailing separator adds an empty last piece. The
// pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

common::Expected<std::string, std::error_code> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // errno may be 0 when the stream fails to open, and an error code of 0 would read as success, so
  // ENOENT stands in for it.
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Resolve 20.3 and newer load plugins listed in ".wipluginslist.conf".
void enable_auto_load() {
  // Every failure in here is only logged, so an install still succeeds when the list can't be
  // updated.
  auto config = resolve_client::paths::resolve_config_dir();
  if (!config || !metadata_ok(*config)) {
    common::log::info(kInstallTarget, "[Bridge] Resolve configuration directory not found, skipping auto-load setup");
    return;
  }
  auto version = resolve_client::paths::detect_resolve_installation().version;
  // An undetected version goes ahead, unlike a detected one whose major part can't be parsed,
  // which is skipped below.
  if (!version) {
    common::log::info(kInstallTarget, "[Bridge] Could not detect Resolve version, proceeding with auto-load setup");
  } else {
    auto parts = split(*version, '.');
    auto major = parse_u32(parts[0]);
    std::optional<uint32_t> minor = parts.size() > 1 ? parse_u32(parts[1]) : std::nullopt;
    // "20.3.1" and "21" pass; "20.2" does not, nor does a bare "20", because major 20 needs a
    // readable minor part.
    bool go = major && (*major > 20 || (*major == 20 && minor && *minor >= 3));
    if (!go) {
      common::log::info(kInstallTarget, "[Bridge] Resolve version {} < 20.3, skipping auto-load setup", *version);
      return;
    }
  }
  fs::path list = *config / ".wipluginslist.conf";
  std::error_code ec;
  if (!fs::exists(list, ec)) {
    std::string text = std::string(BRIDGE_PLUGIN_ID) + "\n";
    // The writer returns an error code, so a true value here means failure.
    if (auto e = shell::write_file_atomic(list, text, 0644)) {
      common::log::warn(kInstallTarget, "[Bridge] Failed to enable auto-load: {}", "Failed to create wipluginslist.conf: " + common::os_error_text(e));
      return;
    }
    common::log::info(kInstallTarget, "[Bridge] Added to Resolve auto-load list");
    return;
  }
  auto old = read_text(list);
  if (!old) {
    // Never rewrite a list we could not read: the other plugins' lines would be lost.
    common::log::warn(kInstallTarget, "[Bridge] Failed to enable auto-load: {}", "Failed to write wipluginslist.conf: " + common::os_error_text(old.error()));
    return;
  }
  for (auto line : split(*old, '\n')) {
    // Trimming lets an entry match despite indentation or a CRLF line end, so the identifier isn't
    // added twice.
    if (trim(line) == BRIDGE_PLUGIN_ID) {
      common::log::info(kInstallTarget, "[Bridge] Already in auto-load list");
      return;
    }
  }
  std::string text = *old;
  // Without this newline the identifier would be joined to the last entry, spoiling both lines.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += std::string(BRIDGE_PLUGIN_ID) + "\n";
  if (auto e = shell::write_file_atomic(list, text, 0644)) {
    common::log::warn(kInstallTarget, "[Bridge] Failed to enable auto-load: {}", "Failed to write wipluginslist.conf: " + common::os_error_text(e));
    return;
  }
  common::log::info(kInstallTarget, "[Bridge] Added to Resolve auto-load list");
}

}  // namespace

// Compares up to three numeric parts as numbers, so "1.10.0" is greater than "1.9.2"; equal
// versions give false. Missing parts count as 0, so "1.2" equals "1.2.0".
bool version_gt(std::string_view a, std::string_view b) {
  auto triple = [](std::string_view v) {
    std::array<uint32_t, 3> t{0, 0, 0};
    std::size_t i = 0;
    for (auto piece : split(v, '.')) {
      auto n = parse_u32(piece);
      // A piece that isn't a number is dropped and the later ones move up: "1.x.4" becomes 1, 4,
      // 0.
      if (!n) continue;
      if (i < 3) t[i++] = *n;
    }
    return t;
  };
  return triple(a) > triple(b);
}

// Accepts a manifest only if the root element, whatever its name, has exactly one Plugin child and
// that child has exactly one of each field listed below. Only the text of Version is returned; the
// other fields are merely required to be present.
error::Result<std::string> read_manifest_version(const fs::path& manifest) {
  auto text = TAVRIN_TRY_MAP(read_text(manifest),
                             [&](auto&& e) { return Error::other("Failed to read manifest.xml: " + common::os_error_text(e)); });
  pugi::xml_document doc;
  auto res = doc.load_buffer(text.data(), text.size());
  if (!res) return std::unexpected(Error::other(std::string("Failed to parse manifest.xml: ") + res.description()));
  // Keeps looking after the first match so that a duplicate is reported instead of the first one
  // silently winning. An empty pugixml node tests as false, which is how "none found yet" is told.
  auto one = [](pugi::xml_node parent, const char* name) -> common::Expected<pugi::xml_node, std::string> {
    pugi::xml_node found;
    for (auto n : parent.children(name)) {
      if (found) return std::unexpected(std::string("duplicate field `") + name + "`");
      found = n;
    }
    if (!found) return std::unexpected(std::string("missing field `") + name + "`");
    return found;
  };
  auto plugin = TAVRIN_TRY_MAP(one(doc.document_element(), "Plugin"),
                               [&](auto&& e) { return Error::other("Failed to parse manifest.xml: " + e); });
  std::string version;
  for (const char* field : {"Id", "Name", "Version", "Description", "FilePath"}) {
    auto n = TAVRIN_TRY_MAP(one(plugin, field),
                            [&](auto&& e) { return Error::other("Failed to parse manifest.xml: " + e); });
    if (std::string_view(field) == "Version") version = n.text().get();
  }
  return version;
}

// A resource folder set in BridgeSetup is returned as it is, with nothing written to it.
error::Result<fs::path> get_bridge_resource_dir(shell::App& app) {
  if (auto setup = app.state<BridgeSetup>(); setup && setup->resource_dir) return *setup->resource_dir;
  // The plugin is built into the executable; its folder is materialised in the cache.
  fs::path dir = app.paths().cache / "resources" / "tavrin-bridge";
  std::error_code ec = shell::create_private_dir(dir);
  if (ec) return std::unexpected(Error::other("Failed to get resource dir: " + common::os_error_text(ec)));
  for (const auto& f : embedded_plugin_files()) {
    auto current = read_text(dir / f.path);
    // Files that already match are left alone, so repeated calls write only what is missing or
    // differs, for example after the embedded plugin has changed.
    if (current && *current == f.content) continue;
    if (auto e = shell::write_file_atomic(dir / f.path, f.content, 0600))
      return std::unexpected(Error::other("Failed to get resource dir: " + common::os_error_text(e)));
  }
  return dir;
}

fs::path get_installed_bridge_dir() {
  return resolve_client::paths::workflow_plugins_dir() / resolve_client::paths::BRIDGE_PLUGIN_DIR_NAME;
}

std::string get_app_version(shell::App& app) {
  if (auto setup = app.state<BridgeSetup>(); setup && setup->app_version) return *setup->app_version;
  return build_info::kVersion;
}

error::Result<std::string> get_bundled_version(shell::App& app) {
  auto dir = TAVRIN_TRY(get_bridge_resource_dir(app));
  auto manifest = dir / "manifest.xml";
  if (!metadata_ok(manifest))
    return std::unexpected(Error::other("Bundled Bridge manifest.xml not found at: " + manifest.string()));
  return read_manifest_version(manifest);
}

// No manifest means "not installed" and is a success holding nullopt; a manifest that exists but
// can't be read or parsed is an error. Callers have to tell these two apart.
error::Result<std::optional<std::string>> get_installed_version() {
  auto manifest = get_installed_bridge_dir() / "manifest.xml";
  if (!metadata_ok(manifest)) return std::nullopt;
  auto v = TAVRIN_TRY(read_manifest_version(manifest));
  return v;
}

// A stored value that doesn't decode as a BridgeRecord is treated like no record at all, which
// makes the start-up check install afresh.
std::optional<BridgeRecord> get_bridge_record_internal(shell::App& app) {
  auto v = app.settings().get("bridge");
  if (!v) return std::nullopt;
  auto r = common::from_json<BridgeRecord>(*v);
  if (!r) return std::nullopt;
  return *r;
}

error::Result<void> save_bridge_record(shell::App& app, const BridgeRecord& record) {
  if (auto written = app.settings().set("bridge", common::to_json(record)); !written)
    return std::unexpected(Error::other("Failed to save store: " + written.error().message()));
  return {};
}

error::Result<void> ensure_plugins_dir_exists() {
  auto dir = resolve_client::paths::workflow_plugins_dir();
  if (metadata_ok(dir)) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        Error::other("Failed to create Workflow Integration Plugins directory " + quoted(dir) + ": " + common::os_error_text(ec)));
  common::log::info(kInstallTarget, "[Bridge] Created Workflow Integration Plugins directory: {}", quoted(dir));
  return {};
}

// Merges into `dst`, overwriting files of the same name but leaving others there, which is why
// do_install_bridge removes the old folder first. The first error ends the copy, and what was
// copied up to then stays.
error::Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return std::unexpected(Error::other("Failed to create directory " + quoted(dst) + ": " + common::os_error_text(ec)));
  fs::directory_iterator it(src, ec), end;
  if (ec) return std::unexpected(Error::other("Failed to read directory " + quoted(src) + ": " + common::os_error_text(ec)));
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // the check of `ec` after the loop is what reports the error.
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(Error::other("Failed to read entry: " + common::os_error_text(ec)));
    const auto& from = it->path();
    auto to = dst / from.filename();
    std::error_code ec2;
    if (fs::is_directory(from, ec2)) {
      if (auto r = copy_dir_recursive(from, to); !r) return r;
      continue;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec2);
    // Resolve's plugin folder is the system's: the plugin there is readable as any installed program
    // is (0644), whatever the private copy in the cache has.
    if (!ec2) fs::permissions(to, fs::perms(0644), fs::perm_options::replace, ec2);
    if (ec2) return std::unexpected(Error::other("Failed to copy " + quoted(from) + ": " + common::os_error_text(ec2)));
  }
  if (ec) return std::unexpected(Error::other("Failed to read entry: " + common::os_error_text(ec)));
  return {};
}

error::Result<void> do_install_bridge(shell::App& app) {
  // The source is prepared before the old plugin is touched, so a failure at this point leaves the
  // existing installation in place.
  auto src = TAVRIN_TRY(get_bridge_resource_dir(app));
  auto dst = get_installed_bridge_dir();
  if (!metadata_ok(src)) return std::unexpected(Error::other("Bridge resources not found at: " + src.string()));
  std::error_code ec;
  if (fs::exists(dst, ec)) {
    // Removing the whole folder keeps files that the new version no longer has from lingering.
    fs::remove_all(dst, ec);
    if (ec) return std::unexpected(Error::other("Failed to remove existing Bridge: " + common::os_error_text(ec)));
  }
  if (auto r = copy_dir_recursive(src, dst); !r) return r;
  common::log::info(kInstallTarget, "[Bridge] Installed to {}", quoted(dst));
  // Runs last, so the identifier is listed only once the plugin's files are in place.
  enable_auto_load();
  return {};
}

// Decides from the stored record and doesn't look into the plugin folder; refresh_bridge_status is
// what brings the record in line with the disk. A missing Resolve or an unavailable bundled plugin
// counts as success, so neither shows up as a start-up error.
error::Result<void> ensure_bridge_installed_internal(shell::App& app) {
  if (!resolve_client::paths::is_resolve_installed()) {
    common::log::info(kInstallTarget, "[Bridge] DaVinci Resolve not installed, skipping");
    return {};
  }
  if (auto r = ensure_plugins_dir_exists(); !r) return r;
  auto bundled = get_bundled_version(app);
  if (!bundled) {
    common::log::warn(kInstallTarget, "[Bridge] Bundled Bridge not found (dev mode?): {}", bundled.error().display());
    return {};
  }
  auto record = get_bridge_record_internal(app);
  auto app_version = get_app_version(app);
  // The record is written only when the copy succeeded. After a failure the old record stays, and
  // the next call comes back to the same branch and tries again.
  auto install = [&]() -> error::Result<void> {
    if (auto r = do_install_bridge(app); !r) return r;
    return save_bridge_record(app, {*bundled, app_version, true});
  };
  if (!record) {
    common::log::info(kInstallTarget, "[Bridge] First run, installing v{}...", *bundled);
    return install();
  }
  if (!record->installed) {
    common::log::info(kInstallTarget, "[Bridge] Store shows not installed, installing v{}...", *bundled);
    return install();
  }
  // One comparison per application version is enough, so this returns before any version is
  // compared or anything is written.
  if (record->checked_app_version == app_version) return {};
  // Only a newer bundled version replaces the recorded one: 1.3.0 over 1.2.0 installs, while the
  // same or an older version falls through and leaves the plugin as it is.
  if (version_gt(*bundled, record->version)) {
    common::log::info(kInstallTarget, "[Bridge] Updating: {} -> {}", record->version, *bundled);
    return install();
  }
  common::log::info(kInstallTarget, "[Bridge] v{} is up to date", record->version);
  // Keeps the plugin version and stores the current application version, so the next start takes
  // the early return above.
  return save_bridge_record(app, {record->version, app_version, true});
}

// The two steps are independent: a failed plugin check is logged and the launcher script is still
// handled. "Completed" is also logged when the check skipped the installation.
void startup_install_task(shell::App& app) {
  constexpr const char* setup = "tavrin_app_lib::setup";
  if (auto r = ensure_bridge_installed_internal(app); !r)
    common::log::error(setup, "[Setup] Bridge installation check failed: {}", r.error().display());
  else
    common::log::info(setup, "[Setup] Bridge installation check completed");
  if (auto r = resolve_script::ensure_launcher_script(); !r)
    common::log::warn(setup, "[Setup] Resolve script entry install failed: {}", r.error().display());
  else
    common::log::info(setup, "[Setup] Resolve script entry check completed");
}

// Rebuilds the record from the installed manifest, replacing whatever was stored. Without a
// manifest the version is empty and `installed` is false, which makes the next
// ensure_bridge_installed_internal install again. An unreadable manifest returns an error and
// leaves the store untouched.
error::Result<BridgeRecord> refresh_bridge_status(shell::App& app) {
  auto installed = TAVRIN_TRY(get_installed_version());
  BridgeRecord record{installed.value_or(""), get_app_version(app), installed.has_value()};
  TAVRIN_TRY_VOID(save_bridge_record(app, record));
  return record;
}

// Without a usable record the interface gets a default one: empty versions and `installed` false.
BridgeRecord get_bridge_record(shell::App& app) { return get_bridge_record_internal(app).value_or(BridgeRecord{}); }

error::Result<std::string> get_bundled_bridge_version(shell::App& app) { return get_bundled_version(app); }

// Installs regardless of the record and of which version is newer. Unlike the start-up check, it
// reports a missing Resolve or missing bundled files as an error, since the user asked for the
// installation.
error::Result<void> reinstall_bridge(shell::App& app) {
  if (!resolve_client::paths::is_resolve_installed()) return std::unexpected(Error::other("DaVinci Resolve is not installed"));
  if (auto r = ensure_plugins_dir_exists(); !r) return r;
  // Fetched before do_install_bridge removes the old plugin, so a missing bundle ends the command
  // with the installation intact.
  auto bundled = get_bundled_version(app);
  if (!bundled)
    return std::unexpected(Error::other(
        "Bridge 资源未找到，开发模式下请先运行 cmake --build build --target tavrin 构建 Bridge"));
  common::log::info(kInstallTarget, "[Bridge] Force reinstalling...");
  if (auto r = do_install_bridge(app); !r) return r;
  return save_bridge_record(app, {*bundled, get_app_version(app), true});
}

// Reads the disk, not the stored record, and changes no record. The order of the checks matters:
// without Resolve nothing else is examined, and an installed version is needed before there is
// anything to compare.
error::Result<BridgeStatus> check_bridge_status(shell::App& app) {
  if (!resolve_client::paths::is_resolve_installed()) return BridgeStatus{BridgeResolveNotInstalled{}};
  auto installed = TAVRIN_TRY(get_installed_version());
  if (!installed) return BridgeStatus{BridgeNotInstalled{}};
  auto bundled = get_bundled_version(app);
  // With no bundled version to compare against, the plugin is still reported as installed, not as
  // an error.
  if (!bundled) return BridgeStatus{BridgeInstalled{*installed}};
  // Installed 1.2.0 with bundled 1.3.0 gives an update from 1.2.0 to 1.3.0; an equal or newer
  // installed version is reported as installed.
  if (version_gt(*bundled, *installed)) return BridgeStatus{BridgeUpdateAvailable{*installed, *bundled}};
  return BridgeStatus{BridgeInstalled{*installed}};
}

}  // namespace tavrin_app_lib::bridge
