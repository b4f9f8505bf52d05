// DJI's clip metadata payloads ("dvtm" protobuf messages): the clip header and the product that wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "media_metadata/error.hpp"

namespace media_metadata::mp4::box::djmd::dvtm {

struct ClipMetaHeader {
  std::string proto_file_name, library_proto_version, product_proto_version, product_sn, product_firmware_version;
  std::uint64_t clip_timestamp = 0;
  std::string product_name;
};
struct ClipMeta {
  std::optional<ClipMetaHeader> clip_meta_header;
};

// Field 1 of the ClipEnvelope message; an empty ClipMeta when the field is absent; InvalidData (the decoder's
// text) when the bytes are not such a message.
Result<ClipMeta> decode_clip_header(std::span<const std::uint8_t> bytes);

struct DvtmProduct {
  enum class Kind { Hg4181, OsmoPocket, Wm260, Wm261, Ac203, Mavic4, Fc4280, Neo2, Oq101, Other };
  Kind kind = Kind::Other;
  std::string other;  // the name as found, for Other
  bool operator==(const DvtmProduct&) const = default;
  static DvtmProduct from_proto_file_name(std::string_view name);
};

// The product of a dvtm payload; none when the bytes do not decode or carry no clip header.
std::optional<DvtmProduct> detect_product(std::span<const std::uint8_t> bytes);

}  // namespace media_metadata::mp4::box::djmd::dvtm
