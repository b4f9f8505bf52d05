// The Codex HDE decoder from DaVinci Resolve's ARRI folder: unpacks an HDE-compressed ARRIRAW frame into 16-bit
// samples before the ARRI Image SDK sees it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/kits.hpp"

namespace media_metadata::codex_hde {

inline constexpr const char* kLibraryName = "libcodexhdedecoder.so.5";

struct DecodedFrame {
  std::vector<std::uint8_t> samples;  // width × height × 2 bytes as the decoder writes them
  std::uint32_t width = 0, height = 0;
};

// Whether the kits' ARRI folder holds the decoder library (nothing is loaded).
bool is_available(const Kits& kits);
// Native image types: 0 12-bit ARRIRAW, 1 12-bit reverse, 2 13-bit.
Result<DecodedFrame> decode(const Kits& kits, std::span<const std::uint8_t> data, std::int32_t native_image_type);

}  // namespace media_metadata::codex_hde
