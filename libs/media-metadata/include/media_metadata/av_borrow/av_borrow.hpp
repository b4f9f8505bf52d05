// First frames decoded into thumbnails with the FFmpeg libraries of the DaVinci Resolve installation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media_metadata/kits.hpp"

namespace media_metadata::av_borrow {

// The frame of codec kind `kind` (0 H.264, 1 HEVC, 2 ProRes, 3 DNx; the FourCC is not used) as a WebP fitted to
// 384 pixels, turned by the EXIF orientation when `apply`; none without the kits' FFmpeg or on any failure.
std::optional<std::vector<std::uint8_t>> decode_frame(const Kits& kits, std::span<const std::uint8_t> frame,
                                                      std::uint32_t kind, std::uint32_t fourcc, bool apply,
                                                      std::uint8_t orientation);
// Whether the kits have a usable FFmpeg: decided at their first decode (or this call) from their folder, once.
bool init_ffmpeg_state(const Kits& kits);

}  // namespace media_metadata::av_borrow
