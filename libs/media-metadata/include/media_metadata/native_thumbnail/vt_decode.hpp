// Decoding one first frame (H.264, HEVC or ProRes) into RGBA fitted to the thumbnail size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media_metadata/thumbnail_norm.hpp"

namespace media_metadata::native_thumbnail::vt_decode {

// The NAL units of an Annex B sample in stream order, as views into `bytes`: no start codes, no trailing zeros,
// no empty units.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes);

// The frame of kind 0 (H.264, Annex B), 1 (HEVC, Annex B) or 2 (ProRes, with its FourCC) decoded into RGBA at
// most 384 pixels on the longer side; none for DNx, for anything the decoder refuses, or without a decoder.
std::optional<thumbnail_norm::RgbaImage> decode_first_frame(std::span<const std::uint8_t> frame, std::uint8_t kind,
                                                            std::uint32_t fourcc);

}  // namespace media_metadata::native_thumbnail::vt_decode
