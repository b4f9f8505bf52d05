// Scans: collecting a folder's media files, indexing them with a bounded number in flight, the
// progress of the run, the sweep of vanished rows and the bookkeeping of watched folders.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <common/flag_stop.hpp>
#include <common/log.hpp>
#include <common/utf8.hpp>
#include <media_metadata/sequence.hpp>

#include "bounded.hpp"
#include "common/result.hpp"
#include "media_index/indexer.hpp"
#include "media_index/models.hpp"
#include "media_index/volume_registry.hpp"
#include "scan_writer.hpp"
#include "path_log.hpp"

namespace media_index::indexer {

namespace {

constexpr const char* kIndexerScanTarget = "media_index::indexer";

using detail::text_of;

using DirId = std::pair<dev_t, ino_t>;

// A sub-folder's failure to read is told to `unreadable` and the walk goes on; the top folder's (depth 0)
// is the walk's error.
Result<void> walk(const fs::path& folder, std::vector<fs::path>& out, const std::atomic<bool>& cancel, bool recursive,
                  std::set<DirId>& visited, std::vector<fs::path>* unreadable, int depth) {
  if (cancel.load()) return {};
  // A folder reached twice through symbolic links is walked once: a link to an ancestor is no loop.
  struct stat self {};
  if (::stat(folder.c_str(), &self) == 0 && !visited.insert({self.st_dev, self.st_ino}).second) return {};

  const auto failed = [&](const std::error_code& ec) -> Result<void> {
    if (depth == 0) return std::unexpected(error::Error::io(ec));
    common::log::warn(kIndexerScanTarget, "[MediaIndex] 跳过无法读取的子目录 {}: {}", text_of(folder),
                      error::io_text(ec));
    if (unreadable) unreadable->push_back(folder);
    return {};
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return failed(ec);
  // The folder's files (its sub-folders' too) are taken only once its whole listing has been read: a
  // listing that breaks off gives nothing of a folder that is then told as unreadable.
  std::set<fs::path> members;
  std::vector<fs::path> found;
  for (auto& seq : media_metadata::sequence::detect_in_dir(folder)) {
    if (seq.frames.empty()) continue;
    found.push_back(seq.first_frame());
    for (auto& f : seq.frames) members.insert(std::move(f));
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path path = folder / it->path().filename();
    std::error_code type_ec;
    const bool dir = fs::is_directory(path, type_ec);
    if (dir) {
      if (!recursive) continue;
      if (path.filename().native().starts_with('.')) continue;
      if (auto r = walk(path, found, cancel, true, visited, unreadable, depth + 1); !r) return r;
      continue;
    }
    if (media_metadata::video_type::is_indexable_video(path) && !members.contains(path)) found.push_back(std::move(path));
  }
  if (ec) return failed(ec);
  for (auto& f : found) out.push_back(std::move(f));
  return {};
}

}  // namespace

std::string IndexSource::display_path() const {
  if (const auto* d = std::get_if<DirectorySource>(this)) return text_of(d->path);
  return "";
}

Result<std::vector<fs::path>> IndexSource::collect(const std::atomic<bool>& cancel,
                                                   std::vector<fs::path>* unreadable) const {
  if (const auto* p = std::get_if<PathsSource>(this)) return p->paths;
  const auto& d = std::get<DirectorySource>(*this);
  std::vector<fs::path> out;
  TAVRIN_TRY_VOID(collect_video_files(d.path, out, cancel, d.recursive, unreadable));
  return out;
}

Result<void> collect_video_files(const fs::path& folder, std::vector<fs::path>& out, const std::atomic<bool>& cancel,
                                 bool recursive, std::vector<fs::path>* unreadable) {
  std::set<DirId> visited;
  return walk(folder, out, cancel, recursive, visited, unreadable, 0);
}

namespace {
// The folder without its "." segments: "/lib/." and "/lib/./a" name "/lib" and "/lib/a", and a row's path
// is the folder's joined with what the walk finds, so one file would otherwise be stored under two names.
// ".." stays: only the file system knows where it leads through a link.
IndexSource without_dot_segments(const IndexSource& source) {
  const auto* d = std::get_if<DirectorySource>(&source);
  if (!d) return source;
  fs::path folder;
  for (const auto& part : d->path)
    if (part != "." && !part.empty()) folder /= part;
  return DirectorySource{folder.empty() ? d->path : folder, d->recursive};
}
}  // namespace

namespace {

// How many rows under a watched folder's path (its bytes, as split_dir_for_query takes them) were written
// by another parser; none when the folder's range cannot be told.
Result<std::optional<std::int64_t>> stale_rows_under(const Pool& pool, const std::string& path,
                                                     const std::vector<volume_info::MountedVolume>& volumes) {
  auto [key, range] = volume_info::split_dir_for_query(path, volumes);
  if (!range) return std::nullopt;
  return TAVRIN_TRY(pool.fetch_one<std::int64_t>(
      "SELECT COUNT(*) FROM media_assets WHERE volume_key = ?1 AND file_path >= ?2 AND file_path < ?3 "
      "AND parser_version <> ?4",
      key, range->first, range->second, std::string(PARSER_VERSION)));
}

// At most this many paths of skipped sub-folders are named in the completed message.
constexpr std::size_t kNamedUnreadable = 5;

Result<ScanOutcome> run_index_here(std::optional<std::int64_t> folder_id, const IndexSource& given, const Pool& pool,
                                   const fs::path& thumbnail_dir, const std::atomic<bool>& cancel,
                                   const models::ScanProgressSink& progress, bool extract_thumbnail,
                                   const media_metadata::Kits& given_kits, bool& failed_sent) {
  // Declared first, so it runs once everything below is freed: the pages the run left in the pool's
  // connection caches, then the free pages the run's threads left in the allocator's arenas, go back to
  // the system instead of staying with an idle instance.
  struct GiveBackMemory {
    const Pool& pool;
    ~GiveBackMemory() {
      pool.release_memory();
      ::malloc_trim(0);
    }
  } give_back{pool};
  const IndexSource source = without_dot_segments(given);
  // The workers read every file with the run's own kits, whatever becomes of the caller's.
  const media_metadata::Kits kits = given_kits;
  std::mutex send_m;
  auto send = [&](models::ScanProgress p) {
    if (!progress) return;
    try {
      progress(std::move(p));
    } catch (...) {
    }
  };

  send(models::ScanStarted{folder_id, source.display_path()});
  std::vector<fs::path> unreadable;
  auto files = TAVRIN_TRY(source.collect(cancel, &unreadable));
  const auto total = static_cast<std::uint32_t>(files.size());
  send(models::ScanScanning{total});
  if (cancel.load()) {
    mark_scan_partial(pool, folder_id);
    send(std::monostate{});
    return ScanOutcome::Cancelled;
  }

  // The rows of the run go through one writer, in batches; it commits what it holds before the pool
  // is used again (the cancel mark, the sweep, the bookkeeping) and when the run ends.
  auto writer = TAVRIN_TRY(detail::ScanWriter::open(pool));
  auto stopped = [&] { return cancel.load() || writer->gave_up(); };
  // A cancel also ends the pictures being made (their child processes and the programs they run).
  const common::FlagStop cancel_stop(cancel);

  std::atomic<std::uint32_t> indexed{0}, skipped{0}, errors{0}, unavailable{0}, gaps{0}, prores_raw_gaps{0},
      unpictured{0};
  std::uint32_t current = 0;
  std::optional<std::string> unpictured_reason;  // under send_m
  detail::run_bounded(
      files.size(), indexing_concurrency(),
      [&](std::size_t i) {
        if (stopped()) return;
        const fs::path& path = (files)[i];
        auto r = index_and_assess_batched(path, *writer, thumbnail_dir, false, extract_thumbnail, kits,
                                          cancel_stop.token());
        if (r) {
          if (r->second && *r->second != FfmpegGap::None) {
            common::log::info(kIndexerScanTarget, "[MediaIndex] {} 没有缩略图：只有 ffmpeg 程序{}能出图，未检测到它（Debian 软件包 \"ffmpeg\"）",
                              text_of(path), *r->second == FfmpegGap::ProResRawGap ? "（FFmpeg 8.0 及以上）" : "");
            ++gaps;
            if (*r->second == FfmpegGap::ProResRawGap) ++prores_raw_gaps;
            // Counted among the files without a picture too, needsFfmpegCli being the hint of what helps.
            ++unpictured;
            std::lock_guard lock(send_m);
            if (!unpictured_reason) unpictured_reason = ffmpeg_gap_reason(*r->second);
          }
          ++(r->first ? indexed : skipped);
        } else if (const auto* p = r.error().not_on_disk_path()) {
          common::log::debug(kIndexerScanTarget, "[MediaIndex] 跳过不在盘上的路径: {}", text_of(*p));
          ++unavailable;
        } else if (const auto* why = r.error().unpictured_why()) {
          // The row and its metadata are there; only the picture is not.
          common::log::warn(kIndexerScanTarget, "[MediaIndex] {} 已入库但没有缩略图: {}", text_of(path), *why);
          ++(r.error().unpictured_written() ? indexed : skipped);
          ++unpictured;
          std::lock_guard lock(send_m);
          if (!unpictured_reason) unpictured_reason = *why;
        } else {
          common::log::warn(kIndexerScanTarget, "[MediaIndex] Failed to index {}: {}", text_of(path), r.error().display());
          ++errors;
        }
        std::lock_guard lock(send_m);
        send(models::ScanParsing{++current, total, text_of(path.filename())});
      },
      stopped);
  (void)writer->flush();  // a failure is counted in the writer's trouble
  const detail::StorageTrouble trouble = writer->trouble();
  writer.reset();

  // Rows the storage did not keep: the files of the lost batches are errors, not indexed, and the run
  // ends as failed with the storage's error, leaving the committed batches and the folder unfinished.
  if (trouble.lost > 0 || trouble.gave_up) {
    const std::uint32_t lost = std::min(trouble.lost, indexed.load());
    indexed -= lost;
    errors += lost;
    mark_scan_partial(pool, folder_id);
    const error::Error cause =
        trouble.first ? error::Error(*trouble.first) : error::Error::message("数据库未能保存扫描批次");
    std::string text = fmt::format("数据库写入失败：已入库 {} 个，出错 {} 个", indexed.load(), errors.load());
    if (lost > 0) text += fmt::format("（含 {} 个已解析但所在批次未能写入的）", lost);
    if (trouble.gave_up) text += fmt::format("；写入接连失败，扫描在第 {}/{} 个文件后停止", current, total);
    text += ": " + cause.display();
    common::log::warn(kIndexerScanTarget, "[MediaIndex] {}", text);
    send(models::ScanFailed{std::move(text)});
    failed_sent = true;
    return std::unexpected(cause);
  }

  if (cancel.load()) {
    mark_scan_partial(pool, folder_id);
    send(std::monostate{});
    return ScanOutcome::Cancelled;
  }

  std::uint32_t removed = 0;
  if (const auto* d = std::get_if<DirectorySource>(&source)) {
    auto swept = sweep_vanished(pool, d->path, d->recursive, files, thumbnail_dir);
    if (swept) removed = *swept;
    else common::log::warn(kIndexerScanTarget, "[MediaIndex] 清理已消失的行失败 {}: {}", text_of(d->path), swept.error().display());
  }

  // As the library's paths are given (path_text): a name that is not UTF-8 is told as text that, given
  // back, names that folder, and two such names are told apart.
  std::vector<std::string> named_unreadable;
  for (std::size_t i = 0; i < unreadable.size() && i < kNamedUnreadable; ++i)
    named_unreadable.push_back(common::path_text(unreadable[i].native()));

  if (folder_id) {
    // The folder is read by this parser only when no row under it is left from another: a file of an
    // earlier parser that could not be read now keeps the folder outdated.
    bool current = true;
    // The sub-folders skipped are kept with the folder until a walk of its whole tree reads them.
    bool walked_tree = false;
    if (const auto* d = std::get_if<DirectorySource>(&source)) {
      // By its bytes, not its display text: a folder whose name is not UTF-8 has its rows found.
      auto stale = stale_rows_under(pool, d->path.native(), volume_info::list_mounted_volumes());
      if (!stale)
        common::log::warn(kIndexerScanTarget, "[MediaIndex] 统计 '{}' 的过期素材失败: {}", text_of(d->path),
                          stale.error().display());
      current = stale && (!*stale || **stale == 0);
      walked_tree = d->recursive;
    }
    TAVRIN_TRY_VOID(pool.transaction([&](Connection& tx) -> Result<void> {
      TAVRIN_TRY_VOID(tx.execute(
          "UPDATE watched_folders SET last_scan_at = strftime('%s', 'now'), total_files = ?1, "
          "scan_state = 'complete', parser_version = CASE WHEN ?4 THEN ?2 ELSE parser_version END, "
          "updated_at = strftime('%s', 'now') WHERE id = ?3",
          static_cast<std::int64_t>(indexed.load()), std::string(PARSER_VERSION), *folder_id,
          static_cast<std::int64_t>(current ? 1 : 0)));
      if (!walked_tree) return {};
      // A folder that skipped nothing has no row; the row is written only while its folder's row is
      // there (a folder removed during the scan leaves none).
      if (unreadable.empty())
        TAVRIN_TRY_VOID(tx.execute("DELETE FROM watched_folder_unreadable WHERE folder_id = ?1", *folder_id));
      else
        TAVRIN_TRY_VOID(tx.execute(
            "INSERT INTO watched_folder_unreadable (folder_id, unreadable_folders, unreadable_folder_paths) "
            "SELECT id, ?2, ?3 FROM watched_folders WHERE id = ?1 ON CONFLICT(folder_id) DO UPDATE SET "
            "unreadable_folders = excluded.unreadable_folders, unreadable_folder_paths = excluded.unreadable_folder_paths",
            *folder_id, static_cast<std::int64_t>(unreadable.size()), models::unreadable_paths_text(named_unreadable)));
      return {};
    }));
  } else {
    reconcile_folder_parser_versions(pool);
  }

  models::ScanCompleted done{folder_id,        indexed.load(),         skipped.load(), errors.load(),
                             unavailable.load(), removed,              gaps.load(),    prores_raw_gaps.load(),
                             std::move(unpictured_reason)};
  done.unpictured = unpictured.load();
  done.unreadable_folders = static_cast<std::uint32_t>(unreadable.size());
  done.unreadable_folder_paths = std::move(named_unreadable);
  if (!unreadable.empty())
    common::log::warn(kIndexerScanTarget, "[MediaIndex] 扫描 {} 时跳过了 {} 个无法读取的子目录", source.display_path(),
                      unreadable.size());
  send(std::move(done));
  return ScanOutcome::Completed;
}

}  // namespace

Result<ScanOutcome> run_index(std::optional<std::int64_t> folder_id, const IndexSource& source, const Pool& pool,
                              const fs::path& thumbnail_dir, const std::atomic<bool>& cancel,
                              const models::ScanProgressSink& progress, bool extract_thumbnail,
                              const media_metadata::Kits& kits) {
  bool failed_sent = false;
  auto r = run_index_here(folder_id, source, pool, thumbnail_dir, cancel, progress, extract_thumbnail, kits, failed_sent);
  // A run that fails as a whole says so on its channel: the receiver would otherwise wait for an end.
  if (!r && !failed_sent && progress) {
    const std::string folder = source.display_path();
    try {
      progress(models::ScanFailed{folder.empty() ? r.error().display() : folder + ": " + r.error().display()});
    } catch (...) {
    }
  }
  return r;
}

Result<ScanOutcome> align_directory(std::optional<std::int64_t> folder_id, const fs::path& folder, bool recursive,
                                    const Pool& pool, const fs::path& thumbnail_dir, const std::atomic<bool>& cancel,
                                    const models::ScanProgressSink& progress, bool extract_thumbnail,
                                    const media_metadata::Kits& kits) {
  return run_index(folder_id, IndexSource(DirectorySource{folder, recursive}), pool, thumbnail_dir, cancel, progress,
                   extract_thumbnail, kits);
}

void register_mounted_volumes(const Pool& pool) {
  volume_info::invalidate_cache();
  auto volumes = volume_info::list_mounted_volumes();
  if (auto r = volume_registry::touch_mounted(pool, volumes); !r)
    common::log::warn(kIndexerScanTarget, "[MediaIndex] 登记可移动盘失败（不影响扫描）: {}", r.error().display());
}

void mark_scan_partial(const Pool& pool, std::optional<std::int64_t> folder_id) {
  if (!folder_id) return;
  auto r = pool.execute("UPDATE watched_folders SET scan_state = 'partial', updated_at = strftime('%s','now') WHERE id = ?1",
                        *folder_id);
  if (!r) common::log::warn(kIndexerScanTarget, "[MediaIndex] 标记扫描未完成失败: {}", error::Error(r.error()).display());
}

void reconcile_folder_parser_versions(const Pool& pool) {
  const std::string version = PARSER_VERSION;
  auto folders = pool.fetch_all<std::tuple<std::int64_t, std::string>>(
      "SELECT id, path FROM watched_folders WHERE parser_version <> ?1", version);
  if (!folders) {
    common::log::warn(kIndexerScanTarget, "[MediaIndex] 读取监视目录解析版本失败: {}", error::Error(folders.error()).display());
    return;
  }
  if (folders->empty()) return;
  auto volumes = volume_info::list_mounted_volumes();
  for (const auto& [id, path] : *folders) {
    auto stale = stale_rows_under(pool, path, volumes);
    if (!stale) {
      common::log::warn(kIndexerScanTarget, "[MediaIndex] 统计 '{}' 的过期素材失败: {}", path, stale.error().display());
      continue;
    }
    if (!*stale || **stale > 0) continue;
    auto r = pool.execute("UPDATE watched_folders SET parser_version = ?1, updated_at = strftime('%s','now') WHERE id = ?2",
                          version, id);
    if (!r) common::log::warn(kIndexerScanTarget, "[MediaIndex] 校准 '{}' 的解析版本失败: {}", path, error::Error(r.error()).display());
  }
}

}  // namespace media_index::indexer
