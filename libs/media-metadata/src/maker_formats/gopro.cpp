// GoPro's GPMF: the stream parser, element decoding, value texts, the tag table and the camera information.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "../log.hpp"
#include "common/civil_date.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "media_metadata/maker_records/gopro.hpp"

namespace media_metadata::maker_formats::gopro {

namespace {

// Turns a block of GPMF bytes into a tree of items, then turns those items into text and camera
// details. read_gopro_gpmd loads the bytes and hands them to parse_gpmf_items, which calls itself
// for containers and decodes leaf elements through read_scalar. The display functions work on the
// parsed values alone, choosing a layout by tag key and then by value shape. gpmf_camera_info
// walks the finished tree and keeps the first usable value for each field. Malformed data is not
// reported as an error: a level stops where it can't go on and keeps the items it already has.
constexpr const char* kGoproTarget = "media_metadata::maker_formats::gopro";
// Levels 0 to 7 are parsed; a call at level 8 returns an empty list. This bounds the recursion on
// input that nests containers without end.
constexpr std::uint8_t kMaxDepth = 8;

// GpmfTag::known returns a position in this table, so reordering rows changes its results. Keys
// are matched as packed four-byte codes and must be exactly four characters long.
constexpr std::pair<const char*, const char*> kTags[] = {
    {"DEVC", "Device"}, {"DVID", "Device/Track ID"}, {"DVNM", "Device name"}, {"STRM", "Nested Signal Stream"},
    {"STNM", "Stream name"}, {"RMRK", "Comments for any stream"}, {"SCAL", "Scaling factor (divisor)"},
    {"SIUN", "Standard Units (like SI)"}, {"UNIT", "Display units"}, {"TYPE", "Typedefs for complex structures"},
    {"TSMP", "Total Samples delivered"}, {"TIMO", "Time Offset"}, {"EMPT", "Empty payload count"},
    {"TICK", "Processing start time"}, {"TOCK", "Processing end time"}, {"VERS", "Metadata Version"},
    {"FMWR", "Firmware version"}, {"LINF", "Internal IDs"}, {"CINF", "Internal IDs"},
    {"CASN", "Camera Serial Number"}, {"MINF", "Camera model"}, {"MUID", "Media ID"}, {"CPID", "Capture Identifier"},
    {"CPIN", "Capture number in group"}, {"CMOD", "Camera Mode"}, {"MTYP", "Media type"}, {"HDRV", "HDR Video"},
    {"OREN", "Orientation"}, {"DZOM", "Digital Zoom enable"}, {"DZST", "Digital Zoom Setting"},
    {"SMTR", "Spot Meter"}, {"PRTN", "Protune Enabled"}, {"PTWB", "Protune White balance"},
    {"PTSH", "Protune Sharpness"}, {"PTCL", "Protune Color"}, {"EXPT", "Exposure Type"},
    {"PIMX", "Protune ISO Max"}, {"PIMN", "Protune ISO Min"}, {"PTEV", "Protune EV"},
    {"RATE", "Burst Rate, TimeWarp Rate, Timelapse Rate"}, {"SROT", "Sensor Read Out Time (in ms)"},
    {"EISE", "Electric Stabilization"}, {"EISA", "EIS Applied"}, {"HCTL", "In camera Horizon control"},
    {"AUPT", "Audio Protune"}, {"APTO", "Audio Protune Option"}, {"AUDO", "Audio Option"},
    {"AUBT", "Audio BlueTooth"}, {"PRJT", "Lens Projection"}, {"CDAT", "Creation Date/Time"},
    {"SCTM", "Schedule Capture Time"}, {"PRNA", "Preset IDs"}, {"PRNU", "Preset IDs"}, {"SCAP", "Schedule Capture"},
    {"CDTM", "Capture Delay Timer (in ms)"}, {"DUST", "Duration Settings"}, {"VRES", "Video Resolution"},
    {"VFPS", "Video Framerate ratio"}, {"HSGT", "Hindsight Settings"}, {"BITR", "Bitrate"}, {"MMOD", "Media Mod"},
    {"RAMP", "Speed Ramp Settings"}, {"TZON", "Time Zone offset in minutes"}, {"DZMX", "Digital Zoom amount"},
    {"CTRL", "Control Level"}, {"PWPR", "Power Profile"}, {"ORDP", "Orientation Data Present"},
    {"CLDP", "Classification Data Present"}, {"PIMD", "Protune ISO Mode"}, {"DNSC", "Denoise setting"},
    {"ABSC", "AutoBoost SCore"}, {"ZFOV", "Diagonal Field Of View"}, {"VFOV", "Visual FOV style"},
    {"PYCF", "Polynomial power"}, {"POLY", "Polynomial values"}, {"ZMPL", "Zoom scale normalization"},
    {"ARUW", "Aspect Ratio UnWarped"}, {"ARWA", "Aspect Ratio WArped"}, {"MXCF", "Mapping X mode"},
    {"MAPX", "Mapping X Coefficients"}, {"MYCF", "Mapping Y mode"}, {"MAPY", "Mapping Y Coefficients"},
    {"ISOG", "Image sensor gain"}, {"SHUT", "Exposure time"}, {"GPSU", "UTC time and data from GPS"},
    {"GPSF", "GPS Fix"}, {"GPSP", "GPS Precision - Dilution of Precision (DOP x100)"},
    {"ACCL", "3-axis accelerometer"}, {"GYRO", "3-axis gyroscope"}, {"STMP", "Microsecond timestamps"},
    {"MAGN", "Magnetometer"}, {"MNOR", "Magnetic North vector"}, {"OCNF", "Confidence in Magnetic North"},
    {"CSCT", "Compression Score Top (EAC Slice)"}, {"CSCB", "Compression Score Bottom (EAC Slice)"},
    {"ORIN", "Input Orientation"}, {"ORIO", "Output Orientation"}, {"TMPC", "Temperature"},
    {"FACE", "face boxes, smile and blink"}, {"FCNM", "Faces counted per frame"}, {"ISOE", "Sensor ISO"},
    {"ALLD", "Auto Low Light frame Duration"}, {"WBAL", "White Balance in Kelvin"},
    {"WRGB", "White Balance RGB gains"}, {"YAVG", "Luma (Y) Average over the frame"},
    {"HUES", "Predominant hues over the frame"}, {"UNIF", "Image uniformity"},
    {"SCEN", "Scene classifier in probabilities"}, {"CORI", "Camera ORIentation"}, {"IORI", "Image ORIentation"},
    {"GRAV", "GRAvity Vector"}, {"WNDM", "Wind Processing"}, {"MWET", "Microphone is WET"},
    {"AALP", "Audio Levels"}, {"DISP", "Disparity track (360 modes)"}, {"MSKP", "Main video frame SKiP"},
    {"LSKP", "Low res video frame SKiP"},
    {"GPS5", "latitude, longitude, altitude, 2D ground speed, and 3D speed"},
    {"GPS9", "lat, long, alt, 2D speed, 3D speed, days since 2000, secs since midnight (ms precision), DOP, fix (0, "
             "2D or 3D)"},
    {"LOGS", "health logs"}};
static_assert(std::size(kTags) == 120);

// Packs a table key the same way as the fourcc literals used in the switches, so the two can be
// compared as integers. It reads s[0] to s[3] without a length check.
std::uint32_t code_of(const char* s) {
  return fourcc({s[0], s[1], s[2], s[3], 0});
}

// Size in bytes of one encoded element. Zero marks Complex and Nested, which have no fixed width;
// read_scalar refuses them, and the parser handles both before it divides by this width.
std::size_t width_of(GpmfType t) {
  switch (t) {
    case GpmfType::I8:
    case GpmfType::U8:
    case GpmfType::Char: return 1;
    case GpmfType::I16:
    case GpmfType::U16: return 2;
    case GpmfType::I32:
    case GpmfType::U32:
    case GpmfType::F32:
    case GpmfType::Q15_16:
    case GpmfType::FourCC: return 4;
    case GpmfType::I64:
    case GpmfType::U64:
    case GpmfType::F64:
    case GpmfType::Q31_32: return 8;
    case GpmfType::U128:
    case GpmfType::Date: return 16;
    default: return 0;
  }
}

// Reads n bytes, most significant first, with n at most 8. The upper bits stay zero, so signed
// values still need sign extension by the caller: FF FE gives 65534 here, not -2.
std::uint64_t be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

// Without a precision argument, to_chars writes the fewest digits that read back as the same
// double. Fixed notation can be long: about 309 digits for the largest values and over 320
// characters for the tiniest, hence the 400-byte buffer.
std::string shortest_fixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
// Kept separate from the double version because the shortest text depends on the type: 0.1f prints
// as 0.1 here, but as 0.10000000149011612 once widened to double.
std::string shortest_fixed_f(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[100];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Parses yymmddhhmmss.sss into milliseconds since 1970 (UTC).
std::optional<std::int64_t> parse_date(const std::uint8_t* p) {
  std::string s = common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(p), 16));
  // The digit checks below skip position 12, so the dot has to be tested here. The length test
  // also guarantees that the fixed offsets up to 15 exist.
  if (s.size() != 16 || s[12] != '.') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  auto yy = num(0, 2), mo = num(2, 2), dd = num(4, 2), hh = num(6, 2), mi = num(8, 2), ss = num(10, 2),
       ms = num(13, 3);
  if (!yy || !mo || !dd || !hh || !mi || !ss || !ms) return std::nullopt;
  // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
  int year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The order matters: the month is checked before it indexes kDays. February gains a day in leap
  // years. A seconds value of 60 is accepted for leap seconds and rolls over in the sum below, so
  // 23:59:60 becomes 00:00:00 of the next day.
  if (*mo < 1 || *mo > 12 || *dd < 1 ||
      static_cast<unsigned>(*dd) > kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0) || *hh > 23 || *mi > 59 || *ss > 60)
    return std::nullopt;
  std::int64_t days = common::days_from_civil(year, static_cast<unsigned>(*mo), static_cast<unsigned>(*dd));
  return ((days * 86400 + *hh * 3600 + *mi * 60 + *ss) * 1000) + *ms;
}

