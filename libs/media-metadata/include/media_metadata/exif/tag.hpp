// The tag table: name, description, value formatter, default value and unit template of every known
// (namespace, id) pair. Static data; a lookup allocates nothing.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "media_metadata/exif/tiff.hpp"
#include "media_metadata/exif/value.hpp"

namespace media_metadata::exif::tag {

// Writes the text of a value. Formatters never fail on a value.
using ValueFormatter = void (*)(std::string& out, const value::ExifValue& v);

// One element of a unit template: the value itself, a literal text, or another tag's value.
struct UnitPart {
  enum class Kind : std::uint8_t { Value, Text, Tag };
  Kind kind = Kind::Value;
  std::string_view literal{};
  Tag tag{};
  static constexpr UnitPart value() { return {Kind::Value, {}, {}}; }
  static constexpr UnitPart text(std::string_view t) { return {Kind::Text, t, {}}; }
  static constexpr UnitPart tag_of(Tag t) { return {Kind::Tag, {}, t}; }
};

struct TagInfo {
  std::string_view name;
  std::string_view description;
  value::DefaultValue default_value;
  ValueFormatter formatter;
  std::span<const UnitPart> unit;  // empty: no template
};

// The row of (id, namespace), or null when the table has none (every Nikon id included).
const TagInfo* get_tag_info(std::uint16_t id, TagNamespace ns);
// Rows of a namespace.
std::size_t row_count(TagNamespace ns);

// The name of a listed tag; otherwise "Tag(<namespace>, <id>)".
std::string display(Tag t);
// The formatter's text of `v` (the table's, else display_default); no unit template.
std::string display_value(Tag t, const value::ExifValue& v);

}  // namespace media_metadata::exif::tag

// A listed tag writes its name as is; an unlisted one honours width, fill and alignment.
template <>
struct fmt::formatter<media_metadata::exif::tag::Tag> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const media_metadata::exif::tag::Tag& t, Ctx& ctx) const {
    if (const auto* info = media_metadata::exif::tag::get_tag_info(t.id, t.ns))
      return fmt::format_to(ctx.out(), "{}", info->name);
    return fmt::formatter<std::string_view>::format(media_metadata::exif::tag::display(t), ctx);
  }
};
