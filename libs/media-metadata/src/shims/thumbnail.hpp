// The one JPEG encoder of the camera-kit shims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace thumbnail {

// Tightly packed BGRA pixels as a baseline JPEG at `quality` (1 to 100); empty for null pixels, a side
// below 1, or when the encoder produced nothing.
// Pictures with a side above kMaxJpegSide or more than kMaxJpegPixels pixels give nothing too.
inline constexpr int kMaxJpegSide = 65535;
inline constexpr std::size_t kMaxJpegPixels = std::size_t{1} << 26;
std::vector<std::uint8_t> encode_bgra_to_jpeg(const std::uint8_t* bgra, int width, int height, int quality);

}  // namespace thumbnail
