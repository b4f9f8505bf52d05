#pragma once
// The records of the library's queries: the filter the interface browses with, a saved filter, an
// asset with its availability, the probe of one path, and the facet and statistics summaries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include <common/record_decl.hpp>

#include "media_index/models.hpp"
#include "media_index/thumbnail_cache.hpp"

namespace media_index::models {

// What the library is browsed with. Every field but the first may be absent; lists match when the
// asset's value equals one entry, and fields combine by AND.
struct MediaAssetFilter {
  bool mounted_only = false;
  std::optional<std::string> folder_path;
  std::optional<std::string> volume_key;
  std::optional<std::vector<std::string>> video_codec;
  std::optional<std::vector<std::string>> camera_manufacturer;
  std::optional<std::vector<std::string>> camera_model;
  std::optional<std::vector<std::string>> resolution_label;
  std::optional<double> frame_rate_min;
  std::optional<double> frame_rate_max;
  std::optional<std::string> shot_at_start;
  std::optional<std::string> shot_at_end;
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> fields;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
  bool operator==(const MediaAssetFilter&) const = default;
};

TAVRIN_RECORD(
    MediaAssetFilter, kModule, "",
    TAVRIN_FIELD_EX(mounted_only, " 为真时排除所在可移动卷此刻未挂载的素材", common::kDefault),
    TAVRIN_FIELD_EX(folder_path,
                    " 只看某目录（路径，不是监视目录 id）之下的素材；按存储路径的半开区间匹配", common::kPath),
    TAVRIN_FIELD_DOC(volume_key, " 只看某个可移动卷的素材（卷的键），卷未挂载时也能列出"),
    TAVRIN_FIELD_DOC(video_codec, " 编码标签（与筛选选项、分面计数中的写法一致），如 H.265"),
    TAVRIN_FIELD_DOC(camera_manufacturer, " 相机厂商"),
    TAVRIN_FIELD_DOC(camera_model, " 相机型号"),
    TAVRIN_FIELD_DOC(resolution_label, " 分辨率标签，如 4K、1080p"),
    TAVRIN_FIELD_DOC(frame_rate_min, " 帧率下限（含）"),
    TAVRIN_FIELD_DOC(frame_rate_max, " 帧率上限（含）"),
    TAVRIN_FIELD_DOC(shot_at_start, " 拍摄时间起点（ISO-8601 文本，可只写日期；含）"),
    TAVRIN_FIELD_DOC(shot_at_end,
                     " 拍摄时间终点（不含）；要包含某一天整天，传下一天的日期"),
    TAVRIN_FIELD_DOC(search, " 自由文本，匹配文件名与文件路径"),
    TAVRIN_FIELD_DOC(fields,
                     " 要返回的显示列（界面的 camelCase 键）；缺省为全部，身份列总会返回，白名单外的键被忽略"),
    TAVRIN_FIELD_DOC(sort_by, " 排序列的键（白名单之外按入库时间）"),
    TAVRIN_FIELD_DOC(sort_dir, " 排序方向：asc 或 desc"),
    TAVRIN_FIELD_DOC(page, " 页码，从 1 开始"),
    TAVRIN_FIELD_DOC(page_size, " 每页条数"));
TAVRIN_RECORD_COMPILED(MediaAssetFilter);

// A saved smart filter: it stores the query, not the files, and is evaluated afresh when opened.
struct SavedFilter {
  std::int64_t id = 0;
  std::string name;
  MediaAssetFilter filter;
  std::int64_t sort_order = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const SavedFilter&) const = default;
};
TAVRIN_RECORD(SavedFilter, kModule, " 保存的智能筛选：保存的是查询而不是文件，每次打开重新求值",
              TAVRIN_FIELD(id), TAVRIN_FIELD(name),
              TAVRIN_FIELD_DOC(filter, " 规范化后的筛选条件（见 saved_filter::normalize）"),
              TAVRIN_FIELD(sort_order), TAVRIN_FIELD(created_at), TAVRIN_FIELD(updated_at));

// Whether an asset can be reached at this moment; never stored.
enum class AssetAvailability : std::uint8_t { Online, VolumeOffline };
TAVRIN_ENUM(AssetAvailability, kModule,
            " 素材此刻能否访问，由所在卷的挂载状态算出，从不入库；已删除的文件没有这个值",
            TAVRIN_VARIANT_DOC(Online, "online", " 文件就位，可直接使用"),
            TAVRIN_VARIANT_DOC(VolumeOffline, "volumeOffline", " 所在卷未挂载；重新插上即恢复"));

// One row of the search view: the stored row and its availability now.
struct MediaAssetView {
  MediaAsset asset;
  AssetAvailability availability = AssetAvailability::Online;
  std::optional<std::string> resolved_path;
  bool operator==(const MediaAssetView&) const = default;
};
TAVRIN_RECORD(MediaAssetView, kModule, " 查询结果的一行：库中的行加上此刻的可用性",
              TAVRIN_FIELD(asset), TAVRIN_FIELD(availability),
              TAVRIN_FIELD_DOC(resolved_path,
                               " 此刻访问文件所用的路径；所在可移动卷未挂载时为空。\n"
                               " 一切文件操作都用它，不用 asset.filePath"));

