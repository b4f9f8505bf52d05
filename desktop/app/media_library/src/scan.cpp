// Scans (a path, a Resolve project, a watched folder), the optimistic index batch of the browsing
// view and the forced reindex of a selection: when each may start, what it is given, how its progress
// reaches the interface, what is recorded after it and how it is cancelled.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "tavrin/error.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "media_index/indexer.hpp"
#include "media_index/volume.hpp"
#include "media_index/volume_info.hpp"
#include "media_index/volume_registry.hpp"
#include "resolve_client/database/records.hpp"
#include "tavrin/media.hpp"
#include "tavrin/media_library/background.hpp"
#include "tavrin/media_library/progress_forwarder.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::media_library {

namespace {

constexpr const char* kScanTarget = "tavrin_app_lib::media_library::commands";
namespace fs = std::filesystem;
using sql::Pool;
using media_index::indexer::IndexSource;
using media_index::indexer::ScanOutcome;
using media_index::models::ReindexBatchProgress;
using media_index::models::ScanProgress;
using shell::Channel;
using shell::State;

// Lowers a flag when the scope ends, however it ends.
struct LowerOnExit {
  // Null means there is nothing to lower; a start function sets it to null to hand that duty to
  // the task it spawns.
  Flag flag;
  ~LowerOnExit() {
    if (flag) flag->store(false);
  }
};

// ---- scans

enum class ScanKind { Path, Project, Folder };

// Refusals first, then the claim; the cancel flag is cleared only once the claim has won, so a
// refused start never drops a cancel the user sent to the scan that runs.
error::Result<void> claim_scan(const MediaLibraryState& st) {
  if (st.reindex_running->load()) return std::unexpected(error::Error::other("批量更新缓存进行中，请等它结束后再扫描"));
  bool idle = false;
  // Tests and claims in one step, so only one of two simultaneous scan starts gets through. A
  // failed exchange writes the value it found into its first argument, hence the local variable.
  if (!st.scanning->compare_exchange_strong(idle, true)) return std::unexpected(error::Error::other("扫描已在进行中"));
  st.scan_cancel->store(false);
  return {};
}

// Holds by value what the background task needs, because the command returns while the scan is
// still running.
struct ScanJob {
  ScanKind kind = ScanKind::Path;
  // Set only for a watched folder. Path and project scans leave it empty, since a run that is
  // given a folder id can mark that folder complete.
  std::optional<std::int64_t> folder_id;
  IndexSource source;
  std::string path;  // the scanned directory of a path scan
  bool extract_thumbnail = false;
  fs::path root;
  media_metadata::Kits kits;  // the camera kits every file of the scan is read with
};

// Expects the caller to hold the scanning claim and to have disarmed its own guard. The command
// has its answer before the indexer is done, so an indexer error can no longer be returned and is
// logged here.
void spawn_scan(shell::App& app, const MediaLibraryState& st, std::shared_ptr<Pool> pool, ScanJob job,
                Channel<ScanProgress> channel) {
  app.spawn_blocking([st, pool = std::move(pool), job = std::move(job), channel = std::move(channel)] {
    // Declared before the forwarder and so destroyed after it: scanning stays true until the
    // forwarder is done, also when the scope is left by an exception.
    LowerOnExit lower{st.scanning};
    ProgressForwarder<ScanProgress> forwarder(channel);
    auto r = media_index::indexer::run_index(job.folder_id, job.source, *pool, job.root, *st.scan_cancel,
                                             forwarder.sink(), job.extract_thumbnail, job.kits);
    if (!r) {
      const char* what = job.kind == ScanKind::Path      ? "[MediaLibrary] 按路径扫描失败: {}"
                         : job.kind == ScanKind::Project ? "[MediaLibrary] 项目全量解析失败: {}"
                                                         : "[MediaLibrary] Scan failed: {}";
      // The folder is named: a scan of a drive fails for one folder, and the reason alone does not say which.
      const std::string folder = job.source.display_path();
      // The format is picked at run time and therefore skips fmt's compile-time check; each of the
      // three texts has to keep exactly one placeholder.
      common::log::error(kScanTarget, fmt::runtime(what),
                         folder.empty() ? r.error().display() : folder + ": " + r.error().display());
    } else if (job.kind == ScanKind::Path && *r == ScanOutcome::Completed) {
      // Only a scan that went through records the volume as scanned (and enrolls it): a cancelled
      // one leaves part of the volume unindexed.
      auto volumes = media_index::volume_info::list_mounted_volumes();
      auto [key, bounds] = media_index::volume_info::split_dir_for_query(job.path, volumes);
      if (auto m = media_index::volume_registry::mark_scanned(*pool, key); !m)
        common::log::warn(kScanTarget, "[MediaLibrary] 记录卷扫描时间失败（不影响扫描结果）: {}", m.error().display());
    }
    forwarder.finish();
  });
}

// Separates a wrong path from an unreadable one. A missing path or a regular file is reported as
// no folder. A parent without search permission fails in stat, and a folder without read
// permission passes stat but fails in opendir; both are reported as unreadable with the system's
// reason. stat follows links, so a link to a folder is accepted.
error::Result<void> check_readable_folder(const std::string& path) {
  const auto not_a_folder = [&] { return std::unexpected(error::Error::invalid_parameters("路径不存在或不是目录: " + path)); };
  const auto unreadable = [&](int err) {
    return std::unexpected(error::Error::invalid_parameters("目录无法读取: " + path + ": " + common::os_error_text(err)));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return not_a_folder();
    return unreadable(errno);
  }
  if (!S_ISDIR(st.st_mode)) return not_a_folder();
  DIR* dir = ::opendir(path.c_str());
  // Opening the folder is the real trial of read access, which its type does not show. errno is
  // copied into the argument before building the message can change it.
  if (!dir) return unreadable(errno);
  ::closedir(dir);
  return {};
}

// Claims first and prepares afterwards, so a refused start leaves the volume caches and the
// registry alone. An early return after the claim passes through the guard, which gives the claim
// back.
error::Result<void> scan_path(shell::App& app, const MediaLibraryState& st, std::shared_ptr<Pool> pool, const std::string& path,
                              bool extract_thumbnail, Channel<ScanProgress> channel) {
  TAVRIN_TRY_VOID(claim_scan(st));
  LowerOnExit lower{st.scanning};
  // Cached volume data is dropped before the volumes are registered and the path is later split,
  // so that a drive mounted in the meantime is taken into account.
  media_index::volume::invalidate_cache();
  media_index::volume_info::invalidate_cache();
  TAVRIN_TRY_VOID(check_readable_folder(path));
  auto root = TAVRIN_TRY(thumbnail_root(app));
  media_index::indexer::register_mounted_volumes(*pool);
  ScanJob job{ScanKind::Path, std::nullopt, IndexSource(media_index::indexer::DirectorySource{fs::path(path), true}),
              path, extract_thumbnail, root, media::camera_kits(app)};
  // Has to be disarmed: a guard still armed would lower the flag as this function returns, and a
  // second scan could start beside the running one.
  lower.flag = nullptr;  // the task lowers it now
  spawn_scan(app, st, std::move(pool), std::move(job), std::move(channel));
  return {};
}

// Takes its files from the project's media pool instead of walking a directory. The list need not
// lie in one folder, so no folder is checked first and no volume is recorded as scanned
// afterwards.
error::Result<void> scan_project(shell::App& app, const MediaLibraryState& st, std::shared_ptr<Pool> pool,
                                 ResolveDatabaseState& resolve_state, const resolve_client::database::NameIdParam& project,
                                 bool extract_thumbnail, Channel<ScanProgress> channel) {
  TAVRIN_TRY_VOID(claim_scan(st));
  LowerOnExit lower{st.scanning};
  media_index::volume::invalidate_cache();
  media_index::indexer::register_mounted_volumes(*pool);
  auto paths = TAVRIN_TRY(resolve::load_media_pool_clip_previews(resolve_state, project));
  auto root = TAVRIN_TRY(thumbnail_root(app));
  std::vector<fs::path> list(paths.begin(), paths.end());
  ScanJob job{ScanKind::Project, std::nullopt, IndexSource(media_index::indexer::PathsSource{std::move(list)}), {},
              extract_thumbnail, root, media::camera_kits(app)};
  lower.flag = nullptr;
  spawn_scan(app, st, std::move(pool), std::move(job), std::move(channel));
  return {};
}

error::Result<void> scan_watched_folder(shell::App& app, const MediaLibraryState& st, std::shared_ptr<Pool> pool,
                                        std::int64_t folder_id, bool extract_thumbnail, Channel<ScanProgress> channel) {
  TAVRIN_TRY_VOID(claim_scan(st));
  LowerOnExit lower{st.scanning};
  media_index::volume::invalidate_cache();
  media_index::indexer::register_mounted_volumes(*pool);
  // Looks up by id alone, so a folder that is switched off is found too. A failed query returns
  // here; an id without a row gets its own error below.
  auto folder = TAVRIN_TRY(
      pool->fetch_optional<media_index::models::WatchedFolder>(
          std::string(media_index::models::kWatchedFolderSelect) + " WHERE id = ?1",
          folder_id));
  if (!folder) return std::unexpected(error::Error::not_found("监控文件夹不存在: " + std::to_string(folder_id)));
  auto root = TAVRIN_TRY(thumbnail_root(app));
  ScanJob job{ScanKind::Folder, folder->id,
              IndexSource(media_index::indexer::DirectorySource{fs::path(folder->path), true}), {}, extract_thumbnail,
              root, media::camera_kits(app)};
  lower.flag = nullptr;
  spawn_scan(app, st, std::move(pool), std::move(job), std::move(channel));
  return {};
}

// ---- the optimistic index batch

error::Result<void> index_batch(shell::App& app, const MediaLibraryState& st, std::shared_ptr<Pool> pool,
                                const commands::IndexScope& scope, Channel<ScanProgress> channel) {
  if (st.active_job()) return {};  // yields silently to any library job
  // Raises the previous batch's flag and installs a new one. The task keeps its own flag, so a
  // cancel aimed at an older batch cannot end a newer one. The scanning flag is not touched, so
  // the scan status does not show this work.
  Flag flag = st.start_optimistic_batch();
  auto root = TAVRIN_TRY(thumbnail_root(app));
  // The cast exposes the variant with its two alternatives: a directory keeps its own choice of
  // recursion, while a list of paths is indexed as given.
  IndexSource source = std::visit(
      [](const auto& s) -> IndexSource {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, commands::DirectoryScope>) {
          return media_index::indexer::DirectorySource{fs::path(s.path), s.recursive};
        } else {
          return media_index::indexer::PathsSource{std::vector<fs::path>(s.begin(), s.end())};
        }
      },
      static_cast<const std::variant<commands::DirectoryScope, std::vector<std::string>>&>(scope));
  app.spawn_blocking([pool = std::move(pool), flag, root, source = std::move(source), kits = media::camera_kits(app),
                      channel = std::move(channel)] {
    ProgressForwarder<ScanProgress> forwarder(channel);
    // No folder id: a batch covers one level or a loose list and must never mark a folder complete.
    auto r = media_index::indexer::run_index(std::nullopt, source, *pool, root, *flag, forwarder.sink(), true, kits);
    if (!r) common::log::warn(kScanTarget, "[MediaLibrary] 乐观索引失败: {}", r.error().display());
    forwarder.finish();
  });
  return {};
}

