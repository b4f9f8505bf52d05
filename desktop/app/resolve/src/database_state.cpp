/*
 * Follows Resolve's active project library and answers the project browser from it.
 * get_resolve_active_db sets the library and, for PostgreSQL, its pool; active_project adds the
 * SQLite pool of one chosen project; the listing functions then query under the state's mutex.
 * Project previews take another path: they copy what they need, release the mutex, and look in the
 * memory cache, then in a JSON file, and last in the database. Both caches count as current only
 * while the stored modification time equals that of the project's database file.
 */
#include "tavrin/resolve/database_state.hpp"

#include <sys/stat.h>

#include <common/log.hpp>
#include <common/result.hpp>
#include <common/thread_pool.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "resolve_client/database/media_pool.hpp"
#include "resolve_client/database/project.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::resolve {

namespace fs = std::filesystem;
using resolve_client::error::Error;

namespace {
constexpr const char* kDatabaseStateTarget = "tavrin_app_lib::resolve";

std::vector<std::string> names_of(const std::vector<rdb::NameIdParam>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& p : paths) names.push_back(p.name);
  return names;
}

// Leaves out empty parts, which a trailing slash produces: "/a/b/" and "/a/b" both give "/", "a",
// "b".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}
}  // namespace

// Carries both the display text and the debug text over, so details for the log are not lost.
error::Error to_app_error(const Error& e) { return error::Error::resolve_error(e.display(), e.debug()); }

error::Error no_active_library() { return error::Error::not_found("达芬奇当前没有可读的活动项目库"); }

// Turns a disk library into its root path and a PostgreSQL one into its target. The last std::get
// relies on the two checks before it: an alternative added to the variant without its own branch
// would end there in std::bad_variant_access.
error::Result<rdb::DbStr> reconcile_active_library(
    const std::optional<resolve_client::ActiveProjectLibrary>& active) {
  if (!active) return std::unexpected(error::Error::not_found("达芬奇当前没有激活的项目库"));
  if (auto* d = std::get_if<resolve_client::DiskLibrary>(&*active)) return rdb::DbStr(d->root);
  if (auto* pg = std::get_if<rdb::PgTarget>(&*active)) return rdb::DbStr(*pg);
  const auto& u = std::get<resolve_client::UnsupportedLibrary>(*active);
  return std::unexpected(
      error::Error::not_supported(fmt::format("达芬奇当前项目库「{}」是 {} 类型，暂不支持读取", u.name, u.kind)));
}

// Compares the paths as written and does not ask the file system, so two links to one folder count
// as different. A disk library and a PostgreSQL one are never the same.
bool same_library(const rdb::DbStr& a, const rdb::DbStr& b) {
  if (a.root() && b.root()) return a.root()->native() == b.root()->native() || components(*a.root()) == components(*b.root());
  if (a.pg() && b.pg()) return *a.pg() == *b.pg();
  return false;
}

