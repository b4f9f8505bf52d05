// KLV primitives: universal labels, BER lengths and the key table.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "media_metadata/error.hpp"
#include "media_metadata/io.hpp"

namespace media_metadata::smpte::klv {

__extension__ typedef unsigned __int128 u128;

// A SMPTE universal label: 16 bytes, the first four always 06 0E 2B 34.
class Ul {
 public:
  static Result<Ul> read(io::Reader& r);
  static Result<Ul> from_bytes(const std::array<std::uint8_t, 16>& bytes);

  const std::array<std::uint8_t, 16>& bytes() const { return b_; }
  // 1-based byte as in SMPTE 336.
  std::uint8_t byte(int n) const { return b_[static_cast<std::size_t>(n - 1)]; }
  u128 as_u128() const;
  // Dotted lower-case text: 060e2b34.02050101.0d010201.01050100
  std::string to_string() const;
  std::string debug() const { return "Ul(" + to_string() + ")"; }
  bool operator==(const Ul&) const = default;

 private:
  explicit Ul(const std::array<std::uint8_t, 16>& b) : b_(b) {}
  std::array<std::uint8_t, 16> b_;
};

std::string dotted_hex(const std::array<std::uint8_t, 16>& bytes);

struct BerLen {
  bool long_form = false;
  std::uint8_t octets = 0;  // length bytes of the long form
  std::uint64_t value = 0;

  static Result<BerLen> read(io::Reader& r);
  std::uint64_t length() const { return value; }
  // Bytes the length field took in the file.
  std::uint64_t field_size() const { return long_form ? 1u + octets : 1u; }
};

enum class KeyEnum : std::uint8_t {
  SystemMetadataPack = 0,
  AncDataElement,
  RandomIndexPack,
  IndexSegment,
  AcquisitionSet,
  HeaderPartitionPack,
  BodyPartitionPack,
  FooterPartitionPack,
  PrimerPack,
  PartitionPack,
  FillItem,
  StructuralMetadataSet,
  DescriptiveMetadataSet,
  OperationalPattern,
  ArriPrivateSet,
  UncompressedSoundCoding,
};

bool check_klv_key_is(const Ul& key, KeyEnum kind);
bool check_klv_key_is(const std::array<std::uint8_t, 16>& key, KeyEnum kind);

// Skips one fill item if the next item is one; otherwise leaves the reader where it was.
void maybe_klv_fill_item(io::Reader& r);

}  // namespace media_metadata::smpte::klv
