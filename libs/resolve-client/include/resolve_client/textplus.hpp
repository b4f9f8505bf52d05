#pragma once
// Installed font families for Text+ titles, the English family name Resolve
// expects, and hexadecimal speaker colours.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace resolve_client::textplus {

struct FontFamily {
  std::string name;
  std::vector<std::string> styles;  // sorted, unique, "Regular" first when present
  bool operator==(const FontFamily&) const = default;
};

// One installed face as the font facility reports it.
struct FontFace {
  std::string family;
  std::string postscript_name;
  int weight = 400;  // 100..900
  enum class Slant { Normal, Italic, Oblique } slant = Slant::Normal;
};

std::vector<FontFamily> get_system_fonts();
// Groups faces into families (exposed for tests of the naming rules).
std::vector<FontFamily> families_from_faces(const std::vector<FontFace>& faces);

std::string resolve_font_for_resolve(const std::string& family);
// The family name (name ID 1) of face 0 of an OpenType/TrueType file.
std::optional<std::string> english_family_name(std::string_view font_file_bytes);

struct RgbColor {
  double r = 0, g = 0, b = 0;
  static std::optional<RgbColor> from_hex(std::string_view text);
  bool operator==(const RgbColor&) const = default;
};

}  // namespace resolve_client::textplus

namespace resolve_client::lua {
// Any text as a double-quoted Lua string literal.
std::string lua_string_literal(std::string_view text);
}  // namespace resolve_client::lua