// Ends in one of three ways: the state is left as it was, it moves to the new library, or it is
// emptied and an error is returned. The mutex is held throughout, also while connecting, so no
// other command sees a library without its pool; they wait instead.
error::Result<void> get_resolve_active_db(ResolveDatabaseState& state) {
  std::lock_guard lock(state.mutex);
  error::Result<rdb::DbStr> outcome = [&]() -> error::Result<rdb::DbStr> {
    auto active = TAVRIN_TRY_MAP(resolve_client::get_active_project_library(), to_app_error);
    return reconcile_active_library(active);
  }();
  if (!state.library && !outcome) return std::unexpected(outcome.error());
  // Returning here keeps the open pools, including the SQLite pool of the project chosen last.
  if (state.library && outcome && same_library(*state.library, *outcome)) return {};
  // From here the old library is given up, even if the new one fails. Taking the pools out of the
  // state and clearing the library first means that an error below leaves an empty state and not
  // one that points to a closed pool.
  if (auto pool = std::exchange(state.pg_pool, nullptr)) pool->close();
  if (auto pool = std::exchange(state.sqlite_pool, nullptr)) pool->close();
  state.library.reset();
  TAVRIN_TRY_VOID(outcome);
  if (const auto* target = outcome->pg()) {
    auto pool = rdb::PgPool::connect(*target, state.pg_options);
    if (!pool) {
      common::log::warn(kDatabaseStateTarget, "[ResolveDb] PostgreSQL library unreachable: {}", pool.error().message());
      // The library is still unset here, so the next call does not take the "same library" exit
      // and tries to connect again.
      return std::unexpected(error::Error::database(pool.error().message()));
    }
    state.pg_pool = std::move(*pool);
  }
  // Set last, so that a PostgreSQL library appears in the state only together with a connected
  // pool.
  state.library = std::move(*outcome);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Project browser

error::Result<std::vector<rdb::Project>> list_projects(ResolveDatabaseState& state,
                                                                    const std::vector<rdb::NameIdParam>& paths) {
  // Held until the query is done, because a change of library closes the pool that the query uses.
  std::lock_guard lock(state.mutex);
  if (!state.library) return std::unexpected(no_active_library());
  auto r = TAVRIN_TRY_MAP(rdb::list_projects(*state.library, state.pg_pool, paths), to_app_error);
  return r;
}

void active_project(ResolveDatabaseState& state, const std::string& project_name, const std::vector<std::string>& folders) {
  std::lock_guard lock(state.mutex);
  if (!state.library) return;
  // The new pool is opened before the old one is touched, so a failed open leaves the current one
  // in use.
  auto opened = rdb::open_sqlite_readonly(*state.library, project_name, folders, state.sqlite_options);
  if (!opened) {
    common::log::debug(kDatabaseStateTarget, "[active_project] not opened: {}", opened.error().display());
    return;
  }
  // A successful result may still hold no pool; then too the current one stays.
  if (!*opened) return;
  if (auto old = std::exchange(state.sqlite_pool, nullptr)) old->close();
  state.sqlite_pool = std::move(*opened);
}

namespace {

// Whether each clip's media file is there, checked side by side (a file on a slow network volume
// holds up only one checker): up to 31 helpers on the blocking pool next to the calling thread. A
// helper that no worker has taken yet when it is joined runs here, and finds the work done.
void fill_online(std::vector<rdb::MpMedia>& media) {
  // Needed by the arithmetic below: with no media, workers would be 0 and workers - 1 would wrap
  // to a huge size for reserve.
  if (media.empty()) return;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The shared counter gives each index to exactly one worker, so the writes go to different
    // elements and need no lock. For 3 files the indexes 0, 1 and 2 are handed out, and a worker
    // that draws 3 or more stops.
    for (std::size_t i = next++; i < media.size(); i = next++) {
      struct stat st {};
      media[i].online = !media[i].path.empty() && ::stat(media[i].path.c_str(), &st) == 0;
    }
  };
  // The calling thread is one of the workers: 5 files give 5 workers, of which 4 are helpers.
  std::size_t workers = std::min<std::size_t>(media.size(), 32);
  std::vector<common::Forked<void>> helpers;
  helpers.reserve(workers - 1);
  for (std::size_t i = 1; i < workers; ++i) helpers.push_back(common::fork_blocking(work));
  work();
  // The helpers use next and media by reference, so they must be finished before this function
  // returns.
  for (auto& h : helpers) h.join();
}

}  // namespace

// Without a folder id only folders are listed and the media stay empty; with one, both the
// subfolders and the media of that folder are read. A disk library needs the pool opened by
// active_project, which already stands for one project, so the project argument is used only for
// PostgreSQL.
error::Result<MediaPoolListing> list_media_pool(shell::App&, ResolveDatabaseState& state,
                                                              const std::optional<rdb::NameIdParam>& project,
                                                              const std::optional<common::Uuid>& folder_id) {
  std::lock_guard lock(state.mutex);
  if (!state.library) return std::unexpected(no_active_library());
  MediaPoolListing out;
  if (state.library->is_disk()) {
    if (!state.sqlite_pool) return std::unexpected(to_app_error(Error::invalid_parameters("SQLite pool is required")));
    if (folder_id) {
      std::string id = folder_id->to_string();
      out.folders = TAVRIN_TRY_MAP(rdb::media_pool::sqlite::list_media_pool_folders(*state.sqlite_pool, id), to_app_error);
      out.media = TAVRIN_TRY_MAP(rdb::media_pool::sqlite::list_media_in_folder(*state.sqlite_pool, id), to_app_error);
    } else {
      out.folders = TAVRIN_TRY_MAP(rdb::media_pool::sqlite::list_media_pool_folders(*state.sqlite_pool, std::nullopt),
                                   to_app_error);
    }
  } else {
    if (!state.pg_pool) return std::unexpected(to_app_error(Error::invalid_parameters("PostgreSQL pool is required")));
    // A missing project and a project without an id both become "no id" for the query.
    std::optional<common::Uuid> project_id = project ? project->unique_id : std::nullopt;
    out.folders = TAVRIN_TRY_MAP(rdb::media_pool::postgres::list_media_pool_folders(*state.pg_pool, project_id, folder_id),
                                 to_app_error);
    if (folder_id)
      out.media = TAVRIN_TRY_MAP(rdb::media_pool::postgres::list_media_in_folder(*state.pg_pool, *folder_id), to_app_error);
  }
  fill_online(out.media);
  return out;
}

