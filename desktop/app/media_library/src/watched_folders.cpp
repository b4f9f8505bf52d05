// Watched folders: added (never nested, never on a removable volume), listed, switched on or off,
// removed with or without their assets, and cleared of their assets while the folder stays. After
// every change of the set or of a folder's enabled flag the watch set is rebuilt before the answer.
#include <set>

#include "common/log.hpp"
#include "tavrin/error.hpp"
#include "common/result.hpp"
#include "media_index/indexer.hpp"
#include "media_index/path_range.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/volume_info.hpp"
#include "media_index/watcher.hpp"
#include "tavrin/media_library/background.hpp"
#include "tavrin/shell/commands.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::media_library {

namespace {

namespace fs = std::filesystem;
using sql::Pool;
using media_index::models::WatchedFolder;
using shell::State;

constexpr std::string_view kFolderColumns = media_index::models::kWatchedFolderSelect;
// A folder's row as it is answered: the path column holds the folder's bytes, the answer their text.
WatchedFolder answered(WatchedFolder row) {
  row.path = common::path_text(row.path);
  return row;
}

// The upper end of the range that holds every stored path of a volume: U+10FFFF in UTF-8.
constexpr const char* kAfterEveryPath = "\xF4\x8F\xBF\xBF";

error::Result<commands::AddWatchedFolderResult> add_folder(shell::App& app, const Pool& pool, const std::string& path,
                                                           const std::optional<std::string>& label,
                                                           const std::optional<std::string>& source) {
  const std::string src = source.value_or("custom");  // the table's check refuses anything else
  TAVRIN_TRY_VOID(check_readable_folder(path));

  media_index::volume_info::invalidate_cache();
  for (const auto& v : media_index::volume_info::list_mounted_volumes()) {
    if (v.kind != media_index::volume_info::VolumeKind::Removable) continue;
    if (media_index::watcher::is_under_watched(fs::path(path), {fs::path(common::path_bytes(v.root))}))
      return std::unexpected(error::Error::not_supported(
          "「" + v.name + "」是外部存储，不能添加为素材目录。外部存储上的素材在插入后自动索引，拔出后按保留期清理。"));
  }

  using IdAndPath = std::tuple<std::int64_t, std::string>;
  auto existing = TAVRIN_TRY(pool.fetch_all<IdAndPath>("SELECT id, path FROM watched_folders"));
  std::vector<std::pair<std::int64_t, std::string>> replaced;
  for (const auto& [id, other] : existing) {
    if (media_index::path_range::is_inside(path, other))
      return std::unexpected(error::Error::not_supported(path + " 已被监视目录 " + other + " 覆盖，无需重复添加"));
    if (media_index::path_range::is_inside(other, path)) replaced.emplace_back(id, other);
  }

  auto id = TAVRIN_TRY(pool.transaction([&](sql::Connection& tx) -> error::Result<std::int64_t> {
    for (const auto& [old_id, old_path] : replaced)
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM watched_folders WHERE id = ?1", old_id));
    auto inserted = tx.fetch_one<std::int64_t>(
        "INSERT INTO watched_folders (path, label, source) VALUES (?1, ?2, ?3) RETURNING id", path, label, src);
    if (!inserted) {
      if (inserted.error().message().find("UNIQUE") != std::string::npos)
        return std::unexpected(error::Error::invalid_parameters("该文件夹已添加: " + path));
      return std::unexpected(inserted.error());
    }
    return *inserted;
  }));

  auto row = TAVRIN_TRY(pool.fetch_one<WatchedFolder>(std::string(kFolderColumns) + " WHERE id = ?1", id));
  sync_watcher(app);
  commands::AddWatchedFolderResult out{answered(std::move(row)), {}};
  for (auto& [old_id, old_path] : replaced) out.replaced_paths.push_back(common::path_text(old_path));
  return out;
}

// Deletes the folder's assets and then either its row or its scan statistics, in one transaction;
// the orphaned thumbnails go after the commit. None when the folder has no row.
error::Result<std::optional<std::uint64_t>> drop_folder_assets(shell::App& app, const Pool& pool, std::int64_t folder_id,
                                                               bool keep_folder) {
  auto path = TAVRIN_TRY(pool.fetch_optional<std::string>("SELECT path FROM watched_folders WHERE id = ?1", folder_id));
  if (!path) return std::optional<std::uint64_t>{};
  auto root = TAVRIN_TRY(thumbnail_root(app));
  using Deleted = std::pair<std::uint64_t, std::vector<std::string>>;
  auto deleted = TAVRIN_TRY(pool.transaction([&](sql::Connection& tx) -> error::Result<Deleted> {
    auto volumes = media_index::volume_info::list_mounted_volumes();
    auto [key, bounds] = media_index::volume_info::split_dir_for_query(*path, volumes);
    auto range = bounds.value_or(std::pair<std::string, std::string>{std::string(), kAfterEveryPath});
    auto d = TAVRIN_TRY_MAP(media_index::indexer::delete_folder_assets(tx, key, range.first, range.second), index_error);
    TAVRIN_TRY_VOID(keep_folder ? tx.execute("UPDATE watched_folders SET total_files = 0, last_scan_at = NULL, "
                                                 "scan_state = 'never', parser_version = '', "
                                                 "updated_at = strftime('%s', 'now') WHERE id = ?1",
                                                 folder_id)
                                    : tx.execute("DELETE FROM watched_folders WHERE id = ?1", folder_id));
    // Its record of unreadable sub-folders goes with the statistics (and with the row, by its key).
    if (keep_folder) TAVRIN_TRY_VOID(tx.execute("DELETE FROM watched_folder_unreadable WHERE folder_id = ?1", folder_id));
    return d;
  }));
  media_index::thumbnail_cache::remove_thumbnails(root, deleted.second);
  return deleted.first;
}

error::Result<std::uint64_t> remove_folder(shell::App& app, const Pool& pool, std::int64_t folder_id, bool delete_assets) {
  if (!delete_assets) {
    TAVRIN_TRY_VOID(pool.execute("DELETE FROM watched_folders WHERE id = ?1", folder_id));
    sync_watcher(app);
    return 0;
  }
  auto n = TAVRIN_TRY(drop_folder_assets(app, pool, folder_id, false));
  if (!n) return 0;  // no such folder: nothing deleted, nothing rebuilt
  sync_watcher(app);
  return *n;
}

}  // namespace

