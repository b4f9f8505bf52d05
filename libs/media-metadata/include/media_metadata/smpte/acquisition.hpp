// Acquisition metadata sets (lens, camera and user-defined) carried per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/klv.hpp"

namespace media_metadata::smpte::acquisition {

enum class AcquisitionMetadataSetKind { LensUnit, CameraUnit, UserDefined };
const char* set_kind_name(AcquisitionMetadataSetKind k);
Result<AcquisitionMetadataSetKind> set_kind_from(const klv::Ul& key);

// Section of a Sony user-defined set.
struct UdamSection {
  enum class Kind { Indexed, F65Camera };
  Kind kind = Kind::Indexed;
  std::uint16_t index = 0;
  bool operator==(const UdamSection&) const = default;
};

using MetadataItem = metadata::MetadataItem;

struct AcquisitionMetadataSet {
  AcquisitionMetadataSetKind kind = AcquisitionMetadataSetKind::LensUnit;
  std::vector<MetadataItem> items;
  std::string identifier;              // user-defined sets only
  std::optional<UdamSection> section;  // user-defined sets only
};

// Maker codes carried through one read: 0 Sony, 1 Canon, anything else none.
constexpr std::uint8_t kMakerSony = 0;
constexpr std::uint8_t kMakerCanon = 1;
constexpr std::uint8_t kMakerNone = 2;

std::uint8_t detect_udam_manufacturer(std::string_view identifier_hex);
std::optional<UdamSection> sony_udam_section(std::uint8_t maker, std::string_view identifier_hex,
                                             const std::vector<std::uint16_t>& tags);
// Sony recording time (BCD digits after the first byte): "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> decode_recording_time(std::span<const std::uint8_t> bytes);

struct ParsedItem {
  bool known = false;
  MetadataItem item;
  bool unknown_long_raw = false;  // raw bytes over 32 shown as their own hex
  std::string value_debug;
};
Result<ParsedItem> parse_acquisition_metadata(AcquisitionMetadataSetKind kind, std::uint16_t tag,
                                              std::span<const std::uint8_t> bytes, std::uint8_t maker);

Result<std::vector<AcquisitionMetadataSet>> read_acquisition_metadata_sets(io::Reader& r, std::uint64_t byte_count,
                                                                          std::uint8_t maker);
Result<std::vector<AcquisitionMetadataSet>> read_anc_acquisition_element(io::Reader& r, std::uint8_t maker);

metadata::AcquisitionMetadata to_acquisition_metadata(const std::vector<AcquisitionMetadataSet>& sets);

}  // namespace media_metadata::smpte::acquisition