// ---- the reindex batch

std::string display_name(const fs::path& p) {
  // A path that ends in a slash has an empty file name, so "/a/b/" is shown whole, while
  // "/a/b.mov" gives "b.mov". File names are bytes and need not be valid UTF-8, hence the lossy
  // conversion.
  auto name = p.filename();
  return common::lossy_utf8(name.empty() ? p.native() : name.native());
}

// Refuses while a scan or a cover batch runs, then takes its own flag with an exchange, so that
// two starts cannot both win. No guard exists before the task, so a missing cache root has to undo
// the claim by hand.
error::Result<void> reindex_files(shell::App& app, const MediaLibraryState& st, std::shared_ptr<Pool> pool,
                                  const std::vector<std::string>& file_paths, Channel<ReindexBatchProgress> channel) {
  if (st.scanning->load()) return std::unexpected(error::Error::other("扫描进行中，请等扫描结束后再试"));
  if (st.cover_batch_running->load()) return std::unexpected(error::Error::other("批量提取封面进行中，请稍后再试"));
  if (st.reindex_running->exchange(true)) return std::unexpected(error::Error::other("批量更新已在进行中"));
  st.reindex_cancel->store(false);  // only once this start has won
  auto root = thumbnail_root(app);
  if (!root) {
    st.reindex_running->store(false);
    st.reindex_cancel->store(false);
    return std::unexpected(root.error());
  }
  std::vector<fs::path> paths(file_paths.begin(), file_paths.end());
  // The application is captured by reference and must outlive the task; the flags and the pool are
  // shared pointers that the task itself keeps alive.
  app.spawn_blocking([&app, st, pool = std::move(pool), root = *root, paths = std::move(paths),
                      kits = media::camera_kits(app), channel = std::move(channel)] {
    // Destruction runs in reverse: the forwarder, then the cancel flag, and the running flag last.
    // No new batch can therefore start before the old cancel is cleared, and its own cancel is not
    // wiped.
    LowerOnExit lower_running{st.reindex_running};
    LowerOnExit lower_cancel{st.reindex_cancel};
    ProgressForwarder<ReindexBatchProgress> forwarder(channel);
    const auto total = static_cast<std::uint32_t>(paths.size());
    forwarder.send(media_index::models::ReindexStarted{total});
    std::uint32_t updated = 0, failed = 0;
    std::optional<std::string> first_error;
    bool cancelled = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Looked at between files only, so the file in hand is finished and counted. With five paths
      // and a cancel seen before the fourth, updated plus failed is 3.
      if (st.reindex_cancel->load()) {
        cancelled = true;
        break;
      }
      const std::string name = display_name(paths[i]);
      forwarder.send(media_index::models::ReindexUpdating{static_cast<std::uint32_t>(i + 1), total, name});
      auto r = media_index::indexer::index_and_assess(paths[i], *pool, root, true, true, kits);
      if (r) {
        ++updated;
      } else {
        ++failed;
        std::string message = name + "：" + r.error().display();
        common::log::warn("media_index::indexer", "[ReindexBatch] {}", message);
        if (!first_error) first_error = std::move(message);
      }
    }
    if (cancelled) forwarder.send(media_index::models::ReindexCancelled{updated, failed});
    else forwarder.send(media_index::models::ReindexCompleted{updated, failed, first_error});
    // Every path of the request, also those that failed or were never reached.
    for (const auto& p : paths) emit_thumbnail_refreshed(app, p.native());
    forwarder.finish();
  });
  return {};
}

}  // namespace

