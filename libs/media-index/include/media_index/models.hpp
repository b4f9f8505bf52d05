#pragma once
// The rows of the media library as they travel through the back end and to the interface: an asset
// as read back, an asset about to be written, a watched folder; the column list of every asset query
// and the resolution class of a frame size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <common/record_decl.hpp>
#include <tavrin/sql/sql.hpp>

namespace media_index::models {

inline constexpr const char* kModule = "media_index::models";

// One asset as the indexer is about to write it, and what a row of media_assets holds besides its id
// and times. Built with volume_key "" and an absolute file_path; the storage form is applied last.
struct NewMediaAsset {
  std::string file_hash;
  std::string file_path;
  std::string file_name;
  std::string file_extension;
  std::int64_t file_size = 0;
  std::int64_t file_mtime = 0;
  std::string volume_key;
  std::string parser_version;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> resolution_label;
  std::optional<double> frame_rate;
  std::optional<std::string> video_codec;
  std::optional<std::string> codec_profile;
  std::optional<std::string> codec_level;
  std::optional<std::string> chroma_subsampling;
  std::optional<std::int64_t> bit_depth;
  std::optional<std::string> color_gamut;
  std::optional<std::string> gamma;
  std::optional<std::int64_t> duration;
  std::optional<std::int64_t> bit_rate;
  std::optional<std::string> audio_codec;
  std::optional<std::int64_t> sample_rate;
  std::optional<std::int64_t> audio_channels;
  std::optional<std::string> camera_manufacturer;
  std::optional<std::string> camera_model;
  std::optional<std::string> lens_model;
  std::optional<std::string> shot_at_raw;
  std::optional<std::string> format;
  std::optional<std::int64_t> sequence_start;
  std::optional<std::int64_t> sequence_end;
  std::optional<std::int64_t> sequence_frame_count;
  bool operator==(const NewMediaAsset&) const = default;
};

// One row of media_assets as read back: the asset as written, with its id and times. The order of the
// record's fields below is the order of the JSON writer, of the typed description and of the row
// reader; it differs from the table's column order.
struct MediaAsset : NewMediaAsset {
  std::int64_t id = 0;
  std::int64_t indexed_at = 0;
  std::int64_t updated_at = 0;
  // Reads the columns by name: the eleven identity columns must be there; a metadata column missing
  // from the result set leaves its field absent (a row selected with a short column list).
  static tavrin_app_lib::sql::SqlResult<MediaAsset> from_row(const tavrin_app_lib::sql::Row& row);
  bool operator==(const MediaAsset&) const = default;
};

TAVRIN_RECORD(MediaAsset, kModule, "", TAVRIN_FIELD(id), TAVRIN_FIELD(file_hash), TAVRIN_FIELD(file_path),
              TAVRIN_FIELD(file_name), TAVRIN_FIELD(file_extension), TAVRIN_FIELD(file_size),
              TAVRIN_FIELD(file_mtime),
              TAVRIN_FIELD_DOC(volume_key,
                               " 内置盘与网络卷为空串，file_path 为绝对路径；可移动卷为卷的键，file_path 相对卷根。\n"
                               " 真实路径只能经 volume_info::resolve_stored 得到"),
              TAVRIN_FIELD(parser_version), TAVRIN_FIELD(width), TAVRIN_FIELD(height),
              TAVRIN_FIELD(resolution_label),
              TAVRIN_FIELD_DOC(frame_rate, " 每秒帧数（数值），单位后缀由界面添加"),
              TAVRIN_FIELD(video_codec),
              TAVRIN_FIELD_DOC(codec_profile, " 仅供展示；ProRes 与各 RAW 格式没有档次，此时为空是正确值"),
              TAVRIN_FIELD_DOC(codec_level, " 仅供展示，不作为分面"),
              TAVRIN_FIELD_DOC(chroma_subsampling, " 跨编码族的筛选维度，与 bit_depth 同类"),
              TAVRIN_FIELD(bit_depth), TAVRIN_FIELD(color_gamut), TAVRIN_FIELD(gamma),
              TAVRIN_FIELD_DOC(duration, " 毫秒，由界面格式化"),
              TAVRIN_FIELD_DOC(bit_rate, " 比特每秒，单位由界面添加"), TAVRIN_FIELD(audio_codec),
              TAVRIN_FIELD(sample_rate), TAVRIN_FIELD(audio_channels), TAVRIN_FIELD(camera_manufacturer),
              TAVRIN_FIELD(camera_model), TAVRIN_FIELD(lens_model), TAVRIN_FIELD(shot_at_raw), TAVRIN_FIELD(format),
              TAVRIN_FIELD_DOC(sequence_start, " 名义起始帧号"),
              TAVRIN_FIELD_DOC(sequence_end, " 名义结束帧号"),
              TAVRIN_FIELD_DOC(sequence_frame_count,
                               " 实际存在的帧文件数；与 end - start + 1 不等即有缺帧"),
              TAVRIN_FIELD(indexed_at), TAVRIN_FIELD(updated_at));
TAVRIN_RECORD_COMPILED(MediaAsset);

// One row of watched_folders.
struct WatchedFolder {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> label;
  std::string source;
  bool enabled = true;
  std::optional<std::int64_t> last_scan_at;
  std::int64_t total_files = 0;
  std::string parser_version;
  std::string scan_state;
  std::int64_t unreadable_folders = 0;
  std::vector<std::string> unreadable_folder_paths;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static tavrin_app_lib::sql::SqlResult<WatchedFolder> from_row(const tavrin_app_lib::sql::Row& row);
  bool operator==(const WatchedFolder&) const = default;
};

TAVRIN_RECORD(WatchedFolder, kModule, "", TAVRIN_FIELD(id), TAVRIN_FIELD(path), TAVRIN_FIELD(label),
              TAVRIN_FIELD(source), TAVRIN_FIELD(enabled), TAVRIN_FIELD(last_scan_at), TAVRIN_FIELD(total_files),
              TAVRIN_FIELD_DOC(parser_version,
                               " 已知子树内不含旧解析器产物时的解析器版本；首次完整扫描前为空串。\n"
                               " 与当前版本不同时界面标记该目录为过期"),
              TAVRIN_FIELD_DOC(scan_state,
                               " never：未扫描；partial：扫描被中断；complete：完整走完一次（可能跳过了无法读取的子目录，见"
                               " unreadableFolders）"),
              TAVRIN_FIELD_DOC(unreadable_folders,
                               " 最近一次完整扫描无法读取而跳过的子目录数；保留到某次扫描把它们都读到为止，届时为 0"),
              TAVRIN_FIELD_DOC(unreadable_folder_paths, " 其中前几个（至多 5 个）的路径；为 0 时为空"),
              TAVRIN_FIELD(created_at), TAVRIN_FIELD(updated_at));

// The start of a query that reads rows as WatchedFolder, to be followed by its WHERE or ORDER BY (on
// the folder's own column names): the folder's columns and what its last complete scan skipped, kept in
// watched_folder_unreadable (0 and [] without a row there).
inline constexpr std::string_view kWatchedFolderSelect =
    "SELECT w.id, w.path, w.label, w.source, w.enabled, w.last_scan_at, w.total_files, w.scan_state, "
    "w.parser_version, COALESCE(u.unreadable_folders, 0) AS unreadable_folders, "
    "COALESCE(u.unreadable_folder_paths, '[]') AS unreadable_folder_paths, w.created_at, w.updated_at "
    "FROM watched_folders w LEFT JOIN watched_folder_unreadable u ON u.folder_id = w.id";

// The stored form of a watched folder's unreadable_folder_paths (a JSON array of texts), and the paths
// read back from it (none from a text that is not such an array).
std::string unreadable_paths_text(const std::vector<std::string>& paths);
std::vector<std::string> unreadable_paths_of(std::string_view text);

// The column list after SELECT for rows read as MediaAsset: all 35 columns without a list; with one,
// the eleven identity columns and then the requested metadata columns by JSON key (unknown keys skipped).
std::string select_columns(const std::optional<std::vector<std::string>>& fields);

// "8K", "6K", "5K", "4K", "2K", "1080p", "720p" or "SD"; none without both sides.
std::optional<std::string> compute_resolution_label(std::optional<std::int64_t> width,
                                                     std::optional<std::int64_t> height);

}  // namespace media_index::models
