// The system thumbnailer: a frame of a QuickTime-family video about one second in, else a still picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace media_metadata::native_thumbnail::macos {

// A WebP thumbnail fitted to 384 pixels, or none. The path must be valid UTF-8.
std::optional<std::vector<std::uint8_t>> system_thumbnail(const std::filesystem::path& path);

}  // namespace media_metadata::native_thumbnail::macos
