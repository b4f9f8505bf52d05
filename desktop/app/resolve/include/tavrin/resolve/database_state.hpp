#pragma once
// The application's view of Resolve's project libraries: the active library with its pools, the
// project preview cache, and the commands of the project browser.

#include <common/record_decl.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "resolve_client/config.hpp"
#include "resolve_client/database/records.hpp"
#include "resolve_client/database/sql.hpp"
#include "resolve_client/error.hpp"
#include "tavrin/error.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib {

// One shared record for the whole application, behind one mutex. Readers either keep the lock
// until their queries are done or copy the library and a pool handle.
struct ResolveDatabaseState {
  std::mutex mutex;
  std::optional<resolve_client::database::DbStr> library;
  std::shared_ptr<resolve_client::database::PgPool> pg_pool;
  std::shared_ptr<resolve_client::database::SqlitePool> sqlite_pool;
  // Pool settings: the limits of a PostgreSQL library's pool (30 s to reach the server) and of
  // the SQLite files opened for one request; tests shorten them.
  resolve_client::database::PoolOptions pg_options;
  resolve_client::database::PoolOptions sqlite_options;
};

}  // namespace tavrin_app_lib

namespace tavrin_app_lib::resolve {

namespace rdb = resolve_client::database;

// The client error as the application's ResolveError.
error::Error to_app_error(const resolve_client::error::Error& e);

error::Error no_active_library();
// Resolve's active entry turned into a library, or the error for none or another kind.
error::Result<rdb::DbStr> reconcile_active_library(
    const std::optional<resolve_client::ActiveProjectLibrary>& active);
// Two libraries are the same: equal paths (component by component) or equal PostgreSQL targets.
bool same_library(const rdb::DbStr& a, const rdb::DbStr& b);

// get_resolve_active_db: follows the library Resolve marks as active.
error::Result<void> get_resolve_active_db(ResolveDatabaseState& state);

// ---- previews

struct CachedPreview {
  std::vector<std::string> frames;
  std::int64_t mtime = 0;
  bool operator==(const CachedPreview&) const = default;
};
TAVRIN_RECORD(CachedPreview, "tavrin_app_lib::resolve", "", TAVRIN_FIELD(mtime),
              TAVRIN_FIELD(frames));

struct ProjectPreviewCache {
  std::mutex mutex;
  std::map<std::string, CachedPreview> entries;
};

struct CacheCtx {
  std::string key;
  common::Uuid project_id;
  std::uint64_t mtime = 0;
};

inline constexpr std::size_t kPreviewCacheLimit = 200;

std::optional<CacheCtx> compute_cache_ctx(const std::optional<common::Uuid>& project_id, const rdb::DbStr& library,
                                          const std::string& project_name, const std::vector<std::string>& folders);
error::Result<std::filesystem::path> preview_cache_path(shell::App& app, const CacheCtx& ctx);
void put_l1(ProjectPreviewCache& cache, const std::string& key, const CachedPreview& preview);
std::optional<CachedPreview> get_l1(ProjectPreviewCache& cache, const std::string& key);
void write_l2_cache(shell::App& app, const CacheCtx& ctx, const CachedPreview& preview);
std::string image_data_text(std::string_view bytes);

error::Result<std::vector<std::string>> get_project_previews(
    shell::App& app, ResolveDatabaseState& state, ProjectPreviewCache& cache, const std::vector<rdb::NameIdParam>& paths,
    const std::string& project_name, const std::optional<common::Uuid>& project_id);

// ---- project browser

error::Result<std::vector<rdb::Project>> list_projects(ResolveDatabaseState& state,
                                                                    const std::vector<rdb::NameIdParam>& paths);
void active_project(ResolveDatabaseState& state, const std::string& project_name, const std::vector<std::string>& folders);

struct MediaPoolListing {
  std::vector<rdb::MpFolder> folders;
  std::vector<rdb::MpMedia> media;
};
error::Result<MediaPoolListing> list_media_pool(shell::App& app, ResolveDatabaseState& state,
                                                              const std::optional<rdb::NameIdParam>& project,
                                                              const std::optional<common::Uuid>& folder_id);
error::Result<std::vector<std::string>> load_media_pool_clip_previews(
    ResolveDatabaseState& state, const std::optional<rdb::NameIdParam>& project);

error::Error current_project_error(resolve_client::error::Error e);

// ---- start-up and commands

// Puts the empty database state, the preview cache and the source of Resolve's version (for the
// diagnostics export) under management.
void manage_resolve_states(shell::App& app);

}  // namespace tavrin_app_lib::resolve

namespace tavrin_app_lib::shell {
class CommandTable;
class Builder;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::resolve {
void register_resolve_commands(shell::CommandTable& table);
void export_resolve_types(shell::Builder& b);
}  // namespace tavrin_app_lib::resolve
