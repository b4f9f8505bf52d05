/*
 * Reads acquisition metadata sets from KLV data and turns their tagged values into named display
 * texts. read_acquisition_metadata_sets walks the sets and passes each local tag to
 * parse_acquisition_metadata, which finds a TagRow, decodes the bytes into a Value with
 * build_value and formats it with the row's display function. The set kind, and for user-defined
 * sets the maker, choose the table; the maker can be learned from the set identifier on the way.
 * read_anc_acquisition_element first gathers the same data from ancillary packets, and
 * to_acquisition_metadata sorts the finished sets into lens, camera and user-defined groups.
 */
#include "common/result.hpp"
#include "media_metadata/smpte/acquisition.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "../log.hpp"
#include "../text.hpp"
#include "common/percent.hpp"
#include "media_metadata/smpte/data.hpp"
#include "media_metadata/smpte/local_set.hpp"

namespace media_metadata::smpte::acquisition {

namespace {
constexpr const char* kAcquisitionTarget = "media_metadata::smpte::acquisition";

// The order is shared with the name list in value_type_name, which is indexed by the enum's
// number; a new type must go in the same place in both.
enum class ValueType {
  UUID, Label, AUID, Boolean, UInt8, Int16, UInt16, UInt32, Rational, HalfFloat, LensSerialHalfFloat, UTF8String,
  AutoFocusSensingAreaSettingType, ColorCorrectionFilterWheelSettingType, ImageSensorReadoutModeType,
  AutoWhiteBalanceModeType, LuminanceCodeRangeType, ScanningDirectionType, RationalArray, HalfFloatArray,
  VersionType, StabilizerType, Unknown, Omit,
};

const char* value_type_name(ValueType t) {
  static const char* names[] = {"UUID", "Label", "AUID", "Boolean", "UInt8", "Int16", "UInt16", "UInt32", "Rational",
                                "HalfFloat", "LensSerialHalfFloat", "UTF8String", "AutoFocusSensingAreaSettingType",
                                "ColorCorrectionFilterWheelSettingType", "ImageSensorReadoutModeType",
                                "AutoWhiteBalanceModeType", "LuminanceCodeRangeType", "ScanningDirectionType",
                                "RationalArray", "HalfFloatArray", "VersionType", "StabilizerType", "Unknown", "Omit"};
  return names[static_cast<std::size_t>(t)];
}

// A decoded value as a hand-made union: `type` tells which fields count, and the others keep their
// defaults. build_value fills it, and the display functions check `type` before they read.
struct Value {
  ValueType type = ValueType::Unknown;
  std::vector<std::uint8_t> bytes;  // UUID, Label, AUID, Unknown
  std::uint64_t u = 0;              // Boolean, UInt8, UInt16, UInt32 and the one-byte settings
  std::int64_t i = 0;               // Int16
  std::int32_t num = 0, den = 0;    // Rational
  std::uint16_t half = 0;           // HalfFloat, LensSerialHalfFloat
  std::string text;                 // UTF8String
  // Nine numerator and denominator pairs of a 3 × 3 colour matrix, in the order of the labels in
  // d_default.
  std::array<std::pair<std::int32_t, std::int32_t>, 9> rationals{};
  // Slope, offset and power for R, G and B, then saturation, as raw half-precision bits.
  std::array<std::uint16_t, 10> halfs{};
  std::uint8_t major = 0, minor = 0;

  // Text for traces and error messages. It begins with the type name, and
  // read_acquisition_metadata_sets relies on that to recognise an AUID.
  std::string debug() const {
    auto list = [](std::span<const std::uint8_t> b) {
      std::string s = "[";
      for (std::size_t k = 0; k < b.size(); ++k) s += (k ? ", " : "") + std::to_string(b[k]);
      return s + "]";
    };
    std::string n = value_type_name(type);
    switch (type) {
      case ValueType::UUID: case ValueType::Label: case ValueType::AUID: case ValueType::Unknown:
        return n + "(" + list(bytes) + ")";
      case ValueType::Boolean: return n + "(" + (u ? "true" : "false") + ")";
      case ValueType::Int16: return n + "(" + std::to_string(i) + ")";
      case ValueType::Rational: return fmt::format("{}({}, {})", n, num, den);
      case ValueType::HalfFloat: case ValueType::LensSerialHalfFloat: return fmt::format("{}({})", n, half);
      case ValueType::UTF8String: return n + "(\"" + text + "\")";
      case ValueType::VersionType: return fmt::format("{}({}, {})", n, major, minor);
      case ValueType::RationalArray: case ValueType::HalfFloatArray: return n + "(..)";
      case ValueType::Omit: return n;
      // The integer types and one-byte settings all keep their value in `u`.
      default: return n + "(" + std::to_string(u) + ")";
    }
  }
};

using Display = Result<JsonValue> (*)(const Value&);

// Ties a tag to its name, the type its bytes are decoded as and the function that shows it. The
// last two must agree: a display function given another type returns an error, not a text.
struct TagRow {
  std::uint16_t tag;
  const char* name;
  ValueType type;
  Display display;
};

// `conv` is the name of the display function that refused the value, so the message points to the
// table row at fault.
error::Error type_error(const char* conv, const Value& v) {
  return error::Error::invalid_data(fmt::format("{}: unexpected acquisition value type {}", conv, v.debug()));
}

// Shortest text that reads back as the same double, fixed notation.
std::string shortest(double x) {
  // Fixed notation can need several hundred digits for a double, hence the large buffer; if
  // to_chars still reports an error, fmt formats the number instead.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf, r.ptr);
}
// Separate from the double version because the shortest text depends on the type: 0.1f gives "0.1"
// here, but would give a long tail of digits once widened to double.
std::string shortest_f(float x) {
  char buf[100];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf, r.ptr);
}
// Names the non-finite values itself, so that the text for them does not depend on the format
// specifier.
std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", x, decimals);
}
// The display functions use this to drop needless decimals; infinities and NaN do not count as
// whole.
bool whole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

// Expands the 1-5-10 bit layout. Exponent 0 means a subnormal, mant × 2^-24; otherwise the hidden
// bit 0x400 is added and the scale is 2^(exp - 25). So 0x3C00 has exponent 15 and gives 1024 ×
// 2^-10 = 1.
float half_to_float(std::uint16_t h) {
  std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  float v;
  if (exp == 0) v = std::ldexp(static_cast<float>(mant), -24);
  else if (exp == 31) v = mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  return sign ? -v : v;
}

// Rounds a double to the nearest half-precision value (ties to even); beyond the range gives infinity.
std::uint16_t double_to_half(double d) {
  std::uint16_t sign = std::signbit(d) ? 0x8000 : 0;
  double a = std::fabs(d);
  if (std::isnan(d)) return 0x7E00;
  // 65520 lies halfway between the largest half, 65504, and the next step, 65536, so from here on
  // rounding goes to infinity.
  if (a >= 65520.0) return sign | 0x7C00;
  // Less than half of the smallest subnormal, 2^-24, rounds to a zero that keeps its sign.
  if (a < std::ldexp(1.0, -25)) return sign;
  int e;
  std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1)
  int exp = e - 1;    // a in [2^exp, 2^(exp+1))
  if (exp < -14) {
    double m = std::nearbyint(a / std::ldexp(1.0, -24));
    return sign | static_cast<std::uint16_t>(m);  // m == 1024 becomes the smallest normal, which is right
  }
  // 0.2 is 1.6 × 2^-3, so the fraction is 0.6 × 1024 = 614.4, rounded to 614; with exponent 12 the
  // result is 0x3266, which reads back as 0.19995.
  double m = std::nearbyint((a / std::ldexp(1.0, exp) - 1.0) * 1024.0);
  // Rounding up to 1024 means the fraction is full, so it carries into the exponent.
  if (m >= 1024) {
    m = 0;
    ++exp;
  }
  if (exp > 15) return sign | 0x7C00;
  return sign | static_cast<std::uint16_t>(((exp + 15) << 10) | static_cast<int>(m));
}

