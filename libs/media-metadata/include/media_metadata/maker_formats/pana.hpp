// Panasonic's P2 clip document: its records as written, and its mapping into the metadata record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media_metadata/error.hpp"

namespace media_metadata::metadata {
struct Metadata;
}

namespace media_metadata::maker_formats::pana {

struct Codec {
  std::optional<std::string> bit_rate;  // the BitRate attribute, in Mbit/s as written
  std::optional<std::string> value;     // the element's text
};
struct Video {
  std::optional<Codec> codec;
  std::optional<std::uint32_t> active_line, active_pixel, bit_depth;
  std::optional<std::string> frame_rate, start_timecode;
};
struct Audio {
  std::optional<std::uint32_t> channel, sampling_rate, bits_per_sample;
};
struct EssenceList {
  std::optional<Video> video;
  std::optional<Audio> audio;
};
struct Device {
  std::optional<std::string> manufacturer, model_name;
};
struct Shoot {
  std::optional<std::string> start_date;
};
struct ClipMetadata {
  std::optional<Device> device;
  std::optional<Shoot> shoot;
};
struct ClipContent {
  std::optional<std::string> global_clip_id;
  std::optional<std::uint32_t> duration;
  std::optional<std::string> edit_unit;
  EssenceList essence_list;
  ClipMetadata clip_metadata;
};
struct Gamma {
  std::optional<std::string> capture_gamma;
};
struct Gamut {
  std::optional<std::string> capture_gamut;
};
struct CameraUnitMetadata {
  std::optional<Gamma> gamma;
  std::optional<Gamut> gamut;
};
struct AcquisitionMetadata {
  std::optional<CameraUnitMetadata> camera_unit_metadata;
};
struct UserArea {
  AcquisitionMetadata acquisition_metadata;
};

struct PanasonicXml {
  ClipContent clip_content;
  UserArea user_area;

  // The capture gamma and gamut names as written, when the document has a CameraUnitMetadata.
  const CameraUnitMetadata* camera_unit() const {
    return user_area.acquisition_metadata.camera_unit_metadata ? &*user_area.acquisition_metadata.camera_unit_metadata
                                                               : nullptr;
  }
  // Replaces or fills the record's fields from the document. Never fails.
  Result<void> to_metadata(metadata::Metadata& m) const;
};

// Reads the document (UTF-8; other bytes fail) into its records; one error when it does not bind.
Result<PanasonicXml> parse_xml(std::span<const std::uint8_t> bytes);
Result<PanasonicXml> parse_xml(std::string_view text);

}  // namespace media_metadata::maker_formats::pana
