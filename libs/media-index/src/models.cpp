/*
 * Maps database rows to media records and watched-folder records, and builds the column list for
 * asset queries. select_columns turns optional request keys into SQL text, and
 * MediaAsset::from_row reads whatever subset that text asked for, because columns left out simply
 * stay none. The two column tables and the reader have to agree on column names, so a new column
 * touches all of them. The remaining helpers label a picture size and carry a list of folder paths
 * through a single JSON text column.
 */
#include "common/result.hpp"
#include "media_index/models.hpp"
#include "common/record.hpp"
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace media_index::models {

TAVRIN_RECORD_CODEC(MediaAsset);

namespace sql = tavrin_app_lib::sql;

namespace {

// Request key on the left, column name on the right. Only the right side ever reaches the SQL
// text, so a caller's key is compared but never copied into the query. Keep the array size equal
// to the number of entries: a larger size leaves empty pairs at the end, and an empty key would
// then match one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kSelectable = {{
    {"width", "width"},
    {"height", "height"},
    {"resolutionLabel", "resolution_label"},
    {"frameRate", "frame_rate"},
    {"videoCodec", "video_codec"},
    {"codecProfile", "codec_profile"},
    {"codecLevel", "codec_level"},
    {"chromaSubsampling", "chroma_subsampling"},
    {"bitDepth", "bit_depth"},
    {"colorGamut", "color_gamut"},
    {"gamma", "gamma"},
    {"duration", "duration"},
    {"bitRate", "bit_rate"},
    {"audioCodec", "audio_codec"},
    {"sampleRate", "sample_rate"},
    {"audioChannels", "audio_channels"},
    {"cameraManufacturer", "camera_manufacturer"},
    {"cameraModel", "camera_model"},
    {"lensModel", "lens_model"},
    {"shotAtRaw", "shot_at_raw"},
    {"format", "format"},
    {"sequenceStart", "sequence_start"},
    {"sequenceEnd", "sequence_end"},
    {"sequenceFrameCount", "sequence_frame_count"},
}};

// The columns MediaAsset::from_row reads with required_column. They are selected whatever fields
// the caller names, since a partial selection must still fill a record.
constexpr std::array<std::string_view, 11> kIdentity = {"id",         "file_hash",  "file_path", "file_name",
                                                        "file_extension", "file_size", "file_mtime", "volume_key",
                                                        "parser_version", "indexed_at", "updated_at"};

// Holds the 11 identity columns plus the 24 selectable ones. A selectable column forgotten here
// raises no error: optional_column would leave its field none for callers that ask for everything.
constexpr const char* kAllColumns =
    "id, file_hash, file_path, file_name, file_extension, file_size, file_mtime, volume_key, parser_version, width, "
    "height, resolution_label, frame_rate, video_codec, codec_profile, codec_level, chroma_subsampling, bit_depth, "
    "color_gamut, gamma, duration, bit_rate, audio_codec, sample_rate, audio_channels, camera_manufacturer, "
    "camera_model, lens_model, shot_at_raw, format, sequence_start, sequence_end, sequence_frame_count, indexed_at, "
    "updated_at";

// Reads a column that may be missing from the result set: missing gives none.
template <class T>
sql::SqlResult<void> optional_column(const sql::Row& row, const char* name, std::optional<T>& out) {
  auto i = row.index_of(name);
  if (!i) return {};
  // Asking for an optional lets a NULL value arrive as none, while a failed read is still returned
  // to the caller.
  auto v = TAVRIN_TRY(row.get<std::optional<T>>(*i));
  out = std::move(v);
  return {};
}

// Unlike optional_column there is no lookup beforehand, so a failed get is passed on, leaves `out`
// untouched and ends the from_row that called it.
template <class T>
sql::SqlResult<void> required_column(const sql::Row& row, const char* name, T& out) {
  auto v = TAVRIN_TRY(row.get<T>(name));
  out = std::move(v);
  return {};
}

}  // namespace

