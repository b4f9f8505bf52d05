/*
 * Builds the state through which the library's background jobs exclude and cancel one another, and
 * gives those jobs their common helpers for the cache path, asset lookup, settings and events.
 * Jobs copy the state, and the copies share its flags and slots through shared pointers. Plain
 * flags are read and set without a lock, while the watcher, the catch-up table and the current
 * optimistic flag each sit behind a mutex of their own. A catch-up has to be begun and finished
 * under the same key.
 */
#include <chrono>
#include <mutex>
#include "common/result.hpp"
#include "common/utf8.hpp"

#include "media_index/volume_info.hpp"
#include "tavrin/events.hpp"
#include "media_index/watcher.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/settings.hpp"

namespace tavrin_app_lib::media_library {

namespace {
Flag lowered() { return std::make_shared<std::atomic<bool>>(false); }
}  // namespace

// Defined here, where the watcher's header is included: destroying the owned watcher needs its
// complete type.
MediaLibraryState::WatcherSlot::~WatcherSlot() = default;

MediaLibraryState MediaLibraryState::make() {
  MediaLibraryState s;
  s.watcher = std::make_shared<WatcherSlot>();
  s.scanning = lowered();
  s.scan_cancel = lowered();
  s.last_reconcile_at = std::make_shared<std::atomic<std::int64_t>>(0);
  s.cover_batch_running = lowered();
  s.cover_batch_cancel = lowered();
  s.reindex_running = lowered();
  s.reindex_cancel = lowered();
  s.optimistic_batch = std::make_shared<FlagSlot>();
  // Set from the start, so that starting or cancelling a batch can use the flag without a null
  // check.
  s.optimistic_batch->flag = lowered();
  s.volume_catchups = std::make_shared<Catchups>();
  return s;
}

void MediaLibraryState::set_watcher(std::unique_ptr<media_index::watcher::FolderWatcher> next) const {
  std::unique_lock lock(watcher->m);
  watcher->watcher.reset();  // stops the previous watcher before the next one takes its place
  watcher->watcher = std::move(next);
}

std::unordered_set<std::string> MediaLibraryState::volume_catchup_keys() const {
  std::shared_lock lock(volume_catchups->m);
  std::unordered_set<std::string> keys;
  for (const auto& [k, _] : volume_catchups->flags) keys.insert(k);
  return keys;
}

// Null means a catch-up for this key is already registered and the caller must not start another.
// Whoever gets a flag must later call finish_volume_catchup, or the key stays taken.
Flag MediaLibraryState::begin_volume_catchup(const std::string& key) const {
  std::unique_lock lock(volume_catchups->m);
  if (volume_catchups->flags.contains(key)) return nullptr;
  Flag f = lowered();
  volume_catchups->flags.emplace(key, f);
  return f;
}

// Raises the flag but keeps the entry, so the key remains taken until the catch-up finishes. A
// shared lock is enough, as the table itself does not change.
void MediaLibraryState::cancel_volume_catchup(const std::string& key) const {
  std::shared_lock lock(volume_catchups->m);
  if (auto it = volume_catchups->flags.find(key); it != volume_catchups->flags.end()) it->second->store(true);
}

void MediaLibraryState::finish_volume_catchup(const std::string& key) const {
  std::unique_lock lock(volume_catchups->m);
  volume_catchups->flags.erase(key);
}

// Raising the old flag and installing the new one happen under one lock, so of two simultaneous
// starts the later cancels the earlier.
Flag MediaLibraryState::start_optimistic_batch() const {
  Flag next = lowered();
  std::unique_lock lock(optimistic_batch->m);
  optimistic_batch->flag->store(true);
  optimistic_batch->flag = next;
  return next;
}

void MediaLibraryState::cancel_optimistic_batch() const {
  std::shared_lock lock(optimistic_batch->m);
  optimistic_batch->flag->store(true);
}

// A momentary reading, not a claim; optimistic batches and volume catch-ups do not count.
bool MediaLibraryState::active_job() const {
  return scanning->load() || cover_batch_running->load() || reindex_running->load();
}

// Only composes the path and creates nothing on disk.
common::Expected<std::filesystem::path, std::error_code> thumbnail_cache_dir(const shell::App& app) {
  const auto& cache = app.paths().cache;
  if (cache.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return cache / "media-library" / "thumbnails";
}

error::Result<std::filesystem::path> thumbnail_root(const shell::App& app) {
  return TAVRIN_TRY_MAP(thumbnail_cache_dir(app), [](const std::error_code& e) {
    return error::Error::other("缩略图缓存目录初始化失败: " + e.message());
  });
}

// A setting that is absent or not a boolean counts as off.
bool offline_sync_enabled(shell::App& app) {
  auto v = app.settings().get("media-library.offline-sync");
  return v && v->is_bool() && v->as_bool();
}

sql::SqlResult<std::optional<std::string>> lookup_asset_hash(const sql::Pool& pool, std::string_view path) {
  auto volumes = media_index::volume_info::list_mounted_volumes();
  auto [key, stored] = media_index::volume_info::split_for_storage(path, volumes);
  return pool.fetch_optional<std::string>("SELECT file_hash FROM media_assets WHERE volume_key = ?1 AND file_path = ?2",
                                          key, stored);
}

void emit_thumbnail_refreshed(shell::App& app, const std::string& path) {
  app.emit(events::kThumbnailRefreshedEvent, ThumbnailRefreshed(common::path_text(path)));
}

error::Error index_error(const media_index::error::Error& e) { return error::Error::media_index(e.display()); }

void manage_media_library_state(shell::App& app) {
  app.manage(std::make_shared<MediaLibraryState>(MediaLibraryState::make()));
}

}  // namespace tavrin_app_lib::media_library
