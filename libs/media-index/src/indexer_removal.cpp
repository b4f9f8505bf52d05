// Removal and reconciliation: rows are deleted only for files confirmed gone on a volume confirmed
// there, always in one order: orphan hashes, delete, commit, then the orphans' pictures.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <common/log.hpp>
#include <common/utf8.hpp>

#include "bounded.hpp"
#include "common/result.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/volume.hpp"
#include "path_log.hpp"

namespace media_index::indexer {

namespace {

// Compares stored rows with the disk and removes those whose files are gone, or removes a row, a
// folder's range or a volume on request. sweep_vanished starts from the files a scan has
// collected, while reconcile_library checks size and mtime and sends changed files back through
// indexing. Both hand their ids to delete_ids, which calls delete_asset for each in one
// transaction. delete_asset and delete_folder_assets run inside the caller's transaction and
// return the orphaned hashes, leaving the pictures to the caller.
constexpr const char* kIndexerRemovalTarget = "media_index::indexer";
namespace sql = tavrin_app_lib::sql;
using Deleted = std::pair<std::uint64_t, std::vector<std::string>>;

using detail::text_of;

struct StoredRow {
  std::int64_t id = 0;
  std::string volume_key;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int64_t file_mtime = 0;
};

// Deletes the ids in one transaction; answers the rows deleted and the hashes no row holds any more.
Result<Deleted> delete_ids(const Pool& pool, const std::vector<std::int64_t>& ids) {
  return pool.transaction([&](sql::Connection& tx) -> Result<Deleted> {
    Deleted all{0, {}};
    // Going row by row lists a shared hash once: if rows 7 and 9 hold the same hash and both go,
    // the call for 7 still sees 9 and reports nothing, and the call for 9 reports it.
    for (auto id : ids) {
      auto d = TAVRIN_TRY(delete_asset(tx, id));
      all.first += d.first;
      all.second.insert(all.second.end(), d.second.begin(), d.second.end());
    }
    return all;
  });
}

// Leans towards keeping the row: Gone is answered only when the status error itself confirms it. A
// path that cannot be resolved against the mounted volumes says nothing about the file, so it
// counts as unchanged.
RowVerdict verdict(const StoredRow& row, const std::vector<volume_info::MountedVolume>& volumes) {
  auto path = volume_info::resolve_stored(row.volume_key, row.file_path, volumes);
  if (!path) return Unchanged{};
  auto st = file_status(*path);
  if (st) {
    // Any difference counts, not just a newer mtime, so a file replaced by an older copy is read
    // again too.
    if (static_cast<std::int64_t>(st->size) != row.file_size || st->mtime != row.file_mtime) return Drifted{*path};
    return Unchanged{};
  }
  if (is_confirmed_gone(st.error())) return Gone{};
  common::log::warn(kIndexerRemovalTarget, "[MediaIndex] stat 失败但不确认文件已删除，保留该行 id={}: {} ({})", row.id, text_of(*path),
                    error::io_kind_name(st.error()));
  return Unchanged{};
}

}  // namespace

Result<Deleted> delete_asset(sql::Connection& tx, std::int64_t id) {
  // Must run before the delete, which would take the row's hash with it. A hash that another row
  // still holds is left out, so a duplicate file keeps its picture. An unknown id gives no hashes
  // and 0 rows.
  auto orphans = TAVRIN_TRY(tx.fetch_all<std::string>(
      "SELECT DISTINCT file_hash FROM media_assets WHERE id = ?1 "
      "EXCEPT SELECT DISTINCT file_hash FROM media_assets WHERE id != ?1",
      id));
  auto del = TAVRIN_TRY(tx.execute("DELETE FROM media_assets WHERE id = ?1", id));
  return Deleted{del.rows_affected, std::move(orphans)};
}

Result<Deleted> delete_folder_assets(sql::Connection& tx, std::string_view volume_key, std::string_view lower,
                                     std::string_view upper) {
  const std::string key(volume_key), lo(lower), up(upper);
  // The range is half-open: lower is included, upper is not. The second SELECT negates the whole
  // condition of the first, so a copy in another folder, or under the same path on another volume,
  // keeps its hash off the list.
  auto orphans = TAVRIN_TRY(tx.fetch_all<std::string>(
      "SELECT DISTINCT file_hash FROM media_assets WHERE volume_key = ?1 AND file_path >= ?2 AND file_path < ?3 "
      "EXCEPT SELECT DISTINCT file_hash FROM media_assets "
      "WHERE NOT (volume_key = ?1 AND file_path >= ?2 AND file_path < ?3)",
      key, lo, up));
  auto del = TAVRIN_TRY(tx.execute(
      "DELETE FROM media_assets WHERE volume_key = ?1 AND file_path >= ?2 AND file_path < ?3", key, lo, up));
  return Deleted{del.rows_affected, std::move(orphans)};
}

Result<std::uint32_t> purge_volume(const Pool& pool, std::string_view volume_key, const fs::path& thumbnail_dir) {
  // Rows with an empty key can lie under different roots (reconcile_library separates them by
  // root), so purging by that key would delete rows of unrelated places.
  if (volume_key.empty()) return 0u;
  const std::string key(volume_key);
  auto done = TAVRIN_TRY(pool.transaction([&](sql::Connection& tx) -> Result<Deleted> {
    auto orphans = TAVRIN_TRY(tx.fetch_all<std::string>(
        "SELECT DISTINCT file_hash FROM media_assets WHERE volume_key = ?1 "
        "EXCEPT SELECT DISTINCT file_hash FROM media_assets WHERE volume_key != ?1",
        key));
    auto del = TAVRIN_TRY(tx.execute("DELETE FROM media_assets WHERE volume_key = ?1", key));
    // The volume's own record goes in the same transaction, so it cannot outlast its rows or
    // vanish without them.
    TAVRIN_TRY_VOID(tx.execute("DELETE FROM removable_volumes WHERE volume_key = ?1", key));
    return Deleted{del.rows_affected, std::move(orphans)};
  }));
  // Removed pictures cannot be rolled back, so this waits for the transaction; if that fails, the
  // rows still have theirs.
  thumbnail_cache::remove_thumbnails(thumbnail_dir, done.second);
  return static_cast<std::uint32_t>(done.first);
}

Result<std::uint32_t> sweep_vanished(const Pool& pool, const fs::path& folder, bool recursive,
                                     const std::vector<fs::path>& collected, const fs::path& thumbnail_dir) {
  // One list of mounts serves the folder, the collected files and the rows, so their stored paths
  // can be compared as text.
  auto volumes = volume_info::list_mounted_volumes();
  auto [key, range] = volume_info::split_dir_for_query(folder.native(), volumes);
  using Row = std::tuple<std::int64_t, std::string>;
  // Without a range, all rows under the key become candidates. That widens the search, not the
  // grounds for deletion: each row still has to pass the checks below.
  auto rows = TAVRIN_TRY(range ? pool.fetch_all<Row>(
                                    "SELECT id, file_path FROM media_assets WHERE volume_key = ?1 AND file_path >= ?2 "
                                    "AND file_path < ?3",
                                    key, range->first, range->second)
                              : pool.fetch_all<Row>("SELECT id, file_path FROM media_assets WHERE volume_key = ?1", key));
  if (rows.empty()) return 0u;

  std::set<std::string> present;
  for (const auto& p : collected) present.insert(volume_info::split_for_storage(p.native(), volumes).second);
  const std::string folder_stored = volume_info::split_for_storage(folder.native(), volumes).second;

  // These views point into the strings of rows, which must stay unchanged while the set is in use.
  std::set<std::string_view> row_texts;
  for (const auto& row : rows) row_texts.insert(std::get<1>(row));

  std::vector<std::int64_t> gone;
  for (const auto& [id, stored] : rows) {
    // The collected list can only spare a row. Being absent from it proves nothing, since a file
    // in a sub-folder that could not be read is missing there too, so the disk is asked below.
    if (present.contains(stored)) continue;
    // A non-recursive scan did not look into sub-folders, so their rows are outside this sweep.
    if (!recursive && !is_direct_child_stored(folder_stored, stored)) continue;
    // A row kept under an earlier text of its file's name (one that escaped more U+FFFD than the present text
    // does; both lead to the same bytes) is left over once the file has its row under the present text.
    if (const std::string now = common::path_text(common::path_bytes(stored));
        now != stored && present.contains(now) && row_texts.contains(now)) {
      // No status check here: the file exists, and only this second row for it is surplus.
      gone.push_back(id);
      continue;
    }
    auto path = volume_info::resolve_stored(key, stored, volumes);
    if (!path) continue;
    auto st = file_status(*path);
    if (st) continue;
    if (is_confirmed_gone(st.error())) {
      gone.push_back(id);
      continue;
    }
    common::log::warn(kIndexerRemovalTarget, "[MediaIndex] stat 失败但不确认文件已删除，保留该行: {} ({})", text_of(*path),
                      error::io_kind_name(st.error()));
  }
  if (gone.empty()) return 0u;
  auto deleted = TAVRIN_TRY(delete_ids(pool, gone));
  thumbnail_cache::remove_thumbnails(thumbnail_dir, deleted.second);
  return static_cast<std::uint32_t>(deleted.first);
}

Result<std::pair<std::uint32_t, std::uint32_t>> reconcile_library(const Pool& pool,
                                                                  const std::optional<std::string>& volume_key,
                                                                  const fs::path& thumbnail_dir,
                                                                  const media_metadata::Kits& kits) {
  using Row = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t>;
  auto rows = TAVRIN_TRY(volume_key ? pool.fetch_all<Row>(
                                         "SELECT id, volume_key, file_path, file_size, file_mtime FROM media_assets "
                                         "WHERE volume_key = ?1",
                                         *volume_key)
                                   : pool.fetch_all<Row>(
                                         "SELECT id, volume_key, file_path, file_size, file_mtime FROM media_assets"));
  if (rows.empty()) return std::pair<std::uint32_t, std::uint32_t>{0, 0};
  auto volumes = volume_info::list_mounted_volumes();

  std::map<std::pair<std::string, std::string>, std::vector<StoredRow>> groups;
  for (auto& [id, key, path, size, mtime] : rows) {
    // Rows with a key form one group per key. Those without one are split by the root of their
    // path, so that one reachable root does not vouch for files on another.
    std::string root = key.empty() ? volume::volume_root(path) : std::string();
    groups[{key, root}].push_back(StoredRow{id, key, path, size, mtime});
  }

  std::vector<std::int64_t> gone;
  std::vector<fs::path> drifted;
  for (const auto& [group, members] : groups) {
    // On an absent volume every file would look gone, so this test must come before the status
    // checks. One member's path stands for the group, which is never empty because groups are
    // created by adding a row.
    if (!volume::volume_confirmed_reachable(group.first, members.front().file_path, volumes)) {
      common::log::debug(kIndexerRemovalTarget, "[MediaIndex] 卷不可达，整组跳过（{} 行）", members.size());
      continue;
    }
    // At most 16 checks at a time: 16 workers, each taking every 16th row (one task per worker,
    // not per row, so a large library costs status calls rather than hand-offs between threads).
    std::vector<RowVerdict> verdicts(members.size(), Unchanged{});
    const std::size_t workers = std::min<std::size_t>(16, members.size());
    detail::run_bounded(workers, workers, [&](std::size_t w) {
      // Worker w takes rows w, w + workers and so on: with 40 rows and 16 workers, worker 3 takes
      // 3, 19 and 35. No two workers share an index and the vector is already full size, so the
      // writes need no lock.
      for (std::size_t i = w; i < members.size(); i += workers) verdicts[i] = verdict(members[i], volumes);
    });
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (std::holds_alternative<Gone>(verdicts[i])) gone.push_back(members[i].id);
      else if (auto* d = std::get_if<Drifted>(&verdicts[i])) drifted.push_back(std::move(d->path));
    }
  }

  std::uint32_t removed = 0;
  if (!gone.empty()) {
    // A failed delete ends the call here, before any drifted file is indexed again.
    auto deleted = TAVRIN_TRY(delete_ids(pool, gone));
    thumbnail_cache::remove_thumbnails(thumbnail_dir, deleted.second);
    removed = static_cast<std::uint32_t>(deleted.first);
  }

  std::atomic<std::uint32_t> reindexed{0};
  // One file's failure is logged and the others go on. The second number returned therefore counts
  // successes, and can be lower than the number of drifted rows.
  detail::run_bounded(drifted.size(), indexing_concurrency(), [&](std::size_t i) {
    auto r = index_and_assess(drifted[i], pool, thumbnail_dir, false, true, kits);
    if (r) ++reindexed;
    else common::log::warn(kIndexerRemovalTarget, "[MediaIndex] 漂移行重索引失败 {}: {}", text_of(drifted[i]), r.error().display());
  });
  return std::pair<std::uint32_t, std::uint32_t>{removed, reindexed.load()};
}

}  // namespace media_index::indexer
