// Lossless JPEG (ITU-T T.81 SOF3, Huffman) of DNG strips and tiles: one component, precision 2 to 16,
// predictors 1 to 7, no restart intervals, one scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media_metadata/error.hpp"

namespace media_metadata::dng::ljpeg {

// The most samples one stream may declare, whatever its block.
inline constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 28;

struct LjpegImage {
  std::vector<std::uint16_t> samples;  // height x width, each shifted left by the point transform
  std::size_t width = 0, height = 0;
  std::size_t components = 0;  // 1, or 0 when no SOF3 came before the scan
  std::uint16_t precision = 0;
};

// Decodes one stream. A frame declaring more than `max_samples` samples (the block it encodes) fails
// before anything is allocated. Errors are InvalidData "LJPEG: <detail>".
Result<LjpegImage> decode(std::span<const std::uint8_t> data, std::uint64_t max_samples = kMaxSamples);

}  // namespace media_metadata::dng::ljpeg
