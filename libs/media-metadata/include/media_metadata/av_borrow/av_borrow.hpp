// First frames decoded into thumbnails with the FFmpeg libraries of the DaVinci Resolve installation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace media_metadata::av_borrow {

// The frame of codec kind `kind` (0 H.264, 1 HEVC, 2 ProRes, 3 DNx; the FourCC is not used) as a WebP fitted to
// 384 pixels, turned by the EXIF orientation when `apply`; none without Resolve's FFmpeg or on any failure.
std::optional<std::vector<std::uint8_t>> decode_frame(std::span<const std::uint8_t> frame, std::uint32_t kind,
                                                      std::uint32_t fourcc, bool apply, std::uint8_t orientation);
// The FFmpeg state of the process: decided at the first decode from the configured folder, and again after the
// folders' setting changed.
bool init_ffmpeg_state();

}  // namespace media_metadata::av_borrow
