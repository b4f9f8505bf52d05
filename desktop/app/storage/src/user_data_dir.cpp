/*
 * Ties the folder move of storage_paths to the running application: its settings store, its
 * database pool and its command table. A lookup reads the stored setting, falls back to a folder
 * under the documents path, and creates the result when nothing is there. A move goes through
 * move_folder, which wraps the application in a set of hooks and hands them to the move itself;
 * to_error and to_failure carry errors across that border. The commands registered at the end are
 * thin wrappers over these functions.
 */
#include "common/result.hpp"
#include "tavrin/storage/user_data_dir.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "log.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/storage_paths.hpp"

namespace tavrin_app_lib::storage_paths {

namespace fs = std::filesystem;
using error::Error;

namespace {

// Only the invalid-parameters kind keeps its identity; any other kind becomes Error::other with
// the same message.
Error to_error(const Failure& f) {
  return f.kind == FailureKind::InvalidParameters ? Error::invalid_parameters(f.message) : Error::other(f.message);
}

Failure to_failure(const Error& e) {
  // The same split in reverse, so an error that leaves a hook and comes back through to_error
  // keeps its message and stays either invalid parameters or other.
  return Failure{e.variant() == error::Variant::InvalidParameters ? FailureKind::InvalidParameters : FailureKind::Other,
                 e.message()};
}

// The rewrite on one connection of the application pool.
common::Expected<RewriteCounts, std::string> rewrite_with_pool(shell::App& app, std::string_view old_dir,
                                                            std::string_view new_dir) {
  auto pool = TAVRIN_TRY(database::managed_pool(app));
  auto connection = TAVRIN_TRY_MAP(pool.acquire(), [&](auto&& e) { return e.message(); });
  // The connection is a local, so it is held until the rewrite has returned.
  return rewrite_database_paths(connection->handle(), old_dir, new_dir);
}

}  // namespace

error::Result<fs::path> default_user_data_dir(shell::App& app) {
  const fs::path& documents = app.paths().documents;
  // Joining an empty path would give the relative "Tavrin", which depends on the working
  // directory, so this is an error instead.
  if (documents.empty()) return std::unexpected(Error::other("无法获取 home 目录: HOME is not set"));
  return documents / "Tavrin";
}

error::Result<std::optional<fs::path>> read_stored_path(shell::App& app) {
  const auto value = app.settings().get(kSettingsKey);
  // A missing setting and one of another JSON type, such as 42, both mean that no folder was
  // chosen; neither is an error.
  if (!value || !value->is_string()) return std::optional<fs::path>{};
  auto text = stored_path_from_text(value->as_string());
  if (!text) return std::optional<fs::path>{};
  return std::optional<fs::path>{fs::path(common::path_bytes(*text))};
}

namespace {
// The folder's setting is on the disk before anyone is told it changed: a crash right after a move
// must not bring the application back on a folder that no longer holds the files.
error::Result<void> store_durably(shell::App& app, std::optional<common::json::Value> value) {
  // An empty value removes the setting; clear_stored_path relies on this, and so does restoring a
  // state in which nothing was stored.
  TAVRIN_TRY_VOID_MAP(app.settings().set_durably(std::string(kSettingsKey), std::move(value)),
                      [&](auto&& e) { return Error::other(fmt::format("写入 store 失败: {}", e.message())); });
  return {};
}
}  // namespace

error::Result<void> write_stored_path(shell::App& app, const fs::path& path) {
  return store_durably(app, common::json::Value(path_text(path)));
}

error::Result<void> clear_stored_path(shell::App& app) { return store_durably(app, std::nullopt); }

// Follows read_stored_path, so a stored value that is ignored there also counts as not configured.
error::Result<bool> is_user_configured(shell::App& app) {
  auto stored = TAVRIN_TRY(read_stored_path(app));
  return stored.has_value();
}

// Gives the folder in effect and creates it on demand, so even a plain query can make directories.
error::Result<fs::path> user_data_dir(shell::App& app) {
  auto stored = TAVRIN_TRY(read_stored_path(app));
  fs::path dir;
  if (stored) {
    dir = *stored;
  } else {
    auto fallback = TAVRIN_TRY(default_user_data_dir(app));
    dir = fallback;
  }
  struct stat st {};
  // stat follows links, so a link to an existing folder is answered with the link's own path. A
  // dangling link fails here and goes on to create_directories.
  if (::stat(dir.c_str(), &st) == 0) return dir;  // whatever kind of entry it names
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::other(fmt::format("创建数据目录失败 {}: {}", path_text(dir), ec.message())));
  return dir;
}

