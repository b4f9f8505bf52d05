// Which EXIF fields the presentation shows.
#pragma once

#include "media_metadata/exif/tiff.hpp"

namespace media_metadata::present {

// TimeCodes never; the raw XMP field not when its properties were found; a listed tag always; an
// unlisted one unless it is Byte or Undefined data of more than 64 elements.
bool is_displayable_exif_entry(bool has_xmp, const exif::tiff::Field& field);

}  // namespace media_metadata::present
