// Fills the metadata record from the header metadata sets of an MXF file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media_metadata/maker_formats/arri_sdk_blobs.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/header.hpp"

namespace media_metadata::smpte::metadata_visitor {

struct SoundDescriptorInfo {
  std::optional<std::string> codec;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> quantization_bits;
  std::optional<std::uint32_t> average_bytes_per_second;
  std::uint32_t channel_count = 0;
};

class MetadataVisitor final : public LocalSetVisitor {
 public:
  explicit MetadataVisitor(metadata::Metadata& m) : metadata(m) {}

  Result<bool> visit_local_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer) override;
  Result<void> visit_text_element(const klv::Ul& key, const std::string& text) override;

  void finalize_sound_tracks();
  void finalize_arri_metadata();

  metadata::Metadata& metadata;
  metadata::ArriMeta arri;
  maker_formats::arri::ArriSdkBlobs arri_sdk_blobs;
  std::vector<SoundDescriptorInfo> sound_descriptors;
  std::optional<TimecodeComponent> timecode_component;
  std::optional<std::pair<std::int32_t, std::int32_t>> edit_rate;
  bool is_sony = false;
  bool is_arri = false;
  bool is_canon = false;
  // A picture descriptor was met: the file has a video track.
  bool has_picture_descriptor = false;
  // Container duration over edit rate of the first sound descriptor that has both, in seconds.
  std::optional<double> sound_duration_sec;

 private:
  Result<void> identification(const klv::LocalSet& set, const klv::Primer& primer);
  Result<void> sony_clip_xml(std::string_view text);
  void material_package(const klv::LocalSet& set, const klv::Primer& primer);
  void picture_descriptor(const klv::LocalSet& set, const klv::Primer& primer);
  void sound_descriptor(const klv::LocalSet& set, const klv::Primer& primer);
  void codec_level(HeaderMetadataSet kind, const klv::LocalSet& set, const klv::Primer& primer);
  void arri_identification(const Identification& ident);
  void arri_private_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer);
  bool arri_unclassified_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer);
};

std::optional<std::string> avc_level_text(std::uint8_t level, std::uint8_t profile, std::uint8_t constraint_flags);
// The level of the first sequence parameter set in the head of an H.264 access unit in start-code form
// (AVC-Intra essence carries its parameter sets in each picture); none without one.
std::optional<std::string> avc_level_in_access_unit(std::span<const std::uint8_t> head);
std::string picture_coding_name(const Bytes16& label);
// A VC-3 picture named from its compression ID, as mediainfo names it: DNxHR with its profile (1270 "444",
// 1271 "HQX", 1272 "HQ", 1273 "SQ", 1274 "LB"); DNxHD with its bit-rate class at `frame_rate` ("36" for
// 1253 at 25 a second, "185x" for 1235), none where the ID or the rate has no class.
struct Vc3Name {
  std::string codec;
  std::optional<std::string> profile;
};
Vc3Name vc3_name(std::uint32_t compression_id, std::optional<double> frame_rate);
std::pair<std::string, std::optional<std::string>> split_codec_name(const std::string& name);
std::optional<std::string> transfer_characteristic_name(const Bytes16& label);
std::optional<std::string> color_primaries_name(const Bytes16& label);
// Big-endian UTF-16 of an even number of bytes (at least 2), trailing NULs removed; none when invalid.
std::optional<std::string> decode_utf16_text(std::span<const std::uint8_t> bytes);
std::optional<metadata::Datetime> parse_rfc3339(std::string_view text);

}  // namespace media_metadata::smpte::metadata_visitor