std::string date_text(std::int64_t secs) {
  // Division rounds toward minus infinity so that the second of the day is never negative. For
  // secs = -1, days is -1 and sod is 86399, giving 1969-12-31 23:59:59; plain division would give
  // day 0 and a negative time.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t sod = secs - days * 86400;
  const auto date = common::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year), date.month, date.day, sod / 3600,
                     sod / 60 % 60, sod % 60);
}

// Reads one element; false on too few bytes or an undecodable element.
bool read_scalar(GpmfType t, std::span<const std::uint8_t> b, std::size_t& pos, GpmfScalar& out) {
  std::size_t w = width_of(t);
  if (w == 0) return false;
  // Requires pos to be no greater than b.size(), or the unsigned subtraction wraps. On a short
  // read pos jumps to the end, so the caller sees the rest of the data as used up.
  if (b.size() - pos < w) {
    pos = b.size();
    return false;
  }
  const std::uint8_t* p = b.data() + pos;
  pos += w;
  // Every element is stored as raw 64-bit data in out.a, and out.b holds the low half of a U128.
  // Signed types narrower than 64 bits are sign-extended, so as_f64 and display can cast to int64
  // whatever the original width: the I8 byte FF becomes 64 one bits and reads as -1. Floats keep
  // their bit pattern.
  out.type = t;
  out.b = 0;
  switch (t) {
    case GpmfType::I8: out.a = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(p[0]))); break;
    case GpmfType::I16:
      out.a = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(be(p, 2))));
      break;
    case GpmfType::I32:
    case GpmfType::Q15_16:
      out.a = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(be(p, 4))));
      break;
    case GpmfType::FourCC:
      out.a = be(p, 4);
      // An all-zero code counts as undecodable, which makes the parser stop at this item. A code
      // that is not valid UTF-8 is replaced by "null" instead, so that its text form stays
      // printable.
      if (out.a == 0) return false;
      if (!common::valid_utf8(std::string_view(reinterpret_cast<const char*>(p), 4))) out.a = fourcc("null");
      break;
    case GpmfType::U128:
      out.a = be(p, 8);
      out.b = be(p + 8, 8);
      break;
    case GpmfType::Date: {
      auto ms = parse_date(p);
      if (!ms) return false;
      out.a = static_cast<std::uint64_t>(*ms);
      break;
    }
    default: out.a = be(p, w); break;
  }
  return true;
}

