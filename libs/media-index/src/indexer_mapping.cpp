// Metadata-to-asset mapping and the storage form of rows.
#include <common/log.hpp>
#include <common/unicode.hpp>
#include <common/utf8.hpp>
#include <media_metadata/metadata.hpp>
#include <media_metadata/sequence.hpp>

#include "media_index/indexer.hpp"
#include "media_index/path_range.hpp"

namespace media_index::indexer {

namespace {

// Builds the row for a file from its path, size, mtime, hash and metadata, and works out the
// volume key and path it is stored under. metadata_to_asset and minimal_asset both start from
// common_fields, so a row without metadata carries the same identity fields as a full one. Both
// leave the path unsplit and the volume key empty until apply_storage_form overwrites the two
// together. No state is kept between calls.
constexpr const char* kIndexerMappingTarget = "media_index::indexer";

template <class T>
std::optional<std::int64_t> widen(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// The value of the video as a whole wins, and only the first track can stand in for it. If that
// track lacks the value too, the result is empty even when a second track has one.
template <class T>
std::optional<T> or_track(const std::optional<T>& top, const std::vector<media_metadata::metadata::VideoTrack>& tracks,
                          std::optional<T> media_metadata::metadata::VideoTrack::*member) {
  if (top) return top;
  if (tracks.empty()) return std::nullopt;
  return tracks.front().*member;
}

models::NewMediaAsset common_fields(const std::filesystem::path& path, std::string hash, std::int64_t size,
                                    std::int64_t mtime, const ImageSequence* sequence) {
  models::NewMediaAsset a;
  a.file_hash = std::move(hash);
  a.file_path = common::path_text(path.native());
  a.file_name = asset_display_name(path, sequence);
  a.file_extension = file_extension_of(path);
  a.file_size = size;
  a.file_mtime = mtime;
  a.volume_key = "";
  a.parser_version = PARSER_VERSION;
  // Start and end are the first and last entries, so they bound the sequence only when the numbers
  // come in ascending order. The count is of frames present, not of the span: 1, 2, 5 gives start
  // 1, end 5, count 3.
  if (sequence && !sequence->frame_numbers.empty()) {
    a.sequence_start = sequence->frame_numbers.front();
    a.sequence_end = sequence->frame_numbers.back();
    a.sequence_frame_count = static_cast<std::int64_t>(sequence->frame_numbers.size());
  }
  return a;
}

// The shooting time's ISO-8601 text, a zero offset written "Z".
std::string iso_text(const media_metadata::metadata::Datetime& d) {
  std::string s = d.to_string();
  using Kind = media_metadata::metadata::Datetime::Kind;
  if (d.kind == Kind::WithOffset && d.offset_seconds == 0 && s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

}  // namespace

std::string file_extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".cache" gives "". The name ".." needs
  // its own test because its last dot is at index 1. "clip." passes and still gives "", the text
  // after its dot being empty.
  if (dot == std::string::npos || dot == 0 || name == "..") return "";
  return common::unicode_lower(common::lossy_utf8(std::string_view(name).substr(dot + 1)));
}

std::string asset_display_name(const std::filesystem::path& path, const ImageSequence* sequence) {
  if (sequence && !sequence->frames.empty()) return common::lossy_utf8(sequence->display_name());
  auto name = path.filename().native();
  if (name.empty() || name == ".." || name == ".") return "";
  return common::lossy_utf8(name);
}

// Drops fractional seconds so that times compare as text: '.' sorts before 'Z', which would put
// 10:00:00.250Z ahead of 10:00:00Z. "2024-05-01T10:00:00.250+02:00" becomes
// "2024-05-01T10:00:00+02:00"; the offset is kept, not converted to UTC.
std::string datetime_to_sort_key(std::string_view iso) {
  auto t = iso.find('T');
  if (t == std::string_view::npos) return std::string(iso);
  auto dot = iso.find('.', t);
  if (dot == std::string_view::npos) return std::string(iso);
  std::size_t end = dot + 1;
  while (end < iso.size() && iso[end] >= '0' && iso[end] <= '9') ++end;
  std::string key(iso.substr(0, dot));
  key.append(iso.substr(end));
  if (common::log::enabled(common::log::Level::Debug))
    common::log::debug(kIndexerMappingTarget, "shot_at 剥掉小数秒：{} → {}", iso, key);
  return key;
}

models::NewMediaAsset metadata_to_asset(const media_metadata::metadata::Metadata& m, const std::filesystem::path& path,
                                        std::string hash, std::int64_t size, std::int64_t mtime,
                                        const ImageSequence* sequence) {
  using media_metadata::metadata::VideoTrack;
  auto a = common_fields(path, std::move(hash), size, mtime, sequence);
  const auto& v = m.video;
  const auto& tracks = v.tracks;
  a.width = widen(or_track(v.width, tracks, &VideoTrack::width));
  a.height = widen(or_track(v.height, tracks, &VideoTrack::height));
  a.resolution_label = models::compute_resolution_label(a.width, a.height);
  a.frame_rate = or_track(v.frame_rate, tracks, &VideoTrack::frame_rate);
  a.video_codec = or_track(v.codec, tracks, &VideoTrack::codec);
  a.codec_profile = or_track(v.codec_profile, tracks, &VideoTrack::codec_profile);
  a.codec_level = or_track(v.codec_level, tracks, &VideoTrack::codec_level);
  a.chroma_subsampling = or_track(v.chroma_subsampling, tracks, &VideoTrack::chroma_subsampling);
  a.bit_depth = widen(or_track(v.bit_depth, tracks, &VideoTrack::bit_depth));
  // Gamut, gamma and bit rate are read from the video level alone, with no fallback to a track.
  a.color_gamut = v.color_gamut;
  a.gamma = v.gamma;
  a.duration = m.general.duration;
  a.bit_rate = widen(v.bit_rate);
  if (m.audio) {
    if (!m.audio->tracks.empty()) a.audio_codec = m.audio->tracks.front().format;
    a.sample_rate = widen(m.audio->sample_rate);
    a.audio_channels = widen(m.audio->channels);
  }
  if (m.device) {
    a.camera_manufacturer = m.device->manufacturer;
    a.camera_model = m.device->model;
    a.lens_model = m.device->lens_model;
  }
  if (m.general.create_time) a.shot_at_raw = datetime_to_sort_key(iso_text(*m.general.create_time));
  a.format = m.general.format;
  return a;
}

models::NewMediaAsset minimal_asset(const std::filesystem::path& path, std::string hash, std::int64_t size,
                                    std::int64_t mtime, const ImageSequence* sequence) {
  return common_fields(path, std::move(hash), size, mtime, sequence);
}

// Asks for the mounted volumes on each call; apply_storage_form takes the list instead, so many
// rows can be split against one view of the mounts.
std::pair<std::string, std::string> storage_key(std::string_view path) {
  return volume_info::split_for_storage(path, volume_info::list_mounted_volumes());
}

void apply_storage_form(models::NewMediaAsset& asset, std::string_view path,
                        const std::vector<volume_info::MountedVolume>& volumes) {
  auto [key, stored] = volume_info::split_for_storage(path, volumes);
  // Key and path come from one split and must change together, as resolve_stored needs both to
  // find the file again.
  asset.volume_key = std::move(key);
  asset.file_path = std::move(stored);
}

bool is_direct_child_stored(std::string_view parent, std::string_view child) {
  // An empty parent offers no prefix to compare, so a child is direct when it has no slash:
  // "a.mov" is, "day1/a.mov" is not.
  if (parent.empty()) return child.find('/') == std::string_view::npos;
  return path_range::is_direct_child(parent, child);
}

}  // namespace media_index::indexer
