// ARRI clip JSON: the small JSON documents ARRI cameras keep in MXF header metadata, one per topic, each in a
// set with a name that selects its section.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "common/json.hpp"
#include "common/record_decl.hpp"
#include "media_metadata/maker_formats/arri.hpp"

namespace media_metadata::maker_formats::arri {

struct ArriCameraDevice {
  std::string camera_model, camera_serial_number;
  std::optional<std::string> camera_software_package_name, camera_software_package_version, camera_variant;
};

struct ArriJsonRange {
  std::int32_t min = 0, max = 0;
};

struct ArriLensDevice {
  std::optional<std::string> lens_model, lens_serial_number;
  // Free JSON: a text, or {"numerator", "denominator"}; anything else means none.
  std::optional<common::json::Value> lens_squeeze_factor;
  std::optional<std::string> lens_make, lens_type;
  std::optional<double> circle_of_confusion;
  std::optional<std::string> lens_protocol;
  std::optional<ArriJsonRange> lens_limits_focus_metric, lens_limits_iris, lens_limits_zoom;
};

struct ArriSensorDimensions {
  double width = 0, height = 0;
};

struct ArriSensorDevice {
  std::string sensor_name;
  double sensor_pixel_pitch = 0;
  ArriSensorDimensions sensor_dimensions;
  std::optional<std::string> color_filter_array_layout;
};

struct ArriClipInfo {
  std::string video_codec;
  std::uint32_t clip_duration = 0;
  std::string clip_umid, clip_creation_time;
  std::uint32_t clip_start_frame_number = 0;
  std::optional<std::string> arri_raw_picture_essence_coding, video_codec_version;
};

struct ArriSlateUserInfo {
  std::string key, value;
};

struct ArriSlateInfo {
  std::uint32_t clip_number = 0;
  std::string clip_name, camera_index;
  std::optional<std::string> scene, take, director, cinematographer, production, production_company, location, episode,
      season;
  std::optional<std::uint32_t> shooting_day;
  std::optional<std::string> reel_name;
  std::optional<std::uint32_t> reel_number;
  std::optional<bool> circle_take;
  std::vector<ArriSlateUserInfo> user_info;
};

struct ArriRecordingMedium {
  std::optional<std::string> medium_type, medium_model_name, medium_serial_number, medium_manufacturer;
  std::optional<std::uint64_t> medium_capacity;
  std::optional<std::string> medium_firmware_version;
};

struct ArriSceneColorEncoding {
  std::optional<std::string> scene_color_encoding_primaries, scene_color_encoding_transfer_curve,
      scene_color_encoding_white_point;
};

struct ArriLookInfo {
  std::optional<std::string> look_filename, look_note;
  std::optional<std::uint32_t> look_intensity;
  std::optional<bool> look_modified;
};

struct ArriColor {
  std::optional<ArriSceneColorEncoding> scene_color_encoding;
  std::optional<ArriLookInfo> look_info;
};

struct ArriStoredSize {
  std::uint32_t width = 0, height = 0;
};

struct ArriImageSize {
  std::optional<ArriStoredSize> stored_size;
  std::optional<std::string> frame_layout;
};

struct ArriProjectRate {
  std::optional<std::string> timebase;
  std::optional<bool> dropframe;
};

// Members of the all-optional records may be left off the end of their array form.
#define ARRI_OPT(member) TAVRIN_FIELD_EX(member, "", ::common::kDefault)

TAVRIN_RECORD(ArriCameraDevice, kArriModule, "", TAVRIN_FIELD(camera_model), TAVRIN_FIELD(camera_serial_number),
              TAVRIN_FIELD(camera_software_package_name), TAVRIN_FIELD(camera_software_package_version),
              TAVRIN_FIELD(camera_variant));
TAVRIN_RECORD(ArriJsonRange, kArriModule, "", TAVRIN_FIELD(min), TAVRIN_FIELD(max));
TAVRIN_RECORD(ArriLensDevice, kArriModule, "", ARRI_OPT(lens_model), ARRI_OPT(lens_serial_number),
              ARRI_OPT(lens_squeeze_factor), ARRI_OPT(lens_make), ARRI_OPT(lens_type), ARRI_OPT(circle_of_confusion),
              ARRI_OPT(lens_protocol), ARRI_OPT(lens_limits_focus_metric), ARRI_OPT(lens_limits_iris),
              ARRI_OPT(lens_limits_zoom));
TAVRIN_RECORD(ArriSensorDimensions, kArriModule, "", TAVRIN_FIELD(width), TAVRIN_FIELD(height));
TAVRIN_RECORD(ArriSensorDevice, kArriModule, "", TAVRIN_FIELD(sensor_name), TAVRIN_FIELD(sensor_pixel_pitch),
              TAVRIN_FIELD(sensor_dimensions), TAVRIN_FIELD(color_filter_array_layout));
TAVRIN_RECORD(ArriClipInfo, kArriModule, "", TAVRIN_FIELD(video_codec), TAVRIN_FIELD(clip_duration),
              TAVRIN_FIELD(clip_umid), TAVRIN_FIELD(clip_creation_time), TAVRIN_FIELD(clip_start_frame_number),
              TAVRIN_FIELD(arri_raw_picture_essence_coding), TAVRIN_FIELD(video_codec_version));
TAVRIN_RECORD(ArriSlateUserInfo, kArriModule, "", TAVRIN_FIELD(key), TAVRIN_FIELD(value));
TAVRIN_RECORD(ArriSlateInfo, kArriModule, "", TAVRIN_FIELD(clip_number), TAVRIN_FIELD(clip_name),
              TAVRIN_FIELD(camera_index), TAVRIN_FIELD(scene), TAVRIN_FIELD(take), TAVRIN_FIELD(director),
              TAVRIN_FIELD(cinematographer), TAVRIN_FIELD(production), TAVRIN_FIELD(production_company),
              TAVRIN_FIELD(location), TAVRIN_FIELD(episode), TAVRIN_FIELD(season), TAVRIN_FIELD(shooting_day),
              TAVRIN_FIELD(reel_name), TAVRIN_FIELD(reel_number), TAVRIN_FIELD(circle_take),
              TAVRIN_FIELD_EX(user_info, "", ::common::kDefault));
TAVRIN_RECORD(ArriRecordingMedium, kArriModule, "", ARRI_OPT(medium_type), ARRI_OPT(medium_model_name),
              ARRI_OPT(medium_serial_number), ARRI_OPT(medium_manufacturer), ARRI_OPT(medium_capacity),
              ARRI_OPT(medium_firmware_version));
TAVRIN_RECORD(ArriSceneColorEncoding, kArriModule, "", ARRI_OPT(scene_color_encoding_primaries),
              ARRI_OPT(scene_color_encoding_transfer_curve), ARRI_OPT(scene_color_encoding_white_point));
TAVRIN_RECORD(ArriLookInfo, kArriModule, "", ARRI_OPT(look_filename), ARRI_OPT(look_note), ARRI_OPT(look_intensity),
              ARRI_OPT(look_modified));
TAVRIN_RECORD(ArriColor, kArriModule, "", ARRI_OPT(scene_color_encoding), ARRI_OPT(look_info));
TAVRIN_RECORD(ArriStoredSize, kArriModule, "", TAVRIN_FIELD(width), TAVRIN_FIELD(height));
TAVRIN_RECORD(ArriImageSize, kArriModule, "", ARRI_OPT(stored_size), ARRI_OPT(frame_layout));
TAVRIN_RECORD(ArriProjectRate, kArriModule, "", ARRI_OPT(timebase), ARRI_OPT(dropframe));

#undef ARRI_OPT

// Reads one section record from its text: strict JSON, values that are read nest at most 127 levels (the
// section object being the first), members no record lists are checked for form and passed over at any depth.
template <class R>
common::Expected<R, std::string> read_clip_json_section(std::string_view text);

// Applies the section that `name` selects to `meta`. False, with `meta` untouched, for a text that is not an
// object, a name that selects no section, or a section that does not read (logged as a warning).
bool apply_clip_json(std::string_view text, std::string_view name, ArriMeta& meta);

}  // namespace media_metadata::maker_formats::arri
