// RED's RMD sidecar: the look and editing choices kept beside a clip.
#pragma once

#include <string_view>

#include "media_metadata/error.hpp"
#include "media_metadata/maker_records/red.hpp"

namespace media_metadata::r3d::rmd {

Result<RmdMetadata> parse_rmd_xml(std::string_view xml);

}  // namespace media_metadata::r3d::rmd
