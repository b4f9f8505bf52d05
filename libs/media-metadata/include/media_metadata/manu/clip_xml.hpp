// The camera clip XML documents carried inside clips: Sony's NonRealTimeMeta and Panasonic's P2 clip XML.
// Only the parts the gamma and gamut extraction reads are parsed here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media_metadata/error.hpp"

namespace media_metadata::manu::sony {

struct AcquisitionItem {
  std::string name;
  std::string value;
};
struct AcquisitionGroup {
  std::string name;
  std::vector<AcquisitionItem> items;
};
struct NonRealTimeMeta {
  std::vector<AcquisitionGroup> acquisition_record;  // the Group elements of AcquisitionRecord
};

// Parses the NonRealTimeMeta document; XmlError when it does not parse.
[[nodiscard]] Result<NonRealTimeMeta> parse_nrt_xml(std::span<const std::uint8_t> bytes);

}  // namespace media_metadata::manu::sony

namespace media_metadata::manu::pana {

struct P2ClipXml {
  bool has_camera_unit = false;  // the path UserArea/AcquisitionMetadata/CameraUnitMetadata exists
  std::optional<std::string> capture_gamma, capture_gamut;
};

// Parses the P2 clip document; XmlError when it does not parse.
[[nodiscard]] Result<P2ClipXml> parse_xml(std::span<const std::uint8_t> bytes);

}  // namespace media_metadata::manu::pana