// Values past a list are "Reserved", with 255 shown as "Undefined"; luminance codes and scanning
// directions have no such entry for 255 and use one text for all values beyond their lists.
const char* one_byte_name(ValueType t, std::uint64_t v) {
  switch (t) {
    case ValueType::AutoFocusSensingAreaSettingType: {
      static const char* n[] = {"MF", "AF Center", "AF Whole", "AF Multi", "AF Spot"};
      if (v < 5) return n[v];
      return v == 255 ? "Undefined" : "Reserved";
    }
    case ValueType::ColorCorrectionFilterWheelSettingType: {
      static const char* n[] = {"Cross effect filter", "CC filter 3200K", "CC filter 4300K", "CC filter 6300K",
                                "CC filter 5600K"};
      if (v < 5) return n[v];
      return v == 255 ? "Undefined" : "Reserved";
    }
    case ValueType::ImageSensorReadoutModeType: {
      static const char* n[] = {"Interlaced field ", "Interlaced frame ", "Progressive frame "};
      if (v < 3) return n[v];
      return v == 255 ? "Undefined" : "Reserved";
    }
    case ValueType::AutoWhiteBalanceModeType: {
      static const char* n[] = {"Preset", "Auto", "Hold", "One Push"};
      if (v < 4) return n[v];
      return v == 255 ? "Undefined" : "Reserved";
    }
    case ValueType::LuminanceCodeRangeType: {
      static const char* n[] = {"Unknown Code", "Unknown Picture", "Full-Scaled Code", "Full-Scaled Picture",
                                "Reserved", "Normal Video", "Video Ranged Code", "Limited Range Video"};
      if (v < 8) return n[v];
      return "Reserved";
    }
    case ValueType::ScanningDirectionType: {
      static const char* n[] = {"normal images", "horizontal mirror images", "vertical mirror images",
                                "180-degree rotated images"};
      if (v < 4) return n[v];
      return "Illegal direction";
    }
    default: return "Reserved";
  }
}

// The display for types whose text follows from the type alone; rows that need a unit or a code
// list name their own function.
Result<JsonValue> d_default(const Value& v) {
  switch (v.type) {
    case ValueType::UUID: case ValueType::Label: case ValueType::AUID: case ValueType::Unknown:
      return JsonValue(detail::hex_lower(v.bytes));
    case ValueType::Boolean: return JsonValue(v.u != 0);
    case ValueType::UInt8: case ValueType::UInt16: case ValueType::UInt32: return JsonValue(v.u);
    case ValueType::Int16: return JsonValue(v.i);
    // Kept as a fraction and not divided, so a zero denominator does no harm.
    case ValueType::Rational: return JsonValue(fmt::format("{}/{}", v.num, v.den));
    case ValueType::HalfFloat: {
      float f = half_to_float(v.half);
      // An infinity or NaN has no JSON number, so it becomes an error.
      if (!std::isfinite(f)) return fail(error::Error::invalid_data("half float 不是有限值"));
      return JsonValue(static_cast<double>(f));
    }
    case ValueType::LensSerialHalfFloat:
      // The half-precision value is taken as metres here, while d_focal_length_with_mm multiplies
      // the same type by 1000 to show millimetres.
      return JsonValue(fixed(static_cast<double>(half_to_float(v.half)), 2) + " m");
    case ValueType::UTF8String: return JsonValue(v.text);
    case ValueType::AutoFocusSensingAreaSettingType: case ValueType::ColorCorrectionFilterWheelSettingType:
    case ValueType::ImageSensorReadoutModeType: case ValueType::AutoWhiteBalanceModeType:
    case ValueType::LuminanceCodeRangeType: case ValueType::ScanningDirectionType:
      return JsonValue(one_byte_name(v.type, v.u));
    case ValueType::RationalArray: {
      static const char* labels[] = {"R to R", "G to R", "B to R", "R to G", "G to G", "B to G", "R to B", "G to B",
                                     "B to B"};
      std::string s;
      for (std::size_t k = 0; k < 9; ++k) {
        auto [n, d] = v.rationals[k];
        s += fmt::format("{}{}: ", k ? ", " : "", labels[k]);
        // A denominator of 1 is left out, so 1/1 shows as "R to R: 1" and 1/2 as "1/2".
        s += d == 1 ? std::to_string(n) : fmt::format("{}/{}", n, d);
      }
      return JsonValue(s);
    }
    case ValueType::HalfFloatArray: {
      static const char* labels[] = {"Slope R", "Slope G", "Slope B", "Offset R", "Offset G", "Offset B", "Power R",
                                     "Power G", "Power B", "Saturation"};
      std::string s;
      for (std::size_t k = 0; k < 10; ++k)
        s += fmt::format("{}{}: {}", k ? ", " : "", labels[k], shortest_f(half_to_float(v.halfs[k])));
      return JsonValue(s);
    }
    case ValueType::VersionType: return JsonValue(fmt::format("{}.{}", v.major, v.minor));
    case ValueType::StabilizerType: return JsonValue(v.u == 0 ? "enabled" : "disabled");
    // Omit is a marker and holds no value; build_value refuses it as well.
    case ValueType::Omit: return fail(error::Error::invalid_data("acquisition value is Omit sentinel"));
  }
  return JsonValue();
}

// Shared by the F and T numbers. Raw 0x8000 gives 2^(8 × 0.5) = 16, shown as "F16"; 0xB000 gives
// 2^2.5 = 5.66, shown as "F5.7".
Result<JsonValue> format_iris_value(const Value& v, const char* prefix, const char* conv) {
  if (v.type != ValueType::UInt16) return fail(type_error(conv, v));
  // 0x6000 would compute to 2^5 = 32; this value and all smaller ones show as closed.
  if (v.u <= 0x6000) return JsonValue("Closed");
  double n = std::pow(2.0, 8.0 * (1.0 - static_cast<double>(v.u) / 65536.0));
  return JsonValue(std::string(prefix) + (whole(n) ? shortest(n) : fixed(n, 1)));
}
Result<JsonValue> d_iris_f_number(const Value& v) { return format_iris_value(v, "F", "d_iris_f_number"); }
Result<JsonValue> d_iris_t_number(const Value& v) { return format_iris_value(v, "T", "d_iris_t_number"); }