// No list means every column, whereas an empty list means the identity columns alone. For
// {"width", "bogus", "width"} the result is the 11 identity columns followed by a single width.
std::string select_columns(const std::optional<std::vector<std::string>>& fields) {
  if (!fields) return kAllColumns;
  std::vector<std::string_view> cols(kIdentity.begin(), kIdentity.end());
  for (const auto& key : *fields) {
    auto it = std::find_if(kSelectable.begin(), kSelectable.end(), [&](const auto& e) { return e.first == key; });
    // An unknown key is skipped rather than reported, so the query still runs without it.
    if (it == kSelectable.end()) continue;
    // Repeated keys add their column once, and the order of first mention is kept.
    if (std::find(cols.begin(), cols.end(), it->second) == cols.end()) cols.push_back(it->second);
  }
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += cols[i];
  }
  return out;
}

// Needs both sides; with either missing there is no label. Thresholds are tested from largest to
// smallest, so the order of the lines decides the result.
std::optional<std::string> compute_resolution_label(std::optional<std::int64_t> width,
                                                     std::optional<std::int64_t> height) {
  if (!width || !height) return std::nullopt;
  // The longer side decides the labels from 8K to 2K, so a portrait 2160x3840 gets 4K just like
  // 3840x2160.
  const std::int64_t w = *width, h = *height, max = std::max(w, h);
  if (max >= 7000) return "8K";
  if (max >= 5500) return "6K";
  if (max >= 4500) return "5K";
  if (max >= 3000) return "4K";
  if (max >= 2048) return "2K";
  // Height counts on its own here, which lets a narrow 1440x1080 reach 1080p although its longer
  // side is below 1920.
  if (h >= 1080 || max >= 1920) return "1080p";
  // A 960x720 picture passes by height and gets 720p; 960x540 meets neither test and falls to SD.
  if (w >= 1280 || h >= 720) return "720p";
  return "SD";
}

// Columns are found by name, so their order in the query does not matter. The first failing read
// returns its error and the half-filled record is dropped.
sql::SqlResult<MediaAsset> MediaAsset::from_row(const sql::Row& row) {
  MediaAsset a;
  TAVRIN_TRY_VOID(required_column(row, "id", a.id));
  TAVRIN_TRY_VOID(required_column(row, "file_hash", a.file_hash));
  TAVRIN_TRY_VOID(required_column(row, "file_path", a.file_path));
  TAVRIN_TRY_VOID(required_column(row, "file_name", a.file_name));
  TAVRIN_TRY_VOID(required_column(row, "file_extension", a.file_extension));
  TAVRIN_TRY_VOID(required_column(row, "file_size", a.file_size));
  TAVRIN_TRY_VOID(required_column(row, "file_mtime", a.file_mtime));
  TAVRIN_TRY_VOID(required_column(row, "volume_key", a.volume_key));
  TAVRIN_TRY_VOID(required_column(row, "parser_version", a.parser_version));
  TAVRIN_TRY_VOID(optional_column(row, "width", a.width));
  TAVRIN_TRY_VOID(optional_column(row, "height", a.height));
  TAVRIN_TRY_VOID(optional_column(row, "resolution_label", a.resolution_label));
  TAVRIN_TRY_VOID(optional_column(row, "frame_rate", a.frame_rate));
  TAVRIN_TRY_VOID(optional_column(row, "video_codec", a.video_codec));
  TAVRIN_TRY_VOID(optional_column(row, "codec_profile", a.codec_profile));
  TAVRIN_TRY_VOID(optional_column(row, "codec_level", a.codec_level));
  TAVRIN_TRY_VOID(optional_column(row, "chroma_subsampling", a.chroma_subsampling));
  TAVRIN_TRY_VOID(optional_column(row, "bit_depth", a.bit_depth));
  TAVRIN_TRY_VOID(optional_column(row, "color_gamut", a.color_gamut));
  TAVRIN_TRY_VOID(optional_column(row, "gamma", a.gamma));
  TAVRIN_TRY_VOID(optional_column(row, "duration", a.duration));
  TAVRIN_TRY_VOID(optional_column(row, "bit_rate", a.bit_rate));
  TAVRIN_TRY_VOID(optional_column(row, "audio_codec", a.audio_codec));
  TAVRIN_TRY_VOID(optional_column(row, "sample_rate", a.sample_rate));
  TAVRIN_TRY_VOID(optional_column(row, "audio_channels", a.audio_channels));
  TAVRIN_TRY_VOID(optional_column(row, "camera_manufacturer", a.camera_manufacturer));
  TAVRIN_TRY_VOID(optional_column(row, "camera_model", a.camera_model));
  TAVRIN_TRY_VOID(optional_column(row, "lens_model", a.lens_model));
  TAVRIN_TRY_VOID(optional_column(row, "shot_at_raw", a.shot_at_raw));
  TAVRIN_TRY_VOID(optional_column(row, "format", a.format));
  TAVRIN_TRY_VOID(optional_column(row, "sequence_start", a.sequence_start));
  TAVRIN_TRY_VOID(optional_column(row, "sequence_end", a.sequence_end));
  TAVRIN_TRY_VOID(optional_column(row, "sequence_frame_count", a.sequence_frame_count));
  TAVRIN_TRY_VOID(required_column(row, "indexed_at", a.indexed_at));
  TAVRIN_TRY_VOID(required_column(row, "updated_at", a.updated_at));
  return a;
}

