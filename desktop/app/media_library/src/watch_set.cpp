// The watch set of the folder watcher (the enabled watched folders and the mount roots of the
// enrolled removable volumes that are not being caught up), rebuilt from scratch whenever it may
// have changed, and the event every change of the watcher becomes.
#include <set>

#include "common/log.hpp"
#include "media_index/watcher.hpp"
#include "tavrin/events.hpp"
#include "tavrin/media.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/media_library/background.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/builder.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::media_library {

namespace {
constexpr const char* kWatchSetTarget = "tavrin_app_lib::media_library::commands";
}

// Whatever is not a removal is reported as indexed, so a further kind of change would reach the
// interface as indexed too.
void emit_index_change(shell::App& app, const media_index::watcher::IndexChange& change) {
  const auto kind = change.kind == media_index::watcher::IndexChange::Kind::Removed ? IndexChangeKind::Removed
                                                                                    : IndexChangeKind::Indexed;
  app.emit(events::kMediaIndexChangedEvent, MediaIndexChanged{change.path, kind});
}

// Works only on what it is given, without a database or a look at the disks. The roots keep the
// order of the mounted volumes.
std::vector<std::filesystem::path> select_volume_roots(const std::vector<media_index::volume_info::MountedVolume>& volumes,
                                                       const std::unordered_set<std::string>& enrolled,
                                                       const std::unordered_set<std::string>& catching_up) {
  std::vector<std::filesystem::path> roots;
  for (const auto& v : volumes) {
    if (v.kind != media_index::volume_info::VolumeKind::Removable || v.key.empty()) continue;
    // The root of a volume being caught up is held back. run_volume_catchup calls sync_watcher
    // again once the catch-up is finished, and that brings the root in.
    if (!enrolled.contains(v.key) || catching_up.contains(v.key)) continue;
    roots.emplace_back(common::path_bytes(v.root));
  }
  return roots;
}

// Where this returns early on a missing pool or state, a failed folder query, an unresolved
// thumbnail directory or a watcher that does not start, set_watcher is not called and the watcher
// set before stays. Only an empty set of roots removes it.
void sync_watcher(shell::App& app) {
  auto pool = database::managed_pool(app);
  auto st = app.state<MediaLibraryState>();
  if (!pool || !st) return;
  auto folders = pool->fetch_all<std::string>("SELECT path FROM watched_folders WHERE enabled = 1");
  if (!folders) {
    common::log::error(kWatchSetTarget, "[MediaLibrary] Failed to load watched folders: {}", folders.error().message());
    return;
  }
  // A set, so a path that comes from both sources is watched once.
  std::set<std::filesystem::path> roots(folders->begin(), folders->end());
  auto enrolled = pool->fetch_all<std::string>("SELECT volume_key FROM removable_volumes WHERE enrolled_at IS NOT NULL");
  if (!enrolled) {
    // Unlike the folder query, this failure does not end the rebuild: the watched folders are
    // still watched, without the removable volumes.
    common::log::warn(kWatchSetTarget, "[MediaLibrary] 读取已纳管移动盘失败，本轮不监听移动盘: {}", enrolled.error().message());
  } else if (!enrolled->empty()) {
    // The volume cache is not dropped here; volume_watch_pass does so at the start of its look,
    // before it calls this.
    auto volumes = media_index::volume_info::list_mounted_volumes();
    std::unordered_set<std::string> keys(enrolled->begin(), enrolled->end());
    for (auto& r : select_volume_roots(volumes, keys, st->volume_catchup_keys())) roots.insert(std::move(r));
  }
  if (roots.empty()) {
    st->set_watcher(nullptr);
    return;
  }
  auto thumbs = thumbnail_cache_dir(app);
  if (!thumbs) {
    common::log::error(kWatchSetTarget, "[MediaLibrary] Failed to resolve thumbnail cache dir: {}", thumbs.error().message());
    return;
  }
  // Taken now because roots is moved into the watcher below.
  const std::size_t count = roots.size();
  // The callback holds the app by reference, so the watcher must be gone before the app is.
  auto on_change = std::make_shared<const std::function<void(const media_index::watcher::IndexChange&)>>(
      [&app](const media_index::watcher::IndexChange& change) { emit_index_change(app, change); });
  // The kits are passed as a function and looked up when the watcher calls it, whereas a catch-up
  // reads them once at its start.
  auto watcher = media_index::watcher::FolderWatcher::create(
      *pool, std::move(roots), *thumbs, on_change, {.kits = [&app] { return media::camera_kits(app); }});
  if (!watcher) {
    common::log::error(kWatchSetTarget, "[MediaLibrary] Failed to start watcher: {}", watcher.error().display());
    return;
  }
  // Reached only with a watcher that was created, so a failed start never replaces a working one.
  st->set_watcher(std::move(*watcher));
  common::log::info(kWatchSetTarget, "[MediaLibrary] Watcher syncing {} roots", count);
}

// The payloads of the three events sent by the background work: the first from emit_index_change,
// the other two from the volume watcher.
void export_background_types(shell::Builder& b) {
  b.event<MediaIndexChanged>();
  b.event<MediaVolumesChanged>();
  b.event<MediaVolumeCatchupDone>();
}

}  // namespace tavrin_app_lib::media_library