// Returns the result of list_all_media_paths; no picture is read or encoded here.
error::Result<std::vector<std::string>> load_media_pool_clip_previews(
    ResolveDatabaseState& state, const std::optional<rdb::NameIdParam>& project) {
  std::lock_guard lock(state.mutex);
  if (!state.library) return std::unexpected(no_active_library());
  if (state.library->is_disk()) {
    if (!state.sqlite_pool) return std::unexpected(to_app_error(Error::invalid_parameters("SQLite pool is required")));
    return TAVRIN_TRY_MAP(rdb::media_pool::sqlite::list_all_media_paths(*state.sqlite_pool), to_app_error);
  }
  if (!state.pg_pool) return std::unexpected(to_app_error(Error::invalid_parameters("PostgreSQL pool is required")));
  // The SQLite pool belongs to a single project, but a PostgreSQL library needs the id to limit
  // the query to one.
  if (!project || !project->unique_id)
    return std::unexpected(
        to_app_error(Error::invalid_parameters("PostgreSQL 库必须提供项目 unique_id 才能限定媒体池范围")));
  return TAVRIN_TRY_MAP(rdb::media_pool::postgres::list_all_media_paths(*state.pg_pool, *project->unique_id), to_app_error);
}

// Sorts errors by what the user can do: the four kinds for a failed connection ask to reopen the
// Bridge, the rest ask to open a project. The original text is not carried along.
error::Error current_project_error(Error e) {
  using K = resolve_client::error::Kind;
  switch (e.kind()) {
    case K::Io:
    case K::BridgeConnection:
    case K::RpcCall:
    case K::BridgeNotInstalled:
      return error::Error::other("DaVinci Resolve Bridge 无响应或已断开。请在 DaVinci Resolve 中重新打开 Bridge 插件后重试。");
    default: return error::Error::other("无法获取当前项目。请确保在 DaVinci Resolve 中已打开一个项目。");
  }
}

// ---------------------------------------------------------------------------------------------
// Previews

std::string image_data_text(std::string_view bytes) { return "data:image/jpeg;base64," + common::base64::encode(bytes); }

