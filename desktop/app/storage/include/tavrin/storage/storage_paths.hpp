// The user data folder: where it is, how big it is, and moving it with the paths the database keeps.
//
// The pieces here need neither the shell nor the database pool: the move is written over small hooks
// (the current folder, storing the chosen path, rewriting the database), and the commands module wires
// them to the settings store and the pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include "common/result.hpp"
#include "common/utf8.hpp"

struct sqlite3;

namespace tavrin_app_lib::storage_paths {

// Settings key of the chosen folder.
inline constexpr std::string_view kSettingsKey = "storage:user-data-dir";
// The lock file of a running move, in the application data folder.
inline constexpr std::string_view kMoveLockFile = "user-data-dir.lock";

// How a failure reaches the interface: the application error's kind and its message.
enum class FailureKind { InvalidParameters, Other };
struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string message;
};

// ---- text helpers

// A path as text that leads back to its bytes (common::path_text), the way it is stored, answered and
// compared; common::path_bytes gives the path again.
std::string path_text(const std::filesystem::path& path);
// Bytes as text for a message or the log only (common::display_text).
using common::display_text;
// Leading and trailing Unicode white space removed.
std::string_view trim_unicode(std::string_view text);
// The path's bytes with every trailing "/" and "\" removed.
std::string normalize(std::string_view path_bytes);
// A stored settings value as a folder: a string that is not blank, trimmed.
std::optional<std::string> stored_path_from_text(std::string_view json_string_value);

// ---- the size walk

// Total logical size of the regular files under the folder, without following symbolic links.
// Never fails: what cannot be read is skipped (folders with a warning).
std::uint64_t dir_size_blocking(const std::filesystem::path& folder);

// ---- the path rewrite

// A path column: the old folder's text, or anything under it ("old/..."), gets the new folder's text.
// Nothing when the value is not at or under the old folder.
std::optional<std::string> rewrite_path_value(std::string_view value, std::string_view old_dir,
                                              std::string_view new_dir);
// A column holding JSON text: every string that is the old folder or starts with it followed by "/"
// (also written "\/", and after "file://") is rewritten, both texts in their JSON-escaped form.
// A bare path (not JSON) is rewritten as rewrite_path_value does. Nothing when no occurrence changed.
std::optional<std::string> rewrite_json_paths(std::string_view json_text, std::string_view old_dir,
                                              std::string_view new_dir);

// Rows changed per table, in the order of the tables.
struct RewriteCounts {
  std::uint64_t workflow_outputs = 0;
  std::uint64_t grade_previews = 0;
  std::uint64_t installed_dirs = 0;
  std::uint64_t installed_files = 0;
  std::uint64_t drama_outputs = 0;
  friend bool operator==(const RewriteCounts&, const RewriteCounts&) = default;
};

// Rewrites every stored path under old_dir to new_dir in the five path columns, in one transaction
// of its own (nothing is changed when any statement fails). Both folders are given without a
// trailing "/". The error is the database's text.
common::Expected<RewriteCounts, std::string> rewrite_database_paths(sqlite3* db, std::string_view old_dir,
                                                                 std::string_view new_dir);

// ---- the copy used when a rename is not possible

struct CopyReport {
  // Entries that could not be carried over (sockets, devices, ...), by source path.
  std::vector<std::string> not_copied;
};
// Copies the folder's tree into `to` (created with its parents): folders, regular files and symbolic
// links (re-created with the same target text); FIFOs are re-created too. Every entry keeps its
// permission bits and modification time, and its owner where the process may set it. Fails on the
// first folder, file or link that cannot be copied.
common::Expected<CopyReport, Failure> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- the move

struct MoveHooks {
  // The folder in use (created when missing).
  std::function<common::Expected<std::filesystem::path, Failure>()> current_dir;
  // Stores the chosen folder, given by its bytes, in the settings (as its path_text).
  std::function<common::Expected<void, Failure>(std::string_view)> store_path;
  // Rewrites the stored paths (the folders' path_text, without trailing "/") in one transaction; error: the
  // database's text.
  std::function<common::Expected<RewriteCounts, std::string>(std::string_view old_dir, std::string_view new_dir)>
      rewrite_paths;
  // Gives the setting back the value it had before the move (used when the rewrite fails). Without
  // it a failed rewrite leaves the folder moved and the setting naming it.
  std::function<common::Expected<void, Failure>()> restore_setting;
  // Held (flock) for the whole move, so that moves started by two processes never overlap; the
  // second is refused. None when empty.
  std::filesystem::path lock_file;
  // Reads the setting again once the lock is held: another process may have moved the folder.
  std::function<void()> reload_setting;
  // The rename; by default std::filesystem::rename. Tests replace it to force the copy.
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

// Moves the user data folder to `target` (the folder's bytes, as a command's path argument gives them; trimmed). Steps: checks, rename or copy, store
// the new path, rewrite the database, and only then remove the old folder when it was copied. When
// storing or the rewrite fails, the folder and the setting go back to where they were.
// A second move while one runs, in this process or another, fails with InvalidParameters. A target
// inside the current folder is refused also when a symbolic link leads there.
common::Expected<void, Failure> move_user_data_dir(const MoveHooks& hooks, std::string_view target);

}  // namespace tavrin_app_lib::storage_paths