Result<JsonValue> d_ring_position(const Value& v) {
  if (v.type != ValueType::UInt16) return fail(type_error("d_ring_position", v));
  // Full scale is 65535, not 65536, so the largest raw value gives exactly 100%.
  double p = static_cast<double>(v.u) * 100.0 / 65535.0;
  // Tests whether three decimals already say it all: 13107 gives "20%", while 32768 gives
  // "50.001%".
  if (whole(p * 1000.0)) return JsonValue(shortest(p) + "%");
  return JsonValue(fixed(p, 3) + "%");
}
Result<JsonValue> d_macro_setting(const Value& v) {
  if (v.type != ValueType::Boolean) return fail(type_error("d_macro_setting", v));
  return JsonValue(v.u ? "on" : "off");
}
Result<JsonValue> d_rotary_shutter(const Value& v) {
  if (v.type != ValueType::Boolean) return fail(type_error("d_rotary_shutter", v));
  return JsonValue(v.u ? "used" : "not used");
}
Result<JsonValue> d_focal_length_with_mm(const Value& v) {
  if (v.type != ValueType::LensSerialHalfFloat) return fail(type_error("d_focal_length_with_mm", v));
  // The half-precision rounding made in build_value is mostly hidden by the single decimal:
  // 0.19995 shows as "200.0 mm".
  return JsonValue(fixed(static_cast<double>(half_to_float(v.half)) * 1000.0, 1) + " mm");
}
Result<JsonValue> d_uint_as_percent(const Value& v) {
  // Accepts the three unsigned widths because rows of different sizes share this function; the
  // number is shown as it is, without scaling.
  if (v.type != ValueType::UInt8 && v.type != ValueType::UInt16 && v.type != ValueType::UInt32)
    return fail(type_error("d_uint_as_percent", v));
  return JsonValue(fmt::format("{}%", v.u));
}
Result<JsonValue> d_nd_filter(const Value& v) {
  if (v.type != ValueType::UInt16) return fail(type_error("d_nd_filter", v));
  return JsonValue(fmt::format("ND{}", v.u));
}
Result<JsonValue> d_image_sensor(const Value& v) {
  if (v.type != ValueType::UInt16) return fail(type_error("d_image_sensor", v));
  // The raw value counts thousandths of a millimetre: 23760 shows as "23.76 mm".
  return JsonValue(shortest(static_cast<double>(v.u) / 1000.0) + " mm");
}
Result<JsonValue> d_capture_framerate(const Value& v) {
  if (v.type != ValueType::Rational) return fail(type_error("d_capture_framerate", v));
  // The division is done in floating point, so a zero denominator gives infinity or NaN, which the
  // next lines turn into text. 24000/1001 shows as "23.98 fps" and 25/1 as "25 fps".
  double f = static_cast<double>(v.num) / static_cast<double>(v.den);
  if (std::isnan(f)) return JsonValue("NaN fps");
  if (std::isinf(f)) return JsonValue(std::string(f > 0 ? "inf" : "-inf") + " fps");
  return JsonValue((whole(f) ? shortest(f) : fixed(f, 2)) + " fps");
}
Result<JsonValue> d_shutter_speed_angle(const Value& v) {
  if (v.type != ValueType::UInt32) return fail(type_error("d_shutter_speed_angle", v));
  // The raw value counts sixtieths of a degree: 10800 shows as "180.00deg".
  float a = static_cast<float>(v.u) / 60.0f;
  return JsonValue(fixed(static_cast<double>(a), 2) + "deg");
}
Result<JsonValue> d_shutter_speed_time(const Value& v) {
  if (v.type != ValueType::Rational) return fail(type_error("d_shutter_speed_time", v));
  // Must come before the division below; a zero denominator is shown as stored.
  if (v.den == 0) return JsonValue(fmt::format("{}/{}", v.num, v.den));
  // Exact comparison with 1/4: num/den < 1/4.
  std::int64_t lhs = static_cast<std::int64_t>(v.num) * 4, rhs = v.den;
  // Multiplying by a negative denominator turns the comparison round.
  bool below = v.den > 0 ? lhs < rhs : lhs > rhs;
  if (below) return JsonValue(fmt::format("{}/{}", v.num, v.den));
  double t = static_cast<double>(v.num) / static_cast<double>(v.den);
  return JsonValue(shortest(t) + "\u2033");
}
Result<JsonValue> d_camera_master_gain_adjustment(const Value& v) {
  if (v.type != ValueType::Int16) return fail(type_error("d_camera_master_gain_adjustment", v));
  // Hundredths of a decibel, signed: -350 shows as "-3.5 dB".
  return JsonValue(shortest(static_cast<double>(v.i) / 100.0) + " dB");
}
Result<JsonValue> d_white_balance(const Value& v) {
  if (v.type != ValueType::UInt16) return fail(type_error("d_white_balance", v));
  return JsonValue(fmt::format("{} K", v.u));
}
// Signed values are shown as stored, while unsigned ones are divided by 1000, so 950 shows as
// "0.95"; the type in the tag row decides which applies.
Result<JsonValue> d_num_per_mille(const Value& v) {
  if (v.type == ValueType::Int16) return JsonValue(std::to_string(v.i));
  if (v.type == ValueType::UInt16) return JsonValue(shortest(static_cast<double>(v.u) / 1000.0));
  return fail(type_error("d_num_per_mille", v));
}
Result<JsonValue> d_tint_correction(const Value& v) {
  if (v.type != ValueType::Int16) return fail(type_error("d_tint_correction", v));
  // The raw value counts millionths: 1500 shows as 0.0015.
  return JsonValue(shortest(static_cast<double>(v.i) / 1000000.0) + " \u2206uv");
}
Result<JsonValue> d_gamma_for_cdl(const Value& v) {
  if (v.type != ValueType::UInt8) return fail(type_error("d_gamma_for_cdl", v));
  // The position in the list is the stored code, so entries may be added only at the end; codes
  // past it are "Reserved", apart from 255.
  static const char* n[] = {"Content Video", "Scene Linear", "S-Log", "Cine-Log", "S-Log2", "R709 Video",
                            "ACES Proxy", "S-Log3/S-Gamut3", "S-Log3/S-Gamut3.Cine", "BT2020", "ST2084",
                            "HybridLogGamma"};
  if (v.u < 12) return JsonValue(n[v.u]);
  return JsonValue(v.u == 255 ? "Undefined" : "Reserved");
}
Result<JsonValue> d_color_for_cdl(const Value& v) {
  if (v.type != ValueType::UInt8) return fail(type_error("d_color_for_cdl", v));
  // Code 6 is spelled out as "Reserved" to keep the later names at their own positions.
  static const char* n[] = {"Default", "R709", "BT2020", "S-Gamut", "S-Gamut3", "S-Gamut3.Cine", "Reserved",
                            "ACES-AP0", "ACES-AP1", "P3D65"};
  if (v.u < 10) return JsonValue(n[v.u]);
  return JsonValue(v.u == 255 ? "Undefined" : "Reserved");
}

using L = std::array<std::uint8_t, 16>;
// Compares all 16 bytes, the version byte included. build_value accepts a label of any length, so
// the size is tested before memcmp; a label of another length simply matches nothing.
bool is_label(const Value& v, const L& l) { return v.bytes.size() == 16 && std::memcmp(v.bytes.data(), l.data(), 16) == 0; }

