// Sony X-OCN thumbnails through Sony's RAW development library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "media_metadata/io.hpp"
#include "media_metadata/kits.hpp"

namespace media_metadata::sony_raw {

// The first frame of an X-OCN MXF developed into a JPEG of half its size; none for any other file, without the
// kits' library, or on any failure.
std::optional<std::vector<std::uint8_t>> xocn_extract_thumbnail(const std::filesystem::path& path, const Kits& kits);
// The value of the first picture essence element of the first content package.
std::optional<std::vector<std::uint8_t>> read_first_essence_bytes(io::Reader& r);
// The kits' library path when they have one and it names an existing regular file.
std::optional<std::filesystem::path> configured_library_path(const Kits& kits);

}  // namespace media_metadata::sony_raw