// An empty result means "do not cache" and is not an error. The key is the project id alone; the
// modification time, in whole seconds, travels beside it and decides whether an entry is still
// current.
std::optional<CacheCtx> compute_cache_ctx(const std::optional<common::Uuid>& project_id, const rdb::DbStr& library,
                                          const std::string& project_name, const std::vector<std::string>& folders) {
  if (!project_id) return std::nullopt;
  auto path = library.project_db_path(project_name, folders);
  if (!path) return std::nullopt;
  struct stat st {};
  // A time before 1970 is refused because the cast to unsigned would turn -1 into
  // 18446744073709551615.
  if (::stat(path->c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return CacheCtx{project_id->simple(), *project_id, static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
}

error::Result<fs::path> preview_cache_path(shell::App& app, const CacheCtx& ctx) {
  const fs::path& cache = app.paths().cache;
  if (cache.empty()) return std::unexpected(error::Error::other("app_cache_dir 失败: no cache folder is known"));
  return cache / "project-previews" / (ctx.key + ".json");
}

void put_l1(ProjectPreviewCache& cache, const std::string& key, const CachedPreview& preview) {
  std::lock_guard lock(cache.mutex);
  // Only a new key can empty the cache: the 201st project clears the 200 held and is then stored
  // alone, while an update of a known key leaves the others in place.
  if (!cache.entries.contains(key) && cache.entries.size() >= kPreviewCacheLimit) cache.entries.clear();
  cache.entries[key] = preview;
}

// Returns a copy, so the caller can use it after the lock is released. The modification time is
// not checked here; the caller must compare it.
std::optional<CachedPreview> get_l1(ProjectPreviewCache& cache, const std::string& key) {
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

// A failure here is only logged, since the caller already has its frames.
void write_l2_cache(shell::App& app, const CacheCtx& ctx, const CachedPreview& preview) {
  auto path = preview_cache_path(app, ctx);
  if (!path) {
    common::log::warn(kDatabaseStateTarget, "[ProjectPreviews] 计算缓存路径失败（best-effort，不影响返回）: {}", path.error().display());
    return;
  }
  std::error_code ec = shell::create_private_dir(path->parent_path());
  // The write is still tried after this, and logs its own failure.
  if (ec) common::log::warn(kDatabaseStateTarget, "[ProjectPreviews] 创建缓存目录失败（best-effort）: {}", ec.message());
  std::string json = common::to_json_string(preview);
  if (auto werr = shell::write_file_atomic(*path, json, 0600))
    common::log::warn(kDatabaseStateTarget, "[ProjectPreviews] 写入 L2 缓存失败（best-effort，不影响返回）: {}", werr.message());
}

namespace {
// A file that is missing or does not parse counts as a miss, so the caller reads the database and
// writes the file again.
std::optional<CachedPreview> read_l2(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = common::from_json_string<CachedPreview>(ss.str());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}
}  // namespace

error::Result<std::vector<std::string>> get_project_previews(
    shell::App& app, ResolveDatabaseState& state, ProjectPreviewCache& cache, const std::vector<rdb::NameIdParam>& paths,
    const std::string& project_name, const std::optional<common::Uuid>& project_id) {
  auto names = names_of(paths);
  std::optional<rdb::DbStr> library;
  std::shared_ptr<rdb::PgPool> pg_pool;
  rdb::PoolOptions sqlite_options;
  {
    // Only the copying happens under the lock, so slow file and database work does not hold up
    // other commands. The shared pointer keeps the pool object alive if the library changes
    // meanwhile.
    std::lock_guard lock(state.mutex);
    library = state.library;
    pg_pool = state.pg_pool;
    sqlite_options = state.sqlite_options;
  }
  if (!library) return std::unexpected(no_active_library());
  // Names become path components of the disk library; refuse any that is not one.
  if (library->is_disk() && (!rdb::is_valid_path_component(project_name) || !rdb::are_valid_path_components(names)))
    return std::unexpected(to_app_error(Error::invalid_parameters("invalid SQLite project path")));

  auto ctx = compute_cache_ctx(project_id, *library, project_name, names);
  if (ctx) {
    if (auto hit = get_l1(cache, ctx->key); hit && hit->mtime == static_cast<std::int64_t>(ctx->mtime))
      return std::move(hit->frames);
    auto path = preview_cache_path(app, *ctx);
    if (!path) {
      common::log::warn(kDatabaseStateTarget, "[ProjectPreviews] 计算缓存路径失败（读侧 best-effort，跳过 L2 直接走 L3）: {}",
                        path.error().display());
    } else if (auto stored = read_l2(*path); stored && stored->mtime == static_cast<std::int64_t>(ctx->mtime)) {
      // Puts the entry from disk into memory, so the next request with the same modification time
      // does not read the file.
      put_l1(cache, ctx->key, *stored);
      return std::move(stored->frames);
    }
  }

  std::vector<std::string> buffers;
  if (library->is_disk()) {
    auto path = library->project_db_path(project_name, names);
    if (!path) return std::unexpected(to_app_error(Error::invalid_parameters("invalid SQLite project path")));
    auto options = sqlite_options;
    // The previews open a pool of their own for this one query and leave the state's SQLite pool,
    // which may belong to another project, alone.
    options.max_connections = 1;
    auto pool = TAVRIN_TRY_MAP(rdb::SqlitePool::open(*path, options), to_app_error);
    // The error is checked only after close(), so the pool is closed on failure too.
    auto rows = rdb::media_pool::sqlite::list_project_thumbnails(*pool);
    pool->close();
    if (!rows) return std::unexpected(to_app_error(rows.error()));
    buffers = std::move(*rows);
  } else {
    if (!pg_pool) return std::unexpected(to_app_error(Error::invalid_parameters("PostgreSQL pool is required")));
    if (!project_id) return std::unexpected(to_app_error(Error::invalid_parameters("project_id is required for PostgreSQL")));
    auto rows = TAVRIN_TRY_MAP(rdb::media_pool::postgres::list_project_thumbnails(*pg_pool, *project_id), to_app_error);
    buffers = std::move(rows);
  }
  std::vector<std::string> frames;
  frames.reserve(buffers.size());
  for (const auto& b : buffers) frames.push_back(image_data_text(b));

  // Without a context there is neither a key nor a time to compare, so the frames are returned
  // uncached.
  if (ctx) {
    CachedPreview entry{frames, static_cast<std::int64_t>(ctx->mtime)};
    put_l1(cache, ctx->key, entry);
    write_l2_cache(app, *ctx, entry);
  }
  return frames;
}

void manage_version_source(shell::App& app);

// Both records start empty; the library is filled in later by get_resolve_active_db.
void manage_resolve_states(shell::App& app) {
  app.manage(std::make_shared<ResolveDatabaseState>());
  app.manage(std::make_shared<ProjectPreviewCache>());
  manage_version_source(app);
}

}  // namespace tavrin_app_lib::resolve
