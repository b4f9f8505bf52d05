// What the ARRI Image SDK needs before it can decode a frame of an ARRIRAW or ARRICORE clip in MXF: the blobs
// and values of the clip's header metadata, filled by the MXF reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace media_metadata::maker_formats::arri {

using Blob = std::vector<std::uint8_t>;
using Label16 = std::array<std::uint8_t, 16>;

struct ArriCoreBaseImage {
  std::optional<std::uint32_t> stored_width, stored_height, sampled_width, sampled_height;
  std::optional<std::int32_t> sampled_x_offset, sampled_y_offset;
  bool operator==(const ArriCoreBaseImage&) const = default;
};

struct ArriRawDimensions {
  std::optional<std::uint32_t> stored_width, stored_height, sampled_width, sampled_height;
  std::optional<std::int32_t> sampled_x_offset, sampled_y_offset;
  std::optional<std::uint32_t> display_width, display_height;
  std::optional<std::int32_t> display_x_offset, display_y_offset;
  bool operator==(const ArriRawDimensions&) const = default;
  bool all_present() const {
    return stored_width && stored_height && sampled_width && sampled_height && sampled_x_offset && sampled_y_offset &&
           display_width && display_height && display_x_offset && display_y_offset;
  }
};

// The record owns its blobs (value bytes of one item each, copied whole).
struct ArriSdkBlobs {
  std::optional<Blob> unit_calibration_data, unit_calibration_target, texture_data, texture_name;
  std::optional<Label16> image_processing_model_ul, colorimetric_dataset_ul;
  std::optional<std::uint8_t> picture_coding;
  std::optional<std::uint64_t> clip_start_frame_number;
  std::optional<std::uint32_t> max_sample_value;
  ArriCoreBaseImage base_image;
  std::optional<Blob> tbcc_forward_data_sets;  // begins with "TBCC"
  std::vector<Blob> image_processing_params;   // each begins with "AIPD", in file order
  ArriRawDimensions dims;
  std::optional<Blob> legacy_header;  // a legacy ARRI header block ("ARRI", at least 1792 bytes)

  // Everything an ARRIRAW decode needs: calibration and texture data, both labels, the clip's first frame number,
  // the picture coding and all ten dimensions.
  bool is_complete() const;
  // Everything an ARRICORE decode needs.
  bool is_complete_for_arricore() const;
  // The fields by name in declared order, blobs by their length only (for log lines).
  std::string diagnostic_text() const;
};

}  // namespace media_metadata::maker_formats::arri