// A label that is not listed gives "Unknown" and not an error; only a value of the wrong type
// fails.
Result<JsonValue> d_coding_equations(const Value& v) {
  if (v.type != ValueType::Label) return fail(type_error("d_coding_equations", v));
  if (is_label(v, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x02, 0x02, 0x00, 0x00}))
    return JsonValue("Rec.709");
  if (is_label(v, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x01, 0x01, 0x02, 0x06, 0x00, 0x00}))
    return JsonValue("Rec.2020ncl");
  return JsonValue("Unknown");
}
Result<JsonValue> d_auto_exposure_mode(const Value& v) {
  if (v.type != ValueType::Label) return fail(type_error("d_auto_exposure_mode", v));
  static const char* n[] = {"Manual", "Auto", "GAIN", "A Mode", "S Mode"};
  // The five modes differ only in the fourteenth byte, 1 to 5, so one pattern is tried with each
  // number; 3 gives "GAIN".
  for (std::uint8_t k = 1; k <= 5; ++k)
    if (is_label(v, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0B, 0x05, 0x10, 0x01, 0x01, 0x01, k, 0x00, 0x00}))
      return JsonValue(n[k - 1]);
  return JsonValue("Camera specific control");
}
// Goes from the exact to the general: full labels first, then Sony's family by its last two bytes,
// then Canon's family, and at last a catch-all text. The order matters, since a later step is less
// specific than the one before it.
Result<JsonValue> d_capture_gamma_equation(const Value& v) {
  if (v.type != ValueType::Label) return fail(type_error("d_capture_gamma_equation", v));
  struct Row { L l; const char* name; };
  static const Row rows[] = {
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00}, "ITU-R BT.709"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x00, 0x00}, "SMPTE ST 240"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x06, 0x04, 0x01, 0x01, 0x01, 0x01, 0x06, 0x00, 0x00}, "Scene Linear"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x01, 0x01, 0x01, 0x08, 0x00, 0x00}, "IEC 61966-2-4 xvYCC"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0E, 0x04, 0x01, 0x01, 0x01, 0x01, 0x09, 0x00, 0x00}, "ITU-R BT.2020"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x01, 0x01, 0x01, 0x0B, 0x00, 0x00}, "ITU-R BT.2100 Hybrid Log-Gamma"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x01, 0x01, 0x01, 0x0E, 0x00, 0x00}, "Camera Log S3"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x0E, 0x15, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00}, "Canon Log 2"},
  };
  // These exact matches must precede the Canon branch: the listed "Canon Log 2" label has 0 in its
  // eleventh byte and would otherwise be shown as plain "Canon Log".
  for (const auto& r : rows)
    if (is_label(v, r.l)) return JsonValue(r.name);
  static const L sony = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x06, 0x0E, 0x06, 0x04, 0x01, 0x01, 0x01, 0, 0};
  // Only the first 14 bytes are compared; the last two choose the curve, so an ending of 6, 4
  // gives "S-Log3". An ending that is not listed goes on to the catch-all at the end.
  if (v.bytes.size() == 16 && std::memcmp(v.bytes.data(), sony.data(), 14) == 0) {
    struct S { std::uint8_t a, b; const char* name; };
    static const S tail[] = {{3, 1, "Cine1"}, {3, 2, "Cine2"}, {3, 3, "Cine3"}, {3, 4, "Cine4"},
                             {5, 1, "S-Log"}, {5, 4, "R709 800%"}, {5, 8, "S-Log2"}, {6, 2, "Still"},
                             {6, 4, "S-Log3"}, {6, 5, "S-Log3.Cine"}, {6, 6, "ITU-R Rec. BT.2020"},
                             {6, 8, "ITU-R Rec. BT.2100 Hybrid Log-Gamma"}, {7, 5, "S-Cinetone"}};
    for (const auto& t : tail)
      if (v.bytes[14] == t.a && v.bytes[15] == t.b) return JsonValue(t.name);
  }
  // The bytes 0x0E 0x15 mark Canon's labels. Needing only 14 bytes lets this branch read a label
  // shorter than 16, which the exact comparison cannot match.
  if (v.bytes.size() >= 14 && v.bytes[8] == 0x0E && v.bytes[9] == 0x15) {
    static const char* n[] = {"Canon Log 2", "Canon Log 3", "BT.709", "PQ", "HLG"};
    // Byte 13 runs from 2 to 6 and picks the name after subtracting 2, so 4 gives "BT.709"; other
    // Canon labels fall back to "Canon Log".
    if (v.bytes[10] == 1 && v.bytes[11] == 1 && v.bytes[12] == 1 && v.bytes[13] >= 2 && v.bytes[13] <= 6)
      return JsonValue(n[v.bytes[13] - 2]);
    return JsonValue("Canon Log");
  }
  return JsonValue("Gamma: Unkn/Custom");
}
// Built like the gamma lookup, but Sony's gamuts appear only as full labels, so an unlisted Sony
// label gets the catch-all text.
Result<JsonValue> d_capture_color_primaries(const Value& v) {
  if (v.type != ValueType::Label) return fail(type_error("d_capture_color_primaries", v));
  struct Row { L l; const char* name; };
  static const Row rows[] = {
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x06, 0x0E, 0x06, 0x04, 0x01, 0x01, 0x03, 0x7F, 0x00}, "Default"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x06, 0x04, 0x01, 0x01, 0x01, 0x03, 0x03, 0x00, 0x00}, "ITU-R BT.709"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x01, 0x01, 0x03, 0x04, 0x00, 0x00}, "ITU-R BT.2020"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x01, 0x01, 0x03, 0x0B, 0x00, 0x00}, "Camera Gamut S3"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x01, 0x01, 0x03, 0x0C, 0x00, 0x00}, "Camera Gamut SC"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x01, 0x01, 0x03, 0x06, 0x00, 0x00}, "IMF P3D65"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x06, 0x0E, 0x06, 0x04, 0x01, 0x01, 0x03, 0x01, 0x03}, "S-Gamut"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x06, 0x0E, 0x06, 0x04, 0x01, 0x01, 0x03, 0x01, 0x04}, "S-Gamut3"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x06, 0x0E, 0x06, 0x04, 0x01, 0x01, 0x03, 0x01, 0x05}, "S-Gamut3.Cine"},
      {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x0E, 0x15, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00}, "Cinema Gamut"},
  };
  for (const auto& r : rows)
    if (is_label(v, r.l)) return JsonValue(r.name);
  if (v.bytes.size() >= 14 && v.bytes[8] == 0x0E && v.bytes[9] == 0x15) {
    static const char* n[] = {"BT.709", "BT.2020", "DCI-P3"};
    // Here the thirteenth byte must be 2, where the gamma labels have 1, and byte 13 runs from 2
    // to 4; 3 gives "BT.2020".
    if (v.bytes[10] == 1 && v.bytes[11] == 1 && v.bytes[12] == 2 && v.bytes[13] >= 2 && v.bytes[13] <= 4)
      return JsonValue(n[v.bytes[13] - 2]);
    return JsonValue("Cinema Gamut");
  }
  return JsonValue("ColorSpace Unkn/Custom");
}
Result<JsonValue> d_hex_upper_case(const Value& v) {
  if (v.type != ValueType::UInt16) return fail(type_error("d_hex_upper_case", v));
  // Padded to four digits, so 0x00A1 shows as "00A1".
  return JsonValue(fmt::format("{:04X}", v.u));
}
// Takes the raw bytes of an Unknown value, as do the maker-specific functions below. They read the
// first bytes they need and ignore the rest, so a longer payload is accepted.
Result<JsonValue> d_sony_image_orientation(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_sony_image_orientation", v));
  if (v.bytes.empty()) return JsonValue("n/a");
  static const char* n[] = {"normal", "horizontal", "vertical", "rotational"};
  if (v.bytes[0] < 4) return JsonValue(n[v.bytes[0]]);
  return JsonValue(fmt::format("unknown ({})", v.bytes[0]));
}
// The caller must make sure that four bytes are there; nothing is checked here.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
Result<JsonValue> d_sony_u32_pair_ratio(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_sony_u32_pair_ratio", v));
  if (v.bytes.size() < 8) return JsonValue("n/a");
  // Two big-endian 32-bit numbers side by side, so 16 and 9 show as "16:9". The ratio is not
  // reduced.
  return JsonValue(fmt::format("{}:{}", be32(v.bytes.data()), be32(v.bytes.data() + 4)));
}
Result<JsonValue> d_sony_u8_pair_ratio(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_sony_u8_pair_ratio", v));
  if (v.bytes.size() < 2) return JsonValue("n/a");
  return JsonValue(fmt::format("{}:{}", v.bytes[0], v.bytes[1]));
}
Result<JsonValue> d_sony_sensor_pixels(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_sony_sensor_pixels", v));
  if (v.bytes.size() < 4) return JsonValue("n/a");
  // Two big-endian 16-bit numbers: 17 70 0F A0 gives 6000 × 4000.
  return JsonValue(fmt::format("{} \u00D7 {}", (v.bytes[0] << 8) | v.bytes[1], (v.bytes[2] << 8) | v.bytes[3]));
}
Result<JsonValue> d_sony_imager_millis(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_sony_imager_millis", v));
  if (v.bytes.size() < 4) return JsonValue("n/a");
  // Read as a signed number and divided by 1000 for display: 20833 shows as "20.833 ms".
  auto us = static_cast<std::int32_t>(be32(v.bytes.data()));
  return JsonValue(fixed(static_cast<double>(us) / 1000.0, 3) + " ms");
}
Result<JsonValue> d_lighting_preset(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_lighting_preset", v));
  // An empty payload is an error here, unlike in the functions above, which show "n/a".
  if (v.bytes.empty()) return fail(error::Error::invalid_data("empty lighting preset payload"));
  switch (v.bytes[0]) {
    case 1: return JsonValue("Incandescent");
    case 2: return JsonValue("Fluorescent");
    case 4: return JsonValue("SunLight");
    case 5: return JsonValue("Cloudy");
    case 6: return JsonValue("Other");
    case 33: return JsonValue("Custom");
    case 255: return JsonValue("Undefined");
    default: return JsonValue("Reserved");
  }
}
Result<JsonValue> d_recording_time(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_recording_time", v));
  auto t = decode_recording_time(v.bytes);
  // A time that cannot be decoded shows as "n/a", so a bad clock value does not make the item
  // fail.
  return JsonValue(t ? *t : std::string("n/a"));
}
// Reads a fixed-size text field: the text ends at the first NUL or, without one, at the end of the
// bytes.
std::string ascii_upto_nul(const std::vector<std::uint8_t>& b) {
  std::size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;
  return detail::utf8_lossy(std::span(b.data(), n));
}
// Like d_ascii_string, but also strips spaces and the control characters 0x09 to 0x0D from both
// ends; a field of blanks becomes an empty text.
Result<JsonValue> d_canon_ascii_string(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_canon_ascii_string", v));
  std::string s = ascii_upto_nul(v.bytes);
  auto ws = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  std::size_t a = 0, e = s.size();
  while (a < e && ws(s[a])) ++a;
  while (e > a && ws(s[e - 1])) --e;
  return JsonValue(s.substr(a, e - a));
}
Result<JsonValue> d_ascii_string(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_ascii_string", v));
  return JsonValue(ascii_upto_nul(v.bytes));
}
// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
bool valid_date(int y, int m, int d) {
  static const int md[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes the table below.
  if (m < 1 || m > 12 || d < 1) return false;
  return d <= md[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}
Result<JsonValue> d_canon_mxf_datetime(const Value& v) {
  if (v.type != ValueType::Unknown) return fail(type_error("d_canon_mxf_datetime", v));
  const auto& b = v.bytes;
  // Byte 0 is not read; byte 1 is the sign of the UTC offset, bytes 2 and 3 are its hours and
  // minutes, and the date and time start at byte 4.
  if (b.size() >= 11) {
    int year = (b[4] << 8) | b[5];
    if (valid_date(year, b[6], b[7]) && b[8] < 24 && b[9] < 60 && b[10] < 60) {
      std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, b[6], b[7], b[8], b[9], b[10]);
      // The offset is added only when it is plausible and not zero. Bytes 0, 9, 0 in places 1 to 3
      // add " UTC+09:00"; a bad offset drops the suffix but keeps the date.
      if (b[1] <= 1 && b[2] <= 14 && b[3] <= 59 && !(b[2] == 0 && b[3] == 0))
        s += fmt::format(" UTC{}{:02}:{:02}", b[1] == 1 ? '-' : '+', b[2], b[3]);
      return JsonValue(s);
    }
  }
  // A short payload or an impossible date is shown as hex. parse_acquisition_metadata compares the
  // text with that same hex to spot values that could not be read.
  return JsonValue(detail::hex_lower(b));
}

// The tables are searched from the top, so a tag should appear once in each. The same tag may mean
// different things in different tables.
const TagRow kLensRows[] = {
    {0x3C0A, "Instance UID", ValueType::UUID, &d_default},
    {0x8000, "Iris F-Number", ValueType::UInt16, &d_iris_f_number},
    {0x8001, "Focus Position From Image Plane", ValueType::LensSerialHalfFloat, &d_default},
    {0x8002, "Focus Position From Front Lens Vertex", ValueType::LensSerialHalfFloat, &d_default},
    {0x8003, "Macro Setting", ValueType::Boolean, &d_macro_setting},
    {0x8004, "Lens Zoom 35mm Still Camera Equivalent", ValueType::LensSerialHalfFloat, &d_focal_length_with_mm},
    {0x8005, "Lens Zoom Actual Focal Length", ValueType::LensSerialHalfFloat, &d_focal_length_with_mm},
    {0x8006, "Optical Extender Magnification", ValueType::UInt16, &d_uint_as_percent},
    {0x8007, "Lens Attributes", ValueType::UTF8String, &d_default},
    {0x8008, "Iris T-Number", ValueType::UInt16, &d_iris_t_number},
    {0x8009, "Iris Ring Position", ValueType::UInt16, &d_ring_position},
    {0x800A, "Focus Ring Position", ValueType::UInt16, &d_ring_position},
    {0x800B, "Zoom Ring Position", ValueType::UInt16, &d_ring_position},
    {0x800C, "Anamorphic Lens Squeeze Ratio", ValueType::UInt8, &d_uint_as_percent},
    {0x800D, "Optical Inversion", ValueType::ScanningDirectionType, &d_default},
};
// Some quantities appear twice, once in 16 bits and once in 32, such as ISO sensitivity at 0x810B
// and 0x811E; each row is shown under its own name and nothing merges them.
const TagRow kCameraRows[] = {
    {0x3210, "Capture Gamma Equation", ValueType::Label, &d_capture_gamma_equation},
    {0x3219, "Capture Color Primaries", ValueType::Label, &d_capture_color_primaries},
    {0x321A, "Coding Equations", ValueType::Label, &d_coding_equations},
    {0x3C0A, "Instance UID", ValueType::UUID, &d_default},
    {0x8100, "Auto Exposure Mode", ValueType::Label, &d_auto_exposure_mode},
    {0x8101, "Auto Focus Sensing Area Setting", ValueType::AutoFocusSensingAreaSettingType, &d_default},
    {0x8102, "Color Correction Filter Wheel Setting", ValueType::ColorCorrectionFilterWheelSettingType, &d_default},
    {0x8103, "Neutral Density Filter Wheel Setting", ValueType::UInt16, &d_nd_filter},
    {0x8104, "Image Sensor Dimension Effective Width", ValueType::UInt16, &d_image_sensor},
    {0x8105, "Image Sensor Dimension Effective Height", ValueType::UInt16, &d_image_sensor},
    {0x8106, "Capture Frame Rate", ValueType::Rational, &d_capture_framerate},
    {0x8107, "Image Sensor Readout Mode", ValueType::ImageSensorReadoutModeType, &d_default},
    {0x8108, "Shutter Speed (Angle)", ValueType::UInt32, &d_shutter_speed_angle},
    {0x8109, "Shutter Speed (Time)", ValueType::Rational, &d_shutter_speed_time},
    {0x810A, "Camera Master Gain Adjustment", ValueType::Int16, &d_camera_master_gain_adjustment},
    {0x810B, "ISO Sensitivity", ValueType::UInt16, &d_default},
    {0x810C, "Electrical Extender Magnification", ValueType::UInt16, &d_uint_as_percent},
    {0x810D, "Auto White Balance Mode", ValueType::AutoWhiteBalanceModeType, &d_default},
    {0x810E, "White Balance", ValueType::UInt16, &d_white_balance},
    {0x810F, "Camera Master Black Level", ValueType::Int16, &d_num_per_mille},
    {0x8110, "Camera Knee Point", ValueType::UInt16, &d_num_per_mille},
    {0x8111, "Camera Knee Slope", ValueType::Rational, &d_default},
    {0x8112, "Camera Luminance Dynamic Range", ValueType::UInt16, &d_num_per_mille},
    {0x8113, "Camera Setting File URI", ValueType::UTF8String, &d_default},
    {0x8114, "Camera Attributes", ValueType::UTF8String, &d_default},
    {0x8115, "Exposure Index of Photo Meter", ValueType::UInt16, &d_default},
    {0x8116, "Gamma for CDL", ValueType::UInt8, &d_gamma_for_cdl},
    {0x8117, "ASC CDL V1.2", ValueType::HalfFloatArray, &d_default},
    {0x8118, "Color Matrix", ValueType::RationalArray, &d_default},
    {0x8119, "Exposure Index of Photo Meter in Long Integer", ValueType::UInt32, &d_default},
    {0x811A, "Rotary Shutter", ValueType::Boolean, &d_rotary_shutter},
    {0x811B, "Optical AntiAliasing Filter", ValueType::UInt8, &d_default},
    {0x811C, "Image Sensor Decimation Ratio", ValueType::UInt8, &d_default},
    {0x811D, "Image Scan Direction", ValueType::ScanningDirectionType, &d_default},
    {0x811E, "ISO Sensitivity in Long Integer", ValueType::UInt32, &d_default},
    {0x811F, "Tint Correction", ValueType::Int16, &d_tint_correction},
    {0x8120, "Luminance Code Range", ValueType::LuminanceCodeRangeType, &d_default},
    {0x8121, "Color for CDL", ValueType::UInt8, &d_color_for_cdl},
    {0x8122, "Acquisition Setting Procedure", ValueType::UTF8String, &d_default},
};
// The tags whose meaning does not depend on the maker. parse_acquisition_metadata names the same
// three in its condition, so a row added here needs a change there too.
const TagRow kUserRows[] = {
    {0x3C0A, "Instance UID", ValueType::UUID, &d_default},
    {0xE000, "UDAM Set Identifier", ValueType::AUID, &d_default},
    {0xE010, "UDAM Set Version", ValueType::VersionType, &d_default},
};
// Used for user-defined sets once the maker is known to be Sony. Rows of type Unknown keep the raw
// bytes, and their display function checks the length itself.
const TagRow kSonyRows[] = {
    {0xE101, "Effective Marker Coverage", ValueType::Rational, &d_default},
    {0xE102, "Effective Marker Aspect Ratio", ValueType::Rational, &d_default},
    {0xE103, "Camera Process Discrimination Code", ValueType::UInt16, &d_hex_upper_case},
    {0xE104, "Rotary Shutter Mode", ValueType::Boolean, &d_default},
    {0xE105, "Raw Black Code", ValueType::UInt16, &d_default},
    {0xE106, "Raw Gray Code", ValueType::UInt16, &d_default},
    {0xE107, "Raw White Code", ValueType::UInt16, &d_default},
    {0xE108, "Monitoring Characteristics", ValueType::Label, &d_capture_gamma_equation},
    {0xE109, "Monitoring Descriptions", ValueType::UTF8String, &d_default},
    {0xE10A, "Image Orientation", ValueType::Unknown, &d_sony_image_orientation},
    {0xE10B, "Monitoring Base Curve", ValueType::Label, &d_capture_gamma_equation},
    {0xE10D, "Monitoring Color Primaries", ValueType::Label, &d_capture_color_primaries},
    {0xE10E, "Monitoring Coding Equations", ValueType::Label, &d_coding_equations},
    {0xE10F, "Active Area Aspect Ratio", ValueType::Unknown, &d_sony_u32_pair_ratio},
    {0xE110, "Pixel Aspect Ratio", ValueType::Unknown, &d_sony_u8_pair_ratio},
    {0xE111, "Gamma for Look", ValueType::Label, &d_capture_gamma_equation},
    {0xE112, "Color for Look", ValueType::Label, &d_capture_color_primaries},
    {0xE113, "Pre-CDL Transform", ValueType::UTF8String, &d_default},
    {0xE114, "Post-CDL Transform", ValueType::UTF8String, &d_default},
    {0xE115, "Look Process Backed", ValueType::Boolean, &d_default},
    {0xE300, "Image Stabilizer", ValueType::StabilizerType, &d_default},
    {0xE303, "Lighting Preset", ValueType::Unknown, &d_lighting_preset},
    {0xE304, "Recording time", ValueType::Unknown, &d_recording_time},
    {0xE405, "Sensor Pixel Size", ValueType::Unknown, &d_sony_sensor_pixels},
    {0xE40D, "Exposure Time", ValueType::Unknown, &d_sony_imager_millis},
    {0xE40E, "Frame Readout Time", ValueType::Unknown, &d_sony_imager_millis},
};
// Canon's meanings for the same tag range: 0xE108 is a lens serial number here but a gamma label
// in Sony's table, so choosing the wrong maker would misread the bytes.
const TagRow kCanonRows[] = {
    {0xE108, "Lens Serial Number", ValueType::Unknown, &d_canon_ascii_string},
    {0xE109, "Lens Model", ValueType::Unknown, &d_ascii_string},
    {0xE11A, "Lens Firmware Version", ValueType::Unknown, &d_canon_ascii_string},
    {0xE211, "Gamma", ValueType::Label, &d_capture_gamma_equation},
    {0xE212, "Color Gamut", ValueType::Label, &d_capture_color_primaries},
    {0xE227, "Recording Date/Time", ValueType::Unknown, &d_canon_mxf_datetime},
    {0xE228, "Camera Model Name", ValueType::Unknown, &d_canon_ascii_string},
    {0xE229, "Camera Serial Number", ValueType::Unknown, &d_canon_ascii_string},
    {0xE22A, "Camera Firmware Version", ValueType::Unknown, &d_canon_ascii_string},
};

const TagRow* find_row(std::span<const TagRow> rows, std::uint16_t tag) {
  for (const auto& r : rows)
    if (r.tag == tag) return &r;
  return nullptr;
}

// Covers only the standard tags; Sony's and Canon's own are looked up by
// parse_acquisition_metadata. Null means that the tag is not listed for this kind.
const TagRow* get_local_tag_info(AcquisitionMetadataSetKind kind, std::uint16_t tag) {
  switch (kind) {
    case AcquisitionMetadataSetKind::LensUnit: return find_row(kLensRows, tag);
    case AcquisitionMetadataSetKind::CameraUnit: return find_row(kCameraRows, tag);
    case AcquisitionMetadataSetKind::UserDefined: return find_row(kUserRows, tag);
  }
  return nullptr;
}

error::Error size_error(std::size_t expected, std::size_t got) {
  return error::Error::invalid_data(
      fmt::format("expected {} bytes but got {} while parsing acquisition metadata", expected, got));
}

// Turns big-endian bytes into the field that belongs to the type. Fixed-size numbers need their
// exact length, one-byte settings use the first byte and ignore the rest, and the arrays need a
// minimum length.
Result<Value> build_value(ValueType t, std::span<const std::uint8_t> b, const char* name) {
  Value v;
  v.type = t;
  // Guards the types that read a single byte against an empty payload; `what` goes into the
  // message.
  auto first_byte = [&](const char* what) -> Result<std::uint64_t> {
    if (b.empty()) return fail(error::Error::invalid_data(fmt::format("empty payload for {} acquisition tag", what)));
    return std::uint64_t{b[0]};
  };
  switch (t) {
    case ValueType::UUID:
      if (b.size() != 16) return fail(size_error(16, b.size()));
      v.bytes.assign(b.begin(), b.end());
      break;
    case ValueType::Label: case ValueType::AUID: case ValueType::Unknown: v.bytes.assign(b.begin(), b.end()); break;
    // Any non-zero byte becomes 1.
    case ValueType::Boolean: { v.u = TAVRIN_TRY(first_byte("Boolean")); v.u = v.u != 0; break; }
    case ValueType::UInt8: { v.u = TAVRIN_TRY(first_byte("UInt8")); break; }
    case ValueType::AutoFocusSensingAreaSettingType: case ValueType::ColorCorrectionFilterWheelSettingType:
    case ValueType::ImageSensorReadoutModeType: case ValueType::AutoWhiteBalanceModeType:
    case ValueType::LuminanceCodeRangeType: case ValueType::ScanningDirectionType: case ValueType::StabilizerType: {
      v.u = TAVRIN_TRY(first_byte(value_type_name(t)));
      break;
    }
    case ValueType::Int16:
      if (b.size() != 2) return fail(size_error(2, b.size()));
      // The cast to 16 bits brings in the sign: FF 9C becomes -100.
      v.i = static_cast<std::int16_t>((b[0] << 8) | b[1]);
      break;
    case ValueType::UInt16:
      if (b.size() != 2) return fail(size_error(2, b.size()));
      v.u = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
      break;
    case ValueType::UInt32:
      if (b.size() != 4) return fail(size_error(4, b.size()));
      v.u = be32(b.data());
      break;
    case ValueType::Rational:
      // The errors describe a read in two steps. With fewer than 4 bytes the message expects 8;
      // otherwise it tells what is left for the denominator, so 6 bytes report 4 expected and 2
      // found.
      if (b.size() < 4) return fail(size_error(8, b.size()));
      if (b.size() != 8) return fail(size_error(4, b.size() - 4));
      v.num = static_cast<std::int32_t>(be32(b.data()));
      v.den = static_cast<std::int32_t>(be32(b.data() + 4));
      break;
    case ValueType::HalfFloat:
      if (b.size() != 2) return fail(size_error(2, b.size()));
      v.half = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
      break;
    case ValueType::LensSerialHalfFloat: {
      if (b.size() != 2) return fail(size_error(2, b.size()));
      std::uint16_t raw = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
      // The top four bits are a signed power of ten and the low twelve the mantissa. For 0xD0C8,
      // 13 becomes -3 and 0x0C8 is 200, so the value is 200 × 10^-3 = 0.2, which is then rounded
      // to half precision.
      int e = raw >> 12;
      if (e >= 8) e -= 16;
      int m = raw & 0x0FFF;
      v.half = double_to_half(static_cast<double>(m) * std::pow(10.0, e));
      break;
    }
    case ValueType::UTF8String: {
      // The bytes are checked before they are copied, so `text` holds valid UTF-8. Trailing NULs
      // are padding and are removed below; a NUL inside the text stays.
      if (auto bad = detail::utf8_error_at(b))
        return fail(error::Error::from_utf8(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", *bad)));
      v.text.assign(b.begin(), b.end());
      while (!v.text.empty() && v.text.back() == '\0') v.text.pop_back();
      break;
    }
    case ValueType::RationalArray:
      // 8 leading bytes, which are skipped, and nine pairs of 4 + 4 bytes make 80. Pair k starts
      // at 8 + 8k, so the last one starts at 72.
      if (b.size() < 80) return fail(error::Error::fill_buffer());
      for (std::size_t k = 0; k < 9; ++k)
        v.rationals[k] = {static_cast<std::int32_t>(be32(b.data() + 8 + 8 * k)),
                          static_cast<std::int32_t>(be32(b.data() + 12 + 8 * k))};
      break;
    case ValueType::HalfFloatArray:
      // 8 skipped bytes and ten 2-byte halves make 28; the last half starts at byte 26.
      if (b.size() < 28) return fail(error::Error::fill_buffer());
      for (std::size_t k = 0; k < 10; ++k)
        v.halfs[k] = static_cast<std::uint16_t>((b[8 + 2 * k] << 8) | b[9 + 2 * k]);
      break;
    case ValueType::VersionType:
      if (b.size() < 2) return fail(error::Error::invalid_data("VersionType acquisition tag shorter than 2 bytes"));
      v.major = b[0];
      v.minor = b[1];
      break;
    case ValueType::Omit:
      return fail(error::Error::invalid_data(
          fmt::format("acquisition tag {} declared type Omit but reached value construction", name)));
  }
  return v;
}

}  // namespace

const char* set_kind_name(AcquisitionMetadataSetKind k) {
  switch (k) {
    case AcquisitionMetadataSetKind::LensUnit: return "LensUnit";
    case AcquisitionMetadataSetKind::CameraUnit: return "CameraUnit";
    case AcquisitionMetadataSetKind::UserDefined: return "UserDefined";
  }
  return "";
}

// Fails for a key that is not an acquisition set and, with a different error, for one of an
// unlisted kind. read_acquisition_metadata_sets treats both as the end of the sets.
Result<AcquisitionMetadataSetKind> set_kind_from(const klv::Ul& key) {
  if (!klv::check_klv_key_is(key, klv::KeyEnum::AcquisitionSet))
    return fail(error::Error::invalid_data("not acquisition metadata set"));
  switch (key.byte(13)) {
    case 0x01: return AcquisitionMetadataSetKind::LensUnit;
    case 0x02: return AcquisitionMetadataSetKind::CameraUnit;
    case 0x7F: return AcquisitionMetadataSetKind::UserDefined;
    default: return fail(error::Error::unsupported("unsupported acquisition metadata set kind"));
  }
}

// Expects the identifier as 32 hex digits without separators, as hex_lower writes 16 bytes; text
// of another length or with other characters names no maker.
std::uint8_t detect_udam_manufacturer(std::string_view id) {
  if (id.size() != 32) return kMakerNone;
  Bytes16 b;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    auto r = std::from_chars(id.data() + 2 * i, id.data() + 2 * i + 2, v, 16);
    // from_chars stops quietly at the first character that is no hex digit, so the end pointer is
    // tested too: "1g" would otherwise pass as 1.
    if (r.ec != std::errc() || r.ptr != id.data() + 2 * i + 2) return kMakerNone;
    b[i] = static_cast<std::uint8_t>(v);
  }
  // With the top bit set the identifier does not start as a SMPTE label, so only bytes 2 to 4 are
  // compared, and only Sony can be recognised this way.
  if (b[0] & 0x80) return (b[2] == 0x08 && b[3] == 0x00 && b[4] == 0x46) ? kMakerSony : kMakerNone;
  // 06 0E 2B 34 opens every SMPTE universal label; bytes 8 and 9 then tell the makers apart.
  if (!(b[0] == 0x06 && b[1] == 0x0E && b[2] == 0x2B && b[3] == 0x34)) return kMakerNone;
  if (b[8] == 0x0E && b[9] == 0x06) return kMakerSony;
  if (b[8] == 0x0E && b[9] == 0x15) return kMakerCanon;
  return kMakerNone;
}

// Sorts a Sony set by the high byte that all its tags share: 0xE1 is the camera block and 0xE4 a
// numbered one. A single tag from elsewhere, such as 0x3C0A, leaves the set without a section, and
// so does an empty tag list.
std::optional<UdamSection> sony_udam_section(std::uint8_t maker, std::string_view id,
                                             const std::vector<std::uint16_t>& tags) {
  if (maker != kMakerSony || tags.empty()) return std::nullopt;
  std::uint8_t h = tags.front() >> 8;
  for (auto t : tags)
    if ((t >> 8) != h) return std::nullopt;
  if (h == 0xE1) return UdamSection{UdamSection::Kind::F65Camera, 0};
  if (h == 0xE4) {
    if (id.size() < 24) return std::nullopt;
    std::uint16_t v = 0;
    // Digits 20 to 23 are bytes 10 and 11 of the identifier, read as one 16-bit number: "0002"
    // gives index 2.
    for (std::size_t i = 20; i < 24; ++i) {
      char c = id[i];
      int d = common::hex_digit(c);
      if (d < 0) return std::nullopt;
      v = static_cast<std::uint16_t>((v << 4) | d);
    }
    return UdamSection{UdamSection::Kind::Indexed, v};
  }
  return std::nullopt;
}

// Reads packed decimal, two digits a byte, after a first byte that is ignored. Bytes 1 to 7 of 20
// 24 05 17 13 45 09 give "2024-05-17 13:45:09". Returns nothing for another length or an
// impossible date or time.
std::optional<std::string> decode_recording_time(std::span<const std::uint8_t> b) {
  if (b.size() != 8) return std::nullopt;
  std::string digits;
  for (std::size_t i = 1; i < b.size(); ++i) {
    unsigned hi = b[i] >> 4, lo = b[i] & 0xF;
    // Keeps the string to the digits 0 to 9, which std::stoi below depends on: it throws when it
    // finds no number.
    if (hi > 9 || lo > 9) return std::nullopt;
    digits += static_cast<char>('0' + hi);
    digits += static_cast<char>('0' + lo);
  }
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(digits.substr(at, n)); };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), s = num(12, 2);
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s);
}

