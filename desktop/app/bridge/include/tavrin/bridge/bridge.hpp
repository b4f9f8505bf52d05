#pragma once
// The Bridge plugin's installation into Resolve's Workflow Integration
// Plugins folder, its record in the settings store and its status.

#include <common/record_decl.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::shell {
class CommandTable;
}

namespace tavrin_app_lib::bridge {

namespace fs = std::filesystem;

// The identifier the shipped manifest declares; written to Resolve's auto-load list.
inline constexpr const char* BRIDGE_PLUGIN_ID = "app.tavrin.bridge";

struct BridgeRecord {
  std::string version;
  std::string checked_app_version;
  bool installed = false;
  bool operator==(const BridgeRecord&) const = default;
};
TAVRIN_RECORD(BridgeRecord, "tavrin_app_lib", " Store 中记录的 Bridge 信息（供前端读取）",
              TAVRIN_FIELD_DOC(version, " 已安装的版本"),
              TAVRIN_FIELD_DOC(checked_app_version, " 上次检查时的应用版本"),
              TAVRIN_FIELD_DOC(installed, " 是否已安装（Store 记录）"));

// The variants without data carry one field that is never written or read.
struct BridgeNotInstalled {
  bool unused = false;
  bool operator==(const BridgeNotInstalled&) const = default;
};
TAVRIN_RECORD(BridgeNotInstalled, "tavrin_app_lib", " 未安装", TAVRIN_FIELD_EX(unused, "", common::kSkip));
struct BridgeInstalled {
  std::string version;
  bool operator==(const BridgeInstalled&) const = default;
};
TAVRIN_RECORD(BridgeInstalled, "tavrin_app_lib", " 已安装", TAVRIN_FIELD(version));
struct BridgeUpdateAvailable {
  std::string current;
  std::string available;
  bool operator==(const BridgeUpdateAvailable&) const = default;
};
TAVRIN_RECORD(BridgeUpdateAvailable, "tavrin_app_lib", "", TAVRIN_FIELD(current),
              TAVRIN_FIELD(available));
struct BridgeResolveNotInstalled {
  bool unused = false;
  bool operator==(const BridgeResolveNotInstalled&) const = default;
};
TAVRIN_RECORD(BridgeResolveNotInstalled, "tavrin_app_lib", " DaVinci Resolve 未安装",
              TAVRIN_FIELD_EX(unused, "", common::kSkip));

struct BridgeStatus : std::variant<BridgeNotInstalled, BridgeInstalled, BridgeUpdateAvailable, BridgeResolveNotInstalled> {
  using variant::variant;
};
TAVRIN_UNION(BridgeStatus, "tavrin_app_lib", " Bridge 状态", common::internally_tagged("status"),
             TAVRIN_ALT(0, NotInstalled, "notInstalled"), TAVRIN_ALT(1, Installed, "installed"),
             TAVRIN_ALT(2, UpdateAvailable, "updateAvailable"), TAVRIN_ALT(3, ResolveNotInstalled, "resolveNotInstalled"));

// Where the plugin's files come from and which application version is
// recorded; put under management to override (development builds, tests).
struct BridgeSetup {
  std::optional<fs::path> resource_dir;
  std::optional<std::string> app_version;
};

bool version_gt(std::string_view a, std::string_view b);
error::Result<std::string> read_manifest_version(const fs::path& manifest);

error::Result<fs::path> get_bridge_resource_dir(shell::App& app);
fs::path get_installed_bridge_dir();
std::string get_app_version(shell::App& app);
error::Result<std::string> get_bundled_version(shell::App& app);
error::Result<std::optional<std::string>> get_installed_version();
std::optional<BridgeRecord> get_bridge_record_internal(shell::App& app);
error::Result<void> save_bridge_record(shell::App& app, const BridgeRecord& record);
error::Result<void> ensure_plugins_dir_exists();
error::Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst);
error::Result<void> do_install_bridge(shell::App& app);
error::Result<void> ensure_bridge_installed_internal(shell::App& app);

// The start-up background task: the installation check, then the launcher
// script, each logged under "[Setup]".
void startup_install_task(shell::App& app);

// Command bodies.
error::Result<BridgeRecord> refresh_bridge_status(shell::App& app);
BridgeRecord get_bridge_record(shell::App& app);
error::Result<std::string> get_bundled_bridge_version(shell::App& app);
error::Result<void> reinstall_bridge(shell::App& app);
error::Result<BridgeStatus> check_bridge_status(shell::App& app);

// The plugin files built into the executable: (relative path, content).
struct EmbeddedFile {
  const char* path;
  std::string_view content;
};
std::span<const EmbeddedFile> embedded_plugin_files();

// refresh_bridge_status, get_bridge_record, get_bundled_bridge_version,
// reinstall_bridge, check_bridge_status, ensure_bridge_installed.
void register_bridge_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::bridge
