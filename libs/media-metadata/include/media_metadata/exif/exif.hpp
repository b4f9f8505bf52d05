// The presented form of EXIF data: directories of key, description and value texts, as the metadata
// record carries them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/exif/tiff.hpp"

// A directory group is written as its display text.
template <>
struct common::Codec<media_metadata::exif::tiff::DirectoryGroup> {
  static void write(std::string& out, const media_metadata::exif::tiff::DirectoryGroup& g) {
    json::write_string(out, g.display());
  }
  static ReadResult read(const json::Value& v, media_metadata::exif::tiff::DirectoryGroup& out);
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(typedesc::Prim::String); }
};

namespace media_metadata::exif {

struct Entry {
  std::string key, description, value;
  bool operator==(const Entry&) const = default;
};

// Named by its group's display text when serialised.
struct Directory {
  tiff::DirectoryGroup name;
  std::vector<Entry> entries;
};

struct ExifMeta {
  std::vector<Directory> directories;
};

// The value text of a field: the row's formatter (display_default without a row) and unit template,
// whose tag parts are taken from `siblings` (a later field of the same tag winning), else from the
// referenced tag's default, else "[<name> missing]".
std::string display_value_unit(const tiff::Field& field, std::span<const tiff::Field> siblings);

// One directory per Ifd, in order; fields of unlisted tags are left out.
std::vector<Directory> directories_from_ifds(const std::vector<tiff::Ifd>& ifds);
// An entry for any field: unlisted tags are keyed "Tag(<namespace>, 0x<hex>)" with no description.
Entry to_entry_lossless(const tiff::Field& field, std::span<const tiff::Field> siblings);

constexpr const char* kExifModule = "media_metadata::exif";
TAVRIN_RECORD(Entry, kExifModule, "", TAVRIN_FIELD(key), TAVRIN_FIELD(description), TAVRIN_FIELD(value));
TAVRIN_RECORD(Directory, kExifModule, "", TAVRIN_FIELD(name), TAVRIN_FIELD(entries));
TAVRIN_RECORD(ExifMeta, kExifModule, "", TAVRIN_FIELD(directories));

}  // namespace media_metadata::exif

