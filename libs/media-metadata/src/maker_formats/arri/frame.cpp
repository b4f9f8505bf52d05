/*
 * Decodes per-frame camera metadata from big-endian data in three carriers: an MXF frame element,
 * a run of KLV sets, and an admd atom inside an MP4 sample. The first and last narrow their input
 * to a block of at least 256 bytes for parse_arri_dynamic_block, while the KLV path walks labelled
 * items and lets apply_item set one field at a time. Data that is too short leaves optional fields
 * empty; errors come from the file access in read_admd_payload and read_admd_frame. The byte
 * helpers do no bounds checks, so each parser tests sizes before it reads.
 */
#include <cmath>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "common/result.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/smpte/klv.hpp"
#include "media_metadata/smpte/metadata_visitor.hpp"
#include "words.hpp"

namespace media_metadata::maker_formats::arri {

namespace {
using Bytes = std::span<const std::uint8_t>;

std::uint32_t be32(Bytes b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::int32_t bei32(Bytes b, std::size_t at) { return static_cast<std::int32_t>(be32(b, at)); }
float bef32(Bytes b, std::size_t at) {
  std::uint32_t v = be32(b, at);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
// The top values are markers, not apertures. Anything below 0x80000000 is a linear reading, and
// the rest of the upper half gives nullopt. apply_item draws the same borders on a signed value,
// where the two markers read as -3 and -2.
std::optional<ArriIris> iris_of(std::uint32_t v) {
  if (v == 0xFFFFFFFDu) return ArriIris::near_close();
  if (v == 0xFFFFFFFEu) return ArriIris::closed();
  if (v < 0x80000000u) return ArriIris::linear(v);
  return std::nullopt;
}
std::optional<ArriRational> reduced(std::int32_t num, std::int32_t den) {
  // Requiring both terms to be positive also keeps the divisor g nonzero. For 2 and 96 the gcd is
  // 2, so the result is 1/48.
  if (num < 1 || den < 1) return std::nullopt;
  auto n = static_cast<std::uint32_t>(num), d = static_cast<std::uint32_t>(den);
  std::uint32_t g = std::gcd(n, d);
  return ArriRational{n / g, d / g};
}
bool arri_label(Bytes l) { return l[8] == 0x0E && l[9] == 0x17 && l[10] == 0x01 && l[11] == 0x02; }

// Group and item together pick the field, and unknown pairs are ignored. Cases that assign
// directly store nullopt when the value is too short, so a later short item clears what an earlier
// one set.
void apply_item(ArriFrameMetadata& f, std::uint8_t group, std::uint8_t item, Bytes v) {
  const bool w4 = v.size() >= 4;
  auto f32_or = [&]() -> std::optional<double> { return w4 ? std::optional<double>(bef32(v, 0)) : std::nullopt; };
  auto i32_if = [&](auto ok) -> std::optional<std::int32_t> {
    if (!w4) return std::nullopt;
    std::int32_t x = bei32(v, 0);
    return ok(x) ? std::optional(x) : std::nullopt;
  };
  // The raw integer is in thousandths: 50000 becomes 50.0. Zero and negative values give nullopt.
  auto positive_mm = [&]() -> std::optional<double> {
    auto x = i32_if([](std::int32_t a) { return a > 0; });
    return x ? std::optional(*x / 1000.0) : std::nullopt;
  };
  // Negative values are rejected before the cast, otherwise -1 would turn into 4294967295.
  auto counter = [&]() -> std::optional<std::uint32_t> {
    auto x = i32_if([](std::int32_t a) { return a >= 0; });
    return x ? std::optional(static_cast<std::uint32_t>(*x)) : std::nullopt;
  };
  if (group == 0x0C) {
    switch (item) {
      case 1: f.x_coordinate = f32_or(); break;
      case 2: f.y_coordinate = f32_or(); break;
      case 3: f.tilt = f32_or(); break;
      case 4: f.roll = f32_or(); break;
      case 5: f.z_coordinate = f32_or(); break;
      case 6: f.coordinate_reference_system = decode_utf16_text(v); break;
      case 7: f.pan = f32_or(); break;
      default: break;
    }
  } else if (group == 0x0D) {
    switch (item) {
      case 1:
        if (w4) {
          // -1 stands for infinity and a positive value is taken as millimetres. Zero or another
          // negative value leaves the field as it was.
          std::int32_t d = bei32(v, 0);
          if (d == -1) f.focus_distance = ArriDistance::infinity();
          else if (d > 0) f.focus_distance = ArriDistance::millimeters(d);
        }
        break;
      case 2:
        // This item yields to a distance that is already set, whereas item 1 overwrites one, so
        // item 1 wins in either order. The factor turns thousandths of an inch into millimetres:
        // 1000 becomes 25.4.
        if (!f.focus_distance && w4) {
          std::int32_t d = bei32(v, 0);
          if (d == -1) f.focus_distance = ArriDistance::infinity();
          else if (d > 0) f.focus_distance = ArriDistance::millimeters(d * 0.0254);
        }
        break;
      case 3: {
        // Resetting first means that a short or unrecognised value clears an earlier iris instead
        // of leaving it stale.
        f.iris.reset();
        if (!w4) break;
        std::int32_t x = bei32(v, 0);
        if (x == -3) f.iris = ArriIris::near_close();
        else if (x == -2) f.iris = ArriIris::closed();
        else if (x >= 0) f.iris = ArriIris::linear(static_cast<std::uint32_t>(x));
        break;
      }
      case 4: f.entrance_pupil_offset_mm = positive_mm(); break;
      case 5: f.focal_length_mm = positive_mm(); break;
      case 6: f.effective_focal_length_mm = positive_mm(); break;
      case 7: f.lens_scale_raw_encoder_focus = counter(); break;
      case 8: f.lens_motor_raw_encoder_focus = counter(); break;
      case 9: f.lens_scale_raw_encoder_iris = counter(); break;
      case 10: f.lens_motor_raw_encoder_iris = counter(); break;
      case 11: f.lens_scale_raw_encoder_focal_length = counter(); break;
      case 12: f.lens_motor_raw_encoder_focal_length = counter(); break;
      case 13: f.optical_image_stabilization = v.empty() ? std::nullopt : std::optional<bool>(v[0] != 0); break;
      default: break;
    }
  } else if (group == 0x0E) {
    switch (item) {
      case 1: f.exposure_time = v.size() >= 8 ? reduced(bei32(v, 0), bei32(v, 4)) : std::nullopt; break;
      case 2: f.averaged_frames = w4 ? std::optional(be32(v, 0)) : std::nullopt; break;
      case 3: f.exposure_index = w4 ? std::optional(be32(v, 0)) : std::nullopt; break;
      case 4: f.nd_filter_index = v.size() >= 2 ? std::optional<std::uint32_t>(be16(v, 0)) : std::nullopt; break;
      case 5: {
        f.color_temperature.reset();
        if (v.size() >= 2)
          if (std::uint16_t k = be16(v, 0); k >= 2000 && k <= 11000) f.color_temperature = k;
        break;
      }
      case 6: {
        f.white_balance_tint.reset();
        if (w4)
          if (float t = bef32(v, 0); std::isfinite(t) && std::fabs(t) <= 16.0f) f.white_balance_tint = t;
        break;
      }
      case 7: f.sensor_sample_rate = v.size() >= 8 ? reduced(bei32(v, 0), bei32(v, 4)) : std::nullopt; break;
      case 8: f.nd_filter_density = f32_or(); break;
      case 9: f.image_checksum = w4 ? std::optional(be32(v, 0)) : std::nullopt; break;
      default: break;
    }
  }
}
}  // namespace

// Reads a BER length at pos and moves pos past it. For 0x82 0x01 0x00 the result is 256 and pos
// grows by 3. On failure pos still moves, by one byte for an oversized count and otherwise to the
// end of b, so callers must test the result before they use pos.
std::optional<std::uint32_t> read_ber_length(Bytes b, std::size_t& pos) {
  if (pos >= b.size()) {
    pos = b.size();
    return std::nullopt;
  }
  std::uint8_t first = b[pos];
  if (first >= 0x80) {
    std::size_t n = first & 0x7Fu;
    if (n > 4) {
      ++pos;
      return std::nullopt;
    }
    // A lone 0x80 carries no length bytes; it is reported as length zero with one byte consumed.
    if (n == 0) {
      ++pos;
      return 0;
    }
    // pos is below b.size() here, so the subtraction cannot wrap.
    if (b.size() - pos - 1 < n) {
      pos = b.size();
      return std::nullopt;
    }
  }
  // The length itself is read by the KLV reader of the MXF code.
  io::MemReader r(b.subspan(pos));
  auto len = smpte::klv::BerLen::read(r);
  if (!len) {
    pos = b.size();
    return std::nullopt;
  }
  pos += static_cast<std::size_t>(len->field_size());
  return static_cast<std::uint32_t>(len->length());
}

std::optional<std::string> decode_utf16_text(Bytes bytes) { return smpte::metadata_visitor::decode_utf16_text(bytes); }

// Reads fixed offsets, the last one ending at 0xE8, so the single size check covers every access.
// Each field has its own unset or range test and stays empty when that fails.
ArriFrameMetadata parse_arri_dynamic_block(Bytes b) {
  ArriFrameMetadata f;
  if (b.size() < 256) return f;
  // The stored exposure is in microseconds and becomes 1 over a whole number: 20000 gives 1/50,
  // and 20833 gives 1/48 after truncation. The upper limit keeps the denominator from falling to
  // zero.
  if (std::uint32_t e = be32(b, 0x50); e >= 1 && e <= 1000000) f.exposure_time = ArriRational{1, 1000000 / e};
  if (std::uint32_t a = be32(b, 0x54); !unset_word(a) && a / 1000.0 <= 360) f.shutter_angle_deg = a / 1000.0;
  if (std::uint32_t r = be32(b, 0x60); !unset_word(r) && r / 1000.0 <= 1000) {
    // The rate is in thousandths: 23976 shares a factor of 8 with 1000 and becomes 2997/125.
    std::uint32_t g = std::gcd(r, 1000u);
    f.sensor_sample_rate = ArriRational{r / g, 1000 / g};
  }
  if (std::uint32_t d = be32(b, 0xA4); !unset_word(d)) f.focus_distance = ArriDistance::millimeters(d);
  if (std::uint32_t v = be32(b, 0xA8); !unset_word(v)) f.focal_length_mm = v / 1000.0;
  if (std::uint32_t v = be32(b, 0xAC); v != 0xFFFFFFFFu) f.iris = iris_of(v);
  auto enc = [&](std::size_t at, std::optional<std::uint32_t>& out) {
    if (std::uint16_t v = be16(b, at); v != 0xFFFF) out = v;
  };
  enc(0xB0, f.lens_motor_raw_encoder_focus);
  enc(0xB2, f.lens_scale_raw_encoder_focus);
  enc(0xB4, f.lens_motor_raw_encoder_focal_length);
  enc(0xB6, f.lens_scale_raw_encoder_focal_length);
  enc(0xB8, f.lens_motor_raw_encoder_iris);
  enc(0xBA, f.lens_scale_raw_encoder_iris);
  // Signed tenths of a degree: 0xFF9C is -100, so -10.0. The unset test must use the raw word,
  // because 0xFFFF would otherwise read as -0.1.
  if (std::uint16_t raw = be16(b, 0xE2); raw != 0xFFFF)
    if (double t = static_cast<std::int16_t>(raw) / 10.0; std::fabs(t) <= 90) f.tilt = t;
  if (std::uint16_t raw = be16(b, 0xE6); raw != 0xFFFF)
    if (double r = static_cast<std::int16_t>(raw) / 10.0; std::fabs(r) <= 180) f.roll = r;
  return f;
}

ArriFrameMetadata parse_arri_legacy_mxf_frame(Bytes v) {
  if (v.size() < 3) return {};
  std::size_t b = be16(v, 1);
  if (b >= 16 && v.size() >= b + 3) {
    // The 16-bit size at offset 1 covers a 16-byte key and what follows it. Skipping 3 + 16 bytes
    // leaves b - 16, and the check above ensures that this window fits in v.
    Bytes window = v.subspan(19, b - 16);
    std::size_t pos = 0;
    auto len = read_ber_length(window, pos);
    if (len && pos + *len <= window.size() && *len >= 4) {
      Bytes items = window.subspan(pos, *len);
      std::size_t q = 0;
      while (items.size() - q > 3) {
        std::size_t f = be16(items, q + 2);
        // Each item is a two-byte tag, a two-byte size and the value. Stopping when an item
        // overruns the rest keeps q within items, so the subtraction in the loop condition cannot
        // wrap.
        if (f + 4 > items.size() - q) break;
        if (items[q] == 0x82 && items[q + 1] == 0x00 && f >= 256) return parse_arri_dynamic_block(items.subspan(q + 4, f));
        q += 4 + f;
      }
    }
  }
  // Fallback when the walk finds no suitable item. Offset 27 is where a first item's value starts
  // if the length field takes four bytes: 3 + 16 + 4 + 4. The minimum of 283 leaves 256 bytes
  // after it.
  if (v.size() >= 283) return parse_arri_dynamic_block(v.subspan(27));
  return {};
}

ArriFrameMetadata parse_arri_supplemental_data(Bytes v) {
  ArriFrameMetadata f;
  if (v.size() < 18) return f;
  std::size_t p = 0;
  // The first test must stay first: p can jump past the end when a set declares too much, and
  // v.size() - p would then wrap. The size check above protects v.size() - 17 in the same way.
  while (p < v.size() - 17 && v.size() - p >= 16) {
    Bytes label = v.subspan(p, 16);
    if (!(label[0] == 0x06 && label[1] == 0x0E && label[2] == 0x2B && label[3] == 0x34)) break;
    std::size_t pos = p + 16;
    auto len = read_ber_length(v, pos);
    if (!len) break;
    std::size_t end = pos + *len;
    if (arri_label(label)) {
      std::uint8_t group = label[12];
      // A set may claim more bytes than v holds, so the item walk is clamped while end keeps the
      // declared value and finishes the outer loop.
      std::size_t value_end = std::min(end, v.size());
      std::size_t q = pos;
      while (q + 17 < value_end && v.size() - q >= 16) {
        Bytes item = v.subspan(q, 16);
        std::size_t ipos = q + 16;
        auto ilen = read_ber_length(v, ipos);
        if (!ilen || *ilen > v.size() - ipos) break;
        // The group comes from the enclosing set's label and the item number from the item's own
        // label. Items with another label are stepped over by their length.
        if (arri_label(item)) apply_item(f, group, item[13], v.subspan(ipos, *ilen));
        q = ipos + *ilen;
      }
    }
    p = end;
  }
  return f;
}

ArriFrameMetadata parse_arri_admd(Bytes payload) {
  if (payload.size() < 260) return {};
  // The block starts after a four-byte prefix, so offsets in parse_arri_dynamic_block are four
  // lower than offsets in the payload.
  return parse_arri_dynamic_block(payload.subspan(4, 256));
}

// Seven decoded digit pairs start at payload offset 0x40, hence the minimum of 71 bytes. The order
// is century, year, month, day, hour, minute, second: 20, 24, 3, 15 gives 2024-03-15. One
// undecodable byte rejects the whole time.
std::optional<std::string> parse_admd_creation_time(Bytes p) {
  if (p.size() < 71) return std::nullopt;
  std::uint8_t v[7];
  for (std::size_t i = 0; i < 7; ++i) {
    auto d = bcd(p[0x40 + i]);
    if (!d) return std::nullopt;
    v[i] = *d;
  }
  unsigned year = 100u * v[0] + v[1], month = v[2], day = v[3], hour = v[4], minute = v[5], second = v[6];
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1900 || year > 2999 || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

// The admd atom is expected directly after the sample's first atom, whose size g is read to step
// over it. An empty optional means that the sample has no such atom, while a failed read or seek
// is returned as an error.
Result<std::optional<std::vector<std::uint8_t>>> read_admd_payload(io::Reader& file, std::uint32_t frame) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  mp4::SampleLocation loc = TAVRIN_TRY(mp4::get_video_sample_size_and_offset(file, frame));
  TAVRIN_TRY_VOID(file.seek(loc.offset));
  std::uint32_t g = TAVRIN_TRY(io::be_u32(file));
  TAVRIN_TRY_VOID(io::skip(file, 4));
  if (g < 8 || g > loc.size) return Out{};
  // The second atom needs room for its own 8-byte header. The test above ensures g does not exceed
  // loc.size, so this cannot wrap.
  if (loc.size - g < 8) return Out{};
  TAVRIN_TRY_VOID(file.seek(loc.offset + g));
  std::uint32_t s = TAVRIN_TRY(io::be_u32(file));
  std::uint8_t type[4];
  TAVRIN_TRY_VOID(io::read_exact(file, type, 4));
  // The atom size includes its header, so a value below 8 would make s - 8 wrap to a huge length.
  if (s < 8 || std::memcmp(type, "admd", 4) != 0) return Out{};
  // The atom's size comes from the file: a bounded read, so a crafted size ends in the read error.
  auto payload = TAVRIN_TRY(io::read_declared_exact(file, s - 8));
  return Out{std::move(payload)};
}

Result<metadata::TimedMeta> read_admd_frame(const std::filesystem::path& path, std::uint32_t frame) {
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  auto payload = TAVRIN_TRY(read_admd_payload(file, frame));
  metadata::TimedMeta tm;
  // Without an admd atom data stays unset. A payload that is present but too short still sets it,
  // with empty frame metadata.
  if (payload) tm.data = metadata::TimedMetaData(parse_arri_admd(*payload));
  return tm;
}

// Matching ignores case, spaces and punctuation: "LogC-3" reduces to LOGC3 and yields "ARRI
// LogC3". The whole reduced text must equal a key, and text without a match is returned as it
// came.
std::string ilst_gamma_gamut(std::string_view text) {
  std::string reduced;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') reduced.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) reduced.push_back(c);
  }
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"AWG", "ARRI Wide Gamut 3"},           {"LOGC", "ARRI LogC3"},
      {"AWG3", "ARRI Wide Gamut 3"},          {"AWG4", "ARRI Wide Gamut 4"},
      {"LOGC3", "ARRI LogC3"},                {"LOGC4", "ARRI LogC4"},
      {"ARRILOGC", "ARRI LogC3"},             {"ARRILOGC3", "ARRI LogC3"},
      {"ARRILOGC4", "ARRI LogC4"},            {"WIDEGAMUT", "ARRI Wide Gamut 3"},
      {"ARRIWIDEGAMUT", "ARRI Wide Gamut 3"}, {"ARRIWIDEGAMUT3", "ARRI Wide Gamut 3"},
      {"ARRIWIDEGAMUT4", "ARRI Wide Gamut 4"},
  };
  for (const auto& [k, v] : kNames)
    if (reduced == k) return std::string(v);
  return std::string(text);
}

}  // namespace media_metadata::maker_formats::arri
