// Nikon N-RAW video samples: the frame header and its metadata records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"

namespace media_metadata::mp4::box::nrmt {

// Only this much of a sample is ever read.
inline constexpr std::uint32_t kMaxSampleRead = 65536;

// The payload of the first "NRFH" box after byte 8, cut at the end of the bytes.
std::optional<std::span<const std::uint8_t>> find_frame_header(std::span<const std::uint8_t> frame);
// The five values of the frame header's "NRMT" records; never fails.
metadata::NikonRawTimedMeta parse_records(std::span<const std::uint8_t> header);
// The record of the sample at `offset` of `size` bytes; none when the sample carries none.
Result<std::optional<metadata::NikonRawTimedMeta>> read_nikon_raw_sample(io::Reader& r,
                                                                         std::uint64_t offset,
                                                                         std::uint32_t size);

}  // namespace media_metadata::mp4::box::nrmt