// Writes the form unreadable_paths_of reads back; an empty list becomes an empty JSON array, not
// an empty text.
std::string unreadable_paths_text(const std::vector<std::string>& paths) {
  common::json::Value list = common::json::Value::array();
  for (const auto& p : paths) list.push(p);
  return common::json::dump(list);
}

std::vector<std::string> unreadable_paths_of(std::string_view text) {
  // A text that is not such a list (edited by hand) names no folder rather than failing the row.
  std::vector<std::string> out;
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_array()) return out;
  // Items that are not strings are passed over one by one, and the strings around them are kept in
  // order.
  for (const auto& item : parsed->as_array())
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

sql::SqlResult<WatchedFolder> WatchedFolder::from_row(const sql::Row& row) {
  WatchedFolder a;
  TAVRIN_TRY_VOID(required_column(row, "id", a.id));
  TAVRIN_TRY_VOID(required_column(row, "path", a.path));
  TAVRIN_TRY_VOID(required_column(row, "label", a.label));
  TAVRIN_TRY_VOID(required_column(row, "source", a.source));
  TAVRIN_TRY_VOID(required_column(row, "enabled", a.enabled));
  TAVRIN_TRY_VOID(required_column(row, "last_scan_at", a.last_scan_at));
  TAVRIN_TRY_VOID(required_column(row, "total_files", a.total_files));
  TAVRIN_TRY_VOID(required_column(row, "parser_version", a.parser_version));
  TAVRIN_TRY_VOID(required_column(row, "scan_state", a.scan_state));
  // Read from watched_folder_unreadable (kWatchedFolderSelect); a row of watched_folders alone has none.
  std::optional<std::int64_t> unreadable;
  TAVRIN_TRY_VOID(optional_column(row, "unreadable_folders", unreadable));
  // A missing column and a NULL both count as zero folders.
  a.unreadable_folders = unreadable.value_or(0);
  std::optional<std::string> paths;
  TAVRIN_TRY_VOID(optional_column(row, "unreadable_folder_paths", paths));
  // The count above is read from its own column, not derived from this list, so a text that fails
  // to parse empties the list but leaves the count.
  if (paths) a.unreadable_folder_paths = unreadable_paths_of(*paths);
  TAVRIN_TRY_VOID(required_column(row, "created_at", a.created_at));
  TAVRIN_TRY_VOID(required_column(row, "updated_at", a.updated_at));
  return a;
}

}  // namespace media_index::models