void register_watched_folder_commands(shell::CommandTable& t) {
  using shell::Mode;
  t.add(
      "media_library_add_watched_folder", Mode::Blocking, {shell::path_arg("path"), "label", "source"},
      [](shell::App& app, State<Pool> pool, std::string path, std::optional<std::string> label,
         std::optional<std::string> source) { return add_folder(app, *pool, path, label, source); },
      " 添加监视目录：不得位于已有监视目录之内或可移动盘上；包含已有监视目录时取代它们");
  t.add(
      "media_library_remove_watched_folder", Mode::Blocking, {"folder_id", "delete_assets"},
      [](shell::App& app, State<Pool> pool, std::int64_t folder_id, bool delete_assets) {
        return remove_folder(app, *pool, folder_id, delete_assets);
      },
      " 移除监视目录；deleteAssets 为真时一并删除其下已索引的素材与孤立缩略图，回答删除的素材行数");
  t.add(
      "media_library_toggle_watched_folder", Mode::Blocking, {"folder_id", "enabled"},
      [](shell::App& app, State<Pool> pool, std::int64_t folder_id, bool enabled) -> error::Result<void> {
        TAVRIN_TRY_VOID(
            pool->execute("UPDATE watched_folders SET enabled = ?1, updated_at = strftime('%s', 'now') WHERE id = ?2",
                          enabled, folder_id));
        sync_watcher(app);
        return {};
      },
      " 启用或停用监视目录");
  t.add(
      "media_library_list_watched_folders", Mode::Blocking, {},
      [](State<Pool> pool) -> error::Result<std::vector<WatchedFolder>> {
        auto rows = TAVRIN_TRY(pool->fetch_all<WatchedFolder>(std::string(kFolderColumns) + " ORDER BY created_at, id"));
        for (auto& row : rows) row = answered(std::move(row));
        return rows;
      },
      " 列出监视目录，最早添加的在前");
  t.add(
      "media_library_clear_folder_assets", Mode::Blocking, {"folder_id"},
      [](shell::App& app, State<Pool> pool, std::int64_t folder_id) -> error::Result<std::uint64_t> {
        auto n = TAVRIN_TRY(drop_folder_assets(app, *pool, folder_id, true));
        return n.value_or(0);
      },
      " 清空一个监视目录下已索引的素材（目录与其监视保留，扫描统计归零），回答删除的素材行数");
}

}  // namespace tavrin_app_lib::media_library
