// XMP packets in their simple form: the attributes of rdf:Description elements as properties.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media_metadata/exif/exif.hpp"

namespace media_metadata::dng::xmp {

// One entry per property in document order: key the property name, description its prefix, value
// the unescaped and trimmed text; the first property of a name wins. None for bytes that are not
// UTF-8 or a packet without properties; a malformed packet keeps what was read before the fault.
std::optional<std::vector<exif::Entry>> parse(std::span<const std::uint8_t> bytes);

}  // namespace media_metadata::dng::xmp
