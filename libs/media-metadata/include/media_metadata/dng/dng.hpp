// The DNG metadata reader: format, creation time, size, bit depth, frame rate, camera and lens, the
// camera maker, the EXIF directories with the XMP properties, and optionally a thumbnail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_metadata/exif/tiff.hpp"
#include "media_metadata/metadata.hpp"

namespace media_metadata::dng {

using exif::tiff::Ifd;
using exif::tiff::TagNamespace;

Result<metadata::Metadata> dng_read_metadata(io::Reader& r, bool with_thumbnail);

// Look-ups over all directories in order, stopping at the first field with the tag and namespace.
const exif::tiff::Field* find(const std::vector<Ifd>& ifds, TagNamespace ns, std::uint16_t tag);
// The first string of an Ascii field, trimmed; none when empty.
std::optional<std::string> text(const std::vector<Ifd>& ifds, TagNamespace ns, std::uint16_t tag);
std::optional<std::uint32_t> uint(const std::vector<Ifd>& ifds, TagNamespace ns, std::uint16_t tag);
// Namespace Tiff; denominators of 1 or less read as 1.
std::optional<double> rational(const std::vector<Ifd>& ifds, std::uint16_t tag);
// DateTimeOriginal as a date-time without zone.
std::optional<metadata::Datetime> shot_time(const std::vector<Ifd>& ifds);
// The first of dji, canon, sony, nikon, panasonic, fuji found in the lower-cased make.
metadata::Manufacturers manufacturer_of(std::string_view make);

// The best embedded preview, else a rendering of the raw plane, as WebP; none when neither serves.
std::optional<std::vector<std::uint8_t>> render_thumbnail(const std::vector<Ifd>& ifds, io::Reader& r);
std::optional<std::vector<std::uint8_t>> decode_thumbnail_from_cfa(const std::vector<Ifd>& ifds, io::Reader& r);

}  // namespace media_metadata::dng

namespace media_metadata::dng::timed {

// One DNG frame file: every TIFF directory as named key and value texts, the XMP properties grouped
// by prefix, and the frame's timecode.
Result<metadata::TimedMeta> dng_read_timed_meta(const std::filesystem::path& path);

}  // namespace media_metadata::dng::timed