bool any_char(const GpmfValue& v) {
  return std::any_of(v.elements.begin(), v.elements.end(), [](const GpmfScalar& s) { return s.is_char(); });
}

// Each Char byte is treated as a code point, so B0 becomes the degree sign in UTF-8 rather than a
// stray byte. Elements of other types, possible in Complex samples, turn into the replacement
// character. Zero bytes are removed at the end only; inner ones stay.
std::string chars_of(std::span<const GpmfScalar> sample) {
  std::string out;
  for (const auto& e : sample) {
    if (e.is_char()) common::append_utf8(out, static_cast<char32_t>(e.a));
    else out += "\xEF\xBF\xBD";
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string join_displays(std::span<const GpmfScalar> s, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (k) out += sep;
    out += s[k].display();
  }
  return out;
}

// Runs all elements together with no separator. U8 is always written in hex and U32 only when
// u32_hex is set; other types use their normal text. The hex is not padded, so the bytes 12 and 05
// give "125".
std::string hex_concat(const GpmfValue& v, bool u32_hex) {
  std::string out;
  for (const auto& e : v.elements) {
    if (e.type == GpmfType::U8 || (u32_hex && e.type == GpmfType::U32)) out += fmt::format("{:x}", e.a);
    else out += e.display();
  }
  return out;
}

// Replaces each mapped character by its text and keeps unmapped characters as they are. Elements
// and samples are both joined by ", ", so "YN" reads "enabled, disabled" whether it was stored as
// one sample of two or two samples of one.
std::string letters(const GpmfValue& v, std::initializer_list<std::pair<char, const char*>> map) {
  std::vector<std::string> samples;
  for (std::uint32_t k = 0; k < v.samples; ++k) {
    std::string s;
    auto sample = v.sample(k);
    for (std::size_t i = 0; i < sample.size(); ++i) {
      if (i) s += ", ";
      const auto& e = sample[i];
      if (!e.is_char()) {
        s += e.display();
        continue;
      }
      const char* hit = nullptr;
      for (auto [c, text] : map)
        if (e.a == static_cast<unsigned char>(c)) hit = text;
      if (hit) s += hit;
      else common::append_utf8(s, static_cast<char32_t>(e.a));
    }
    samples.push_back(std::move(s));
  }
  std::string out;
  for (std::size_t k = 0; k < samples.size(); ++k) out += (k ? ", " : "") + samples[k];
  return out;
}

}  // namespace

