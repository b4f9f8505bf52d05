/*
 * Turns parsed TIFF fields into named, readable entries and reads directory group names back from
 * JSON. The tag table supplies name, description, formatter and unit for a field, and the unit may
 * pull in the value of a sibling field. Both entry builders share the same value rendering but
 * differ on tags the table does not know.
 */
#include <fmt/format.h>

#include <charconv>

#include "media_metadata/exif/exif.hpp"
#include "media_metadata/exif/format.hpp"
#include "media_metadata/exif/tag.hpp"
#include "common/record.hpp"

namespace media_metadata::exif {

// A tag without table data or without a unit is just its formatted value. Otherwise the unit is a
// list of parts written in order, where the value itself is one part.
std::string display_value_unit(const tiff::Field& field, std::span<const tiff::Field> siblings) {
  const tag::TagInfo* info = tag::get_tag_info(field.tag, field.ns);
  tag::ValueFormatter formatter = info ? info->formatter : &format::display_default;
  std::string out;
  if (!info || info->unit.empty()) {
    formatter(out, field.value);
    return out;
  }
  for (const auto& part : info->unit) {
    switch (part.kind) {
      case tag::UnitPart::Kind::Value: formatter(out, field.value); break;
      case tag::UnitPart::Kind::Text: out += part.literal; break;
      case tag::UnitPart::Kind::Tag: {
        // The last sibling with the referenced tag wins.
        const tiff::Field* found = nullptr;
        for (const auto& s : siblings)
          if (s.tag == part.tag.id && s.ns == part.tag.ns) found = &s;
        const tag::TagInfo* other = tag::get_tag_info(part.tag.id, part.tag.ns);
        tag::ValueFormatter other_fmt = other ? other->formatter : &format::display_default;
        if (found) {
          other_fmt(out, found->value);
        } else if (auto d = other ? other->default_value.to_value() : std::nullopt) {
          other_fmt(out, *d);
        } else {
          out += fmt::format("[{} missing]", tag::display(part.tag));
        }
        break;
      }
    }
  }
  return out;
}

std::vector<Directory> directories_from_ifds(const std::vector<tiff::Ifd>& ifds) {
  std::vector<Directory> out;
  out.reserve(ifds.size());
  for (const auto& ifd : ifds) {
    Directory d;
    d.name = ifd.group;
    for (const auto& f : ifd.fields) {
      const tag::TagInfo* info = tag::get_tag_info(f.tag, f.ns);
      // Fields unknown to the table are dropped, yet their directory is still listed, even with no
      // entries left.
      if (!info) continue;
      d.entries.push_back({std::string(info->name), std::string(info->description), display_value_unit(f, ifd.fields)});
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Unlike directories_from_ifds, this keeps unknown tags, using a key made of the namespace name
// and the number in hex.
Entry to_entry_lossless(const tiff::Field& field, std::span<const tiff::Field> siblings) {
  Entry e;
  if (const tag::TagInfo* info = tag::get_tag_info(field.tag, field.ns)) {
    e.key = info->name;
    e.description = info->description;
  } else {
    e.key = fmt::format("Tag({}, 0x{:04x})", tag::namespace_name(field.ns), field.tag);
  }
  e.value = display_value_unit(field, siblings);
  return e;
}

}  // namespace media_metadata::exif

common::ReadResult common::Codec<media_metadata::exif::tiff::DirectoryGroup>::read(
    const json::Value& v, media_metadata::exif::tiff::DirectoryGroup& out) {
  using G = media_metadata::exif::tiff::DirectoryGroup;
  if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
  std::string_view s = v.as_string();
  // Succeeds only when the whole text is a decimal number that fits 16 bits: empty text, a sign,
  // trailing characters and 65536 all give an empty result.
  auto number = [&](std::string_view digits) -> std::optional<std::uint16_t> {
    std::uint16_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return n;
  };
  // Fixed names come first, then the numbered forms, so SubIFD2 gives SubIfd 2 and IFD0 gives the
  // same group as Primary. A string that matches nothing, including SubIFD without a number, is
  // read as Xmp and is not an error.
  if (s == "Primary") out = {G::MainIfd, 0};
  else if (s == "Thumbnail") out = {G::MainIfd, 1};
  else if (s == "Exif IFD") out = {G::ExifIfd, 0};
  else if (s == "GPS IFD") out = {G::GpsIfd, 0};
  else if (s == "Interoperability IFD") out = {G::InteropIfd, 0};
  else if (s == "Maker IFD") out = {G::MakerIfd, 0};
  else if (auto n = s.starts_with("SubIFD") ? number(s.substr(6)) : std::nullopt) out = {G::SubIfd, *n};
  else if (auto m = s.starts_with("IFD") ? number(s.substr(3)) : std::nullopt) out = {G::MainIfd, *m};
  else out = {G::Xmp, 0};
  return {};
}
