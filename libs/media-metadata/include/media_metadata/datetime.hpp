// A calendar date and time as the metadata records hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/record_decl.hpp"

namespace media_metadata::metadata {

// A calendar date and time of day, with an optional fixed offset from UTC, or a date alone.
struct Datetime {
  enum class Kind { WithOffset, WithoutOffset, DateOnly };
  Kind kind = Kind::WithoutOffset;
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC, WithOffset only

  std::string to_string() const;
  // Reads the text forms that to_string writes (an offset may also be written Z).
  static std::optional<Datetime> parse(std::string_view text);
  bool operator==(const Datetime&) const = default;
};

}  // namespace media_metadata::metadata

// The date-time is one JSON string in its ISO 8601 form.
template <>
struct common::Codec<media_metadata::metadata::Datetime> {
  static void write(std::string& out, const media_metadata::metadata::Datetime& d) {
    json::write_string(out, d.to_string());
  }
  static ReadResult read(const json::Value& v, media_metadata::metadata::Datetime& out);
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(typedesc::Prim::String); }
};