// The enum values are the type bytes themselves, which is why a cast is enough after the check. A
// type added to the enum must also be listed here, or the parser stops at the first item that uses
// it.
std::optional<GpmfType> gpmf_type_from_byte(std::uint8_t b) {
  switch (b) {
    case 0: case '?': case 'B': case 'F': case 'G': case 'J': case 'L': case 'Q': case 'S': case 'U': case 'b':
    case 'c': case 'd': case 'f': case 'j': case 'l': case 'q': case 's':
      return static_cast<GpmfType>(b);
    default: return std::nullopt;
  }
}

// Numeric view of an element; characters, codes, 128-bit IDs, dates and the two container types
// give nullopt. The fixed-point types divide by 2^16 or 2^32, so a Q15_16 value stored as
// 0x00018000 is 1.5.
std::optional<double> GpmfScalar::as_f64() const {
  switch (type) {
    case GpmfType::I8:
    case GpmfType::I16:
    case GpmfType::I32:
    case GpmfType::I64: return static_cast<double>(static_cast<std::int64_t>(a));
    case GpmfType::U8:
    case GpmfType::U16:
    case GpmfType::U32:
    case GpmfType::U64: return static_cast<double>(a);
    case GpmfType::F32: return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(a)));
    case GpmfType::F64: return std::bit_cast<double>(a);
    case GpmfType::Q15_16: return static_cast<double>(static_cast<std::int64_t>(a)) / 65536.0;
    case GpmfType::Q31_32: return static_cast<double>(static_cast<std::int64_t>(a)) / 4294967296.0;
    default: return std::nullopt;
  }
}

std::string GpmfScalar::display() const {
  switch (type) {
    case GpmfType::I8:
    case GpmfType::I16:
    case GpmfType::I32:
    case GpmfType::I64: return fmt::format("{}", static_cast<std::int64_t>(a));
    case GpmfType::U8:
    case GpmfType::U16:
    case GpmfType::U32:
    case GpmfType::U64: return fmt::format("{}", a);
    case GpmfType::F32: return shortest_fixed_f(std::bit_cast<float>(static_cast<std::uint32_t>(a)));
    case GpmfType::F64: return shortest_fixed(std::bit_cast<double>(a));
    case GpmfType::Q15_16:
    // The dereference relies on as_f64 having a case for both fixed-point types.
    case GpmfType::Q31_32: return shortest_fixed(*as_f64());
    case GpmfType::Char: {
      std::string s;
      common::append_utf8(s, static_cast<char32_t>(a));
      return s;
    }
    case GpmfType::FourCC: return GpmfTag::text(static_cast<std::uint32_t>(a));
    case GpmfType::U128: {
      // Both halves are padded to 16 digits, so the string always has 32 characters and the cuts
      // at 8, 12, 16 and 20 give the usual 8-4-4-4-12 UUID layout.
      std::string h = fmt::format("{:016x}{:016x}", a, b);
      return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
    }
    case GpmfType::Date: {
      auto ms = static_cast<std::int64_t>(a);
      // Rounds down as date_text does, to keep the fraction positive before 1970: -1 ms gives secs
      // = -1 and frac = 999, shown as 23:59:59.999. A zero fraction is left out.
      std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
      std::int64_t frac = ms - secs * 1000;
      std::string out = date_text(secs);
      if (frac) out += fmt::format(".{:03}", frac);
      return out + " UTC";
    }
    case GpmfType::Complex: return "Complex";
    case GpmfType::Nested: return "Nested";
  }
  return {};
}

