// The removable volumes the library has met, their purge (one, or those not seen for a number of
// days), the reconcile of every row with the disk, and clearing the whole index while the user's
// settings (watched folders, registered and enrolled volumes) stay.
#include <unordered_set>

#include "common/log.hpp"
#include "tavrin/error.hpp"
#include "common/result.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/volume_info.hpp"
#include "media_index/volume_registry.hpp"
#include "tavrin/media.hpp"
#include "tavrin/media_library/background.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::media_library {

namespace {

constexpr const char* kVolumesTarget = "tavrin_app_lib::media_library::commands";
// In seconds. The check in reconcile is a strict less-than, so an unforced call is skipped 59
// seconds after the last run and goes through at 60.
constexpr std::int64_t kReconcileInterval = 60;
namespace fs = std::filesystem;
using sql::Pool;
using media_index::volume_registry::KnownVolume;
using shell::State;

// Whole Unix seconds on the application's clock (0 before the epoch).
std::int64_t now_secs(const shell::App& app) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(app.clock().system_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Keys of the mounted volumes of whatever kind. A volume with an empty key, such as the system
// disk, is left out, so an empty key never counts as mounted.
std::unordered_set<std::string> mounted_keys(const std::vector<media_index::volume_info::MountedVolume>& volumes) {
  std::unordered_set<std::string> keys;
  for (const auto& v : volumes)
    if (!v.key.empty()) keys.insert(v.key);
  return keys;
}

// The mounted volumes are registered before the registry is read, so a card plugged in for the
// first time is already in the answer. The mounted flag comes from the same look at the volumes,
// not from a second one.
error::Result<std::vector<KnownVolume>> list_volumes(const Pool& pool) {
  media_index::volume_info::invalidate_cache();
  auto volumes = media_index::volume_info::list_mounted_volumes();
  TAVRIN_TRY_VOID_MAP(media_index::volume_registry::touch_mounted(pool, volumes), index_error);
  const auto mounted = mounted_keys(volumes);
  auto known = TAVRIN_TRY_MAP(media_index::volume_registry::list_known(pool), index_error);
  for (auto& v : known) v.mounted = mounted.contains(v.volume_key);
  return known;
}

// The thumbnail root is resolved first: if that fails, no row has been deleted yet. Whether the
// volume is mounted is not asked here, unlike in purge_expired.
error::Result<std::uint32_t> purge_volume(const shell::App& app, const Pool& pool, const std::string& key) {
  auto root = TAVRIN_TRY(thumbnail_root(app));
  return TAVRIN_TRY_MAP(media_index::indexer::purge_volume(pool, key, root), index_error);
}

error::Result<std::uint32_t> purge_expired(const shell::App& app, const Pool& pool, std::uint32_t retain_days) {
  auto root = TAVRIN_TRY(thumbnail_root(app));
  // A fresh look, as listing takes: a card plugged in a moment ago must count as seen now.
  media_index::volume_info::invalidate_cache();
  auto volumes = media_index::volume_info::list_mounted_volumes();
  TAVRIN_TRY_VOID_MAP(media_index::volume_registry::touch_mounted(pool, volumes), index_error);
  const auto mounted = mounted_keys(volumes);
  // Zero days purges nothing, but the mounted volumes have been registered by then.
  if (retain_days == 0) return 0;
  // The days are widened before the multiplication: 30 days give 2592000 seconds, and even
  // 4294967295 days fit in 64 bits. That largest value puts the cutoff far below zero, where no
  // real time of last sight lies.
  const std::int64_t cutoff = now_secs(app) - static_cast<std::int64_t>(retain_days) * std::int64_t{86400};
  // Strictly older than the cutoff: a volume last seen exactly at it is kept.
  auto expired = TAVRIN_TRY_MAP(
      pool.fetch_all<std::string>("SELECT volume_key FROM removable_volumes WHERE last_seen_at < ?1", cutoff),
      [](const sql::SqlError& e) { return index_error(media_index::error::Error(e)); });
  std::uint32_t total = 0;
  // No transaction spans the loop. The first purge that fails ends it with its error, and the
  // volumes after it are not tried.
  for (const auto& key : expired) {
    // A mounted volume is passed over even when its recorded time is behind the cutoff.
    if (mounted.contains(key)) continue;
    total += TAVRIN_TRY_MAP(media_index::indexer::purge_volume(pool, key, root), index_error);
  }
  return total;
}

// Only an unresolved thumbnail root is answered as an error. A reconcile that fails is logged and
// the caller still gets success.
error::Result<void> reconcile(const shell::App& app, const MediaLibraryState& st, const Pool& pool, bool force) {
  if (!force && now_secs(app) - st.last_reconcile_at->load() < kReconcileInterval) return {};
  auto root = TAVRIN_TRY(thumbnail_root(app));
  auto r = media_index::indexer::reconcile_library(pool, std::nullopt, root, media::camera_kits(app));
  if (!r)
    common::log::warn(kVolumesTarget, "[MediaLibrary] 对账失败: {}", r.error().display());
  else if (r->first != 0 || r->second != 0)
    common::log::info(kVolumesTarget, "[MediaLibrary] 对账：{} 行已删, {} 行已重索引", r->first, r->second);
  // Stored after the run, failed or not, so the interval counts from its end. A forced run stores
  // it too and so holds back the unforced calls that follow.
  st.last_reconcile_at->store(now_secs(app));
  return {};
}

error::Result<std::uint32_t> clear_all(const shell::App& app, const Pool& pool) {
  auto root = TAVRIN_TRY(thumbnail_root(app));
  // One transaction: a failure leaves the index as it was and the thumbnails in place.
  auto deleted = TAVRIN_TRY_MAP(pool.transaction([&](sql::Connection& tx) -> media_index::Result<std::uint64_t> {
    // The rows deleted here are the answer; the resets below add nothing to it.
    auto d = TAVRIN_TRY(tx.execute("DELETE FROM media_assets"));
    TAVRIN_TRY_VOID(tx.execute("UPDATE watched_folders SET total_files = 0, last_scan_at = NULL, scan_state = 'never', "
                               "parser_version = '', updated_at = strftime('%s', 'now')"));
    TAVRIN_TRY_VOID(tx.execute("DELETE FROM watched_folder_unreadable"));
    // Only the scan time is reset; enrolled_at stays, so the volume is still watched and caught
    // up.
    TAVRIN_TRY_VOID(tx.execute("UPDATE removable_volumes SET last_scan_at = NULL"));
    return d.rows_affected;
  }), index_error);
  // Runs after the commit. A failure here is only logged, because the rows are already gone and
  // their count must still be answered.
  if (auto cleared = media_index::thumbnail_cache::clear_thumbnail_dir(root); !cleared)
    common::log::warn("media_index::indexer", "[MediaIndex] Failed to clear thumbnail cache: {}", cleared.error().message());
  // Clamped rather than cut off: 5000000000 rows would be answered as 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(deleted, UINT32_MAX));
}

}  // namespace

// The names in braces belong to the handler's parameters after the app and the states, in the same
// order. Callers send them in camel case: volume_key arrives as volumeKey.
void register_volume_commands(shell::CommandTable& t) {
  using shell::Mode;
  t.add(
      "media_library_list_volumes", Mode::Blocking, {}, [](State<Pool> pool) { return list_volumes(*pool); },
      " 登记此刻挂载的可移动盘，再列出素材库见过的全部可移动盘（最近见到的在前）");
  t.add(
      "media_library_purge_volume", Mode::Blocking, {"volume_key"},
      [](shell::App& app, State<Pool> pool, std::string volume_key) { return purge_volume(app, *pool, volume_key); },
      " 从素材库移除一块可移动盘：它的素材行、登记行与孤立缩略图；回答删除的素材行数");
  t.add(
      "media_library_purge_expired_volumes", Mode::Blocking, {"retain_days"},
      [](shell::App& app, State<Pool> pool, std::uint32_t retain_days) { return purge_expired(app, *pool, retain_days); },
      " 移除超过保留天数未见、此刻也未挂载的可移动盘（0 天不移除）；回答删除的素材行数");
  t.add(
      "media_library_reconcile", Mode::Blocking, {"force"},
      [](shell::App& app, State<MediaLibraryState> st, State<Pool> pool, bool force) {
        return reconcile(app, *st, *pool, force);
      },
      " 全库对账：删除文件已确认消失的行，重索引变化了的文件；不带 force 时 60 秒内至多一次");
  t.add(
      "media_library_clear_all", Mode::Blocking, {}, [](shell::App& app, State<Pool> pool) { return clear_all(app, *pool); },
      " 清空全部索引与缩略图缓存；监视目录、已登记与已纳管的卷保留；回答删除的素材行数");
}

}  // namespace tavrin_app_lib::media_library
