/*
 * Lists installed font families with their styles, finds the English name of a font family, and
 * parses hex colours and quotes Lua strings. Listing turns fontconfig's patterns into plain faces,
 * which a separate step groups, names and sorts without touching fontconfig. The name lookup asks
 * fontconfig for a file, reads it whole within a size bound and walks its name table by hand,
 * falling back to the name it was given. The fontconfig functions are reached through a lazily
 * loaded table whose complete flag is checked before the first call.
 */
#include "resolve_client/textplus.hpp"
#include "common/percent.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <filesystem>
#include <system_error>

#include "log.hpp"
#include "common/shared_library.hpp"

namespace resolve_client::textplus {

namespace {

// fontconfig (and FreeType and the image libraries under it) is loaded when fonts are first listed.
#define TAVRIN_FC_FUNCTIONS(X) \
  X(FcConfigDestroy) \
  X(FcFontList) \
  X(FcFontSetDestroy) \
  X(FcInitLoadConfigAndFonts) \
  X(FcObjectSetBuild) \
  X(FcObjectSetDestroy) \
  X(FcPatternAddString) \
  X(FcPatternCreate) \
  X(FcPatternDestroy) \
  X(FcPatternGetDouble) \
  X(FcPatternGetInteger) \
  X(FcPatternGetString) \
  X(FcWeightToOpenTypeDouble)
TAVRIN_LAZY_API(FcApi, "libfontconfig.so.1", "libfontconfig1", TAVRIN_FC_FUNCTIONS)
const FcApi& fc() { return FcApi::get(); }

}  // namespace
namespace {

constexpr const char* kTextplusTarget = "resolve_client::textplus";

// Weight 400 and values between the named steps give an empty string, which makes
// families_from_faces look for a style in the PostScript name.
const char* weight_name(int w) {
  switch (w) {
    case 100: return "Thin";
    case 200: return "ExtraLight";
    case 300: return "Light";
    case 500: return "Medium";
    case 600: return "SemiBold";
    case 700: return "Bold";
    case 800: return "ExtraBold";
    case 900: return "Black";
    default: return "";
  }
}

// Full Unicode lower case, the way the font menus sort names.
std::string lower(const std::string& s) { return common::unicode_lower(s); }


// Big-endian reads that never run past the buffer.
struct Reader {
  std::string_view b;
  // Gives nothing when fewer than two bytes remain, so a truncated font turns into a failed
  // lookup.
  std::optional<uint32_t> u16(std::size_t off) const {
    if (off + 2 > b.size()) return std::nullopt;
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[off])) << 8) | static_cast<unsigned char>(b[off + 1]);
  }
  std::optional<uint32_t> u32(std::size_t off) const {
    auto hi = u16(off), lo = u16(off + 2);
    if (!hi || !lo) return std::nullopt;
    return (*hi << 16) | *lo;
  }
};

// Refuses the whole text on an odd length or a lone surrogate instead of returning part of it.
std::optional<std::string> utf16be(std::string_view bytes) {
  if (bytes.size() % 2) return std::nullopt;
  auto unit = [&](std::size_t i) -> char32_t {
    return (static_cast<char32_t>(static_cast<unsigned char>(bytes[i])) << 8) | static_cast<unsigned char>(bytes[i + 1]);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Unpaired surrogates do not decode.
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step
      // of i then skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    common::append_utf8(out, c);
  }
  return out;
}

}  // namespace

