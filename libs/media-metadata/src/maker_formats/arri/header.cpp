/*
 * Decodes the little-endian header of an ARRIRAW file into clip metadata, frame metadata, timecode
 * and picture geometry. ari_read_metadata drives the work: it reads the header, checks magic and
 * byte order, runs the block, frame and timecode parsers over the same bytes, then copies their
 * results into the general metadata. parse_arri_legacy_binary_block fills only fields that are
 * still empty, so values already in the ArriMeta win. The small field helpers read fixed offsets
 * without checking sizes, which makes the size test in each public parser a precondition for them.
 */
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"

#include <cmath>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "words.hpp"

namespace media_metadata::maker_formats::arri {

namespace {
using Bytes = std::span<const std::uint8_t>;

std::uint32_t u32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
float f32(Bytes b, std::size_t at) {
  std::uint32_t v = u32(b, at);
  float f;
  std::memcpy(&f, &v, sizeof f);
  return f;
}
bool has_magic(Bytes b) {
  return b.size() >= 4 && (std::memcmp(b.data(), "ARRI", 4) == 0 || std::memcmp(b.data(), "CDXA", 4) == 0);
}
// The range from tab to carriage return covers all the ASCII control characters that count as
// white space.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}
template <class T>
void set_if_unset(std::optional<T>& field, std::optional<T> value) {
  if (!field && value) field = std::move(value);
}

std::optional<std::uint32_t> white_balance(Bytes h) {
  std::uint32_t v = u32(h, 0x5C);
  return v >= 1001 && v <= 19999 ? std::optional(v) : std::nullopt;
}
std::optional<double> tint(Bytes h) {
  float t = f32(h, 0x60);
  // The magnitude bound also rejects infinities.
  return !std::isnan(t) && std::fabs(t) < 100.0f ? std::optional<double>(t) : std::nullopt;
}
std::optional<std::uint32_t> exposure_index(Bytes h) {
  std::uint32_t v = u32(h, 0x74);
  return v >= 1 && v <= 99999 ? std::optional(v) : std::nullopt;
}
// The angle is stored in thousandths of a degree: 172800 gives 172.8. Zero and anything above 360
// give nullopt.
std::optional<double> shutter_angle(Bytes h) {
  std::uint32_t v = u32(h, 0x190);
  if (unset_word(v)) return std::nullopt;
  double a = v / 1000.0;
  return a > 0 && a <= 360 ? std::optional(a) : std::nullopt;
}

std::optional<std::string> creation_time(Bytes h) {
  std::uint8_t v[8];
  // Index 4 is skipped, so v[4] stays uninitialised and must not be read. The bytes run day,
  // month, year within the century, century, then second, minute, hour: 15, 3, 24, 20 gives
  // 2024-03-15.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 7}) {
    auto d = bcd(h[0x17C + i]);
    if (!d) return std::nullopt;
    v[i] = *d;
  }
  unsigned day = v[0], month = v[1], year = 100u * v[3] + v[2], second = v[5], minute = v[6], hour = v[7];
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1900 || year > 2999 || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

// The four bytes shown as a quoted, escaped string.
std::string quoted_magic(Bytes b) {
  std::string_view text(reinterpret_cast<const char*>(b.data()), 4);
  if (!common::valid_utf8(text)) return "\"???\"";
  std::string out = "\"";
  for (char c : text) {
    // Plain char may be signed, so bytes of a multi-byte UTF-8 character could compare as below
    // 0x20 and be escaped one by one. The unsigned copy lets them pass unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') out += fmt::format("\\{}", c);
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{{{:x}}}", u);
    else out += c;
  }
  return out + "\"";
}
}  // namespace

// Reads a fixed-width text field up to its first non-printable byte, such as a terminating NUL,
// and trims it. A field that starts with such a byte or holds only spaces counts as absent.
std::optional<std::string> read_fixed_ascii(Bytes block, std::size_t offset, std::size_t width) {
  // The offset is tested first so that the subtraction cannot wrap, and offset + width cannot
  // overflow in the loop below.
  if (offset > block.size() || width > block.size() - offset || width == 0) return std::nullopt;
  if (block[offset] < 0x20 || block[offset] > 0x7E) return std::nullopt;
  std::size_t end = offset;
  while (end < offset + width && block[end] >= 0x20 && block[end] <= 0x7E) ++end;
  std::string t = trim(std::string_view(reinterpret_cast<const char*>(block.data() + offset), end - offset));
  if (t.empty()) return std::nullopt;
  return t;
}

void parse_arri_legacy_binary_block(Bytes b, ArriMeta& m) {
  // The highest byte read below is at 0x6B7, so 1792 bytes cover all the fixed offsets. A block
  // that fails this test leaves m untouched.
  if (b.size() < 1792 || !has_magic(b)) return;
  set_if_unset(m.color_temperature, white_balance(b));
  set_if_unset(m.white_balance_tint, tint(b));
  set_if_unset(m.exposure_index, exposure_index(b));
  if (u32(b, 0xBC) == 2) {
    set_if_unset(m.gamma, std::optional<std::string>("ARRI LogC3"));
    set_if_unset(m.gamut, std::optional<std::string>("ARRI Wide Gamut 3"));
    set_if_unset(m.white_point, std::optional<std::string>("D65"));
  }
  if (!m.lens_squeeze_factor && u32(b, 0xC4) != 0xFFFFFFFFu) {
    float s = f32(b, 0xC4);
    // Only a ratio whose tenths fit the integer is converted; a float reaches 3.4e38.
    const double tenths = std::isfinite(s) ? std::round(static_cast<double>(s) * 10.0) : 0.0;
    if (s > 0 && tenths < 0x1p64) {
      auto t = static_cast<std::uint64_t>(tenths);
      if (t != 0) {
        // The factor is kept to one decimal as a reduced fraction: 1.3 gives 13 tenths and
        // "13/10", 2.0 gives 20 and "2/1". A ratio that rounds to zero tenths is left unset.
        std::uint64_t g = std::gcd(t, std::uint64_t{10});
        m.lens_squeeze_factor = fmt::format("{}/{}", t / g, 10 / g);
      }
    }
  }
  if (std::uint16_t v = u16(b, 0x388); v != 0xFFFF) set_if_unset(m.nd_filter_index, std::optional<std::uint32_t>(v));
  if (std::uint16_t v = u16(b, 0x38A); v != 0xFFFF) set_if_unset(m.nd_filter_density, std::optional<double>(v / 1000.0));
  set_if_unset(m.look_filename, read_fixed_ascii(b, 0xCC, 24));
  if (!m.color_filter_array_layout) {
    std::string cfa;
    // The four letters are read from the highest address down, so bytes G, B, R, G become "GRBG".
    // Any other character rejects the whole layout.
    for (std::size_t at : {0x13F, 0x13E, 0x13D, 0x13C}) cfa += static_cast<char>(b[at]);
    if (cfa.find_first_not_of("RGB") == std::string::npos) m.color_filter_array_layout = cfa;
  }
  if (u32(b, 0x140) == 0x01020104u) set_if_unset(m.sensor_name, std::optional<std::string>("ALEV III A2X"));
  if (std::uint32_t v = u32(b, 0x170); !unset_word(v))
    set_if_unset(m.camera_serial_number, std::optional<std::string>(std::to_string(v)));
  set_if_unset(m.camera_index, read_fixed_ascii(b, 0x178, 4));
  if (!m.clip_creation_time) m.clip_creation_time = creation_time(b);
  set_if_unset(m.shutter_angle_deg, shutter_angle(b));
  if (std::uint32_t v = u32(b, 0x1A0); v != 0 && v <= 1000000) set_if_unset(m.sensor_fps, std::optional(v / 1000.0));
  // One word holds two values: the top bit is the drop-frame flag and the low 31 bits are the rate
  // in thousandths. 0x80007512 gives 29970, so 29.97 with drop-frame and a timebase of 2997/100.
  std::uint32_t word = u32(b, 0x1B0);
  std::uint32_t r = word & 0x7FFFFFFFu;
  if (r > 0 && r <= 1000000) {
    set_if_unset(m.project_fps, std::optional(r / 1000.0));
    set_if_unset(m.dropframe, std::optional<bool>((word & 0x80000000u) != 0));
    std::uint32_t g = std::gcd(r, 1000u);
    set_if_unset(m.timebase, std::optional(fmt::format("{}/{}", r / g, 1000 / g)));
  }
  // The bound keeps the cast within the values 0 to 2.
  if (std::uint32_t u = u32(b, 0x374); u <= 2)
    set_if_unset(m.lens_distance_unit, std::optional(static_cast<ArriDistanceUnit>(u)));
  if (std::uint32_t e = u32(b, 0x18C); e >= 1 && e <= 1000000)
    set_if_unset(m.shutter, std::optional(fmt::format("1/{}", 1000000 / e)));
  set_if_unset(m.medium_serial_number, read_fixed_ascii(b, 0x248, 32));
  set_if_unset(m.medium_type, read_fixed_ascii(b, 0x2A4, 32));
  set_if_unset(m.camera_software_version, read_fixed_ascii(b, 0x2E0, 24));
  if (!m.camera_model)
    if (auto model = read_fixed_ascii(b, 0x2F8, 32))
      m.camera_model = model->size() >= 4 && model->compare(0, 4, "ARRI") == 0 ? *model : "ARRI " + *model;
  set_if_unset(m.lens_model, read_fixed_ascii(b, 0x398, 32));
  set_if_unset(m.reel_name, read_fixed_ascii(b, 0x4F8, 32));
  set_if_unset(m.director, read_fixed_ascii(b, 0x518, 32));
  set_if_unset(m.cinematographer, read_fixed_ascii(b, 0x538, 32));
  set_if_unset(m.production, read_fixed_ascii(b, 0x558, 32));
  set_if_unset(m.production_company, read_fixed_ascii(b, 0x578, 32));
  set_if_unset(m.clip_name, read_fixed_ascii(b, 0x698, 32));
  // The text is a list of key and value pairs split by semicolons. "A: 1:2; note" gives one pair,
  // A with "1:2", because only the first colon separates and a piece without a colon is dropped.
  if (m.user_info.empty())
    if (auto text = read_fixed_ascii(b, 0x598, 256)) {
      std::string_view rest = *text;
      while (true) {
        auto semi = rest.find(';');
        std::string piece = trim(rest.substr(0, semi));
        if (!piece.empty())
          if (auto colon = piece.find(':'); colon != std::string::npos)
            m.user_info.push_back({trim(std::string_view(piece).substr(0, colon)),
                                   trim(std::string_view(piece).substr(colon + 1))});
        // The last piece has no semicolon; find then returned npos, for which substr took the
        // whole rest.
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    }
}

// Reads the values of this one frame from the header. The magic is not tested here;
// ari_read_metadata does so before the call.
ArriFrameMetadata parse_ari_frame_metadata(Bytes h) {
  ArriFrameMetadata f;
  if (h.size() < kAriHeaderSize) return f;
  f.color_temperature = white_balance(h);
  f.white_balance_tint = tint(h);
  f.exposure_index = exposure_index(h);
  if (std::uint16_t v = u16(h, 0x388); v != 0xFFFF) f.nd_filter_index = v;
  if (std::uint16_t v = u16(h, 0x38A); v != 0xFFFF) f.nd_filter_density = v / 1000.0;
  // Microseconds become a fraction with numerator 1: 20000 gives 1/50. The range keeps the
  // division away from zero and the denominator at 1 or more.
  if (std::uint32_t e = u32(h, 0x18C); e >= 1 && e <= 1000000) f.exposure_time = ArriRational{1, 1000000 / e};
  f.shutter_angle_deg = shutter_angle(h);
  if (std::uint32_t r = u32(h, 0x1A0); !unset_word(r)) {
    std::uint32_t g = std::gcd(r, 1000u);
    f.sensor_sample_rate = ArriRational{r / g, 1000 / g};
  }
  if (std::uint32_t d = u32(h, 0x378); !unset_word(d))
    f.focus_distance = ArriDistance::millimeters(u32(h, 0x374) == 0 ? d * 0.0254 : static_cast<double>(d));
  if (std::uint32_t v = u32(h, 0x37C); !unset_word(v)) f.focal_length_mm = v / 1000.0;
  // Readings with the top bit set are not apertures. Two of them are named states, and the others
  // leave iris unset.
  std::uint32_t iris = u32(h, 0x384);
  if (iris == 0xFFFFFFFDu) f.iris = ArriIris::near_close();
  else if (iris == 0xFFFFFFFEu) f.iris = ArriIris::closed();
  else if (iris < 0x80000000u) f.iris = ArriIris::linear(iris);
  if (std::uint16_t v = u16(h, 0x3B8); v != 0xFFFF) f.lens_scale_raw_encoder_focus = v;
  if (std::uint16_t v = u16(h, 0x3BC); v != 0xFFFF) f.lens_scale_raw_encoder_focal_length = v;
  if (std::uint16_t v = u16(h, 0x3C0); v != 0xFFFF) f.lens_scale_raw_encoder_iris = v;
  return f;
}

// Four bytes from 0x1A8 hold frames, seconds, minutes and hours, one decimal digit per nibble. The
// last is at offset 427, hence the minimum of 428.
std::optional<metadata::Timecode> parse_ari_header_timecode(Bytes h) {
  if (h.size() < 428) return std::nullopt;
  auto digits = [&](std::size_t at, unsigned tens_mask) {
    // The mask strips the upper bits of the tens nibble so that they do not count as digits: with
    // mask 0x7, both 0x59 and 0xD9 give 59.
    return static_cast<unsigned>(((h[at] >> 4) & tens_mask) * 10 + (h[at] & 0x0F));
  };
  unsigned frames = digits(0x1A8, 0x3), seconds = digits(0x1A9, 0x7), minutes = digits(0x1AA, 0x7),
           hours = digits(0x1AB, 0x3);
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  metadata::Timecode t;
  t.time_address = fmt::format("{:02}:{:02}:{:02}:{:02}", hours, minutes, seconds, frames);
  t.frame = static_cast<std::uint16_t>(frames);
  t.hour = static_cast<std::uint8_t>(hours);
  t.min = static_cast<std::uint8_t>(minutes);
  t.sec = static_cast<std::uint8_t>(seconds);
  return t;
}

std::optional<std::uint8_t> hde_sample_size(Bytes b) {
  if (b.size() < 4) return std::nullopt;
  std::optional<std::size_t> at;
  // The tag must lie wholly within the first 256 bytes, and the first match is the one used.
  for (std::size_t i = 0; i + 4 <= std::min<std::size_t>(b.size(), 256); ++i)
    if (std::memcmp(b.data() + i, "HDE0", 4) == 0) {
      at = i;
      break;
    }
  if (!at) return std::nullopt;
  Bytes s = b.subspan(*at);
  if (s.size() < 13 || s[4] != 1 || s[10] == 0) return std::nullopt;
  // The first entry's sample size at offset 22 is read before the loop, so its presence must be
  // known here.
  if (s.size() < 23) return std::nullopt;
  std::size_t n = s[10];
  std::uint8_t size = s[22];
  // Entries are 10 bytes apart, and entry k ends at 22 + 10 * k, where its sample size lies. The
  // result exists only if each entry has two nonzero words and the same size, between 1 and 16.
  for (std::size_t k = 0; k < n; ++k) {
    if (s.size() < 23 + 10 * k) return std::nullopt;
    if (u32(s, 14 + 10 * k) == 0 || u32(s, 18 + 10 * k) == 0) return std::nullopt;
    std::uint8_t bits = s[22 + 10 * k];
    if (k == 0 && (bits < 1 || bits > 16)) return std::nullopt;
    if (bits != size) return std::nullopt;
  }
  return size;
}

Result<metadata::Metadata> ari_read_metadata(io::Reader& r) {
  std::vector<std::uint8_t> header(kAriHeaderSize);
  TAVRIN_TRY_VOID(io::read_exact(r, header.data(), header.size()));
  Bytes h(header);
  if (!has_magic(h)) return fail(error::Error::unsupported("Not an ARRIRAW file (magic: " + quoted_magic(h) + ")"));
  // On disk this marker is the byte sequence 12 34 56 78, read here as little-endian.
  if (u32(h, 4) != 0x78563412u) return fail(error::Error::unsupported("Unsupported ARRIRAW byte order"));
  bool hde = std::memcmp(h.data(), "CDXA", 4) == 0;
  ArriMeta meta;
  parse_arri_legacy_binary_block(h, meta);
  // The limit of 19999 also keeps the later narrowing to 16 bits lossless.
  if (std::uint32_t w = u32(h, 0x14); !meta.stored_width && w >= 1 && w <= 19999) meta.stored_width = w;
  if (std::uint32_t v = u32(h, 0x18); !meta.stored_height && v >= 1 && v <= 19999) meta.stored_height = v;
  if (std::uint32_t v = u32(h, 0x380); !meta.lens_serial_number && !unset_word(v)) meta.lens_serial_number = std::to_string(v);
  std::optional<std::uint8_t> bit_depth;
  if (hde)
    if (auto more = io::read_declared(r, 2048)) bit_depth = hde_sample_size(*more);
  ArriFrameMetadata frame = parse_ari_frame_metadata(h);
  if (!meta.exposure_index) meta.exposure_index = frame.exposure_index;
  if (!meta.shutter && frame.exposure_time)
    meta.shutter = fmt::format("{}/{}", frame.exposure_time->numerator, frame.exposure_time->denominator);
  // The project rate takes precedence, and the sensor rate stands in when it is missing. The same
  // value serves the video frame rate and the timecode description.
  std::optional<double> rate = meta.project_fps ? meta.project_fps : meta.sensor_fps;
  auto tc = parse_ari_header_timecode(h);

  metadata::Metadata m;
  std::string format = hde ? "ARRIRAW HDE" : "ARRIRAW";
  m.general.format = format;
  if (meta.clip_creation_time) {
    auto t = metadata::Datetime::parse(*meta.clip_creation_time);
    if (t && t->kind == metadata::Datetime::Kind::WithoutOffset) m.general.create_time = *t;
  }
  m.video.codec = meta.video_codec ? *meta.video_codec : format;
  if (rate) m.video.frame_rate = checked::frame_rate(*rate);
  if (meta.stored_width) m.video.width = static_cast<std::uint16_t>(*meta.stored_width);
  if (meta.stored_height) m.video.height = static_cast<std::uint16_t>(*meta.stored_height);
  m.video.gamma = meta.gamma;
  m.video.color_gamut = meta.gamut;
  if (bit_depth) m.video.bit_depth = *bit_depth;
  metadata::Device& d = m.device_mut();
  d.manufacturer = "ARRI";
  d.model = meta.camera_model;
  d.firmware = meta.camera_software_version;
  d.serial_no = meta.camera_serial_number;
  d.lens_model = meta.lens_model;
  d.lens_serial_no = meta.lens_serial_number;
  if (tc) m.timecode = metadata::TimecodeDescription{rate, tc};
  m.timed_meta = metadata::TimedMeta{tc, metadata::TimedMetaData(frame)};
  // This moves meta away, so everything copied from it must be read before this point.
  m.maker = metadata::MakerMeta(std::move(meta));
  m.maker_kind = metadata::Manufacturers::ARRI;
  return m;
}

// Extracts picture geometry without a full parse. The size test covers the word at 0x9DC, the
// furthest one read.
std::optional<ArriHeaderGeometry> arriraw_header_dimensions(Bytes h) {
  if (h.size() < 2560) return std::nullopt;
  if (std::memcmp(h.data(), "ARRI", 4) != 0 && std::memcmp(h.data(), "CDXA", 4) != 0) return std::nullopt;
  std::uint32_t noise = u32(h, 0x9DC);
  // An all-ones word here rejects the whole geometry, not just the noise reduction field.
  if (noise == 0xFFFFFFFFu) return std::nullopt;
  ArriHeaderGeometry g;
  auto& d = g.dims;
  // The header supplies one size for both: the sampled area equals the stored area and starts at
  // offset zero.
  d.stored_width = d.sampled_width = u32(h, 0x14);
  d.stored_height = d.sampled_height = u32(h, 0x18);
  d.sampled_x_offset = d.sampled_y_offset = 0;
  d.display_width = u32(h, 0x2C);
  d.display_height = u32(h, 0x30);
  // The display offsets are signed, so 0xFFFFFFFF means -1.
  d.display_x_offset = static_cast<std::int32_t>(u32(h, 0x24));
  d.display_y_offset = static_cast<std::int32_t>(u32(h, 0x28));
  g.clip_start_frame_number = u32(h, 0x1AC);
  g.camera_type = u32(h, 0x164);
  g.processing_generation = u32(h, 0xEC);
  g.noise_reduction_bits = noise;
  return g;
}

}  // namespace media_metadata::maker_formats::arri