// Linear scan that repacks each table key on the way. The result is the row index, or nullopt for
// a key outside the table.
std::optional<std::size_t> GpmfTag::known(std::uint32_t key) {
  for (std::size_t k = 0; k < std::size(kTags); ++k)
    if (code_of(kTags[k].first) == key) return k;
  return std::nullopt;
}

// Unpacks the key from its highest byte down, the reverse of how the parser reads it, so the
// characters come out in stream order.
std::string GpmfTag::text(std::uint32_t key) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((key >> shift) & 0xFF));
  return s;
}

std::string GpmfTag::get_key(std::uint32_t key) {
  if (auto k = known(key)) return kTags[*k].second;
  return text(key);
}

// Chooses the layout from the shape of the value, without looking at its tag. A container lists
// only the codes of its direct children. Otherwise one sample is a plain list, samples of one
// element form a flat list, and larger samples are bracketed: two samples of three numbers give "[
// 1, 2, 3 ], [ 4, 5, 6 ]".
std::string gpmf_value_text(const GpmfValue& v) {
  switch (v.kind) {
    case GpmfValue::Kind::Scalar: return v.single.display();
    case GpmfValue::Kind::Nested: {
      std::string out;
      for (std::size_t k = 0; k < v.children.size(); ++k) out += (k ? ", " : "") + GpmfTag::text(v.children[k].key);
      return out;
    }
    default: break;
  }
  if (v.samples == 0) return {};
  // One Char element anywhere switches the whole value to text, so numbers mixed in with it appear
  // as replacement characters.
  bool chars = any_char(v);
  if (v.samples == 1) return chars ? chars_of(v.sample(0)) : join_displays(v.sample(0), ", ");
  // Happens when the declared sample size is smaller than one element, for example size 0 with
  // repeat 3. Without this the loop at the end would print empty brackets.
  if (v.per_sample == 0) return {};
  if (v.per_sample == 1) {
    if (chars) {
      // A string may be stored as many samples of one character each. Collecting them first joins
      // them without commas and lets chars_of strip the trailing zero bytes from the whole string.
      std::vector<GpmfScalar> firsts;
      for (std::uint32_t k = 0; k < v.samples; ++k) firsts.push_back(v.sample(k)[0]);
      return chars_of(firsts);
    }
    std::string out;
    for (std::uint32_t k = 0; k < v.samples; ++k) out += (k ? ", " : "") + v.sample(k)[0].display();
    return out;
  }
  std::string out;
  for (std::uint32_t k = 0; k < v.samples; ++k) {
    if (k) out += ", ";
    out += chars ? chars_of(v.sample(k)) : "[ " + join_displays(v.sample(k), ", ") + " ]";
  }
  return out;
}

