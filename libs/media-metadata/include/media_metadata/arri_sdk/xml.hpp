// The two XML documents the ARRI Image SDK reads before a decode: the picture track descriptor (what the
// essence is) and the frame capture set (how the frame was shot), one form for ARRIRAW and one for ARRICORE.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media_metadata/maker_formats/arri_sdk_blobs.hpp"

namespace media_metadata::arri_sdk::xml {

// Numbered as the `picture_coding` value of the SDK blobs.
enum class ArriPictureCoding : std::uint8_t { Packed12, Packed12Reverse, Packed13, Hde12, Hde13, Hde12Reverse };
std::optional<ArriPictureCoding> picture_coding_from(std::uint8_t number);
const char* coding_name(ArriPictureCoding c);
const char* coding_text(ArriPictureCoding c);
bool is_hde(ArriPictureCoding c);

struct TextureGen1 {
  bool temporal_processing_applied = false;
  std::string noise_reduction_mode;
  float noise_reduction_strength = 0, image_sharpness = 0, image_detail = 0;
};
struct TextureGen2 {
  std::vector<std::uint8_t> texture_data;
  bool temporal_processing_applied = true;
};
struct ColorSpace {
  std::string primaries, white_point, transfer_curve;
};

struct PictureTrackDescriptor {
  ArriPictureCoding picture_coding = ArriPictureCoding::Packed12;
  std::optional<std::string> color_filter_array_layout;
  maker_formats::arri::ArriRawDimensions dims;
  std::uint64_t clip_start_frame_number = 0;
  std::optional<std::uint32_t> max_sample_value;
  std::optional<std::string> bit_packing_type;
  std::string sensor_name;
  std::string colorimetric_data_set_identifier;
  std::vector<std::uint8_t> unit_calibration_data;
  std::string image_processing_model;
  ColorSpace color_space;
  std::variant<TextureGen1, TextureGen2> texture;
  std::string to_xml() const;
};

struct CorePictureTrackDescriptor {
  maker_formats::arri::ArriRawDimensions dims;
  maker_formats::arri::ArriCoreBaseImage base_image;
  std::uint64_t clip_start_frame_number = 0;
  std::uint32_t max_sample_value = 0;
  std::string sensor_name, image_processing_model;
  std::vector<std::uint8_t> texture_data, tbcc_forward_data_sets;
  std::vector<std::vector<std::uint8_t>> image_processing_model_parameters;
  ColorSpace color_space;
  std::string to_xml() const;
};

struct FrameCaptureSet {
  std::int64_t exposure_index = 0, nd_filter_index = 0, color_temperature = 0;
  double white_balance_tint = 0;
  std::string to_xml() const;
};
struct CoreFrameCaptureSet {
  std::int64_t exposure_index = 0, nd_filter_index = 0, color_temperature = 0;
  double white_balance_tint = 0;
  std::string to_xml() const;
};

// The SDK's short names of the clip's primaries and transfer curve; none when the name is not one it knows.
std::optional<std::string> primaries_short(std::string_view name);
std::optional<std::string> transfer_curve_short(std::string_view name);
// Two lowercase hexadecimal digits per byte, no separator.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// Value sets of the descriptor builders.
inline constexpr const char* kUnpackedLsb16 = "Unpacked LSB 16bit";
inline constexpr const char* kDefaultWhitePoint = "D65";
// By byte 13 of the colorimetric data set label (1 … 10).
std::optional<std::string> colorimetric_identifier(std::uint8_t code);
// By byte 13 of the image processing model label (1 … 3).
std::optional<std::string> processing_model(std::uint8_t code);

}  // namespace media_metadata::arri_sdk::xml
