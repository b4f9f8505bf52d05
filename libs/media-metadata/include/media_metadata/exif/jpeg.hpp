// EXIF in a JPEG stream that opens with its APP1 segment, and the JPEG thumbnail of IFD1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/exif/tiff.hpp"

namespace media_metadata::io {
class Reader;
}

namespace media_metadata::exif::jpeg {

struct JpegExif {
  std::vector<tiff::Ifd> ifds;
  std::optional<std::vector<std::uint8_t>> thumbnail;
};

// The directories of the EXIF block; `maker` is the camera-maker code for its maker note (255: none).
Result<std::vector<tiff::Ifd>> parse_jpeg(io::Reader& r, std::uint8_t maker = tiff::kMakerNone);
Result<JpegExif> parse_jpeg_impl(io::Reader& r, std::uint8_t maker, bool with_thumbnail);
// The JPEG that IFD1 points to (2 bytes to 1,000,000, starting FF D8, inside the TIFF data), or none.
std::optional<std::vector<std::uint8_t>> extract_ifd1_thumbnail(std::span<const std::uint8_t> tiff_data,
                                                                const std::vector<tiff::Ifd>& ifds);

}  // namespace media_metadata::exif::jpeg
