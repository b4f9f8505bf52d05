// DNG embedded previews: the largest RGB or YCbCr directory other than the raw one, as its JPEG bytes
// or, uncompressed, as a WebP of its pixels. Never an error: none when nothing serves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media_metadata/dng/raw.hpp"

namespace media_metadata::dng::preview {

// The unsigned value of the first field with `tag` in this directory alone.
std::optional<std::uint32_t> uint(const raw::Ifd& ifd, std::uint16_t tag);
// Tile ranges, else strip ranges, of this directory.
std::optional<std::vector<raw::BlockRange>> image_blocks(const raw::Ifd& ifd);
const raw::Ifd* best_preview_ifd(const std::vector<raw::Ifd>& ifds, const raw::Ifd* exclude);
// Bytes at `offset`: none for a length of 0 or above 64 MiB, or when the read fails.
std::optional<std::vector<std::uint8_t>> read_at(io::Reader& r, std::uint64_t offset, std::uint64_t length);
std::optional<std::vector<std::uint8_t>> read(const std::vector<raw::Ifd>& ifds, io::Reader& r);

}  // namespace media_metadata::dng::preview