namespace {

// The move; `to_default` stores "no folder chosen" in place of the target's text, under the move's
// lock, so that no other process's move can come between the move and that setting.
error::Result<void> move_folder(shell::App& app, std::string_view target, bool to_default) {
  // The hooks refer to app and to the locals below by reference, which holds because the move runs
  // inside this function.
  MoveHooks hooks;
  hooks.current_dir = [&app]() -> common::Expected<fs::path, Failure> {
    return TAVRIN_TRY_MAP(user_data_dir(app), to_failure);
  };
  // Filled by store_path just before it overwrites the setting. Restoring without a store first
  // would clear the setting, as this would still be empty.
  std::optional<common::json::Value> before;
  // Kept under app_data and not in the folder being moved, so its path stays the same from one
  // move to the next.
  hooks.lock_file = app.paths().app_data / kMoveLockFile;
  hooks.reload_setting = [&app] { app.settings().reload(kSettingsKey); };
  hooks.store_path = [&app, &before, to_default](std::string_view bytes) -> common::Expected<void, Failure> {
    before = app.settings().get(kSettingsKey);
    // With to_default the bytes are not used: the setting is removed, not set to the default
    // folder's path.
    TAVRIN_TRY_VOID_MAP(to_default ? clear_stored_path(app) : write_stored_path(app, fs::path(bytes)), to_failure);
    return {};
  };
  hooks.restore_setting = [&app, &before]() -> common::Expected<void, Failure> {
    // Puts back the raw JSON value, so even one that read_stored_path ignores returns as it was.
    TAVRIN_TRY_VOID_MAP(store_durably(app, before), to_failure);
    return {};
  };
  hooks.rewrite_paths = [&app](std::string_view old_dir, std::string_view new_dir) {
    return rewrite_with_pool(app, old_dir, new_dir);
  };
  TAVRIN_TRY_VOID_MAP(storage_paths::move_user_data_dir(hooks, target), to_error);
  return {};
}

}  // namespace

error::Result<void> move_user_data_dir(shell::App& app, std::string_view target) {
  return move_folder(app, target, false);
}

void register_storage_commands(shell::CommandTable& table) {
  table.add("get_user_data_dir", shell::Mode::Async, {},
      [](shell::App& app) -> error::Result<UserDataDirInfo> {
        auto current = TAVRIN_TRY(user_data_dir(app));
        auto fallback = TAVRIN_TRY(default_user_data_dir(app));
        auto configured = TAVRIN_TRY(is_user_configured(app));
        // The last field follows the setting, not a comparison of paths: a stored path equal to
        // the default still gives false.
        return UserDataDirInfo{path_text(current), path_text(fallback), !configured};
      },
      " 获取当前用户数据目录信息");

  table.add("get_user_data_dir_size", shell::Mode::Blocking, {},
      [](shell::App& app) -> error::Result<std::uint64_t> {
        auto dir = TAVRIN_TRY(user_data_dir(app));
        const fs::path folder = dir;
        return app.run_blocking([folder] { return dir_size_blocking(folder); });
      },
      " 计算用户数据目录占用空间（字节）");

  table.add("set_user_data_dir", shell::Mode::Blocking, {shell::changed_path_arg("new_path")},
      [](shell::App& app, std::string new_path) -> error::Result<void> {
        return app.run_blocking([&app, &new_path] { return move_user_data_dir(app, new_path); });
      },
      " 设置新的用户数据目录，并迁移现有数据");

  table.add("reset_user_data_dir", shell::Mode::Blocking, {},
      [](shell::App& app) -> error::Result<void> {
        auto fallback = TAVRIN_TRY(default_user_data_dir(app));
        // The default folder passes the same checks as a chosen one, so it is refused if it
        // already holds files. If it is the current folder, the move only runs its store step,
        // which clears the setting.
        const std::string target = fallback.native();
        // The default folder is what "no folder chosen" means: the move leaves the setting empty.
        return app.run_blocking([&app, &target] { return move_folder(app, target, true); });
      },
      " 恢复默认用户数据目录");
}

}  // namespace tavrin_app_lib::storage_paths