// Groups faces by exact family name and gives each face a style built from weight, then slant: 700
// with italic gives "BoldItalic", 400 with italic just "Italic".
std::vector<FontFamily> families_from_faces(const std::vector<FontFace>& faces) {
  std::map<std::string, std::vector<std::string>> map;
  for (const auto& f : faces) {
    std::string style = weight_name(f.weight);
    if (f.slant == FontFace::Slant::Italic) style += "Italic";
    if (f.slant == FontFace::Slant::Oblique) style += "Oblique";
    // An upright face of unnamed weight takes what follows the family in its PostScript name. For
    // "Noto Sans" and "NotoSans-Condensed" the spaced form does not match, the unspaced one does,
    // and "-Condensed" becomes "Condensed". With no match or nothing left over, the style is
    // "Regular".
    if (style.empty()) {
      std::string rest;
      std::string nospace = f.family;
      nospace.erase(std::remove(nospace.begin(), nospace.end(), ' '), nospace.end());
      if (f.postscript_name.rfind(f.family, 0) == 0) rest = f.postscript_name.substr(f.family.size());
      else if (f.postscript_name.rfind(nospace, 0) == 0) rest = f.postscript_name.substr(nospace.size());
      std::size_t i = 0;
      while (i < rest.size() && rest[i] == '-') ++i;
      while (i < rest.size() && rest[i] == '_') ++i;
      rest = rest.substr(i);
      style = rest.empty() ? "Regular" : rest;
    }
    map[f.family].push_back(style);
  }
  std::vector<FontFamily> out;
  for (auto& [name, styles] : map) {
    std::sort(styles.begin(), styles.end());
    // Several files can yield the same style. unique removes only neighbours, so the sort has to
    // come first.
    styles.erase(std::unique(styles.begin(), styles.end()), styles.end());
    auto reg = std::find(styles.begin(), styles.end(), "Regular");
    // Brings Regular to the front and keeps the rest sorted: Bold, Light, Regular, Thin becomes
    // Regular, Bold, Light, Thin.
    if (reg != styles.end()) std::rotate(styles.begin(), reg, reg + 1);
    out.push_back({name, styles});
  }
  // Names that differ only in case keep the byte order they had in the map, so the result does not
  // depend on the order of the faces.
  std::stable_sort(out.begin(), out.end(),
                   [](const FontFamily& a, const FontFamily& b) { return lower(a.name) < lower(b.name); });
  return out;
}

// Returns an empty list, with a warning logged, when fontconfig cannot be set up or gives no list.
std::vector<FontFamily> get_system_fonts() {
  FcConfig* config = fc().complete ? fc().FcInitLoadConfigAndFonts() : nullptr;
  if (!config) {
    RC_LOG(warn, kTextplusTarget, "Failed to enumerate system fonts: {}", "fontconfig could not be initialised");
    return {};
  }
  FcPattern* pat = fc().FcPatternCreate();
  // The list ends with a null pointer because the function is variadic. Only the properties named
  // here appear in the returned patterns.
  FcObjectSet* os = fc().FcObjectSetBuild(FC_FAMILY, FC_POSTSCRIPT_NAME, FC_WEIGHT, FC_SLANT, nullptr);
  FcFontSet* set = fc().FcFontList(config, pat, os);
  std::vector<FontFace> faces;
  if (!set) {
    RC_LOG(warn, kTextplusTarget, "Failed to enumerate system fonts: {}", "font list unavailable");
  } else {
    for (int i = 0; i < set->nfont; ++i) {
      FcPattern* f = set->fonts[i];
      FcChar8* family = nullptr;
      // Index 0 is the first family name of the pattern. A face without one is skipped, as the
      // name is the grouping key.
      if (fc().FcPatternGetString(f, FC_FAMILY, 0, &family) != FcResultMatch || !family) continue;
      FontFace face;
      // The string belongs to the pattern, so it is copied before the font set is destroyed.
      face.family = reinterpret_cast<const char*>(family);
      FcChar8* ps = nullptr;
      if (fc().FcPatternGetString(f, FC_POSTSCRIPT_NAME, 0, &ps) == FcResultMatch && ps)
        face.postscript_name = reinterpret_cast<const char*>(ps);
      // Read as a double first, then as an integer; if neither matches, the face counts as
      // regular.
      double w = FC_WEIGHT_REGULAR;
      if (fc().FcPatternGetDouble(f, FC_WEIGHT, 0, &w) != FcResultMatch) {
        int wi = FC_WEIGHT_REGULAR;
        if (fc().FcPatternGetInteger(f, FC_WEIGHT, 0, &wi) == FcResultMatch) w = wi;
      }
      // fontconfig has its own weight scale, on which regular is 80 and bold 200; these become 400
      // and 700, the numbers weight_name knows. Adding 0.5 rounds to the nearest integer.
      face.weight = static_cast<int>(fc().FcWeightToOpenTypeDouble(w) + 0.5);
      int slant = FC_SLANT_ROMAN;
      // The result can be ignored: without a slant property the variable keeps its roman default.
      fc().FcPatternGetInteger(f, FC_SLANT, 0, &slant);
      face.slant = slant == FC_SLANT_ITALIC    ? FontFace::Slant::Italic
                   : slant == FC_SLANT_OBLIQUE ? FontFace::Slant::Oblique
                                               : FontFace::Slant::Normal;
      faces.push_back(std::move(face));
    }
    fc().FcFontSetDestroy(set);
  }
  fc().FcObjectSetDestroy(os);
  fc().FcPatternDestroy(pat);
  fc().FcConfigDestroy(config);
  return families_from_faces(faces);
}

