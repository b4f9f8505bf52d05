/*
 * Reads Nikon's tag list into a NikonMeta. read_nctg steps through the big-endian entries and
 * passes each one to set_tag_val, which picks the decoder for the tag: lens specification, ISO
 * information or picture control. A decoder checks type and length itself and gives no value when
 * they do not fit, so one bad entry leaves its own field empty without ending the read.
 */
#include "media_metadata/maker_records/nikon.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "../log.hpp"
#include "../text.hpp"

namespace media_metadata::metadata {

namespace {

constexpr const char* kNikonTarget = "media_metadata::mp4::box::ncdt";

// Bytes per element for a type number. Zero means the type is unknown, and read_nctg relies on
// that to stop.
std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// Does no bounds check: the caller must know that four bytes are there from `at`.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

// Shortest decimal text that reads back as the same double.
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Whole numbers lose their decimals and others keep one: 24.0 gives "24" and 2.8 gives "2.8". An
// infinity or not-a-number, as left by a zero denominator, gives "?".
std::string lens_number(double v) {
  if (!std::isfinite(v)) return "?";
  if (v - std::trunc(v) < 1e-9) return shortest(v);
  return fmt::format("{:.1f}", v);
}

// 70 and 200 form a range; 50 and 50 do not, nor does any finite start with an end of 0. A
// non-finite end counts as a range so that the unknown part still shows as "?".
bool is_range(double a, double b) {
  return !std::isfinite(b) || !std::isfinite(a) || (b != 0.0 && std::fabs(b - a) >= 2.220446049250313e-16);
}

// Fixed-width fields are padded with NULs, which would otherwise stay in the string.
std::string trimmed_text(std::span<const std::uint8_t> b) {
  std::string s = detail::utf8_lossy(b);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The 12-byte minimum covers the highest index read below, 11.
std::optional<ISOInfo> iso_info(const NctgValue& v) {
  if (v.type != 7 || v.bytes.size() < 12) return std::nullopt;
  const auto& b = v.bytes;
  auto iso = [](std::uint8_t x) {
    // Twelve steps double the value: 60 gives 100 * 2^0 = 100, and 72 gives 200.
    double n = 100.0 * std::pow(2.0, x / 12.0 - 5.0);
    return fmt::format("{}", static_cast<std::int64_t>(std::round(n)));
  };
  ISOInfo i;
  i.iso = iso(b[0]);
  i.iso_expansion = decode_iso_expansion(static_cast<std::uint16_t>((b[4] << 8) | b[5]));
  i.iso2 = iso(b[6]);
  i.iso_expansion2 = decode_iso_expansion(static_cast<std::uint16_t>((b[10] << 8) | b[11]));
  return i;
}

// Reads fixed offsets that hold only for versions beginning with "03". The highest index used is
// 73, hence the minimum of 74 bytes; a new field further on must raise it.
std::optional<PictureControlData> picture_control(const NctgValue& v) {
  const auto& b = v.bytes;
  if (v.type != 7 || b.size() < 74 || b[0] != '0' || b[1] != '3') return std::nullopt;
  std::span<const std::uint8_t> s(b);
  PictureControlData p;
  p.picture_control_version = detail::utf8_lossy(s.subspan(0, 4));
  p.picture_control_name = trimmed_text(s.subspan(8, 20));
  p.picture_control_base = trimmed_text(s.subspan(28, 20));
  switch (b[54]) {
    case 0: p.picture_control_adjust = "Default Settings"; break;
    case 1: p.picture_control_adjust = "Quick Adjust"; break;
    case 2: p.picture_control_adjust = "Full Control"; break;
    default: p.picture_control_adjust = "unknown"; break;
  }
  // With no fallback given, a byte of 0x80 leaves the field without a value. The same holds for
  // the calls below.
  p.picture_control_quick_adjust = decode_picture_control_value(b[55], std::nullopt);
  p.sharpness = decode_picture_control_value(b[57], std::nullopt);
  p.mid_range_sharpness = decode_picture_control_value(b[59], std::nullopt);
  p.clarity = decode_picture_control_value(b[61], std::nullopt);
  p.contrast = decode_picture_control_value(b[63], std::nullopt);
  p.brightness = decode_picture_control_value(b[65], std::nullopt);
  p.saturation = decode_picture_control_value(b[67], std::nullopt);
  p.hue = decode_picture_control_value(b[69], std::nullopt);
  static const std::pair<std::uint8_t, const char*> filters[] = {
      {0x80, "Off"}, {0x81, "Yellow"}, {0x82, "Orange"}, {0x83, "Red"}, {0x84, "Green"}, {0xFF, "n/a"}};
  // A byte that is not in the table leaves the field as it was, here and for toning below.
  for (auto [k, n] : filters)
    if (b[71] == k) p.filter_effect = n;
  static const std::pair<std::uint8_t, const char*> toning[] = {
      {0x80, "B&W"},   {0x81, "Sepia"},      {0x82, "Cyanotype"}, {0x83, "Red"},         {0x84, "Yellow"},
      {0x85, "Green"}, {0x86, "Blue-green"}, {0x87, "Blue"},      {0x88, "Purple-blue"}, {0x89, "Red-purple"},
      {0xFF, "n/a"}};
  for (auto [k, n] : toning)
    if (b[72] == k) p.toning_effect = n;
  p.toning_saturation = decode_picture_control_value(b[73], std::nullopt);
  return p;
}

}  // namespace

// Both ranges are tied to the table lengths: 0x0101 is index 0, "Hi 0.3", and 0x0114 is index 19,
// "Hi 5.0". Change a table and its bounds together.
std::string decode_iso_expansion(std::uint16_t code) {
  static const char* hi[] = {"Hi 0.3", "Hi 0.5", "Hi 0.7", "Hi 1.0", "Hi 1.3", "Hi 1.5", "Hi 1.7",
                             "Hi 2.0", "Hi 2.3", "Hi 2.5", "Hi 2.7", "Hi 3.0", "Hi 3.3", "Hi 3.5",
                             "Hi 3.7", "Hi 4.0", "Hi 4.3", "Hi 4.5", "Hi 4.7", "Hi 5.0"};
  static const char* lo[] = {"Lo 0.3", "Lo 0.5", "Lo 0.7", "Lo 1.0"};
  if (code == 0) return "Off";
  if (code >= 0x0101 && code <= 0x0114) return hi[code - 0x0101];
  if (code >= 0x0201 && code <= 0x0204) return lo[code - 0x0201];
  return fmt::format("Unknown (0x{:x})", code);
}

// The four special bytes come first; the rest are quarter steps around 128, so 0x84 gives "1.00"
// and 0x7C gives "-1.00". What 0x80 means is left to the caller through the fallback.
std::optional<std::string> decode_picture_control_value(std::uint8_t b, std::optional<std::string> fallback) {
  switch (b) {
    case 0x00: return "Auto";
    case 0x01: return "User";
    case 0x80: return fallback;
    case 0xFF: return "n/a";
    default: return fmt::format("{:.2f}", (static_cast<double>(b) - 128.0) / 4.0);
  }
}

// Four rationals, shortest and longest focal length and then the two apertures, become one text:
// 24, 70, 2.8, 2.8 gives "24-70mm f/2.8".
Result<std::string> format_lens_spec(const NctgValue& v) {
  if (v.type != 5) return fail(error::Error::invalid_data("not lens spec"));
  // The smaller of the declared and the held number counts, so the reads below stay inside the
  // bytes. Values after the fourth are ignored.
  std::size_t n = std::min<std::size_t>(v.count, v.bytes.size() / 8);
  if (n < 4) return fail(error::Error::invalid_data("lens spec 需要 4 个值"));
  double x[4];
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint32_t num = be32(v.bytes, i * 8), den = be32(v.bytes, i * 8 + 4);
    // Dividing as doubles keeps a zero denominator from trapping; the infinity or not-a-number is
    // written as "?".
    x[i] = static_cast<double>(num) / static_cast<double>(den);
  }
  std::string s = lens_number(x[0]);
  if (is_range(x[0], x[1])) s += "-" + lens_number(x[1]);
  s += "mm f/" + lens_number(x[2]);
  if (is_range(x[2], x[3])) s += "-" + lens_number(x[3]);
  return s;
}

// A repeated tag replaces the earlier value, even with no value when the later entry does not
// decode.
void set_tag_val(NikonMeta& m, std::uint32_t tag, const NctgValue& v) {
  switch (tag) {
    case 0x0110A432: {
      auto t = format_lens_spec(v);
      m.lens_info = t ? std::optional<std::string>(*t) : std::nullopt;
      break;
    }
    case 0x02000084: {
      auto t = format_lens_spec(v);
      m.lens = t ? std::optional<std::string>(*t) : std::nullopt;
      break;
    }
    case 0x02000025: m.iso_info = iso_info(v); break;
    case 0x02000023: m.picture_control_data = picture_control(v); break;
    default:
      MM_TRACE(kNikonTarget, "Unknown tag 0x{:x}: type {} count {}", tag, v.type, v.count);
      break;
  }
}

// Each entry is a 4-byte tag, a 2-byte type, a 2-byte count and the data, with no padding between
// entries. What was read before a stop is kept.
NikonMeta read_nctg(std::span<const std::uint8_t> p) {
  NikonMeta m;
  std::size_t pos = 0;
  // pos never passes p.size(), so this unsigned subtraction cannot wrap.
  while (p.size() - pos >= 8) {
    std::uint32_t tag = be32(p, pos);
    NctgValue v;
    v.type = static_cast<std::uint16_t>((p[pos + 4] << 8) | p[pos + 5]);
    v.count = static_cast<std::uint16_t>((p[pos + 6] << 8) | p[pos + 7]);
    pos += 8;
    std::size_t size = type_size(v.type) * v.count;
    // The length of an unknown type cannot be worked out, so the next entry cannot be found
    // either.
    if (type_size(v.type) == 0 || size > p.size() - pos) break;  // an unknown type or a cut list ends the read
    v.bytes.assign(p.begin() + static_cast<std::ptrdiff_t>(pos), p.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    set_tag_val(m, tag, v);
  }
  return m;
}

}  // namespace media_metadata::metadata
