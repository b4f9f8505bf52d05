// The user data folder as the application sees it: from the settings store, else the default under
// the documents folder; its commands; and the move wired to the settings store and the database pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::storage_paths {

struct UserDataDirInfo {
  std::string current;      // the folder in use
  std::string default_dir;  // the default folder
  bool is_default = true;   // no folder is stored in the settings
};
TAVRIN_RECORD(UserDataDirInfo, "tavrin_app_lib::storage_paths", " 用户数据目录信息",
    TAVRIN_FIELD(current),
    TAVRIN_FIELD(default_dir, "default"),
    TAVRIN_FIELD(is_default));

// The folder in use: the stored one, else the default; created (with its parents) when missing.
// Every feature finds the folder through this function and joins its own subfolders to it.
error::Result<std::filesystem::path> user_data_dir(shell::App& app);
// The documents folder's "Tavrin".
error::Result<std::filesystem::path> default_user_data_dir(shell::App& app);
// "storage:user-data-dir" when it is a string that is not blank (trimmed).
error::Result<std::optional<std::filesystem::path>> read_stored_path(shell::App& app);
error::Result<void> write_stored_path(shell::App& app, const std::filesystem::path& path);
error::Result<void> clear_stored_path(shell::App& app);
error::Result<bool> is_user_configured(shell::App& app);

// Moves the folder to `target` and rewrites the database paths (see storage_paths.hpp); runs on the
// calling thread and blocks.
error::Result<void> move_user_data_dir(shell::App& app, std::string_view target);

// get_user_data_dir, get_user_data_dir_size, set_user_data_dir, reset_user_data_dir.
void register_storage_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::storage_paths
