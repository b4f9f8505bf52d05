/*
 * Keeps a database row per removable volume, so a card stays known while it is unplugged. Seeing a
 * volume mounted refreshes what is known of it, a scan stamps its times, and the listing adds
 * counts taken from the media rows with the same volume key. Nothing is cached here: the functions
 * share state through the database alone.
 */
#include "media_index/volume_registry.hpp"

#include "common/result.hpp"
#include "media_index/indexer.hpp"

namespace media_index::volume_registry {

namespace sql = tavrin_app_lib::sql;

Result<void> touch_mounted(const sql::Pool& pool, const std::vector<volume_info::MountedVolume>& volumes) {
  for (const auto& v : volumes) {
    // The key is what ON CONFLICT matches a returning card by, so a volume without one is passed
    // over. The update leaves out last_scan_at and enrolled_at, which therefore survive a remount.
    if (v.kind != volume_info::VolumeKind::Removable || v.key.empty()) continue;
    TAVRIN_TRY_VOID(pool.execute(
        "INSERT INTO removable_volumes (volume_key, volume_name, capacity_bytes, last_mount_point, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, strftime('%s','now')) ON CONFLICT(volume_key) DO UPDATE SET "
        "volume_name = excluded.volume_name, capacity_bytes = excluded.capacity_bytes, "
        "last_mount_point = excluded.last_mount_point, last_seen_at = strftime('%s','now')",
        v.key, v.name, v.capacity_bytes, v.root));
  }
  return {};
}

Result<void> mark_scanned(const sql::Pool& pool, std::string_view volume_key) {
  if (volume_key.empty()) return {};
  // COALESCE keeps the first enrolment: with both times at 100, a new scan moves last_scan_at and
  // leaves enrolled_at at 100. An unknown key updates no row and is no error.
  TAVRIN_TRY_VOID(pool.execute(
      "UPDATE removable_volumes SET last_scan_at = strftime('%s','now'), "
      "enrolled_at = COALESCE(enrolled_at, strftime('%s','now')) WHERE volume_key = ?1",
      std::string(volume_key)));
  return {};
}

Result<std::vector<KnownVolume>> list_known(const sql::Pool& pool) {
  using Row = std::tuple<std::string, std::string, std::optional<std::int64_t>, std::optional<std::string>, std::int64_t,
                         std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t, std::int64_t>;
  // The columns must stay in the order of Row's types. Five assets, two of them with another
  // parser_version, give the counts 5 and 2.
  auto rows = TAVRIN_TRY(pool.fetch_all<Row>(
      "SELECT v.volume_key, v.volume_name, v.capacity_bytes, v.last_mount_point, v.last_seen_at, v.last_scan_at, "
      "v.enrolled_at, (SELECT COUNT(*) FROM media_assets a WHERE a.volume_key = v.volume_key), "
      "(SELECT COUNT(*) FROM media_assets a WHERE a.volume_key = v.volume_key AND a.parser_version <> ?1) "
      "FROM removable_volumes v ORDER BY v.last_seen_at DESC",
      std::string(indexer::PARSER_VERSION)));
  std::vector<KnownVolume> out;
  out.reserve(rows.size());
  // The closing false is the mounted flag: the table holds no such state.
  for (auto& [key, name, cap, mount, seen, scan, enrolled, count, outdated] : rows)
    out.push_back(KnownVolume{std::move(key), std::move(name), cap, std::move(mount), seen, scan, enrolled, count,
                              outdated, false});
  return out;
}

}  // namespace media_index::volume_registry
