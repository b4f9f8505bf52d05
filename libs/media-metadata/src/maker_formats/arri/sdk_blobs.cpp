/*
 * Answers whether the ARRI data gathered for one clip is enough to go on with, and prints it for
 * diagnostics. The two completeness checks test different sets of optional members, one for the
 * general case and one for ARRICORE, and both end with the shared dimensions. The printer walks
 * the same members but shows sizes and numbers, never blob contents.
 */
#include "media_metadata/maker_formats/arri_sdk_blobs.hpp"

#include <fmt/format.h>

namespace media_metadata::maker_formats::arri {

namespace {
// An empty blob prints as Some(0), which keeps it distinct from an absent one.
std::string blob_text(const std::optional<Blob>& b) { return b ? fmt::format("Some({})", b->size()) : "None"; }
template <class T>
std::string number_text(const std::optional<T>& v) {
  // Unary plus promotes narrow types to int, so a char-sized value prints as a number and not as a
  // character.
  return v ? fmt::format("Some({})", +*v) : "None";
}
}  // namespace

// These are presence tests: a stored 0, such as a start frame of 0, still counts as present.
bool ArriSdkBlobs::is_complete() const {
  return unit_calibration_data && texture_data && image_processing_model_ul && colorimetric_dataset_ul &&
         clip_start_frame_number && picture_coding && dims.all_present();
}

// Unlike is_complete, this needs no unit calibration, colorimetric dataset or picture coding, but
// wants the base image geometry and at least one processing parameter set.
bool ArriSdkBlobs::is_complete_for_arricore() const {
  const auto& b = base_image;
  return texture_data && image_processing_model_ul && clip_start_frame_number && max_sample_value &&
         tbcc_forward_data_sets && !image_processing_params.empty() && b.stored_width && b.stored_height &&
         b.sampled_width && b.sampled_height && b.sampled_x_offset && b.sampled_y_offset && dims.all_present();
}

std::string ArriSdkBlobs::diagnostic_text() const {
  const auto& b = base_image;
  const auto& d = dims;
  std::string params;
  // Sizes of 16 and 4 give "16, 4"; the empty test drops the separator before the first.
  for (const auto& p : image_processing_params) params += fmt::format("{}{}", params.empty() ? "" : ", ", p.size());
  // Arguments fill the placeholders by position, so a new member must be added at the same place
  // in both lists. Doubled braces print as single ones.
  return fmt::format(
      "ArriSdkBlobs {{ unit_calibration_data: {}, unit_calibration_target: {}, texture_data: {}, texture_name: {}, "
      "image_processing_model_ul: {}, colorimetric_dataset_ul: {}, picture_coding: {}, clip_start_frame_number: {}, "
      "max_sample_value: {}, base_image: ArriCoreBaseImage {{ stored_width: {}, stored_height: {}, sampled_width: {}, "
      "sampled_height: {}, sampled_x_offset: {}, sampled_y_offset: {} }}, tbcc_forward_data_sets: {}, "
      "image_processing_params: [{}], dims: ArriRawDimensions {{ stored_width: {}, stored_height: {}, "
      "sampled_width: {}, sampled_height: {}, sampled_x_offset: {}, sampled_y_offset: {}, display_width: {}, "
      "display_height: {}, display_x_offset: {}, display_y_offset: {} }}, legacy_header: {} }}",
      blob_text(unit_calibration_data), blob_text(unit_calibration_target), blob_text(texture_data),
      blob_text(texture_name), image_processing_model_ul.has_value(), colorimetric_dataset_ul.has_value(),
      number_text(picture_coding), number_text(clip_start_frame_number), number_text(max_sample_value),
      number_text(b.stored_width), number_text(b.stored_height), number_text(b.sampled_width),
      number_text(b.sampled_height), number_text(b.sampled_x_offset), number_text(b.sampled_y_offset),
      blob_text(tbcc_forward_data_sets), params, number_text(d.stored_width), number_text(d.stored_height),
      number_text(d.sampled_width), number_text(d.sampled_height), number_text(d.sampled_x_offset),
      number_text(d.sampled_y_offset), number_text(d.display_width), number_text(d.display_height),
      number_text(d.display_x_offset), number_text(d.display_y_offset), blob_text(legacy_header));
}

}  // namespace media_metadata::maker_formats::arri
