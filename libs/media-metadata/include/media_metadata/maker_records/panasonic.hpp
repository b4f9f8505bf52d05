// Panasonic's clip record: the capture gamma and gamut of the P2 clip XML.
#pragma once

#include <optional>
#include <string>

#include "common/record_decl.hpp"

namespace media_metadata::metadata {

struct PanasonicMeta {
  std::optional<std::string> gamma, gamut;
};

TAVRIN_RECORD(PanasonicMeta, "media_metadata::metadata", " Panasonic 素材元数据（P2 素材 XML 的 CameraUnitMetadata）",
              TAVRIN_FIELD(gamma), TAVRIN_FIELD(gamut));

}  // namespace media_metadata::metadata