// The commands that start work pass the pool on as a shared pointer, because the spawned tasks go
// on using it after the command has returned.
void register_scan_commands(shell::CommandTable& t) {
  using shell::Mode;
  t.add(
      "media_library_scan_path", Mode::Blocking, {shell::path_arg("path"), "extract_thumbnail", "on_progress"},
      [](shell::App& app, State<MediaLibraryState> st, State<Pool> pool, std::string path, bool extract_thumbnail,
         Channel<ScanProgress> on_progress) {
        return scan_path(app, *st, pool.ptr(), path, extract_thumbnail, std::move(on_progress));
      },
      " 扫描一个目录（含子目录）；可移动盘上的目录以此入库，扫描完成时记录卷的扫描时间");
  t.add(
      "media_library_scan_project", Mode::Blocking, {"project", "extract_thumbnail", "on_progress"},
      [](shell::App& app, State<MediaLibraryState> st, State<Pool> pool, State<ResolveDatabaseState> resolve_state,
         resolve_client::database::NameIdParam project, bool extract_thumbnail, Channel<ScanProgress> on_progress) {
        return scan_project(app, *st, pool.ptr(), *resolve_state, project, extract_thumbnail, std::move(on_progress));
      },
      " 扫描达芬奇项目媒体池（所有 bin）里的全部媒体文件");
  t.add(
      "media_library_scan_watched_folder", Mode::Blocking, {"folder_id", "extract_thumbnail", "on_progress"},
      [](shell::App& app, State<MediaLibraryState> st, State<Pool> pool, std::int64_t folder_id, bool extract_thumbnail,
         Channel<ScanProgress> on_progress) {
        return scan_watched_folder(app, *st, pool.ptr(), folder_id, extract_thumbnail, std::move(on_progress));
      },
      " 扫描一个监视目录（停用的也可以）");
  t.add(
      "media_library_index_batch", Mode::Blocking, {"scope", "on_progress"},
      [](shell::App& app, State<MediaLibraryState> st, State<Pool> pool, commands::IndexScope scope,
         Channel<ScanProgress> on_progress) { return index_batch(app, *st, pool.ptr(), scope, std::move(on_progress)); },
      " 乐观索引界面正在看的目录或文件：有任何主动任务时静默不启动，新批次取消上一批");
  t.add(
      "media_library_reindex_files", Mode::Blocking, {shell::path_arg("file_paths"), "on_progress"},
      [](shell::App& app, State<MediaLibraryState> st, State<Pool> pool, std::vector<std::string> file_paths,
         Channel<ReindexBatchProgress> on_progress) {
        return reindex_files(app, *st, pool.ptr(), file_paths, std::move(on_progress));
      },
      " 批量强制重新解析选中的文件并重建缩略图");
  // Raises the flag without waiting: scanning stays true until the task has wound down. If no scan
  // is running, the next successful claim clears the flag.
  t.add(
      "media_library_cancel_scan", Mode::Async, {}, [](State<MediaLibraryState> st) { st->scan_cancel->store(true); },
      " 请求取消正在运行的扫描");
  // Harmless when the batch has already ended, since the next one gets a flag of its own.
  t.add(
      "media_library_cancel_index_batch", Mode::Async, {},
      [](State<MediaLibraryState> st) { st->cancel_optimistic_batch(); }, " 取消当前的乐观索引批次（离开素材库页面时）");
  t.add(
      "media_library_cancel_reindex_batch", Mode::Async, {},
      [](State<MediaLibraryState> st) { st->reindex_cancel->store(true); }, " 请求取消批量更新缓存");
  t.add(
      "media_library_get_scan_status", Mode::Async, {},
      [](State<MediaLibraryState> st) -> bool { return st->scanning->load(); },
      " 是否有扫描在运行（最后一条进度交给界面之后才变为 false）");
}

}  // namespace tavrin_app_lib::media_library
