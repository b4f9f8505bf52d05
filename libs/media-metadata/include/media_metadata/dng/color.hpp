// The camera-to-sRGB matrix of a DNG and the reading of its colour tags as floats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "media_metadata/exif/tiff.hpp"

namespace media_metadata::dng::color {

// The values of the first field with `tag` (namespace Tiff) in list order as 32-bit floats:
// Rational and SRational divided (denominators below 2 read as 1), Double narrowed; other types none.
std::optional<std::vector<float>> tag_values_as_f32(const std::vector<exif::tiff::Ifd>& ifds, std::uint16_t tag);

struct CameraToSrgb {
  std::array<float, 9> m{};  // row-major, applied as m x [R, G, B]
  // From ColorMatrix2 (else ColorMatrix1) and AsShotNeutral; none when they do not give an invertible matrix.
  static std::optional<CameraToSrgb> from_ifds(const std::vector<exif::tiff::Ifd>& ifds);
};

}  // namespace media_metadata::dng::color