Result<ParsedItem> parse_acquisition_metadata(AcquisitionMetadataSetKind kind, std::uint16_t tag,
                                              std::span<const std::uint8_t> bytes, std::uint8_t maker) {
  const TagRow* row = nullptr;
  // Lens and camera sets, and the three common tags of a user-defined set, do not need the maker.
  // With no maker known, the other user-defined tags find no row.
  if (kind != AcquisitionMetadataSetKind::UserDefined || tag == 0x3C0A || tag == 0xE000 || tag == 0xE010) {
    row = get_local_tag_info(kind, tag);
  } else if (maker == kMakerSony) {
    row = find_row(kSonyRows, tag);
  } else if (maker == kMakerCanon) {
    row = find_row(kCanonRows, tag);
  }
  ParsedItem out;
  // A tag without a row is not an error: it comes back with `known` false, its number as the name
  // and its bytes as hex, and the caller decides what to do with it.
  if (!row) {
    out.known = false;
    out.item.tag = fmt::format("0x{:02X}", tag);
    out.item.value_display = JsonValue(detail::hex_lower(bytes));
    out.value_debug = "Unknown(" + std::to_string(bytes.size()) + " bytes)";
    return out;
  }
  // A payload that does not fit its row's type is an error, unlike an unlisted tag.
  Value v = TAVRIN_TRY(build_value(row->type, bytes, row->name));
  JsonValue shown = TAVRIN_TRY(row->display(v));
  out.known = true;
  out.item.tag = row->name;
  out.item.value_display = std::move(shown);
  // Marks a raw value longer than 32 bytes whose display function could only give back its hex.
  // The caller leaves such items out, as a long hex string tells the user nothing.
  out.unknown_long_raw = v.type == ValueType::Unknown && v.bytes.size() > 32 && out.item.value_display.as_string() &&
                         *out.item.value_display.as_string() == detail::hex_lower(v.bytes);
  out.value_debug = v.debug();
  return out;
}