// Applies the tag-specific layouts, which expect Simple values; Scalar, Complex and Nested go
// straight to gpmf_value_text. A case whose data has an unexpected type or shape falls back to
// general text instead of failing.
std::string GpmfTag::display(std::uint32_t key, const GpmfValue& v) {
  if (v.kind != GpmfValue::Kind::Simple) return gpmf_value_text(v);
  switch (key) {
    // Dots join both elements and samples, so the numbers 7, 6, 4 give "7.6.4" however they were
    // grouped.
    case fourcc("VERS"): {
      std::string out;
      for (std::uint32_t k = 0; k < v.samples; ++k) out += (k ? "." : "") + join_displays(v.sample(k), ".");
      return out;
    }
    case fourcc("CINF"): return hex_concat(v, false);
    case fourcc("MUID"):
    case fourcc("CPID"): return hex_concat(v, true);
    case fourcc("HDRV"): case fourcc("DZOM"): case fourcc("SMTR"): case fourcc("PRTN"): case fourcc("EISE"):
    case fourcc("AUPT"): case fourcc("AUBT"): case fourcc("SCAP"): case fourcc("ORDP"): case fourcc("CLDP"):
      return letters(v, {{'N', "disabled"}, {'Y', "enabled"}});
    case fourcc("OREN"): return letters(v, {{'D', "down"}, {'L', "left"}, {'R', "right"}, {'U', "up"}});
    case fourcc("VFOV"):
      return letters(v, {{'H', "Hyperview 8:7 -> 16:9"}, {'L', "Linear"}, {'S', "Superview 4:3 -> 16:9"}, {'W', "wide"}});
    case fourcc("CDAT"): {
      std::string out;
      for (std::size_t k = 0; k < v.elements.size(); ++k) {
        const auto& e = v.elements[k];
        if (k) out += ", ";
        // Seconds past the year 9999 are shown as the number.
        if (e.type == GpmfType::U64 && e.a < 253402300800ull) out += date_text(static_cast<std::int64_t>(e.a));
        else out += e.display();
      }
      return out;
    }
    case fourcc("VFPS"): {
      // Numerator and denominator are the first elements of the first two samples that begin with
      // a U32. 30000 and 1001 give "29.97", while 60 and 1 give "60" because whole ratios drop the
      // decimals. With fewer than two numbers or a zero denominator, the general text is used.
      std::vector<std::uint64_t> found;
      for (std::uint32_t k = 0; k < v.samples && found.size() < 2; ++k) {
        auto s = v.sample(k);
        if (!s.empty() && s[0].type == GpmfType::U32) found.push_back(s[0].a);
      }
      if (found.size() == 2 && found[1] != 0) {
        double r = static_cast<double>(found[0]) / static_cast<double>(found[1]);
        if (r == std::floor(r)) return fmt::format("{:.0f}", r);
        return fmt::format("{:.2f}", r);
      }
      return gpmf_value_text(v);
    }
    case fourcc("TZON"): {
      if (v.samples > 0 && v.per_sample > 0 && v.sample(0)[0].type == GpmfType::I16) {
        // The sign is split off before dividing, so hours and minutes are both positive: -330
        // gives "-05:30". The 64-bit type lets even the lowest I16 value be negated.
        auto m = static_cast<std::int64_t>(v.sample(0)[0].a);
        std::int64_t a = m < 0 ? -m : m;
        return fmt::format("{}{:02}:{:02}", m < 0 ? "-" : "+", a / 60, a % 60);
      }
      return gpmf_value_text(v);
    }
    default: return gpmf_value_text(v);
  }
}

