#pragma once
// The removable volumes the library has met: their name, capacity and mount point while they were
// last mounted, when they were last seen and last scanned, and since when the library manages them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <common/record_decl.hpp>

#include "media_index/error.hpp"
#include "media_index/volume_info.hpp"

namespace media_index::volume_registry {

struct KnownVolume {
  std::string volume_key;
  std::string volume_name;
  std::optional<std::int64_t> capacity_bytes;
  std::optional<std::string> last_mount_point;
  std::int64_t last_seen_at = 0;
  std::optional<std::int64_t> last_scan_at;
  std::optional<std::int64_t> enrolled_at;
  std::int64_t asset_count = 0;
  std::int64_t outdated_count = 0;
  bool mounted = false;
  bool operator==(const KnownVolume&) const = default;
};
TAVRIN_RECORD(KnownVolume, "media_index::volume_registry", "", TAVRIN_FIELD(volume_key),
              TAVRIN_FIELD_DOC(volume_name, " 最近一次登记时的卷名快照；拔出期间改名要到下次登记才更新"),
              TAVRIN_FIELD_DOC(capacity_bytes,
                               " 容量快照（字节），用于区分同名卷（例如两块都叫 Untitled），不用于空间管理"),
              TAVRIN_FIELD(last_mount_point), TAVRIN_FIELD(last_seen_at),
              TAVRIN_FIELD_DOC(last_scan_at,
                               " 最近一次完整扫描的时间；为空表示从未扫描，此时 assetCount 为 0 意为未知（界面显示短横）"),
              TAVRIN_FIELD_DOC(enrolled_at,
                               " 首次完整扫描的时间；为空表示不归素材库管理。清空全部缓存不清除它"),
              TAVRIN_FIELD_DOC(asset_count, " 列出时统计：该卷键的素材行数"),
              TAVRIN_FIELD_DOC(outdated_count, " 列出时统计：其中解析器版本不是当前版本的行数"),
              TAVRIN_FIELD_DOC(mounted, " 此刻是否已挂载；由调用方按已挂载卷填写"));

// Registers every mounted Removable volume with a key (upsert; the first failure ends the call).
Result<void> touch_mounted(const tavrin_app_lib::sql::Pool& pool,
                           const std::vector<volume_info::MountedVolume>& volumes);
// A completed scan: last_scan_at now, enrolled_at at the first one only. The empty key does nothing.
Result<void> mark_scanned(const tavrin_app_lib::sql::Pool& pool, std::string_view volume_key);
// Every known volume, most recently seen first, with its asset counts; `mounted` false.
Result<std::vector<KnownVolume>> list_known(const tavrin_app_lib::sql::Pool& pool);

}  // namespace media_index::volume_registry
