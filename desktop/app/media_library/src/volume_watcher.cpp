// The removable-volume watcher: every 3 seconds (on the application's clock) it looks at the mounted
// removable volumes; when the set changes it tells the interface, cancels the catch-ups of volumes
// that went away and catches up the enrolled volumes that came back: a reconcile of their rows and,
// with offline change sync on, a rescan of the whole volume.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "media_index/indexer.hpp"
#include "media_index/volume.hpp"
#include "media_index/volume_info.hpp"
#include "media_index/volume_registry.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/events.hpp"
#include "tavrin/media.hpp"
#include "tavrin/media_library/background.hpp"
#include "tavrin/shell/app.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::media_library {

namespace {

constexpr const char* kVolumeWatcherTarget = "tavrin_app_lib::media_library";
constexpr auto kInterval = std::chrono::seconds(3);

// The watcher's thread and its stop request; managed state once started.
struct VolumeWatcherTask {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  ~VolumeWatcherTask() {
    {
      std::lock_guard lock(m);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

// Waits one interval; false once a stop was requested.
bool wait_interval(shell::App& app, VolumeWatcherTask& task) {
  if (dynamic_cast<common::SystemClock*>(&app.clock()) != nullptr) {
    std::unique_lock lock(task.m);
    return !task.cv.wait_for(lock, kInterval, [&] { return task.stop; });
  }
  app.clock().sleep_for(kInterval);
  std::lock_guard lock(task.m);
  return !task.stop;
}

std::vector<std::string> removable_keys(const std::vector<media_index::volume_info::MountedVolume>& volumes) {
  std::vector<std::string> keys;
  for (const auto& v : volumes)
    if (v.kind == media_index::volume_info::VolumeKind::Removable && !v.key.empty()) keys.push_back(v.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool contains(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

std::vector<std::string> enrolled_only(const std::vector<std::string>& keys, const std::vector<std::string>& enrolled) {
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (contains(enrolled, k)) out.push_back(k);
  return out;
}

void volume_watch_pass(shell::App& app, VolumeLook& look) {
  media_index::volume_info::invalidate_cache();
  const auto current = removable_keys(media_index::volume_info::list_mounted_volumes());
  if (current == look.previous || look.baseline_pending) {
    // The first look takes the volumes as they are: no event, no catch-up.
    look.previous = current;
    look.baseline_pending = false;
    return;
  }
  common::log::info(kVolumeWatcherTarget, "[MediaLibrary] 可移动盘变化：{} 块挂载中", current.size());
  app.emit(events::kMediaVolumesChangedEvent, MediaVolumesChanged{});
  auto st = app.state<MediaLibraryState>();
  for (const auto& k : look.previous)
    if (!contains(current, k)) st->cancel_volume_catchup(k);

  std::vector<std::string> newly;
  for (const auto& k : current)
    if (!contains(look.previous, k)) newly.push_back(k);
  std::vector<std::pair<std::string, Flag>> started;
  if (!newly.empty()) {
    std::string failure;
    std::vector<std::string> enrolled;
    if (auto pool = database::managed_pool(app); !pool) {
      failure = pool.error();
    } else if (auto rows = pool->fetch_all<std::string>("SELECT volume_key FROM removable_volumes WHERE enrolled_at IS NOT NULL");
               !rows) {
      failure = rows.error().message();
    } else {
      enrolled = std::move(*rows);
    }
    if (!failure.empty()) {
      common::log::warn(kVolumeWatcherTarget, "[MediaLibrary] 读取已纳管移动盘失败，本次不补扫: {}", failure);
    } else {
      for (const auto& k : enrolled_only(newly, enrolled))
        if (Flag f = st->begin_volume_catchup(k)) started.emplace_back(k, std::move(f));
    }
  }
  // Volumes being caught up stay out of the watch set until their catch-up ends.
  sync_watcher(app);
  for (auto& [key, flag] : started)
    app.spawn_blocking([&app, key, flag] { run_volume_catchup(app, key, flag); });
  look.previous = current;
}

bool run_volume_catchup_inner(shell::App& app, const std::string& key, const Flag& cancel, bool offline_sync) {
  auto pool = database::managed_pool(app);
  auto root = thumbnail_cache_dir(app);
  if (!root || !pool) {
    common::log::error(kVolumeWatcherTarget, "[MediaLibrary] 缩略图缓存目录初始化失败，放弃补扫: {}",
                       root ? pool.error() : root.error().message());
    return true;
  }
  media_index::volume::invalidate_cache();
  // The catch-up reads every file with the kits of its start.
  const media_metadata::Kits kits = media::camera_kits(app);
  if (auto rec = media_index::indexer::reconcile_library(*pool, key, *root, kits); !rec)
    common::log::warn(kVolumeWatcherTarget, "[MediaLibrary] 插回对账失败 {}: {}", key, rec.error().display());
  else if (rec->first > 0)
    common::log::info(kVolumeWatcherTarget, "[MediaLibrary] 插回对账：{} 行已删（{}）", rec->first, key);
  if (cancel->load()) return true;
  if (!offline_sync) {
    common::log::info(kVolumeWatcherTarget, "[MediaLibrary] 离线变动同步已关，{} 只对账不扫盘", key);
    return false;
  }
  std::optional<std::filesystem::path> mount;
  for (const auto& v : media_index::volume_info::list_mounted_volumes())
    if (v.key == key) {
      mount = common::path_bytes(v.root);
      break;
    }
  if (!mount) {
    common::log::info(kVolumeWatcherTarget, "[MediaLibrary] 补扫开始前盘已拔出，跳过：{}", key);
    return true;
  }
  // Nothing of the rescan's progress reaches the interface.
  media_index::models::ScanProgressSink discard = [](media_index::models::ScanProgress) {};
  auto r = media_index::indexer::run_index(std::nullopt, media_index::indexer::DirectorySource{*mount, true}, *pool, *root,
                                           *cancel, discard, true, kits);
  if (!r) {
    common::log::warn(kVolumeWatcherTarget, "[MediaLibrary] 插回补扫失败 {}: {}", key, r.error().display());
    return true;
  }
  if (cancel->load() || *r == media_index::indexer::ScanOutcome::Cancelled) {
    common::log::info(kVolumeWatcherTarget, "[MediaLibrary] 插回补扫被中断（盘已拔出）：{}", key);
    return true;
  }
  if (auto m = media_index::volume_registry::mark_scanned(*pool, key); !m)
    common::log::warn(kVolumeWatcherTarget, "[MediaLibrary] 更新卷扫描时间失败 {}: {}", key, m.error().display());
  common::log::info(kVolumeWatcherTarget, "[MediaLibrary] 插回补扫完成：{}", key);
  return false;
}

void run_volume_catchup(shell::App& app, const std::string& key, Flag cancel) {
  auto st = app.state<MediaLibraryState>();
  bool incomplete = true;
  if (st->active_job()) {
    common::log::info(kVolumeWatcherTarget, "[MediaLibrary] 有主动任务在跑，跳过 {} 的插回补扫", key);
  } else {
    incomplete = run_volume_catchup_inner(app, key, cancel, offline_sync_enabled(app));
  }
  st->finish_volume_catchup(key);
  sync_watcher(app);
  app.emit(events::kMediaVolumeCatchupDoneEvent, MediaVolumeCatchupDone{key, incomplete});
}

void start_volume_watcher(shell::App& app) {
  auto task = std::make_shared<VolumeWatcherTask>();
  if (!app.manage(task)) return;  // already running
  // Looks at the mounted volumes every few seconds for the application's life: a thread of its own.
  task->thread = std::thread([&app, task] {
    VolumeLook look;
    while (wait_interval(app, *task)) volume_watch_pass(app, look);
  });
}

void stop_volume_watcher(shell::App& app) {
  auto task = app.state<VolumeWatcherTask>();
  if (!task) return;
  {
    std::lock_guard lock(task->m);
    task->stop = true;
  }
  task->cv.notify_all();
  if (task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) task->thread.join();
}

}  // namespace tavrin_app_lib::media_library