// Reads sets one after another until fewer than 16 bytes, the size of a key, are left.
// `byte_count` limits the walk, and `maker` is the starting guess, which an identifier can
// replace.
Result<std::vector<AcquisitionMetadataSet>> read_acquisition_metadata_sets(io::Reader& r, std::uint64_t byte_count,
                                                                          std::uint8_t maker) {
  std::vector<AcquisitionMetadataSet> out;
  std::uint64_t left = byte_count;
  // Lives outside the loop, so a maker found in one set also applies to the sets after it.
  std::uint8_t m = maker;
  while (left >= 16) {
    auto key = klv::Ul::read(r);
    // An unreadable or foreign key ends the loop and returns the sets read so far, whereas a bad
    // length below is an error. The reader is not moved back over the key.
    if (!key) break;
    auto kind = set_kind_from(*key);
    if (!kind) break;
    klv::BerLen len = TAVRIN_TRY(klv::BerLen::read(r));
    std::uint64_t h = len.field_size();
    // Subtracting step by step, each time after a check, keeps these unsigned numbers from
    // wrapping; adding the lengths first could overflow with a huge declared length.
    if (left - 16 < h) return fail(error::Error::invalid_data("insufficient data for acquisition set length"));
    if (left - 16 - h < len.length())
      return fail(error::Error::invalid_data("acquisition set length exceeds available bytes"));
    AcquisitionMetadataSet set;
    set.kind = *kind;
    std::vector<std::uint16_t> tags;
    TAVRIN_TRY_VOID(klv::LocalSet::read_streaming(
        r, *key, len.length(), [&](std::uint16_t tag, std::span<const std::uint8_t> value) -> Result<void> {
          // The identifier must come before the maker's own tags to help them, because each tag is
          // looked up as it is met. It is kept in the set and not listed as an item or in `tags`.
          if (tag == 0xE000) {
            ParsedItem p = TAVRIN_TRY(parse_acquisition_metadata(set.kind, tag, value, m));
            if (p.known && p.value_debug.rfind("AUID", 0) == 0) {
              std::string hex = detail::hex_lower(value);
              MM_TRACE(kAcquisitionTarget, "User Defined Acquisition UID: {}", hex);
              std::uint8_t who = detect_udam_manufacturer(hex);
              // An identifier without a recognised maker leaves the earlier guess in place.
              if (who == kMakerSony || who == kMakerCanon) m = who;
              set.identifier = std::move(hex);
            }
            return {};
          }
          // Unknown tags are recorded too, since sony_udam_section judges the set by all of them.
          tags.push_back(tag);
          ParsedItem p = TAVRIN_TRY(parse_acquisition_metadata(set.kind, tag, value, m));
          if (p.known) {
            if (!p.unknown_long_raw) set.items.push_back(std::move(p.item));
            return {};
          }
          // Unknown tags are only traced, never stored; the ranges below just give the message a
          // section name.
          if (detail::trace_enabled()) {
            const char* section = nullptr;
            if ((tag >= 0xE400 && tag <= 0xE40F) || tag == 0xE450) section = "ImagerControl";
            else if (tag >= 0xE410 && tag <= 0xE41F) section = "LensControl";
            else if (tag >= 0xE420 && tag <= 0xE42F) section = "DistortionCorrection";
            else if (tag >= 0xE430 && tag <= 0xE43F) section = "Gyroscope";
            else if (tag >= 0xE440 && tag <= 0xE44F) section = "Accelerometer";
            if (section)
              MM_TRACE(kAcquisitionTarget, "{}[{}]: 0x{:x} 属 {} 分区，按设计不解析", set_kind_name(set.kind), set.identifier, tag,
                       section);
            else
              MM_TRACE(kAcquisitionTarget, "{}[{}]: 0x{:x} not recognised acquisition metadata - {}", set_kind_name(set.kind),
                       set.identifier, tag, p.value_debug);
          }
          return {};
        }));
    // Cannot wrap, because both parts were checked against `left` above.
    left -= 16 + h + len.length();
    // Done after the whole set has been read, when the identifier, the maker and the tag list are
    // complete.
    if (set.kind == AcquisitionMetadataSetKind::UserDefined) set.section = sony_udam_section(m, set.identifier, tags);
    out.push_back(std::move(set));
  }
  return out;
}

