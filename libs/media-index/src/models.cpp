#include "media_index/models.hpp"
#include "common/record.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace media_index::models {

TAVRIN_RECORD_CODEC(MediaAsset);

namespace db = tavrin_app_lib::database;

namespace {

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

constexpr std::array<std::string_view, 11> kIdentity = {"id",         "file_hash",  "file_path", "file_name",
                                                        "file_extension", "file_size", "file_mtime", "volume_key",
                                                        "parser_version", "indexed_at", "updated_at"};

constexpr const char* kAllColumns =
    "id, file_hash, file_path, file_name, file_extension, file_size, file_mtime, volume_key, parser_version, width, "
    "height, resolution_label, frame_rate, video_codec, codec_profile, codec_level, chroma_subsampling, bit_depth, "
    "color_gamut, gamma, duration, bit_rate, audio_codec, sample_rate, audio_channels, camera_manufacturer, "
    "camera_model, lens_model, shot_at_raw, format, sequence_start, sequence_end, sequence_frame_count, indexed_at, "
    "updated_at";

// Reads a column that may be missing from the result set: missing gives none.
template <class T>
[[nodiscard]] db::SqlResult<void> optional_column(const db::Row& row, const char* name, std::optional<T>& out) {
  auto i = row.index_of(name);
  if (!i) return {};
  auto v = row.get<std::optional<T>>(*i);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

template <class T>
[[nodiscard]] db::SqlResult<void> required_column(const db::Row& row, const char* name, T& out) {
  auto v = row.get<T>(name);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

}  // namespace

std::string select_columns(const std::optional<std::vector<std::string>>& fields) {
  if (!fields) return kAllColumns;
  std::vector<std::string_view> cols(kIdentity.begin(), kIdentity.end());
  for (const auto& key : *fields) {
    auto it = std::find_if(kSelectable.begin(), kSelectable.end(), [&](const auto& e) { return e.first == key; });
    if (it == kSelectable.end()) continue;
    if (std::find(cols.begin(), cols.end(), it->second) == cols.end()) cols.push_back(it->second);
  }
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += cols[i];
  }
  return out;
}

std::optional<std::string> compute_resolution_label(std::optional<std::int64_t> width,
                                                     std::optional<std::int64_t> height) {
  if (!width || !height) return std::nullopt;
  const std::int64_t w = *width, h = *height, max = std::max(w, h);
  if (max >= 7000) return "8K";
  if (max >= 5500) return "6K";
  if (max >= 4500) return "5K";
  if (max >= 3000) return "4K";
  if (max >= 2048) return "2K";
  if (h >= 1080 || max >= 1920) return "1080p";
  if (w >= 1280 || h >= 720) return "720p";
  return "SD";
}

db::SqlResult<MediaAsset> MediaAsset::from_row(const db::Row& row) {
  MediaAsset a;
#define MI_REQ(f) \
  if (auto r = required_column(row, #f, a.f); !r) return std::unexpected(r.error())
#define MI_OPT(f) \
  if (auto r = optional_column(row, #f, a.f); !r) return std::unexpected(r.error())
  MI_REQ(id);
  MI_REQ(file_hash);
  MI_REQ(file_path);
  MI_REQ(file_name);
  MI_REQ(file_extension);
  MI_REQ(file_size);
  MI_REQ(file_mtime);
  MI_REQ(volume_key);
  MI_REQ(parser_version);
  MI_OPT(width);
  MI_OPT(height);
  MI_OPT(resolution_label);
  MI_OPT(frame_rate);
  MI_OPT(video_codec);
  MI_OPT(codec_profile);
  MI_OPT(codec_level);
  MI_OPT(chroma_subsampling);
  MI_OPT(bit_depth);
  MI_OPT(color_gamut);
  MI_OPT(gamma);
  MI_OPT(duration);
  MI_OPT(bit_rate);
  MI_OPT(audio_codec);
  MI_OPT(sample_rate);
  MI_OPT(audio_channels);
  MI_OPT(camera_manufacturer);
  MI_OPT(camera_model);
  MI_OPT(lens_model);
  MI_OPT(shot_at_raw);
  MI_OPT(format);
  MI_OPT(sequence_start);
  MI_OPT(sequence_end);
  MI_OPT(sequence_frame_count);
  MI_REQ(indexed_at);
  MI_REQ(updated_at);
  return a;
}

db::SqlResult<WatchedFolder> WatchedFolder::from_row(const db::Row& row) {
  WatchedFolder a;
  MI_REQ(id);
  MI_REQ(path);
  MI_REQ(label);
  MI_REQ(source);
  MI_REQ(enabled);
  MI_REQ(last_scan_at);
  MI_REQ(total_files);
  MI_REQ(parser_version);
  MI_REQ(scan_state);
  MI_REQ(created_at);
  MI_REQ(updated_at);
#undef MI_REQ
#undef MI_OPT
  return a;
}

}  // namespace media_index::models
