/*
 * Holds plain value records for title styling and declares them to the record macros, which give
 * them their JSON form. A Style carries the general font choice and a list of Speakers, and each
 * Speaker has three separately switched colours. FontFamily stands apart: it is copied from the
 * client library's type, so that the command boundary has a record of its own.
 */
#pragma once
// Text+ styling records of the command boundary: the styling the interface sends with subtitles
// placed as Text+ titles, and the font families it chooses from.

#include <common/record_decl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resolve_client/textplus.hpp"

namespace tavrin_app_lib::resolve::textplus {

// The colour text is kept apart from the switch, so turning a colour off need not lose it.
struct ColorModifier {
  bool enabled = false;
  std::string color;
  bool operator==(const ColorModifier&) const = default;
};
TAVRIN_RECORD(ColorModifier, "tavrin_app_lib::resolve::textplus", " Color modifier with enable flag",
              TAVRIN_FIELD(enabled), TAVRIN_FIELD(color));

struct Speaker {
  std::string id;
  std::string name;
  ColorModifier fill;
  ColorModifier outline;
  ColorModifier border;
  // Unset differs from track 0, so test for presence before using the number.
  std::optional<std::int32_t> track_index;
  bool operator==(const Speaker&) const = default;
};
TAVRIN_RECORD(Speaker, "tavrin_app_lib::resolve::textplus", " Speaker styling configuration",
              TAVRIN_FIELD(id), TAVRIN_FIELD(name),
              TAVRIN_FIELD_EX(fill, "", common::kDefault),
              TAVRIN_FIELD_EX(outline, "", common::kDefault),
              TAVRIN_FIELD_EX(border, "", common::kDefault), TAVRIN_FIELD(track_index));

struct Style {
  // An unset font, style or size stays distinct from an empty text or a size of 0.
  std::optional<std::string> font;
  std::optional<std::string> style;
  std::optional<double> size;
  std::vector<Speaker> speakers;
  bool operator==(const Style&) const = default;
};
TAVRIN_RECORD(Style, "tavrin_app_lib::resolve::textplus", " Text+ styling options", TAVRIN_FIELD(font),
              TAVRIN_FIELD(style), TAVRIN_FIELD(size),
              TAVRIN_FIELD_EX(speakers, "", common::kDefault));

struct FontFamily {
  std::string name;
  std::vector<std::string> styles;
  bool operator==(const FontFamily&) const = default;
  // Copies the name and styles, so the result does not depend on the lifetime of f.
  static FontFamily from(const resolve_client::textplus::FontFamily& f) { return {f.name, f.styles}; }
};
TAVRIN_RECORD(FontFamily, "tavrin_app_lib::resolve::textplus", " Font family with its available styles",
              TAVRIN_FIELD(name), TAVRIN_FIELD(styles));

}  // namespace tavrin_app_lib::resolve::textplus
