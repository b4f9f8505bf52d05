/*
 * Keeps the history of local transcriptions as database rows, each naming a result file in the
 * results folder, and offers commands to list, add, delete and clear them. Several rows can map to
 * one result file, so deletion and expiry first compare the mapped names and leave a file that a
 * remaining row still needs. Files are removed before their rows, because the rows are the record
 * of which files belong to the history. Adding a row also starts a background cleanup of rows past
 * the retention time.
 */
#include "common/result.hpp"
#include "tavrin/asr/local_history.hpp"

#include <common/log.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <tuple>

#include "tavrin/asr/result_files.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin_fs/owned_removal.hpp"

namespace tavrin_app_lib::asr::local_history {

namespace {
namespace fs = std::filesystem;
constexpr const char* kLocalHistoryTarget = "tavrin_app_lib::asr::local_history";
// 2,592,000 seconds. The cleanup's log line and the add command's description state the 30 days on
// their own and have to be changed along with this.
constexpr std::int64_t kRetentionSeconds = 30 * 86'400;
using AppError = ::tavrin_app_lib::error::Error;
using Row = std::tuple<std::int64_t, std::string, std::string, std::string, std::int64_t, std::string, std::optional<std::string>,
                       std::int64_t>;

// The bindings refer into the by-value parameter, so the strings can be moved out. The order of
// Row has to match both the SELECT list of the list command and the field order of
// LocalAsrHistoryItem.
LocalAsrHistoryItem item_of(Row r) {
  auto& [id, filename, path, name, duration, model, language, created] = r;
  return {id, std::move(filename), std::move(path), std::move(name), duration, std::move(model), std::move(language), created};
}

// Removes a result file of the results folder `dir` when it is there: true when removed; a
// failure is logged. Only a ".json" file directly in that folder goes, never through a link: a
// results folder that is a link leading out of the user data folder is refused.
bool remove_result_file(const fs::path& dir, const fs::path& path, const char* failure_format_tag) {
  // The parent of the results folder is passed as the boundary, so that the results folder itself
  // is checked for being a link.
  auto removed = tavrin_fs::owned::remove_inside(dir.parent_path(), path, {tavrin_fs::owned::What::File, ".json"});
  // False here means that the file was not there, which is not logged.
  if (removed) return *removed;
  common::log::warn(kLocalHistoryTarget, "[ASR Local History] {} {}: {}", failure_format_tag, path.string(), removed.error().text());
  return false;
}

// The result files the given rows' names map to.
std::set<std::string> result_names(const std::vector<std::string>& filenames) {
  // Being a set, it holds a file named by several rows once.
  std::set<std::string> out;
  for (const auto& f : filenames) out.insert(result_files::result_file_name(f));
  return out;
}
}  // namespace

// Rows to skip before a page, with pages numbered from 1: page 1 gives 0, page 3 of size 20 gives
// 40. The product of two 32-bit values fits in 64 bits; the casts then keep its low 32 bits, so a
// huge result wraps instead of overflowing: page 65537 of size 65536 gives 0.
std::int32_t page_offset(std::int32_t page, std::int32_t page_size) {
  const std::int64_t wide = (static_cast<std::int64_t>(page) - 1) * static_cast<std::int64_t>(page_size);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

// Inserts and reads the new id in one statement. created_at is not among the columns, so its value
// is left to the table's definition.
common::Expected<std::int64_t, std::string> insert_row(const sql::Pool& pool, const AddLocalHistoryParams& p) {
  return TAVRIN_TRY_MAP(pool.fetch_one<std::int64_t>(
                            "INSERT INTO asr_local_history (filename, original_path, original_name, duration_ms, model, language)\n"
                            "VALUES (?, ?, ?, ?, ?, ?)\n"
                            "RETURNING id",
                            p.filename, p.original_path, p.original_name, p.duration_ms, p.model, p.language),
                        [](auto&& e) { return e.message(); });
}

// Removes rows older than the retention time together with files that no newer row needs. It
// returns nothing: any failed step ends it with a warning. If deleting the rows fails after the
// files are gone, the rows remain and a later cleanup takes them up again; a missing file is no
// obstacle.
void cleanup_expired(shell::App& app) {
  auto fail = [](const std::string& text) { common::log::warn(kLocalHistoryTarget, "[ASR Local History] Cleanup failed: {}", text); };
  auto pool = database::managed_pool(app);
  if (!pool) return fail(pool.error());
  auto dir = result_files::results_dir(app);
  if (!dir) return fail(dir.error().display());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(app.clock().system_now().time_since_epoch()).count();
  // Seconds since 1970: at 1,700,000,000 the cutoff is 1,697,408,000. A clock set before 1970
  // counts as 0.
  const std::int64_t cutoff = std::max<std::int64_t>(now, 0) - kRetentionSeconds;
  // Strictly older rows expire and a row exactly at the cutoff stays. The query for kept rows uses
  // >= with the same cutoff, so no row falls into both groups.
  auto expired = pool->fetch_all<std::tuple<std::int64_t, std::string>>("SELECT id, filename FROM asr_local_history WHERE created_at < ?",
                                                                        cutoff);
  if (!expired) return fail(expired.error().message());
  if (expired->empty()) return;
  // A file that a row kept by this cleanup still names stays.
  auto kept = pool->fetch_all<std::string>("SELECT filename FROM asr_local_history WHERE created_at >= ?", cutoff);
  if (!kept) return fail(kept.error().message());
  const auto still_named = result_names(*kept);
  std::size_t files = 0;
  for (const auto& [id, filename] : *expired) {
    (void)id;
    // The comparison is between mapped file names and not the raw column, since it is the file
    // that is shared.
    if (still_named.contains(result_files::result_file_name(filename))) continue;
    // When two expired rows share a file, the second removal finds nothing, so the file is counted
    // once.
    if (remove_result_file(*dir, result_files::result_path(*dir, filename), "Failed to delete expired file")) ++files;
  }
  auto deleted = pool->execute("DELETE FROM asr_local_history WHERE created_at < ?", cutoff);
  if (!deleted) return fail(deleted.error().message());
  if (deleted->rows_affected > 0)
    common::log::info(kLocalHistoryTarget, "[ASR Local History] Cleaned up {} expired records ({} files) older than {} days",
                      deleted->rows_affected, files, 30);
}

void register_local_history_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using shell::State;
  using Pool = State<sql::Pool>;

  t.add(
      "asr_list_local_history", Mode::Blocking, {"page_size", "page"},
      [](Pool pool, std::optional<std::int32_t> page_size, std::optional<std::int32_t> page)
          -> ::tavrin_app_lib::error::Result<LocalAsrHistoryResponse> {
        const std::int32_t size = page_size.value_or(20);
        const std::int32_t number = page.value_or(1);
        const std::int32_t offset = page_offset(number, size);
        // Counts the whole table and not just this page, so the caller can work out the number of
        // pages.
        auto total = TAVRIN_TRY(pool->fetch_one<std::int32_t>("SELECT COUNT(*) FROM asr_local_history"));
        auto rows = TAVRIN_TRY(pool->fetch_all<Row>(
                                       "SELECT id, filename, original_path, original_name, duration_ms, model, language, created_at\n"
                                       "FROM asr_local_history\n"
                                       "ORDER BY created_at DESC\n"
                                       "LIMIT ? OFFSET ?",
                                       size, offset));
        LocalAsrHistoryResponse out;
        for (auto& r : rows) out.items.push_back(item_of(std::move(r)));
        out.total = total;
        common::log::debug(kLocalHistoryTarget, "[ASR Local History] Listed {} items (page {}, total {})", out.items.size(), number, out.total);
        return out;
      },
      " 分页列出本地转写历史（按创建时间倒序）");

  t.add(
      "asr_add_local_history", Mode::Blocking, {"params"},
      [](App& app, Pool pool, AddLocalHistoryParams params) -> ::tavrin_app_lib::error::Result<std::int64_t> {
        auto id = TAVRIN_TRY_MAP(insert_row(*pool, params), AppError::database);
        common::log::info(kLocalHistoryTarget, "[ASR Local History] Added record: id={}, filename={}, model={}", id, params.filename, params.model);
        // Runs in the background, so the caller gets the id without waiting and a failed cleanup
        // cannot fail the add. The task holds app by reference, so app has to outlive it.
        app.spawn_blocking([&app] { cleanup_expired(app); });
        return id;
      },
      " 新增一条本地转写历史（并在后台清理 30 天前的记录）");

  t.add(
      "asr_delete_local_history", Mode::Blocking, {"id"},
      [](App& app, Pool pool, std::int64_t id) -> ::tavrin_app_lib::error::Result<void> {
        auto row = TAVRIN_TRY(pool->fetch_optional<std::string>("SELECT filename FROM asr_local_history WHERE id = ?", id));
        // An unknown id counts as success, so deleting the same record twice is harmless.
        if (!row) return {};
        // A results folder that cannot be found ends the command before the file or the row is
        // touched.
        auto dir = TAVRIN_TRY(result_files::results_dir(app));
        // The file goes only when no other row names it: rows of one result file share it.
        auto others = TAVRIN_TRY(pool->fetch_all<std::string>("SELECT filename FROM asr_local_history WHERE id != ?", id));
        if (!result_names(others).contains(result_files::result_file_name(*row))) {
          const auto path = result_files::result_path(dir, *row);
          if (remove_result_file(dir, path, "Failed to delete result file"))
            common::log::info(kLocalHistoryTarget, "[ASR Local History] Deleted result file: {}", path.string());
        }
        // Runs even when the file could not be removed; that failure has only been logged.
        TAVRIN_TRY_VOID(pool->execute("DELETE FROM asr_local_history WHERE id = ?", id));
        common::log::info(kLocalHistoryTarget, "[ASR Local History] Deleted record: id={}", id);
        return {};
      },
      " 删除一条本地转写历史及其结果文件");

  t.add(
      "asr_clear_local_history", Mode::Blocking, {},
      [](App& app, Pool pool) -> ::tavrin_app_lib::error::Result<std::int32_t> {
        // Read before the rows are deleted, since afterwards nothing tells which files belonged to
        // them. Files in the folder that no row names are left alone.
        auto names = TAVRIN_TRY(pool->fetch_all<std::string>("SELECT filename FROM asr_local_history"));
        auto dir = TAVRIN_TRY(result_files::results_dir(app));
        std::size_t files = 0;
        for (const auto& file : result_names(names))
          if (remove_result_file(dir, dir / file, "Failed to delete result file")) ++files;
        auto deleted = TAVRIN_TRY(pool->execute("DELETE FROM asr_local_history"));
        common::log::info(kLocalHistoryTarget, "[ASR Local History] Cleared {} records and {} files", deleted.rows_affected, files);
        // The result counts rows and not files: three rows sharing one file give 3, while the log
        // shows 3 records and 1 file.
        return static_cast<std::int32_t>(deleted.rows_affected);
      },
      " 清空本地转写历史及其结果文件");
}

}  // namespace tavrin_app_lib::asr::local_history