// The index and picture state of one path, as the file lists show it.
struct PathProbe {
  std::string path;
  std::optional<thumbnail_cache::ThumbKind> thumb_kind;
  std::optional<std::string> thumb_path;
  std::optional<std::int64_t> thumb_mtime;
  bool file_changed = false;
  bool parser_outdated = false;
  bool indexed = false;
  std::optional<MediaAsset> asset;
  std::optional<AssetAvailability> availability;
  bool operator==(const PathProbe&) const = default;
};
TAVRIN_RECORD(PathProbe, kModule,
              " 一个路径此刻的完整探测结果，网格与预览面板共用；没有缩略图或没有入库的路径也会返回",
              TAVRIN_FIELD_DOC(path, " 调用方给出的原样路径"),
              TAVRIN_FIELD_DOC(thumb_kind, " 找到的缓存缩略图种类；为空时界面画默认图标"),
              TAVRIN_FIELD_DOC(thumb_path, " 要显示的缓存图片的绝对路径；界面从不自己拼缩略图路径"),
              TAVRIN_FIELD_DOC(thumb_mtime,
                               " 图片文件的修改时间（Unix 秒，读不到时为 0），界面以 ?m= 附在地址后"),
              TAVRIN_FIELD_DOC(file_changed, " 盘上文件的时间或大小已与库中的行不符"),
              TAVRIN_FIELD_DOC(parser_outdated, " 行由旧版解析器写入"),
              TAVRIN_FIELD_DOC(indexed, " 路径在库中有行"),
              TAVRIN_FIELD_DOC(asset, " 库中的行（按 fields 投影）；未入库或 fields 为空列表时为空"),
              TAVRIN_FIELD_DOC(availability, " 此刻的可用性；未入库时为空"));

struct StatBucket {
  std::string label;
  std::int64_t count = 0;
  bool operator==(const StatBucket&) const = default;
};
TAVRIN_RECORD(StatBucket, kModule, "", TAVRIN_FIELD(label), TAVRIN_FIELD(count));

// The selectable values of each dimension with their hit counts, which follow the current filter.
struct FacetCounts {
  std::vector<StatBucket> video_codecs;
  std::vector<StatBucket> camera_manufacturers;
  std::vector<StatBucket> camera_models;
  std::vector<StatBucket> resolution_labels;
  std::vector<StatBucket> frame_rates;
  bool operator==(const FacetCounts&) const = default;
};
TAVRIN_RECORD(FacetCounts, kModule,
              " 各维度可选值及其命中数，随当前筛选变化；不需要计数的场合用 FilterOptions",
              TAVRIN_FIELD(video_codecs), TAVRIN_FIELD(camera_manufacturers), TAVRIN_FIELD(camera_models),
              TAVRIN_FIELD(resolution_labels), TAVRIN_FIELD(frame_rates));

struct IndexStatistics {
  std::int64_t total_assets = 0;
  std::int64_t total_size_bytes = 0;
  std::vector<StatBucket> by_resolution;
  std::vector<StatBucket> by_codec;
  std::vector<StatBucket> by_camera;
  std::vector<StatBucket> by_frame_rate;
  bool operator==(const IndexStatistics&) const = default;
};
TAVRIN_RECORD(IndexStatistics, kModule, "", TAVRIN_FIELD(total_assets), TAVRIN_FIELD(total_size_bytes),
              TAVRIN_FIELD(by_resolution), TAVRIN_FIELD(by_codec), TAVRIN_FIELD(by_camera),
              TAVRIN_FIELD(by_frame_rate));

// Distinct values for a column, used to populate filter dropdowns.
struct FilterOptions {
  std::vector<std::string> video_codecs;
  std::vector<std::string> camera_manufacturers;
  std::vector<std::string> camera_models;
  std::vector<std::string> resolution_labels;
  std::vector<std::string> frame_rates;
  bool operator==(const FilterOptions&) const = default;
};
TAVRIN_RECORD(FilterOptions, kModule, " Distinct values for a column, used to populate filter dropdowns",
              TAVRIN_FIELD(video_codecs), TAVRIN_FIELD(camera_manufacturers), TAVRIN_FIELD(camera_models),
              TAVRIN_FIELD(resolution_labels), TAVRIN_FIELD(frame_rates));

// An asset without a cached picture whose file can be reached now.
struct MissingThumbAsset {
  std::string resolved_path;
  std::string file_hash;
  std::string file_name;
  bool operator==(const MissingThumbAsset&) const = default;
};

// Reads a filter from a JSON value: one object only (unknown keys skipped, a repeated key refused).
common::Expected<MediaAssetFilter, std::string> read_filter(const common::json::Value& v);
common::Expected<MediaAssetFilter, std::string> read_filter_text(std::string_view text);

}  // namespace media_index::models
