/*
 * Keeps the Lua launcher in Resolve's Scripts/Utility folder byte for byte equal to
 * LAUNCHER_SCRIPT. A call first checks for Resolve, then compares the file on disk and writes only
 * on a difference, so repeated calls are cheap and a damaged copy is replaced. A machine without
 * Resolve counts as success; a folder or file that cannot be written comes back as an error.
 */
#include "tavrin/bridge/launcher_script.hpp"

#include <common/log.hpp>
#include <resolve_client/paths.hpp>

#include <fstream>
#include <sstream>

#include "common/os_error.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::resolve_script {
namespace fs = std::filesystem;
namespace {
constexpr const char* kLauncherScriptTarget = "tavrin_app_lib::resolve_script";

// For messages only: escaping quotes, backslashes and newlines keeps a path on one line, so a"b
// reads "a\"b".
std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

fs::path launcher_script_dir() {
  auto dirs = resolve_client::paths::fusion_dirs("Scripts");
  // back() needs fusion_dirs to return at least one entry.
  return dirs.back() / "Utility";
}

error::Result<void> ensure_launcher_script() {
  if (!resolve_client::paths::is_resolve_installed()) {
    common::log::info(kLauncherScriptTarget, "[ResolveScript] DaVinci Resolve not installed, skipping");
    return {};
  }
  auto dir = launcher_script_dir();
  auto file = dir / "Tavrin.lua";
  {
    // Binary mode keeps line endings as they are for the comparison. A file that cannot be opened
    // falls through to the write.
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == LAUNCHER_SCRIPT) {
        common::log::debug(kLauncherScriptTarget, "[ResolveScript] Already up to date: {}", quoted(file));
        return {};
      }
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        error::Error::other("Failed to create Resolve script directory " + quoted(dir) + ": " + common::os_error_text(ec)));
  if (auto e = shell::write_file_atomic(file, LAUNCHER_SCRIPT, 0644))
    return std::unexpected(error::Error::other("Failed to write Resolve script " + quoted(file) + ": " + common::os_error_text(e)));
  common::log::info(kLauncherScriptTarget, "[ResolveScript] Installed to {}", quoted(file));
  return {};
}

}  // namespace tavrin_app_lib::resolve_script
