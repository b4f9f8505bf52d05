/*
 * Copies files and folders into a folder through Finder, driven by an AppleScript given to
 * osascript, or through an in-process copy where PATH has no osascript. copy_with_system_ui runs
 * ensure_directory_exists first, then hands over to the macos function, which checks the paths,
 * builds the script and only then picks one of the two routes. Bad paths therefore give the same
 * errors on both. Failures are returned as error values.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <common/process.hpp>
#include <common/utf8.hpp>

#include <cstdlib>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "tavrin_fs/copy_ops.hpp"
#include "tavrin_fs/system_copy.hpp"

namespace tavrin_fs {

namespace fsys = std::filesystem;

// The first match in PATH order wins. Empty entries are skipped, so "/usr/bin::/bin" tries two
// folders and not the current one.
std::optional<fsys::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view list(path);
  while (true) {
    auto colon = list.find(':');
    // At the last entry colon is npos and substr takes the whole rest, so that folder is still
    // tried before the loop ends.
    std::string_view dir = list.substr(0, colon);
    if (!dir.empty()) {
      fsys::path candidate = fsys::path(std::string(dir)) / std::string(program);
      struct stat st {};
      // A folder can pass the X_OK test too, hence the check for a regular file. stat follows
      // links, so a link to a program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

common::Expected<void, error::Error> copy_with_system_ui(const std::vector<fsys::path>& items, const fsys::path& destination) {
  if (auto ok = ensure_directory_exists(destination); !ok) return ok;
  return macos::copy_items_with_system_dialog(items, destination);
}

}  // namespace tavrin_fs

namespace tavrin_fs::macos {

namespace fsys = std::filesystem;

namespace {
bool is_utf8(const std::string& s) { return common::valid_utf8(s); }
// Follows links, so a link to a folder is a folder. A path that cannot be read gives false.
bool is_dir(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// An unescaped quote in a file name would end the literal and let the rest run as script. The name
// a"b becomes "a\"b"; other characters pass unchanged.
std::string applescript_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Writes one statement per item: /a/x.txt into /b gives duplicate file (POSIX file "/a/x.txt") to
// folder (POSIX file "/b"). One badly encoded path fails the whole list.
common::Expected<std::string, error::Error> finder_duplicate_script(const std::vector<fsys::path>& items, const fsys::path& destination) {
  if (!is_utf8(destination.native())) return std::unexpected(error::Error{error::Kind::InvalidPath, "Invalid destination path encoding"});
  std::string script = "tell application \"Finder\"\n";
  for (const auto& item : items) {
    if (!is_utf8(item.native()))
      return std::unexpected(error::Error{error::Kind::InvalidPath, "Invalid source path encoding: " + path_text(item)});
    script += "    duplicate ";
    script += is_dir(item) ? "folder" : "file";
    script += " (POSIX file " + applescript_literal(item.native()) + ") to folder (POSIX file " +
              applescript_literal(destination.native()) + ")\n";
  }
  script += "end tell";
  return script;
}

common::Expected<void, error::Error> copy_items_with_system_dialog(const std::vector<fsys::path>& items, const fsys::path& destination) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0)
    return std::unexpected(error::Error{error::Kind::PathNotFound, "Destination folder does not exist: " + path_text(destination)});
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(error::Error{error::Kind::InvalidPath, "Destination is not a directory: " + path_text(destination)});
  // Reuses st, so the destination's type must be checked before this loop. A dangling link counts
  // as missing, since stat follows it.
  for (const auto& item : items)
    if (::stat(item.c_str(), &st) != 0)
      return std::unexpected(error::Error{error::Kind::PathNotFound, "Source path does not exist: " + path_text(item)});
  auto script = TAVRIN_TRY(finder_duplicate_script(items, destination));

  auto osascript = find_on_path("osascript");
  if (!osascript) {
    // No Finder here: the copy runs in-process and keeps both names where one is taken.
    auto report = copy_ops::copy_with_resolution(items, destination, copy_ops::FileConflictResolution::KeepBoth);
    if (!report.failed.empty()) {
      const auto& f = report.failed.front();
      return std::unexpected(error::Error{error::Kind::CommandFailed, "复制失败: " + f.name + ": " + f.error});
    }
    return {};
  }
  common::process::Options o;
  o.argv = {osascript->string(), "-e", script};
  auto r = TAVRIN_TRY_MAP(common::process::run(o), ([](auto&& e) {
    return error::Error{error::Kind::CommandFailed, "Failed to execute osascript: " + common::os_error_text(e)};
  }));
  if (!r.success()) {
    std::string err = common::lossy_utf8(r.err);
    auto b = err.find_first_not_of(" \t\r\n\f\v");
    auto e = err.find_last_not_of(" \t\r\n\f\v");
    // With nothing but whitespace both positions are npos, so this test must come before substr.
    if (b == std::string::npos) return std::unexpected(error::Error{error::Kind::CommandFailed, "AppleScript execution failed"});
    return std::unexpected(error::Error{error::Kind::CommandFailed, "AppleScript error: " + err.substr(b, e - b + 1)});
  }
  return {};
}

}  // namespace tavrin_fs::macos