// Collects the payloads of the matching ancillary packets in one buffer and reads the sets from
// that. An element with another key, or without such packets, gives an empty list and not an
// error.
Result<std::vector<AcquisitionMetadataSet>> read_anc_acquisition_element(io::Reader& r, std::uint8_t maker) {
  klv::Ul key = TAVRIN_TRY(klv::Ul::read(r));
  if (!klv::check_klv_key_is(key, klv::KeyEnum::AncDataElement)) return std::vector<AcquisitionMetadataSet>{};
  // The length is read only to move past it; the packet count governs the loop.
  TAVRIN_TRY_VOID(klv::BerLen::read(r));
  std::vector<std::uint8_t> buf;
  std::uint16_t packets = TAVRIN_TRY(io::be_u16(r));
  for (std::uint16_t i = 0; i < packets; ++i) {
    std::uint8_t skip[4];
    TAVRIN_TRY_VOID(io::read_exact(r, skip, 4));
    std::uint16_t count = TAVRIN_TRY(io::be_u16(r));
    std::uint32_t array_len = TAVRIN_TRY(io::be_u32(r));
    TAVRIN_TRY_VOID(io::be_u32(r));
    // Marks the start of the packet's array, so that the seek at the end of the loop reaches the
    // next packet however much of this one was read.
    std::uint64_t p = r.position();
    std::uint8_t ids[2];
    TAVRIN_TRY_VOID(io::read_exact(r, ids, 2));
    // A packet with fewer than 4 payload bytes carries nothing to gather.
    if (ids[0] == 0x43 && ids[1] == 0x05 && count >= 4) {
      TAVRIN_TRY_VOID(io::read_exact(r, skip, 2));
      // The first four of the counted bytes are the two identifiers and the two bytes skipped
      // above, so a count of 100 leaves 96 to gather.
      std::size_t n = count - 4u;
      // The payload must lie inside the packet's array.
      if (n > array_len) n = array_len >= 4 ? array_len - 4 : 0;
      auto payload = TAVRIN_TRY(io::read_declared_exact(r, n));
      buf.insert(buf.end(), payload.begin(), payload.end());
    }
    TAVRIN_TRY_VOID(r.seek(p + array_len));
  }
  if (buf.empty()) return std::vector<AcquisitionMetadataSet>{};
  // The packets are joined before parsing, so a set may begin in one packet and end in another.
  io::MemReader mem(buf);
  return read_acquisition_metadata_sets(mem, buf.size(), maker);
}

