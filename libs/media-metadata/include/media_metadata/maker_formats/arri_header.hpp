// ARRIRAW frame headers: the 4096 bytes at the start of every .ari/.arx file, and the same legacy block inside MXF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "media_metadata/io.hpp"
#include "media_metadata/maker_formats/arri.hpp"
#include "media_metadata/maker_formats/arri_sdk_blobs.hpp"
#include "media_metadata/metadata.hpp"

namespace media_metadata::maker_formats::arri {

inline constexpr std::size_t kAriHeaderSize = 4096;

// The metadata record of one ARRIRAW frame file, read from its start.
Result<metadata::Metadata> ari_read_metadata(io::Reader& r);
// Fills the unset fields of `meta` from a legacy block (at least 1792 bytes, starting "ARRI" or "CDXA").
void parse_arri_legacy_binary_block(std::span<const std::uint8_t> block, ArriMeta& meta);
// The per-frame values of a header; the empty record for fewer than 4096 bytes.
ArriFrameMetadata parse_ari_frame_metadata(std::span<const std::uint8_t> header);
std::optional<metadata::Timecode> parse_ari_header_timecode(std::span<const std::uint8_t> header);
// The sample size in bits of an HDE file, from the bytes that follow its header.
std::optional<std::uint8_t> hde_sample_size(std::span<const std::uint8_t> bytes);
// The picture geometry of a frame header and four raw codes the decoder needs (clip start frame number, camera
// type, image processing generation, noise reduction strength as float bits), as stored.
struct ArriHeaderGeometry {
  ArriRawDimensions dims;
  std::uint32_t clip_start_frame_number = 0, camera_type = 0, processing_generation = 0, noise_reduction_bits = 0;
};
// None below 2560 bytes, without the "ARRI"/"CDXA" magic, or when the noise reduction code is 0xFFFFFFFF.
std::optional<ArriHeaderGeometry> arriraw_header_dimensions(std::span<const std::uint8_t> header);
// A fixed-width ASCII field: printable text from its start, trimmed; none when empty or not inside the block.
std::optional<std::string> read_fixed_ascii(std::span<const std::uint8_t> block, std::size_t offset, std::size_t width);

// ARRIRAW sequences: one frame file per frame.
// The frame files of the clip `path` belongs to (or of the primary sequence of a folder), in frame order.
std::vector<std::filesystem::path> arriraw_frame_files(const std::filesystem::path& path);
// The file of a requested frame: by its own number when the numbering starts above the file count, else by
// position; clamped to the last file; 0 for an empty list.
std::size_t arriraw_index_for_frame(const std::vector<std::filesystem::path>& files, std::uint32_t frame);
// The per-frame values and timecode of one frame file's header.
Result<metadata::TimedMeta> ari_read_timed_meta_file(const std::filesystem::path& path);
Result<metadata::TimedMeta> ari_sequence_frame_timed_meta(const std::filesystem::path& path,
                                                                       std::uint32_t frame);

// Per-frame ARRI data: the legacy 256-byte dynamic block (MXF frame element, QuickTime ADMD) and the ALEXA 35
// supplemental data (RDD 55). These parsers never fail: short or foreign bytes give fewer fields.
ArriFrameMetadata parse_arri_dynamic_block(std::span<const std::uint8_t> block);
ArriFrameMetadata parse_arri_legacy_mxf_frame(std::span<const std::uint8_t> value);
ArriFrameMetadata parse_arri_supplemental_data(std::span<const std::uint8_t> value);
// A BER length at `pos`, which it advances; none at the end, for more than 4 length bytes, or past the data.
std::optional<std::uint32_t> read_ber_length(std::span<const std::uint8_t> bytes, std::size_t& pos);
// Big-endian UTF-16 without trailing NULs; none for an odd count or an unpaired surrogate.
std::optional<std::string> decode_utf16_text(std::span<const std::uint8_t> bytes);

// QuickTime ADMD blocks: the ARRI record of a video sample, and the clip creation time.
ArriFrameMetadata parse_arri_admd(std::span<const std::uint8_t> payload);
std::optional<std::string> parse_admd_creation_time(std::span<const std::uint8_t> payload);
Result<metadata::TimedMeta> read_admd_frame(const std::filesystem::path& path, std::uint32_t frame);
// The ADMD payload of one video sample of an opened MOV/MP4; none when the sample holds no ADMD atom.
Result<std::optional<std::vector<std::uint8_t>>> read_admd_payload(io::Reader& r, std::uint32_t frame);
// ARRI's spellings of its log curves and wide gamuts in QuickTime item lists, to their canonical names; any other
// text comes back unchanged.
std::string ilst_gamma_gamut(std::string_view text);

}  // namespace media_metadata::maker_formats::arri