// Reads the family name straight from the font's bytes. Offsets come from the file, so they are
// checked against the buffer before use, and a broken table structure yields nothing.
std::optional<std::string> english_family_name(std::string_view bytes) {
  Reader r{bytes};
  std::size_t base = 0;
  // A collection starts with its own header, which holds the offset of the first font at byte 12.
  // A plain font starts at 0.
  if (bytes.substr(0, 4) == "ttcf") {
    auto off = r.u32(12);
    if (!off) return std::nullopt;
    base = *off;
  }
  auto num_tables = r.u16(base + 4);
  if (!num_tables) return std::nullopt;
  std::optional<std::size_t> name_off;
  std::size_t name_len = 0;
  for (uint32_t i = 0; i < *num_tables; ++i) {
    // Table records follow a 12-byte header and take 16 bytes each, so the second one starts at
    // base + 28.
    std::size_t rec = base + 12 + i * 16;
    if (rec + 16 > bytes.size()) return std::nullopt;
    if (bytes.substr(rec, 4) == "name") {
      auto off = r.u32(rec + 8), len = r.u32(rec + 12);
      if (!off || !len) return std::nullopt;
      // Table offsets count from the start of the file, in a collection too, so base is not added.
      name_off = *off;
      name_len = *len;
    }
  }
  if (!name_off || *name_off + name_len > bytes.size()) return std::nullopt;
  // Narrowed to the name table: from here offsets are relative to it, and reads cannot leave it.
  Reader n{bytes.substr(*name_off, name_len)};
  auto count = n.u16(2), storage = n.u16(4);
  if (!count || !storage) return std::nullopt;
  struct Rec {
    uint32_t platform, language, name_id;
    // Points into the caller's bytes, so nothing is copied until a record is decoded.
    std::string_view raw;
  };
  std::vector<Rec> recs;
  for (uint32_t i = 0; i < *count; ++i) {
    // A 6-byte header precedes records of 12 bytes, which puts the third one at 30.
    std::size_t o = 6 + i * 12;
    auto pid = n.u16(o), lang = n.u16(o + 4), nid = n.u16(o + 6), len = n.u16(o + 8), off = n.u16(o + 10);
    if (!pid || !lang || !nid || !len || !off) return std::nullopt;
    std::size_t start = *storage + *off;
    // A string that runs past the table costs only its own record, while a truncated record above
    // ends the lookup.
    if (start + *len > n.b.size()) continue;
    recs.push_back({*pid, *lang, *nid, n.b.substr(start, *len)});
  }
  // Platforms 0 and 3 store UTF-16BE. Platforms other than 0, 1 and 3 are not decoded.
  auto decode = [](const Rec& rec) -> std::optional<std::string> {
    if (rec.platform == 0 || rec.platform == 3) return utf16be(rec.raw);
    if (rec.platform == 1) {  // Mac Roman: ASCII only is taken as is
      for (char c : rec.raw)
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
      return std::string(rec.raw);
    }
    return std::nullopt;
  };
  // First choice is the Windows record for US English, language 1033, with name id 1, the family
  // name.
  for (const auto& rec : recs)
    if (rec.name_id == 1 && rec.platform == 3 && rec.language == 1033)
      if (auto s = decode(rec)) return s;
  // Otherwise the first non-empty family name made of ASCII alone is taken, whatever its platform
  // or language.
  for (const auto& rec : recs) {
    if (rec.name_id != 1) continue;
    auto s = decode(rec);
    if (s && !s->empty() && std::all_of(s->begin(), s->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return s;
  }
  return std::nullopt;
}

// Turns a possibly localized family name into the English one stored in the font file. Each
// failure on the way returns the given name, so callers need no error path.
std::string resolve_font_for_resolve(const std::string& family) {
  FcConfig* config = fc().complete ? fc().FcInitLoadConfigAndFonts() : nullptr;
  if (!config) return family;
  FcPattern* pat = fc().FcPatternCreate();
  fc().FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcObjectSet* os = fc().FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr);
  FcFontSet* set = fc().FcFontList(config, pat, os);
  // Copied out as a string because the pattern that owns the path is destroyed before the file is
  // opened.
  std::string file;
  if (set && set->nfont > 0) {
    FcChar8* f = nullptr;
    if (fc().FcPatternGetString(set->fonts[0], FC_FILE, 0, &f) == FcResultMatch && f) file = reinterpret_cast<const char*>(f);
  }
  if (set) fc().FcFontSetDestroy(set);
  fc().FcObjectSetDestroy(os);
  fc().FcPatternDestroy(pat);
  fc().FcConfigDestroy(config);
  if (file.empty()) return family;
  std::ifstream in(file, std::ios::binary);
  if (!in) return family;
  // Font files run to a few tens of MB; beyond a bound far above them the local name stands.
  constexpr std::size_t kMaxFontBytes = std::size_t{256} << 20;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // Checked before reading, so an oversized file is not loaded at all.
  if (ec || size > kMaxFontBytes) return family;
  std::string bytes;
  char buf[65536];
  // The last short read sets the fail state but still delivers bytes. A file of 70000 bytes comes
  // as 65536 and then 4464, and the gcount test keeps that tail.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    // Repeated while reading, since the file may grow after its size was taken.
    if (bytes.size() > kMaxFontBytes) return family;
  }
  return english_family_name(bytes).value_or(family);
}

