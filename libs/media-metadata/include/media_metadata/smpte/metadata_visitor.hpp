// Fills the metadata record from the header metadata sets of an MXF file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct ArriCoreBaseImage {
  std::optional<std::uint32_t> stored_width, stored_height, sampled_width, sampled_height, sampled_x_offset,
      sampled_y_offset;
};
struct ArriRawDimensions {
  std::optional<std::uint32_t> stored_width, stored_height, sampled_width, sampled_height, sampled_x_offset,
      sampled_y_offset, display_width, display_height, display_x_offset, display_y_offset;
};
// What the ARRI image SDK needs to decode a frame.
struct ArriSdkBlobs {
  std::optional<std::int64_t> clip_start_frame_number;
  std::vector<std::vector<std::uint8_t>> image_processing_params;
  std::optional<std::vector<std::uint8_t>> unit_calibration_data, unit_calibration_target, texture_data, texture_name,
      tbcc_forward_data_sets, legacy_header;
  std::optional<std::uint32_t> max_sample_value;
  ArriCoreBaseImage base_image;
  ArriRawDimensions dims;
  std::optional<Bytes16> image_processing_model_ul, colorimetric_dataset_ul;
  std::optional<std::uint8_t> picture_coding;

  // Everything an ARRIRAW decode needs: calibration and texture data, both labels, the clip's first frame number,
  // the picture coding and all ten dimensions.
  bool is_complete() const {
    return unit_calibration_data && texture_data && image_processing_model_ul && colorimetric_dataset_ul &&
           clip_start_frame_number && picture_coding && all_dims();
  }
  // Everything an ARRICORE decode needs.
  bool is_complete_for_arricore() const {
    const auto& b = base_image;
    return texture_data && image_processing_model_ul && clip_start_frame_number && max_sample_value &&
           tbcc_forward_data_sets && !image_processing_params.empty() && b.stored_width && b.stored_height &&
           b.sampled_width && b.sampled_height && b.sampled_x_offset && b.sampled_y_offset && all_dims();
  }

 private:
  bool all_dims() const {
    const auto& d = dims;
    return d.stored_width && d.stored_height && d.sampled_width && d.sampled_height && d.sampled_x_offset &&
           d.sampled_y_offset && d.display_width && d.display_height && d.display_x_offset && d.display_y_offset;
  }
};

class MetadataVisitor final : public LocalSetVisitor {
 public:
  explicit MetadataVisitor(metadata::Metadata& m) : metadata(m) {}

  [[nodiscard]] Result<bool> visit_local_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer) override;
  [[nodiscard]] Result<void> visit_text_element(const klv::Ul& key, const std::string& text) override;

  void finalize_sound_tracks();
  void finalize_arri_metadata();

  metadata::Metadata& metadata;
  metadata::ArriMeta arri;
  ArriSdkBlobs arri_sdk_blobs;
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
  [[nodiscard]] Result<void> identification(const klv::LocalSet& set, const klv::Primer& primer);
  [[nodiscard]] Result<void> sony_clip_xml(std::string_view text);
  void material_package(const klv::LocalSet& set, const klv::Primer& primer);
  void picture_descriptor(const klv::LocalSet& set, const klv::Primer& primer);
  void sound_descriptor(const klv::LocalSet& set, const klv::Primer& primer);
  void codec_level(HeaderMetadataSet kind, const klv::LocalSet& set, const klv::Primer& primer);
  void arri_identification(const Identification& ident);
  void arri_private_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer);
  bool arri_unclassified_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer);
};

std::optional<std::string> avc_level_text(std::uint8_t level, std::uint8_t profile, std::uint8_t constraint_flags);
std::string picture_coding_name(const Bytes16& label);
std::pair<std::string, std::optional<std::string>> split_codec_name(const std::string& name);
std::optional<std::string> transfer_characteristic_name(const Bytes16& label);
std::optional<std::string> color_primaries_name(const Bytes16& label);
// Big-endian UTF-16 of an even number of bytes (at least 2), trailing NULs removed; none when invalid.
std::optional<std::string> decode_utf16_text(std::span<const std::uint8_t> bytes);
std::optional<metadata::Datetime> parse_rfc3339(std::string_view text);

}  // namespace media_metadata::smpte::metadata_visitor