// When there are several lens or camera sets, the last one replaces the others; items of
// user-defined sets without a section are added to one list in reading order.
metadata::AcquisitionMetadata to_acquisition_metadata(const std::vector<AcquisitionMetadataSet>& sets) {
  metadata::AcquisitionMetadata a;
  for (const auto& s : sets) {
    switch (s.kind) {
      case AcquisitionMetadataSetKind::LensUnit: a.lens = s.items; break;
      case AcquisitionMetadataSetKind::CameraUnit: a.camera = s.items; break;
      case AcquisitionMetadataSetKind::UserDefined:
        if (!s.section) {
          a.user_defined_list.insert(a.user_defined_list.end(), s.items.begin(), s.items.end());
        } else {
          metadata::UdamSectionData d;
          if (s.section->kind == UdamSection::Kind::F65Camera) {
            d.name = "SonyF65CameraMetadataSet";
          } else {
            static const char* names[] = {"ImagerControlInformation", "LensControlInformation",
                                          "DistortionCorrection", "Gyroscope", "Accelerometor"};
            // Only indexed sections get a sensor_index; the camera section goes without, which the
            // sort below uses. An index above 4 is kept but gets no name from the list.
            d.sensor_index = s.section->index;
            if (s.section->index <= 4) d.name = names[s.section->index];
          }
          d.items = s.items;
          a.udam_sections.push_back(std::move(d));
        }
        break;
    }
  }
  // Sections without an index come first, then the others by rising index. The sort is stable, so
  // sections that compare equal stay in the order they were read.
  std::stable_sort(a.udam_sections.begin(), a.udam_sections.end(), [](const auto& x, const auto& y) {
    if (!x.sensor_index || !y.sensor_index) return !x.sensor_index && y.sensor_index.has_value();
    return *x.sensor_index < *y.sensor_index;
  });
  return a;
}

}  // namespace media_metadata::smpte::acquisition