// Accepts six characters after any number of leading # signs and scales each pair to 0..1:
// "FF8000" gives 1, 128/255 and 0.
std::optional<RgbColor> RgbColor::from_hex(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  auto digit = common::hex_digit;
  double v[3];
  for (int i = 0; i < 3; ++i) {
    char a = text[i * 2], b = text[i * 2 + 1];
    int n;
    // A plus sign followed by one digit counts as that digit, so "+A" is 10, while "A+" is
    // refused.
    if (a == '+') {
      n = digit(b);
    } else {
      int x = digit(a), y = digit(b);
      n = (x < 0 || y < 0) ? -1 : x * 16 + y;
    }
    if (n < 0) return std::nullopt;
    v[i] = n / 255.0;
  }
  return RgbColor{v[0], v[1], v[2]};
}

}  // namespace resolve_client::textplus

namespace resolve_client::lua {
// Builds a double-quoted Lua literal, escaping quotes, backslashes and control bytes below 32.
// Other bytes, UTF-8 included, pass unchanged.
std::string lua_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32) {
          char buf[8];
          // Lua reads up to three decimal digits after the backslash, so the number is padded:
          // byte 1 followed by the character 2 must become \0012, as \12 would mean byte 12.
          std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}
}  // namespace resolve_client::lua
