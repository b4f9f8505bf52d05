// A quick sRGB rendering of a DNG raw plane: linearisation, levels, binning of whole colour-filter
// cells into output pixels, white balance or the camera matrix, and the sRGB curve.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media_metadata/dng/raw.hpp"

namespace media_metadata::dng::thumbnail {

struct RenderedThumbnail {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

// Value `index` of the first field with `tag` in the raw IFD, else the whole list, as a double.
std::optional<double> rational_at(const raw::Ifd* raw, const std::vector<raw::Ifd>& ifds, std::uint16_t tag,
                                  std::size_t index);
// None for zero sizes and planes smaller than one step.
std::optional<RenderedThumbnail> render(const std::vector<raw::Ifd>& ifds, const raw::RawPlane& plane,
                                        std::uint32_t target);

}  // namespace media_metadata::dng::thumbnail
