// The TIFF directory walker: the main IFD chain, SubIFDs, the Exif, GPS and Interoperability
// pointers and the Canon, Fujifilm and Panasonic maker notes, each entry a typed field tagged with
// the namespace its id belongs to. Shared by the JPEG, DNG, MP4 and maker-record readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/exif/value.hpp"

namespace media_metadata::io {
class Reader;
}

namespace media_metadata::exif::tag {

// Which tag space a field's id belongs to.
enum class TagNamespace : std::uint8_t {
  Tiff,
  Exif,
  Gps,
  Interop,
  Canon,
  CanonCameraSettings,
  CanonShotInfo,
  CanonFileInfo,
  CanonProcessingInfo,
  CanonSensorInfo,
  CanonHDRInfo,
  CanonLogInfo,
  Fuji,
  Nikon,
  Panasonic,
};
const char* namespace_name(TagNamespace ns);

// A field's identity: namespace and id.
struct Tag {
  TagNamespace ns = TagNamespace::Tiff;
  std::uint16_t id = 0;
  bool operator==(const Tag&) const = default;
};

}  // namespace media_metadata::exif::tag

namespace media_metadata::exif::tiff {

using tag::TagNamespace;

// Which directory an Ifd is: a kind and, for the main chain and SubIFDs, a number.
struct DirectoryGroup {
  enum Kind : std::uint16_t { MainIfd = 0, ExifIfd = 1, GpsIfd = 2, InteropIfd = 3, MakerIfd = 4, SubIfd = 5, Xmp = 6 };
  std::uint16_t kind = MainIfd;
  std::uint16_t number = 0;
  // "Primary", "Thumbnail", "IFD2", "Exif IFD", "GPS IFD", "Interoperability IFD", "Maker IFD",
  // "SubIFD0", "XMP".
  std::string display() const;
  // The next directory of the main chain; InvalidFormat past 65535 or for any other kind.
  Result<DirectoryGroup> ifd_num_increase() const;
  bool operator==(const DirectoryGroup&) const = default;
};

struct Field {
  value::ExifValue value;
  std::uint16_t tag = 0;
  TagNamespace ns = TagNamespace::Tiff;
};

struct Ifd {
  std::vector<Field> fields;
  DirectoryGroup group;
  // The first field with the tag in namespace Tiff.
  const Field* find(std::uint16_t tag, TagNamespace ns = TagNamespace::Tiff) const;
};

// Camera-maker codes that change the walk (values of metadata::Manufacturers); 255 for none.
inline constexpr std::uint8_t kMakerCanon = 2, kMakerFujifilm = 4, kMakerPanasonic = 8, kMakerNone = 255;

// The walker's state: byte order and the maker whose notes are read.
class Parser {
 public:
  Parser() = default;
  Parser(bool little_endian, std::uint8_t maker) : little_endian(little_endian), maker(maker) {}

  bool little_endian = true;
  std::uint8_t maker = kMakerNone;

  // Every directory, children before the directory that points to them; any error ends the walk.
  // `headerless`: the walk starts at the reader's position in the byte order already set.
  Result<std::vector<Ifd>> parse_tiff(io::Reader& r, bool headerless = false);
  // Reads the 8-byte header at the reader's position and sets the byte order; the IFD0 offset.
  Result<std::uint32_t> parse_header(io::Reader& r);
  // One directory at `offset` and its children; no next-IFD pointer is read.
  Result<void> parse_ifd_without_next_ifd_pointer(io::Reader& r, std::uint64_t offset, TagNamespace ns,
                                                  DirectoryGroup group, std::vector<Ifd>& out);
  // A maker directory at the reader's position; Canon records are split into fields of their own.
  Result<void> parse_maker_ifd(io::Reader& r, TagNamespace ns, DirectoryGroup group,
                               std::vector<Ifd>& out);
  // One 12-byte entry; the namespace is left to the caller. An entry of a type the value readers do
  // not read gives none (it is dropped with a debug line).
  Result<std::optional<Field>> parse_ifd_entry(io::Reader& r);

 private:
  Result<std::uint16_t> u16(io::Reader& r) const;
  Result<std::uint32_t> u32(io::Reader& r) const;
  Result<void> parse_child_ifd(io::Reader& r, const Field& pointer, TagNamespace ns,
                               DirectoryGroup group, std::vector<Ifd>& out);
  Result<void> parse_maker_note(io::Reader& r, const Field& note, std::vector<Ifd>& out);
  void parse_sub_ifds(io::Reader& r, const Field& field, std::vector<Ifd>& out);
  Result<void> charge(io::Reader& r, std::uint64_t bytes);
  std::uint64_t* budget(io::Reader& r);

  // Directory entries and values read by this parser, bounded by twice the data's size (and 1 MiB):
  // directories or values that point at each other cannot multiply the memory a walk takes.
  std::optional<std::uint64_t> budget_;
};

// Splits a Canon array record into one field per element of `ns`, the element's index as its tag
// (Short and Long records; others are dropped).
void parse_value_by_tag_auto_increment(const value::ExifValue& v, TagNamespace ns, std::vector<Field>& out);

}  // namespace media_metadata::exif::tiff
