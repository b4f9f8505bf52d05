// The MXF reading entry, essence access, completion and per-frame readers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/acquisition.hpp"
#include "media_metadata/smpte/header.hpp"
#include "media_metadata/smpte/metadata_visitor.hpp"
#include "media_metadata/smpte/partitions.hpp"

namespace media_metadata::smpte::mxf {

// Layout pass: random index pack, partition packs and index tables.
Result<MxfInfo> mxf_read(io::Reader& r);
// The whole metadata pipeline for one MXF file.
Result<metadata::Metadata> mxf_read_metadata(io::Reader& r);

Result<metadata::Timecode> calc_timecode(const TimecodeComponent& tc, std::int32_t frame_offset);

struct ContentPackageLayout {
  std::uint64_t offset = 0;
  std::uint32_t edit_unit_byte_count = 0;
  std::size_t element_count = 0;
};
std::optional<ContentPackageLayout> first_content_package_layout(const MxfInfo& info);

struct LocatedPackage {
  const IndexTableSegment* segment = nullptr;
  std::uint64_t offset = 0;
  const IndexEntry* entry = nullptr;
};
Result<LocatedPackage> locate_content_package(const std::vector<PartitionInfo>& partitions,
                                              const std::vector<IndexTableEntry>& tables, std::int64_t frame);

bool is_picture_element_key(const std::array<std::uint8_t, 16>& key);
// Sound elements: generic-container ones (item type 0x16) and the content-package-compatible ones of D-10
// files (item type 0x06).
bool is_sound_element_key(const std::array<std::uint8_t, 16>& key);
Result<std::optional<metadata::Timecode>> read_system_item(io::Reader& r);
struct ContentPackage {
  std::vector<acquisition::AcquisitionMetadataSet> sets;
  std::optional<metadata::Timecode> timecode;
};
Result<ContentPackage> read_content_package(io::Reader& r, const std::vector<PartitionInfo>& partitions,
                                            const std::vector<IndexTableEntry>& tables, std::int64_t frame,
                                            std::uint8_t maker);
std::optional<std::vector<std::uint8_t>> read_picture_element_at(io::Reader& r, std::uint64_t offset,
                                                                 std::uint64_t edit_unit_byte_count,
                                                                 std::size_t element_count);

// Whether an essence container label of the file says that its picture or its sound is clip-wrapped:
// one element holds the whole clip.
enum class EssenceKind { Picture, Sound };
bool labels_say_clip_wrapped(const MxfInfo& info, EssenceKind kind);

// Fallbacks from the index tables and the essence.
std::optional<std::uint32_t> compute_frame_count(io::Reader& r, const MxfInfo& info);
// For clip-wrapped essence the element is the whole clip; `frames` is then its length in frames.
std::optional<std::uint64_t> compute_video_bit_rate(io::Reader& r, const MxfInfo& info,
                                                   std::optional<std::uint32_t> frames = std::nullopt);
std::optional<std::int64_t> compute_duration_ms(const MxfInfo& info, std::uint32_t frames,
                                                std::optional<double> frame_rate);
std::optional<std::string> read_video_codec(io::Reader& r, const MxfInfo& info);
std::optional<std::string> join_codec_and_profile(const std::optional<std::string>& codec,
                                                  const std::optional<std::string>& profile);

// Canon per-frame pack.
using CanonPairs = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
CanonPairs parse_canon_mxf_pack(std::span<const std::uint8_t> bytes);
Result<std::optional<CanonPairs>> read_canon_frame_data(io::Reader& r, const std::vector<PartitionInfo>& partitions,
                                                        const std::vector<IndexTableEntry>& tables,
                                                        std::int64_t frame);
metadata::CanonTimedMeta canon_mxf_pack_to_timed_meta(const CanonPairs& pairs);
// ARRI per-frame data of a frame: its supplemental-data element, else its legacy block, else none.
Result<std::optional<metadata::ArriFrameMetadata>> read_arri_frame_data(io::Reader& r, const MxfInfo& info,
                                                                                     std::uint32_t frame);

// Per-frame timed metadata.
Result<metadata::TimedMeta> read_mxf_frame_timed_meta(const MxfInfo& info, io::Reader& r, std::uint32_t frame);
Result<metadata::TimedMeta> read_frame_timed_meta_at_path(const std::filesystem::path& path, std::uint32_t frame);
// The ARRI image-SDK inputs of the header metadata, with the clip's first frame number.
Result<maker_formats::arri::ArriSdkBlobs> read_arri_sdk_blobs(io::Reader& r);
// The running total of index durations plus this segment's (wrapping); a segment without a length adds nothing.
std::int64_t add_index_duration(std::int64_t total, const IndexTableSegment& segment);

// The first frame's picture element with its codec text. With `wanted`, the picture (a whole frame, megabytes
// for a 4K clip) is read only when `wanted` accepts the codec text.
std::optional<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>> read_first_picture_essence_with_codec(
    io::Reader& r, bool (*wanted)(const std::optional<std::string>& codec) = nullptr);

}  // namespace media_metadata::smpte::mxf
