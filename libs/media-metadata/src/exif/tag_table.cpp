// The rows of the tag table: Tiff (with the DNG tags), Exif, Gps and Interop, and the maker-note
// namespaces of Canon, Fujifilm and Panasonic. Copied from the published tag lists and reviewed.
#include <algorithm>

#include "media_metadata/exif/format.hpp"
#include "media_metadata/exif/tag.hpp"

namespace media_metadata::exif::tag {

namespace {

using namespace media_metadata::exif::format;
using value::DefaultValue;
using value::URational;

struct Row {
  std::uint16_t id;
  TagInfo info;
};

#include "tag_rows.inc"

struct Table {
  TagNamespace ns;
  std::span<const Row> rows;
};
constexpr Table kTables[] = {
    {TagNamespace::Tiff, kTiff},
    {TagNamespace::Exif, kExif},
    {TagNamespace::Gps, kGps},
    {TagNamespace::Interop, kInterop},
    {TagNamespace::Canon, kCanon},
    {TagNamespace::CanonCameraSettings, kCanonCameraSettings},
    {TagNamespace::CanonShotInfo, kCanonShotInfo},
    {TagNamespace::CanonFileInfo, kCanonFileInfo},
    {TagNamespace::CanonProcessingInfo, kCanonProcessingInfo},
    {TagNamespace::CanonSensorInfo, kCanonSensorInfo},
    {TagNamespace::CanonHDRInfo, kCanonHDRInfo},
    {TagNamespace::CanonLogInfo, kCanonLogInfo},
    {TagNamespace::Fuji, kFuji},
    {TagNamespace::Nikon, {}},
    {TagNamespace::Panasonic, kPanasonic},
};

std::span<const Row> rows_of(TagNamespace ns) {
  auto i = static_cast<std::size_t>(ns);
  return i < std::size(kTables) ? kTables[i].rows : std::span<const Row>{};
}

}  // namespace

const TagInfo* get_tag_info(std::uint16_t id, TagNamespace ns) {
  auto rows = rows_of(ns);
  auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const Row& r, std::uint16_t k) { return r.id < k; });
  if (it == rows.end() || it->id != id) return nullptr;
  return &it->info;
}

std::size_t row_count(TagNamespace ns) { return rows_of(ns).size(); }

std::string display(Tag t) {
  if (const auto* info = get_tag_info(t.id, t.ns)) return std::string(info->name);
  return fmt::format("Tag({}, {})", namespace_name(t.ns), t.id);
}

std::string display_value(Tag t, const value::ExifValue& v) {
  std::string out;
  const auto* info = get_tag_info(t.id, t.ns);
  (info ? info->formatter : &format::display_default)(out, v);
  return out;
}

}  // namespace media_metadata::exif::tag