std::vector<GpmfItem> parse_gpmf_items(std::span<const std::uint8_t> b, std::uint8_t depth, std::size_t* consumed) {
  std::vector<GpmfItem> items;
  // Written before the depth check, so a refused call still leaves a defined count of 0 for the
  // caller that adds it to its position.
  if (consumed) *consumed = 0;
  if (depth >= kMaxDepth) {
    MM_DEBUG(kGoproTarget, "[GPMF] 嵌套超过 {} 层，停止下探", kMaxDepth);
    return items;
  }
  std::size_t pos = 0;
  // Element types from the latest TYPE item, used by later Complex items. The list belongs to this
  // call, so it is not passed down to child containers or back up to the parent, and a new TYPE
  // replaces it.
  std::optional<std::vector<GpmfType>> types;
  // All exits from the loop end here, including those caused by bad data. The items gathered so
  // far are returned, and consumed tells a parent call where to carry on.
  auto finish = [&] {
    if (consumed) *consumed = std::min(pos, b.size());
    return std::move(items);
  };
  while (pos < b.size()) {
    // Fewer than four bytes can't hold a key, so the remainder counts as consumed.
    if (b.size() - pos < 4) {
      pos = b.size();
      break;
    }
    std::uint32_t key = static_cast<std::uint32_t>(be(b.data() + pos, 4));
    // A zero key ends this level; its four bytes are included in consumed.
    if (key == 0) {
      pos += 4;
      break;
    }
    if (!common::valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data() + pos), 4))) key = fourcc("null");
    pos += 4;
    if (b.size() - pos < 4) {
      pos = b.size();
      break;
    }
    // The second half of the header holds the type code, the sample size in bytes and a big-endian
    // 16-bit sample count. Together with the key it makes eight bytes.
    std::uint8_t code = b[pos], size = b[pos + 1];
    std::uint16_t repeat = static_cast<std::uint16_t>(be(b.data() + pos + 2, 2));
    pos += 4;
    auto type = gpmf_type_from_byte(code);
    if (!type) break;
    GpmfItem item;
    item.key = key;
    GpmfValue& v = item.value;
    if (*type == GpmfType::Nested) {
      v.kind = GpmfValue::Kind::Nested;
      // A size of 0 is treated as 1, so that repeat alone can give the length. The span is cut to
      // the bytes present, which lets a truncated container still yield its leading children.
      std::size_t span = static_cast<std::size_t>(std::max<std::uint8_t>(size, 1)) * repeat;
      span = std::min(span, b.size() - pos);
      std::size_t used = 0;
      v.children = parse_gpmf_items(b.subspan(pos, span), static_cast<std::uint8_t>(depth + 1), &used);
      // Moves on by what the child call read, not by the declared span, so consumed has to be
      // exact. No padding is skipped here, because each child item has already skipped its own.
      pos += used;
      items.push_back(std::move(item));
      continue;
    }
    std::size_t total = static_cast<std::size_t>(size) * repeat;
    bool ok = true;
    // A TYPE item is a string in which each character is the type code of one element. It is
    // decoded into types instead of being stored as elements, and only when it is a single sample;
    // other layouts are kept as ordinary characters and define nothing.
    if (*type == GpmfType::Char && key == fourcc("TYPE") && repeat == 1) {
      if (b.size() - pos < size) {
        pos = b.size();
        break;
      }
      std::vector<GpmfType> list;
      for (std::size_t k = 0; k < size && ok; ++k) {
        auto t = gpmf_type_from_byte(b[pos + k]);
        if (!t) ok = false;
        else list.push_back(*t);
      }
      // A partly understood list would misplace every later Complex element, so an unknown code
      // ends the level before types is replaced.
      if (!ok) break;
      pos += size;
      types = std::move(list);
      v.kind = GpmfValue::Kind::Simple;
    } else if (*type == GpmfType::Complex) {
      // Without a preceding TYPE at this level the sample layout is unknown, so the elements can't
      // be read.
      if (!types) break;
      v.kind = GpmfValue::Kind::Complex;
      v.samples = repeat;
      v.per_sample = static_cast<std::uint32_t>(types->size());
      // Each sample runs once through the type list, and pos advances by the widths of those
      // types. The declared size enters only through total, for the padding below. A list naming
      // Complex or Nested fails in read_scalar, since they have no width.
      for (std::uint32_t k = 0; k < repeat && ok; ++k)
        for (GpmfType t : *types) {
          GpmfScalar e;
          if (!read_scalar(t, b, pos, e)) {
            ok = false;
            break;
          }
          v.elements.push_back(e);
        }
      if (!ok) break;
    } else {
      v.kind = GpmfValue::Kind::Simple;
      std::size_t w = width_of(*type);
      // Whole elements per sample: size 6 with I16 gives 3.
      std::size_t per = size / w;
      if (b.size() - pos < total) {
        pos = b.size();
        break;
      }
      v.samples = repeat;
      v.per_sample = static_cast<std::uint32_t>(per);
      // Comes after the length check, so the memory reserved is bounded by data that is really
      // there and not by the header's claim.
      v.elements.reserve(per * repeat);
      for (std::uint32_t k = 0; k < repeat && ok; ++k) {
        // Each sample starts at a multiple of size, so leftover bytes in a sample are skipped:
        // size 7 with I16 reads three elements and steps over one byte. The length was checked
        // above, so read_scalar can fail here only on a zero code or a bad date.
        std::size_t at = pos + static_cast<std::size_t>(k) * size;
        for (std::size_t i = 0; i < per; ++i) {
          GpmfScalar e;
          if (!read_scalar(*type, b, at, e)) {
            ok = false;
            break;
          }
          v.elements.push_back(e);
        }
      }
      if (!ok) break;
      pos += total;
    }
    // Payloads are padded to a multiple of four: a total of 5 skips 3 bytes, a total of 8 skips
    // none. The item is stored only after this step, so one whose padding is cut off is not added.
    if (std::size_t r = total % 4; r != 0) {
      if (b.size() - pos < 4 - r) {
        pos = b.size();
        break;
      }
      pos += 4 - r;
    }
    items.push_back(std::move(item));
  }
  return finish();
}

// Only the seek and the read can produce an error. Damaged content gives a shorter or empty list
// instead, so an empty result does not prove that the block was empty.
Result<std::vector<GpmfItem>> read_gopro_gpmd(io::Reader& r, std::uint32_t size, std::uint64_t offset) {
  TAVRIN_TRY_VOID(r.seek(offset));
  auto bytes = TAVRIN_TRY(io::read_declared_exact(r, size));
  return parse_gpmf_items(bytes, 0);
}

