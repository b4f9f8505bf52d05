// DNG raw planes: the raw IFD, its strips or tiles (uncompressed or lossless JPEG), decoded in
// parallel into one plane of 16-bit samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/exif/tiff.hpp"

namespace media_metadata::io {
class Reader;
}

namespace media_metadata::dng::raw {

using exif::tiff::Ifd;

// The most samples a plane may hold.
inline constexpr std::uint64_t kMaxPlaneSamples = std::uint64_t{1} << 28;
// The most samples the strips or tiles of one plane may decode to together (edge blocks overhang).
inline constexpr std::uint64_t kMaxBlockSamplesTotal = kMaxPlaneSamples * 2;

struct RawPlane {
  std::vector<std::uint16_t> samples;  // width x height, row by row; uncovered positions stay 0
  std::size_t width = 0, height = 0;
};

using BlockRange = std::pair<std::uint64_t, std::uint64_t>;  // offset, length

// The IFD marked as raw by PhotometricInterpretation (CFA or linear raw), else NewSubfileType 0,
// else the first main-chain or SubIFD directory.
const Ifd* raw_ifd(const std::vector<Ifd>& ifds);
// The first unsigned value of the first field with `tag` in the raw IFD, else in the whole list.
std::optional<std::uint32_t> uint(const Ifd* raw, const std::vector<Ifd>& ifds, std::uint16_t tag);
// Offsets and byte counts paired, when both lists exist, match in length and are not empty.
std::optional<std::vector<BlockRange>> ranges(const Ifd* raw, const std::vector<Ifd>& ifds, std::uint16_t offsets,
                                              std::uint16_t counts);

// One strip or tile: compression 1 (16-bit little-endian samples) or 7 (lossless JPEG of at most
// `max_samples` samples); others fail with "DNG: 暂不支持 Compression=<n>".
Result<std::vector<std::uint16_t>> decode_block_data(std::span<const std::uint8_t> block,
                                                     std::uint32_t compression,
                                                     std::uint64_t max_samples = kMaxPlaneSamples);
// Every block, on up to `threads` workers (0: the processor count); samples per block in block order,
// or the error of the first failing chunk. A worker that fails abnormally gives "DNG: 解压线程 panic".
Result<std::vector<std::vector<std::uint16_t>>> decode_blocks(
    const std::vector<std::vector<std::uint8_t>>& blocks, std::uint32_t compression,
    std::uint64_t max_samples = kMaxPlaneSamples, unsigned threads = 0);
// The raw plane of the file the directories were read from (`threads` as for decode_blocks).
Result<RawPlane> read_plane(const std::vector<Ifd>& ifds, io::Reader& r, unsigned threads = 0);

}  // namespace media_metadata::dng::raw