// The scale only sets the number of decimals and is not applied to value. One decimal is allowed
// per power of ten, up to 9: a scale of 1000 gives 3, so 9.81 is written as "9.810" and trimmed to
// "9.81". A scale of 0 has an infinite logarithm and gives no decimals, as do magnitudes of 1 or
// less.
std::string format_scaled_value(double value, double scale) {
  if (!std::isfinite(value)) return shortest_fixed(value);
  double l = std::ceil(std::log10(std::fabs(scale)));
  int d = std::isfinite(l) && l > 0 ? static_cast<int>(std::min(l, 9.0)) : 0;
  std::string s = fmt::format("{:.{}f}", value, d);
  // Zeros may be trimmed only after a decimal point; otherwise "100" would shrink to "1".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

GpmfCameraInfo gpmf_camera_info(const GPMF& gpmf) {
  GpmfCameraInfo info;
  std::optional<std::string> color;
  std::optional<std::int64_t> secs;
  std::optional<std::int32_t> minutes;
  // Looks only at the first element of the first sample, and gives nullopt for containers, empty
  // values and types without a numeric form.
  auto first_number = [](const GpmfValue& v) -> std::optional<double> {
    if (v.kind == GpmfValue::Kind::Scalar) return v.as_f64();
    if ((v.kind == GpmfValue::Kind::Simple || v.kind == GpmfValue::Kind::Complex) && v.samples > 0 && v.per_sample > 0)
      return v.sample(0)[0].as_f64();
    return std::nullopt;
  };
  auto trim = [](std::string s) {
    auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && sp(s.back())) s.pop_back();
    std::size_t k = 0;
    while (k < s.size() && sp(s[k])) ++k;
    return s.substr(k);
  };
  // Depth-first walk in stream order. A lambda can't name itself, so it receives itself as the
  // first argument.
  auto walk = [&](auto&& self, const std::vector<GpmfItem>& items) -> void {
    for (const auto& it : items) {
      auto fill = [&](std::optional<std::string>& slot) {
        // The first non-empty text wins. Blank values leave the slot open, so a later item with
        // the same key can still fill it.
        if (slot) return;
        std::string t = trim(GpmfTag::display(it.key, it.value));
        if (!t.empty()) slot = std::move(t);
      };
      switch (it.key) {
        case fourcc("MINF"): fill(info.model); break;
        case fourcc("CASN"): fill(info.serial); break;
        case fourcc("FMWR"): fill(info.firmware); break;
        case fourcc("PTCL"): fill(color); break;
        case fourcc("CDAT"):
          // Clamped by hand because converting a double outside the int64 range is undefined. The
          // limit 9.2e18 lies just below 2^63, about 9.223e18. NaN is skipped, which leaves room
          // for a later item.
          if (!secs)
            if (auto n = first_number(it.value); n && !std::isnan(*n))
              secs = *n >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                     : *n <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                     : static_cast<std::int64_t>(*n);
          break;
        case fourcc("TZON"):
          if (!minutes)
            if (auto n = first_number(it.value); n && !std::isnan(*n))
              minutes = static_cast<std::int32_t>(std::clamp(*n, -2147483648.0, 2147483647.0));
          break;
        default: break;
      }
      if (it.value.kind == GpmfValue::Kind::Nested) self(self, it.value.children);
    }
  };
  walk(walk, gpmf.items);
  // The creation time needs both the seconds and the zone offset; with only one of them, created
  // stays unset.
  if (secs && minutes) {
    std::int64_t offset = static_cast<std::int64_t>(*minutes) * 60;
    // Rounds down like date_text but adds 1 before negating, so the lowest int64 value doesn't
    // overflow. For -86400 this gives day -1, and for -86401 day -2.
    std::int64_t days = *secs >= 0 ? *secs / 86400 : -((-(*secs + 1)) / 86400) - 1;
    // The offset must stay under one day either way, which is 1439 whole minutes. The limit on
    // days keeps the multiplication below in range and the year within an int.
    if (offset >= -86399 && offset <= 86399 && days > -100000000 && days < 100000000) {
      // Only here: for the extreme seconds a file can hold, days × 86,400 leaves the 64-bit range.
      const std::int64_t sod = *secs - days * 86400;
      metadata::Datetime dt;
      dt.kind = metadata::Datetime::Kind::WithOffset;
      // The clock fields come directly from the stored seconds; the offset is attached beside them
      // and doesn't shift them.
      const auto date = common::civil_from_days(days);
      dt.year = static_cast<int>(date.year);
      dt.month = date.month;
      dt.day = date.day;
      dt.hour = static_cast<unsigned>(sod / 3600);
      dt.minute = static_cast<unsigned>(sod / 60 % 60);
      dt.second = static_cast<unsigned>(sod % 60);
      dt.offset_seconds = static_cast<int>(offset);
      info.created = dt;
    }
  }
  if (color) {
    // Compares without regard to ASCII case, so "LOG" and "Log" both set the gamma name. Other
    // color values leave log_gamma untouched.
    std::string lower = *color;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "log") info.log_gamma = "GP-Log";
  }
  return info;
}

}  // namespace media_metadata::maker_formats::gopro
