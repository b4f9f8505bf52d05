// The value formatters of the tag table.
#include "media_metadata/exif/format.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>

#include "../text.hpp"
#include "media_metadata/util.hpp"

namespace media_metadata::exif::format {

using value::SRational;
using value::Type;
using value::Undefined;
using value::URational;

namespace {

// ---- helpers

template <class... A>
void put(std::string& out, fmt::format_string<A...> f, A&&... a) {
  // Appends to what the string already holds, so formatters can write their output piece by piece.
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(a)...);
}

// The double printed with exactly `places` digits after the point, ties to even on its exact value.
std::string fixed(double x, int places) {
  char buf[512];
  // snprintf returns the length the full text needs, without the terminator, even if the buffer
  // was too small. That length decides whether the buffer is used or a second pass with an exact
  // size is needed.
  int n = std::snprintf(buf, sizeof buf, "%.*f", places, x);
  if (n < 0) return "0";
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", places, x);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

double real(URational r) {
  // Zero over zero counts as 0 and anything else over zero as infinity, so callers never divide by
  // zero and can test for infinity.
  if (r.den == 0) return r.num == 0 ? 0.0 : INFINITY;
  return static_cast<double>(r.num) / static_cast<double>(r.den);
}
double real(SRational r) {
  // Here the sign of the numerator picks the sign of the infinity.
  if (r.den == 0) return r.num == 0 ? 0.0 : (r.num < 0 ? -INFINITY : INFINITY);
  return static_cast<double>(r.num) / static_cast<double>(r.den);
}

std::optional<std::uint32_t> first_integer(const ExifValue& v) { return v.first_uint(); }
// Accepts just the unsigned 16-bit list, so a number stored in another type gives an empty result.
// Callers that need a signed number cast the result to 16-bit signed themselves.
std::optional<std::uint16_t> first_short(const ExifValue& v) {
  const auto* s = v.as<std::vector<std::uint16_t>>();
  if (!s || s->empty()) return std::nullopt;
  return s->front();
}
// Reads signed types alone; an unsigned list gives an empty result.
std::optional<std::int64_t> first_signed(const ExifValue& v) {
  if (const auto* s = v.as<std::vector<std::int16_t>>(); s && !s->empty()) return s->front();
  if (const auto* l = v.as<std::vector<std::int32_t>>(); l && !l->empty()) return l->front();
  return std::nullopt;
}

// Trailing white space (Unicode) removed.
std::string_view trim_end(std::string_view s) {
  auto t = detail::trim_unicode(s);
  if (t.empty()) return {};
  // The trimmed view points into the input, so its end is found by pointer distance. Leading
  // blanks stay: two spaces, ab and one space give offset 2 plus length 2, which keeps the first
  // four characters.
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Two lowercase digits are written per byte with no separator, which display_panasonic_af_mode
// relies on when it compares the result with its table keys.
void hex_bytes(std::string& out, std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

// Fails on empty input and on any byte that is not a digit. The callers pass two or four digits,
// so the value is at most 9999; longer input could wrap at 65536.
std::optional<std::uint16_t> u16_digits(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  std::uint16_t v = 0;
  for (auto c : b) {
    if (c < '0' || c > '9') return std::nullopt;
    v = static_cast<std::uint16_t>(v * 10 + (c - '0'));
  }
  return v;
}

// ---- enumerations

enum class ReadMode : std::uint8_t { FirstInteger, ShortOnly, FirstSigned, Letter, UndefinedByte };
struct EnumEntry {
  std::int64_t n;
  std::string_view text;
};
// Couples the numbers and texts of one enumeration with the way its value is read from a field.
// The word is what display_reserved prints when no number matches.
struct EnumList {
  ReadMode mode;
  std::span<const EnumEntry> entries;
  std::string_view word;
};

#include "enums.inc"

// An empty result means the value has the wrong type for the mode or holds nothing, and write_enum
// then takes the reserved path.
std::optional<std::int64_t> read_number(ReadMode mode, const ExifValue& v) {
  switch (mode) {
    case ReadMode::FirstInteger:
      if (auto n = first_integer(v)) return *n;
      return std::nullopt;
    case ReadMode::ShortOnly:
      if (auto n = first_short(v)) return *n;
      return std::nullopt;
    case ReadMode::FirstSigned: return first_signed(v);
    case ReadMode::Letter: {
      const auto* a = v.as<std::vector<std::string>>();
      if (!a || a->empty() || a->front().size() != 1) return std::nullopt;
      // The letter is matched by its character code, so N is looked up as 78. The cast keeps bytes
      // above 127 positive.
      return static_cast<unsigned char>(a->front()[0]);
    }
    case ReadMode::UndefinedByte: {
      const auto* u = v.as<Undefined>();
      if (!u || u->bytes.empty()) return std::nullopt;
      return u->bytes.front();
    }
  }
  return std::nullopt;
}

// An enumeration as the program holds it, made from its list while compiling: the numbers, and the
// texts in one block with where each begins. The lists themselves are read only by the compiler, so the
// program holds no address of a text (each would be a word for the loader to rewrite at every start).
template <std::size_t N, std::size_t C>
struct PackedEnum {
  std::array<std::int64_t, N> n{};
  // One offset more than there are texts, so text i runs from at[i] to at[i + 1] and the last one
  // needs no special case.
  std::array<std::uint32_t, N + 1> at{};
  std::array<char, C> chars{};
};
// Texts are laid end to end without separators: Off and On give the characters OffOn and the
// offsets 0, 3, 5.
template <const EnumList& L>
constexpr auto pack_enum() {
  constexpr std::size_t count = L.entries.size();
  constexpr std::size_t chars = [] {
    std::size_t total = 0;
    for (const auto& e : L.entries) total += e.text.size();
    return total;
  }();
  // The extra character keeps the array from having size zero when the texts are all empty.
  PackedEnum<count, chars + 1> out{};
  std::uint32_t k = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out.n[i] = L.entries[i].n;
    out.at[i] = k;
    for (char ch : L.entries[i].text) out.chars[k++] = ch;
  }
  out.at[count] = k;
  return out;
}

// Searches the numbers in list order, so the first of two equal numbers would win. An unreadable
// or unlisted value is written by display_reserved.
template <const EnumList& L>
void write_enum(std::string& out, const ExifValue& v) {
  static constexpr auto packed = pack_enum<L>();
  constexpr std::string_view word = L.word;
  if (auto n = read_number(L.mode, v))
    for (std::size_t i = 0; i < packed.n.size(); ++i)
      if (packed.n[i] == *n) {
        out.append(packed.chars.data() + packed.at[i], packed.at[i + 1] - packed.at[i]);
        return;
      }
  display_reserved(out, v, word);
}

}  // namespace

// ---- shared formatters

void write_shortest(std::string& out, double x) {
  // NaN and infinity are handled first so that their spelling is fixed here and not left to
  // to_chars.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Without a precision, to_chars writes the fewest digits that read back as the same double, and
  // the fixed format rules out exponents. The longest such text, for values near the bottom of the
  // double range, is under 400 characters, so the result code needs no check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string decimal_text(double x) {
  // Values below half of the sixth decimal would round to zero anyway. Returning early also avoids
  // a negative zero in the text, and infinity and NaN become 0 too.
  if (!std::isfinite(x) || std::fabs(x) < 5e-7) return "0";
  // Six places are printed, then trailing zeros and a bare point are removed: 2.8 goes from
  // 2.800000 to 2.8, and 5 from 5.000000 to 5.
  std::string s = fixed(x, 6);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty() || s == "-") return "0";
  return s;
}

// Keeps the raw value visible: the word filter effect with the value 0/3 gives [reserved filter
// effect 0/3].
void display_reserved(std::string& out, const ExifValue& v, std::string_view word) {
  out += "[reserved ";
  out += word;
  out += ' ';
  display_default(out, v);
  out += ']';
}

// Converts a count of 1/32 steps into exposure units. The work is done on the magnitude and the
// sign is put back at the end, so v and -v give mirrored results.
double canon_ev(std::int16_t v) {
  if (v == 0) return 0;
  double m = std::abs(static_cast<int>(v));
  // Widening to int first lets -32768 have a magnitude, which 16 bits could not hold.
  int mi = std::abs(static_cast<int>(v));
  int f = mi % 32;
  double b = static_cast<double>(mi - f);
  double ff = f;
  // Remainders 12 and 20 stand for exact thirds: 44 splits into 32 and 12, and (32 + 32/3) / 32 is
  // 1.333, where plain division would give 1.375. The magnitude 168 has its own case, with
  // remainder 8 replaced by 20/3, giving about 5.208.
  if (f == 12) ff = 32.0 / 3.0;
  else if (f == 20) ff = 64.0 / 3.0;
  else if (mi == 168) ff = 20.0 / 3.0;
  (void)m;
  double r = (b + ff) / 32.0;
  return v < 0 ? -r : r;
}

// The fallback for the other formatters. Undefined bytes become one hex number after 0x, and list
// types are joined with a comma and a space, so an empty list writes nothing.
void display_default(std::string& out, const ExifValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Undefined>) {
          out += "0x";
          hex_bytes(out, x.bytes);
        } else {
          bool first = true;
          for (const auto& e : x) {
            if (!first) out += ", ";
            first = false;
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, URational> || std::is_same_v<E, SRational>) {
              // A denominator of 1 is left out, but fractions are not reduced: 5/1 prints as 5 and
              // 10/2 stays 10/2.
              if (e.den == 1) put(out, "{}", e.num);
              else put(out, "{}/{}", e.num, e.den);
            } else if constexpr (std::is_same_v<E, double>) {
              write_shortest(out, e);
            } else if constexpr (std::is_same_v<E, std::string>) {
              // The converted text is held in a local because trim_end returns a view into it.
              std::string t = detail::utf8_lossy({reinterpret_cast<const std::uint8_t*>(e.data()), e.size()});
              out += trim_end(t);
            } else {
              put(out, "{}", e);
            }
          }
        }
      },
      static_cast<const ExifValue::variant&>(v));
}

// Rational lists are printed as decimals with up to six places, so 28/10 gives 2.8. Other types go
// to display_default.
void display_decimal(std::string& out, const ExifValue& v) {
  auto list = [&out](const auto& xs) {
    bool first = true;
    for (const auto& e : xs) {
      if (!first) out += ", ";
      first = false;
      out += decimal_text(real(e));
    }
  };
  if (const auto* r = v.as<std::vector<URational>>()) list(*r);
  else if (const auto* s = v.as<std::vector<SRational>>()) list(*s);
  else display_default(out, v);
}

// Undefined bytes are shown as text rather than as hex. Zero bytes at the end are padding and are
// removed, while those inside the text stay.
void display_text(std::string& out, const ExifValue& v) {
  const auto* u = v.as<Undefined>();
  if (!u) return display_default(out, v);
  std::string t = detail::utf8_lossy(u->bytes);
  while (!t.empty() && t.back() == '\0') t.pop_back();
  out += t;
}

// ---- enumerations of the table

#define MM_ENUM_FORMATTER(name) \
  void name(std::string& out, const ExifValue& v) { write_enum<k_##name>(out, v); }
// The macro joins k_ and the formatter name to find the list, so display_compression needs a list
// named k_display_compression. A new enumeration therefore takes both a list and a line here.
MM_ENUM_FORMATTER(display_compression)
MM_ENUM_FORMATTER(display_photometric_interpretation)
MM_ENUM_FORMATTER(display_orientation)
MM_ENUM_FORMATTER(display_planar_configuration)
MM_ENUM_FORMATTER(display_resolution_unit)
MM_ENUM_FORMATTER(display_ycbcr_positioning)
MM_ENUM_FORMATTER(display_exposure_program)
MM_ENUM_FORMATTER(display_sensitivity_type)
MM_ENUM_FORMATTER(display_metering_mode)
MM_ENUM_FORMATTER(display_light_source)
MM_ENUM_FORMATTER(display_color_space)
MM_ENUM_FORMATTER(display_sensing_method)
MM_ENUM_FORMATTER(display_custom_rendered)
MM_ENUM_FORMATTER(display_exposure_mode)
MM_ENUM_FORMATTER(display_white_balance)
MM_ENUM_FORMATTER(display_scene_capture_type)
MM_ENUM_FORMATTER(display_gain_control)
MM_ENUM_FORMATTER(display_contrast)
MM_ENUM_FORMATTER(display_saturation)
MM_ENUM_FORMATTER(display_sharpness)
MM_ENUM_FORMATTER(display_subject_distance_range)
MM_ENUM_FORMATTER(display_composite_image)
MM_ENUM_FORMATTER(display_gps_altitude_ref)
MM_ENUM_FORMATTER(display_gps_differential)
MM_ENUM_FORMATTER(display_gps_status)
MM_ENUM_FORMATTER(display_gps_measure_mode)
MM_ENUM_FORMATTER(display_gps_speed_ref)
MM_ENUM_FORMATTER(display_gps_direction_ref)
MM_ENUM_FORMATTER(display_gps_distance_ref)
MM_ENUM_FORMATTER(display_file_source)
MM_ENUM_FORMATTER(display_scene_type)
MM_ENUM_FORMATTER(display_canon_macro)
MM_ENUM_FORMATTER(display_canon_quality)
MM_ENUM_FORMATTER(display_canon_flash_mode)
MM_ENUM_FORMATTER(display_canon_drive_mode)
MM_ENUM_FORMATTER(display_canon_focus_mode)
MM_ENUM_FORMATTER(display_canon_record_mode)
MM_ENUM_FORMATTER(display_canon_image_size)
MM_ENUM_FORMATTER(display_canon_easy_mode)
MM_ENUM_FORMATTER(display_canon_digital_zoom)
MM_ENUM_FORMATTER(display_canon_metering_mode)
MM_ENUM_FORMATTER(display_canon_focus_type)
MM_ENUM_FORMATTER(display_canon_exposure_program)
MM_ENUM_FORMATTER(display_canon_flash_activity)
MM_ENUM_FORMATTER(display_canon_focus_continuous)
MM_ENUM_FORMATTER(display_canon_image_stabilization)
MM_ENUM_FORMATTER(display_canon_white_balance)
MM_ENUM_FORMATTER(display_canon_slow_shutter)
MM_ENUM_FORMATTER(display_canon_flash_bias)
MM_ENUM_FORMATTER(display_canon_auto_exposure_bracketing)
MM_ENUM_FORMATTER(display_canon_control_mode)
MM_ENUM_FORMATTER(display_canon_camera_type)
MM_ENUM_FORMATTER(display_canon_auto_rotate)
MM_ENUM_FORMATTER(display_canon_nd_filter)
MM_ENUM_FORMATTER(display_canon_shutter_mode)
MM_ENUM_FORMATTER(display_canon_rf_lens_type)
MM_ENUM_FORMATTER(display_canon_tone_curve)
MM_ENUM_FORMATTER(display_canon_sharpness_frequency)
MM_ENUM_FORMATTER(display_canon_picture_style)
MM_ENUM_FORMATTER(display_canon_hdr)
MM_ENUM_FORMATTER(display_canon_hdr_effect)
MM_ENUM_FORMATTER(display_canon_compression_format)
MM_ENUM_FORMATTER(display_canon_color_space2)
MM_ENUM_FORMATTER(display_canon_color_matrix)
MM_ENUM_FORMATTER(display_canon_log_version)
MM_ENUM_FORMATTER(display_panasonic_white_balance)
MM_ENUM_FORMATTER(display_panasonic_focus_mode)
MM_ENUM_FORMATTER(display_panasonic_image_stabilization)
MM_ENUM_FORMATTER(display_panasonic_macro)
MM_ENUM_FORMATTER(display_panasonic_shooting_mode)
MM_ENUM_FORMATTER(display_panasonic_color_effect)
MM_ENUM_FORMATTER(display_panasonic_burst_mode)
MM_ENUM_FORMATTER(display_panasonic_contrast)
MM_ENUM_FORMATTER(display_panasonic_noise_reduction)
MM_ENUM_FORMATTER(display_panasonic_rotation)
MM_ENUM_FORMATTER(display_panasonic_film_mode)
MM_ENUM_FORMATTER(display_panasonic_jpeg_quality)
MM_ENUM_FORMATTER(display_panasonic_bracket_settings)
MM_ENUM_FORMATTER(display_panasonic_flash_curtain)
MM_ENUM_FORMATTER(display_panasonic_long_shutter_noise_reduction)
MM_ENUM_FORMATTER(display_panasonic_intelligent_drange)
MM_ENUM_FORMATTER(display_panasonic_clear_retouch)
MM_ENUM_FORMATTER(display_panasonic_photo_style)
MM_ENUM_FORMATTER(display_panasonic_shading_compensation)
MM_ENUM_FORMATTER(display_panasonic_camera_orientation)
MM_ENUM_FORMATTER(display_panasonic_sweep_panorama_direction)
MM_ENUM_FORMATTER(display_panasonic_timer_recording)
MM_ENUM_FORMATTER(display_panasonic_hdr)
MM_ENUM_FORMATTER(display_panasonic_shutter_type)
MM_ENUM_FORMATTER(display_panasonic_touch_ae)
MM_ENUM_FORMATTER(display_panasonic_monochrome_filter_effect)
MM_ENUM_FORMATTER(display_panasonic_multi_exposure)
MM_ENUM_FORMATTER(display_panasonic_red_eye_removal)
MM_ENUM_FORMATTER(display_panasonic_diffraction_correction)
MM_ENUM_FORMATTER(display_panasonic_long_exposure_nr_used)
MM_ENUM_FORMATTER(display_panasonic_video_preburst)
MM_ENUM_FORMATTER(display_panasonic_sensor_type)
MM_ENUM_FORMATTER(display_panasonic_monochrome_grain_effect)
MM_ENUM_FORMATTER(display_panasonic_af_subject_detection)
MM_ENUM_FORMATTER(display_panasonic_dynamic_range_boost)
MM_ENUM_FORMATTER(display_panasonic_highlight_warning)
MM_ENUM_FORMATTER(display_panasonic_dark_focus_environment)
MM_ENUM_FORMATTER(display_fuji_sharpness)
MM_ENUM_FORMATTER(display_fuji_white_balance)
MM_ENUM_FORMATTER(display_fuji_saturation)
MM_ENUM_FORMATTER(display_fuji_high_iso_noise_reduction)
MM_ENUM_FORMATTER(display_fuji_flash_mode)
MM_ENUM_FORMATTER(display_fuji_focus_mode)
MM_ENUM_FORMATTER(display_fuji_slow_sync)
MM_ENUM_FORMATTER(display_fuji_picture_mode)
MM_ENUM_FORMATTER(display_fuji_tone)
MM_ENUM_FORMATTER(display_fuji_grain_effect_roughness)
MM_ENUM_FORMATTER(display_fuji_continuous)
MM_ENUM_FORMATTER(display_fuji_blur_warning)
MM_ENUM_FORMATTER(display_fuji_focus_warning)
MM_ENUM_FORMATTER(display_fuji_exposure_warning)
MM_ENUM_FORMATTER(display_fuji_film_mode)
MM_ENUM_FORMATTER(display_fuji_video_recording_mode)
MM_ENUM_FORMATTER(display_fuji_peripheral_lighting)
MM_ENUM_FORMATTER(display_fuji_video_compression)
MM_ENUM_FORMATTER(display_fuji_full_hd_high_speed_rec)
#undef MM_ENUM_FORMATTER

void display_gps_ref_letter(std::string& out, const ExifValue& v) {
  const auto* a = v.as<std::vector<std::string>>();
  if (a && !a->empty() && a->front().size() == 1 && a->front()[0] >= 'A' && a->front()[0] <= 'Z') {
    out += a->front()[0];
    return;
  }
  display_default(out, v);
}

// ---- structured standard values

void display_datetime(std::string& out, const ExifValue& v) {
  const auto* a = v.as<std::vector<std::string>>();
  // A value of another type falls back to the default form, whereas text that is not a valid date
  // and time becomes unknown.
  if (!a || a->empty()) return display_default(out, v);
  const std::string& s = a->front();
  if (!common::valid_utf8(s)) {
    out += "unknown";
    return;
  }
  // "%Y:%m:%d %H:%M:%S", the whole text, a valid date and time.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int x = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      x = x * 10 + (s[i] - '0');
    }
    return x;
  };
  if (s.size() != 19 || s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    out += "unknown";
    return;
  }
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Numbers made of digits cannot be negative, so hours, minutes and seconds need an upper limit
  // alone. Seconds may be 60 to admit a leap second.
  bool ok = y && mo && d && h && mi && se && *mo >= 1 && *mo <= 12 && *d >= 1 && *h <= 23 && *mi <= 59 && *se <= 60;
  if (ok) {
    bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    // The month was checked above, so the table index is in range. 2024:02:29 passes because 2024
    // is a leap year, while 1900:02:29 fails, since a century must divide by 400.
    ok = *d <= kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0);
  }
  if (!ok) {
    out += "unknown";
    return;
  }
  put(out, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", *y, *mo, *d, *h, *mi, *se);
}

// Reports the size of the packet instead of its content, whichever of the two byte types holds it.
void display_xmp(std::string& out, const ExifValue& v) {
  if (const auto* b = v.as<std::vector<std::uint8_t>>()) put(out, "{} bytes XML", b->size());
  else if (const auto* u = v.as<Undefined>()) put(out, "{} bytes XML", u->bytes.size());
  else display_default(out, v);
}

void display_ycbcr_subsampling(std::string& out, const ExifValue& v) {
  auto u = v.iter_uint();
  // The first two numbers decide and further ones are ignored. A pair outside the table below is
  // printed as plain numbers.
  if (!u || u->size() < 2) return display_default(out, v);
  std::uint32_t a = (*u)[0], b = (*u)[1];
  const char* t = nullptr;
  if (a == 1 && b == 1) t = "full horizontally, full vertically (4:4:4)";
  else if (a == 2 && b == 1) t = "half horizontally, full vertically (4:2:2)";
  else if (a == 2 && b == 2) t = "half horizontally, half vertically (4:2:0)";
  else if (a == 4 && b == 1) t = "quarter horizontally, full vertically (4:1:1)";
  else if (a == 4 && b == 2) t = "quarter horizontally, half vertically";
  else if (a == 4 && b == 4) t = "quarter horizontally, quarter vertically";
  if (t) out += t;
  else display_default(out, v);
}

void display_dng_version(std::string& out, const ExifValue& v) {
  const auto* b = v.as<std::vector<std::uint8_t>>();
  // Exactly four bytes are required here, while display_gps_version also accepts longer lists and
  // shows the first four.
  if (!b || b->size() != 4) return display_default(out, v);
  put(out, "{}.{}.{}.{}", (*b)[0], (*b)[1], (*b)[2], (*b)[3]);
}

void display_gps_version(std::string& out, const ExifValue& v) {
  const auto* b = v.as<std::vector<std::uint8_t>>();
  if (!b || b->size() < 4) return display_default(out, v);
  put(out, "{}.{}.{}.{}", (*b)[0], (*b)[1], (*b)[2], (*b)[3]);
}

namespace {
// The flag tells a value of another type from an empty byte list, since both give an empty span.
// The span points into the value and must not outlive it.
std::span<const std::uint8_t> byte_data(const ExifValue& v, bool& ok) {
  ok = true;
  if (const auto* b = v.as<std::vector<std::uint8_t>>()) return *b;
  if (const auto* u = v.as<Undefined>()) return u->bytes;
  ok = false;
  return {};
}
}  // namespace

// Reads groups of eight bytes, of which the first four hold frames, seconds, minutes and hours in
// binary-coded decimal. The bytes 12 34 56 01 in hex give 01:56:34:12.
void display_time_codes(std::string& out, const ExifValue& v) {
  bool ok;
  auto b = byte_data(v, ok);
  if (!ok) return display_default(out, v);
  bool first = true;
  for (std::size_t i = 0; i < b.size(); i += 8) {
    std::size_t n = std::min<std::size_t>(8, b.size() - i);
    // A cut-off last group is still used if it has the four time bytes. Groups whose time bytes
    // are all zero count as unused and are skipped.
    if (n < 4) continue;
    const std::uint8_t* c = b.data() + i;
    if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) continue;
    // The masks keep just the digit bits, since the high bits of these bytes can carry flags. Bit
    // 0x40 of the first byte is one of them and puts a semicolon before the frames.
    unsigned frames = (c[0] & 0x0F) + 10 * ((c[0] >> 4) & 3);
    unsigned secs = (c[1] & 0x0F) + 10 * ((c[1] >> 4) & 7);
    unsigned mins = (c[2] & 0x0F) + 10 * ((c[2] >> 4) & 7);
    unsigned hours = (c[3] & 0x0F) + 10 * ((c[3] >> 4) & 3);
    if (!first) out += ", ";
    first = false;
    put(out, "{:02}:{:02}:{:02}{}{:02}", hours, mins, secs, (c[0] & 0x40) ? ';' : ':', frames);
  }
}

// Walks a big-endian list made of a count and then entries with a 16-byte header followed by
// parameters. Names are printed only if the walk accounts for the entire value; otherwise the size
// is shown.
void display_opcode_list(std::string& out, const ExifValue& v) {
  bool ok;
  auto b = byte_data(v, ok);
  if (!ok) return display_default(out, v);
  static constexpr const char* kNames[] = {"WarpRectilinear", "WarpFisheye",   "FixVignetteRadial", "FixBadPixelsConstant",
                                           "FixBadPixelsList", "TrimBounds",   "MapTable",          "MapPolynomial",
                                           "GainMap",          "DeltaPerRow",  "DeltaPerColumn",    "ScalePerRow",
                                           "ScalePerColumn",   "WarpRectilinear2"};
  // Reads four bytes without a bounds check, so callers test the length first.
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  const std::size_t len = b.size();
  if (len >= 4) {
    std::uint32_t count = be32(0);
    if (count != 0) {
      std::vector<const char*> names;
      // The position is 64 bits wide so that adding a 32-bit parameter size cannot wrap around.
      std::uint64_t pos = 4;
      // The walk stops after 64 entries. A list with a larger count then fails the size comparison
      // below and is shown as a byte count.
      std::uint32_t limit = std::min<std::uint32_t>(count, 64);
      for (std::uint32_t k = 0; k < limit; ++k) {
        if (pos + 16 > len) break;
        std::uint32_t id = be32(static_cast<std::size_t>(pos));
        // The parameter size is the last field of the header. An entry with id 9 and 4 parameter
        // bytes makes the value 4 + 16 + 4 = 24 bytes long and prints GainMap.
        std::uint32_t params = be32(static_cast<std::size_t>(pos + 12));
        names.push_back(id >= 1 && id <= 14 ? kNames[id - 1] : "Unknown");
        pos += 16 + std::uint64_t{params};
        if (pos > len) break;
      }
      if (names.size() == count && pos == len) {
        for (std::size_t k = 0; k < names.size(); ++k) {
          if (k) out += ", ";
          out += names[k];
        }
        return;
      }
    }
  }
  put(out, "{} bytes", len);
}

void display_exposure_time(std::string& out, const ExifValue& v) {
  const auto* r = v.as<std::vector<URational>>();
  if (!r || r->empty()) return display_default(out, v);
  URational e = r->front();
  if (e.den == 0) {
    out += '0';
    return;
  }
  if (e.num < e.den) {
    // A zero numerator is taken out before the reciprocal below, which would be infinite.
    if (e.num == 0) return display_default(out, v);
    out += "1/";
    // Times under one second are shown as one over the reciprocal, so 10/1250 gives 1/125. The
    // reciprocal is not rounded to a whole number.
    write_shortest(out, 1.0 / (static_cast<double>(e.num) / static_cast<double>(e.den)));
    return;
  }
  write_shortest(out, static_cast<double>(e.num) / static_cast<double>(e.den));
}

// Expects the shortest and longest focal length, then the f-numbers for each. Both ends are
// printed even when equal, as in 24-70 mm, f/2.8-2.8. Values after the fourth are ignored.
void display_lens_specification(std::string& out, const ExifValue& v) {
  const auto* r = v.as<std::vector<URational>>();
  if (!r || r->size() < 4) return display_default(out, v);
  write_shortest(out, real((*r)[0]));
  out += '-';
  write_shortest(out, real((*r)[1]));
  out += " mm, f/";
  write_shortest(out, real((*r)[2]));
  out += '-';
  write_shortest(out, real((*r)[3]));
}

void display_aperture_value(std::string& out, const ExifValue& v) {
  const auto* r = v.as<std::vector<URational>>();
  if (!r) return display_default(out, v);
  if (r->empty()) {
    out += "unknown";
    return;
  }
  // The power serves only as a test: it overflows a double from 1024 upwards and for a non-zero
  // numerator over zero. What gets printed otherwise is the stored value, not the power.
  if (std::isinf(std::pow(2.0, real(r->front())))) {
    out += "Infinity";
    return;
  }
  display_decimal(out, v);
}

void display_measured_value(std::string& out, const ExifValue& v) {
  if (const auto* r = v.as<std::vector<URational>>(); r && !r->empty()) {
    // A denominator with all bits set marks an unknown value, whatever the numerator is. In the
    // signed branch the same bits read as -1.
    if (r->front().den == 0xFFFFFFFFu) out += "unknown";
    else write_shortest(out, real(r->front()));
    return;
  }
  if (const auto* s = v.as<std::vector<SRational>>(); s && !s->empty()) {
    if (s->front().den == -1) out += "unknown";
    else write_shortest(out, real(s->front()));
    return;
  }
  // Reached for empty lists and for other types. The branches above print the first rational alone
  // with full precision, while this one prints whole lists with up to six places.
  display_decimal(out, v);
}

void display_subject_distance(std::string& out, const ExifValue& v) {
  if (const auto* r = v.as<std::vector<URational>>(); r && !r->empty()) {
    // The two special meanings sit in the numerator, so they are tested before any division and
    // regardless of the denominator.
    if (r->front().num == 0xFFFFFFFFu) {
      out += "infinity";
      return;
    }
    if (r->front().num == 0) {
      out += "unknown";
      return;
    }
  }
  display_decimal(out, v);
}

void display_digital_zoom_ratio(std::string& out, const ExifValue& v) {
  // A zero numerator means that no zoom was applied, so the ratio is not printed as 0.
  if (const auto* r = v.as<std::vector<URational>>(); r && !r->empty() && r->front().num == 0) {
    out += "unused";
    return;
  }
  display_decimal(out, v);
}

void display_focal_length_35mm(std::string& out, const ExifValue& v) {
  // An empty optional does not compare equal to 0, so a value without an integer goes on to the
  // default form.
  if (first_integer(v) == 0u) {
    out += "unknown";
    return;
  }
  display_default(out, v);
}

void display_subject_area(std::string& out, const ExifValue& v) {
  auto u = v.iter_uint();
  if (!u) return display_default(out, v);
  // The number of values picks the shape: two for a point, three for a circle with diameter, four
  // or more for a rectangle. Anything past the fourth is ignored.
  switch (u->size()) {
    case 0:
    case 1: return display_default(out, v);
    case 2: return put(out, "point (x={}, y={})", (*u)[0], (*u)[1]);
    case 3: return put(out, "circle (x={}, y={}, d={})", (*u)[0], (*u)[1], (*u)[2]);
    default: return put(out, "rectangle (x={}, y={}, w={}, h={})", (*u)[0], (*u)[1], (*u)[2], (*u)[3]);
  }
}

void display_composite_image_count(std::string& out, const ExifValue& v) {
  auto u = v.iter_uint();
  if (!u || u->size() < 2) return display_default(out, v);
  put(out, "total {}, used {}", (*u)[0], (*u)[1]);
}

namespace {
// Splits four ASCII digits into two numbers, so 0231 gives 2 and 31. Another type, another length
// or a non-digit gives an empty result.
std::optional<std::pair<std::uint16_t, std::uint16_t>> four_digits(const ExifValue& v) {
  const auto* u = v.as<Undefined>();
  if (!u || u->bytes.size() != 4) return std::nullopt;
  auto a = u16_digits(std::span(u->bytes).subspan(0, 2));
  auto b = u16_digits(std::span(u->bytes).subspan(2, 2));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}
}  // namespace

void display_exif_version(std::string& out, const ExifValue& v) {
  auto d = four_digits(v);
  if (!d) return display_default(out, v);
  // A trailing zero of the minor part is dropped: 0230 gives 2.3, 0231 gives 2.31 and 0200 gives
  // 2.0.
  if (d->second % 10 != 0) put(out, "{}.{:02}", d->first, d->second);
  else put(out, "{}.{}", d->first, d->second / 10);
}

void display_interop_version(std::string& out, const ExifValue& v) {
  auto d = four_digits(v);
  if (!d) return display_default(out, v);
  // Both minor digits are kept here, unlike in display_exif_version, so 0100 gives 1.00.
  put(out, "{}.{:02}", d->first, d->second);
}

void display_components_configuration(std::string& out, const ExifValue& v) {
  const auto* u = v.as<Undefined>();
  if (!u) return display_default(out, v);
  static constexpr const char* kNames[] = {"_", "Y", "Cb", "Cr", "R", "G", "B"};
  // Names are joined without separators, so the bytes 1, 2, 3, 0 give YCbCr_. Bytes above 6 have
  // no name and show as a question mark.
  for (auto b : u->bytes) out += b < 7 ? kNames[b] : "?";
}

// The value is a set of bit fields: bit 0 is fired, bits 1 and 2 the return light, bits 3 and 4
// the mode. For 25, binary 11001, these are 1, 0 and 3, which gives fired, no return light
// detection function, auto.
void display_flash(std::string& out, const ExifValue& v) {
  auto n = first_integer(v);
  if (!n) return display_default(out, v);
  std::uint32_t x = *n;
  static constexpr const char* kReturn[] = {", no return light detection function", ", return light status 1 (reserved)",
                                            ", return light not detected", ", return light detected"};
  static constexpr const char* kMode[] = {", auto mode 0 (unknown)", ", forced", ", suppressed", ", auto"};
  out += (x & 1) ? "fired" : "not fired";
  out += kReturn[(x >> 1) & 3];
  out += kMode[(x >> 3) & 3];
  if (x & 0x20) out += ", no function present";
  if (x & 0x40) out += ", red-eye reduction";
  // From 128 upwards a bit is set that the tests above do not cover.
  if (x >= 128) out += ", unknown MSB bits";
}

void display_user_comment(std::string& out, const ExifValue& v) {
  if (const auto* u = v.as<Undefined>()) {
    static constexpr std::uint8_t kAscii[] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
    // Nothing is written for a comment with the ASCII header or a leading zero byte; other content
    // falls through to the default form. The length test must come first because the comparison
    // reads eight bytes.
    if (u->bytes.size() >= 8 && std::equal(kAscii, kAscii + 8, u->bytes.begin())) return;
    if (!u->bytes.empty() && u->bytes.front() == 0) return;
  }
  display_default(out, v);
}

// Prints the three parts as stored, without carrying fractions between them: 35/1, 40/1 and
// 3012/100 give 35 deg 40 min 30.12 sec.
void display_gps_coordinate(std::string& out, const ExifValue& v) {
  const auto* r = v.as<std::vector<URational>>();
  if (!r || r->size() < 3) return display_default(out, v);
  write_shortest(out, real((*r)[0]));
  out += " deg ";
  write_shortest(out, real((*r)[1]));
  out += " min ";
  write_shortest(out, real((*r)[2]));
  out += " sec";
}

void display_gps_time(std::string& out, const ExifValue& v) {
  const auto* r = v.as<std::vector<URational>>();
  if (!r || r->size() < 3) return display_default(out, v);
  for (int i = 0; i < 3; ++i) {
    if (i) out += ':';
    double x = real((*r)[static_cast<std::size_t>(i)]);
    // The zero is added by value and not by text width, so fractions keep their digits: 7.5
    // seconds becomes 07.5.
    if (x < 10) out += '0';
    write_shortest(out, x);
  }
}

void display_gps_date(std::string& out, const ExifValue& v) {
  const auto* a = v.as<std::vector<std::string>>();
  if (a && !a->empty()) {
    const std::string& s = a->front();
    // The length test covers the fixed positions read below. Text after the tenth character is
    // ignored, and month and day are checked for digits but not for range.
    if (s.size() >= 10 && s[4] == ':' && s[7] == ':') {
      auto b = reinterpret_cast<const std::uint8_t*>(s.data());
      auto y = u16_digits({b, 4}), m = u16_digits({b + 5, 2}), d = u16_digits({b + 8, 2});
      if (y && m && d) return put(out, "{:04}-{:02}-{:02}", *y, *m, *d);
    }
  }
  display_default(out, v);
}

// ---- Canon computed values

void display_canon_aperture(std::string& out, const ExifValue& v) {
  auto s = first_short(v);
  if (!s || *s == 0) {
    out += "n/a";
    return;
  }
  // The stored number is a signed exposure value and the f-number is two to the power of half of
  // it. Stored 128 gives 4, and so F4.0.
  double x = std::pow(2.0, canon_ev(static_cast<std::int16_t>(*s)) / 2.0);
  if (x > 0.4 && x < 200) {
    out += 'F';
    // Larger numbers get fewer decimals: two below 1, one below 10 and none from 10 up, so stored
    // 256 gives F16.
    out += fixed(x, x < 1 ? 2 : x < 10 ? 1 : 0);
  } else {
    out += "n/a";
  }
}

void display_canon_target_exposure_time(std::string& out, const ExifValue& v) {
  auto s = first_short(v);
  if (!s || *s == 0) {
    out += "n/a";
    return;
  }
  // The power is the reciprocal of the time in seconds: stored 224 gives 7 and then 128, printed
  // as 1/128 s.
  double x = std::pow(2.0, canon_ev(static_cast<std::int16_t>(*s)));
  if (std::isfinite(x) && x > 0 && x < 1e10) {
    // Times longer than a quarter of a second are printed as decimals: stored 32 gives 2 and so
    // 0.5 s, and stored -64 gives 0.25 and so 4.0 s.
    if (x >= 4) put(out, "1/{} s", fixed(x, 0));
    else put(out, "{} s", fixed(1.0 / x, 1));
  } else {
    out += "n/a";
  }
}

void display_canon_exposure_compensation(std::string& out, const ExifValue& v) {
  // The cast restores the sign of a number stored as unsigned: 65520 is -16 and prints -0.5.
  // Without a short value nothing is written.
  if (auto s = first_short(v)) write_shortest(out, canon_ev(static_cast<std::int16_t>(*s)));
}

void display_canon_measured_ev(std::string& out, const ExifValue& v) {
  // The number counts 1/32 steps from an offset of 5, so 96 gives 8.00.
  if (auto n = first_integer(v)) out += fixed(static_cast<double>(*n) / 32.0 + 5.0, 2);
}

void display_canon_measured_ev2(std::string& out, const ExifValue& v) {
  // Here the steps are 1/8 and the offset is -6, so 80 gives 4.00.
  if (auto n = first_integer(v)) out += fixed(static_cast<double>(*n) / 8.0 - 6.0, 2);
  else display_reserved(out, v, "measured ev 2");
}

void display_canon_auto_iso(std::string& out, const ExifValue& v) {
  if (auto n = first_integer(v)) {
    // Every 32 steps double the value from a base of 100, so 32 gives 200.
    double x = 100.0 * std::pow(2.0, static_cast<double>(*n) / 32.0);
    // A large stored number can overflow the power, and the infinite result is then spelled out
    // directly.
    if (std::isinf(x)) out += "inf";
    else out += fixed(x, 0);
  }
}

void display_canon_iso_used(std::string& out, const ExifValue& v) {
  if (auto n = first_integer(v)) {
    // The same scale as in display_canon_auto_iso, divided by 32, so 160 gives 100.
    double x = 100.0 * std::pow(2.0, static_cast<double>(*n) / 32.0) * 0.03125;
    if (std::isinf(x)) out += "inf";
    else out += fixed(x, 0);
  }
}

void display_canon_iso_setting(std::string& out, const ExifValue& v) {
  auto n = first_integer(v);
  if (!n) return;
  switch (*n) {
    case 0: out += "n/a"; return;
    case 14: out += "Auto High"; return;
    case 15: out += "Auto"; return;
    case 16: out += "50"; return;
    case 17: out += "100"; return;
    case 18: out += "200"; return;
    case 19: out += "400"; return;
    case 20: out += "800"; return;
    // This number also has bit 16384 set, so without its own case it would print 16383.
    case 32767: return;
    default:
      // Bit 16384 marks the low 14 bits as the number itself: 17024 is 16384 + 640 and prints 640.
      // Other unlisted codes write nothing.
      if (*n & 16384u) put(out, "{}", *n & 16383u);
  }
}

void display_canon_selftimer(std::string& out, const ExifValue& v) {
  auto n = first_integer(v);
  if (!n || *n == 0) {
    out += "Off";
    return;
  }
  // The low 12 bits hold tenths of a second, cut to whole seconds, and bit 16384 marks a custom
  // delay. So 100 gives 10 s and 16484 gives 10 s, Custom.
  put(out, "{} s", (*n & 4095u) / 10);
  if (*n & 16384u) out += ", Custom";
}

void display_canon_bulb_duration(std::string& out, const ExifValue& v) {
  // Integer division drops the tenths, so 125 gives 12.
  if (auto n = first_integer(v)) put(out, "{}", *n / 10);
  else display_reserved(out, v, "bulb duration");
}

namespace {
// The type is tested as well, so 65535 held in any other type is treated as an ordinary distance.
bool short_or_long_65535(const ExifValue& v) {
  auto t = v.type();
  return (t == Type::Short || t == Type::Long) && v.first_uint() == 65535u;
}
}  // namespace

void display_canon_focus_distance(std::string& out, const ExifValue& v) {
  auto n = first_integer(v);
  if (!n) return;
  if (short_or_long_65535(v)) {
    out += "Infinite";
    return;
  }
  // Stored in hundredths of a metre and printed with as many digits as needed, so 250 gives 2.5 m
  // and 1234 gives 12.34 m.
  write_shortest(out, static_cast<double>(*n) / 100.0);
  out += " m";
}

void display_canon_subject_distance(std::string& out, const ExifValue& v) {
  auto n = first_integer(v);
  if (!n) return display_reserved(out, v, "subject distance");
  if (short_or_long_65535(v)) {
    out += "Infinite";
    return;
  }
  // The same unit as in display_canon_focus_distance, but rounded to one decimal, so 1234 gives
  // 12.3 m.
  put(out, "{} m", fixed(static_cast<double>(*n) / 100.0, 1));
}

void display_canon_camera_temperature(std::string& out, const ExifValue& v) {
  auto u = first_short(v);
  if (!u || *u == 0) {
    out += "--";
    return;
  }
  // The stored number is offset by 128, so 150 gives 22 and 100 gives -28. Zero was handled above
  // as no reading.
  auto t = static_cast<std::int16_t>(static_cast<std::uint16_t>(*u - 128));
  put(out, "{} \u2103", t);
}

void display_canon_picture_setting(std::string& out, const ExifValue& v) {
  auto s = first_short(v);
  if (!s) return;
  // Read as signed so that 65535 becomes -1 and prints Low. The largest value, 32767, writes
  // nothing.
  auto x = static_cast<std::int16_t>(*s);
  if (x == 0) out += "Normal";
  else if (x == 1) out += "High";
  else if (x == -1) out += "Low";
  else if (x == 32767) return;
  else put(out, "{}", x);
}

// The width of the stored type decides the reading: 8-bit and 16-bit numbers print unsigned and
// 32-bit ones print signed, so 4294967295 gives -1. Other types write nothing.
void display_canon_log_setting(std::string& out, const ExifValue& v) {
  if (const auto* b = v.as<std::vector<std::uint8_t>>(); b && !b->empty()) return put(out, "{}", b->front());
  if (const auto* s = v.as<std::vector<std::uint16_t>>(); s && !s->empty()) return put(out, "{}", s->front());
  if (const auto* l = v.as<std::vector<std::uint32_t>>(); l && !l->empty()) {
    if (l->front() == 2147483647u) return;
    put(out, "{}", static_cast<std::int32_t>(l->front()));
  }
}

void display_canon_off_on(std::string& out, const ExifValue& v) {
  auto n = first_integer(v);
  // Numbers other than 0 and 1, and values without an integer, leave the output empty.
  if (n == 0u) out += "Off";
  else if (n == 1u) out += "On";
}

void display_canon_processing_sharpness(std::string& out, const ExifValue& v) {
  const auto* s = v.as<std::vector<std::uint16_t>>();
  if (!s) return display_default(out, v);
  for (std::size_t i = 0; i < s->size(); ++i) {
    if (i) out += ", ";
    // The list is stored unsigned but holds signed numbers, so 65535 prints as -1.
    put(out, "{}", static_cast<std::int16_t>((*s)[i]));
  }
}

// Names the set bits in table order: 8200 is bits 3 and 13 and gives E-TTL, Internal flash. Set
// bits without a table entry are passed over.
void display_canon_flash_details(std::string& out, const ExifValue& v) {
  auto n = first_integer(v);
  if (!n) return;
  static constexpr std::pair<int, const char*> kBits[] = {{0, "Manual"},          {1, "TTL"},
                                                          {2, "A-TTL"},           {3, "E-TTL"},
                                                          {4, "FP sync enabled"}, {7, "2nd-curtain sync used"},
                                                          {11, "FP sync used"},   {13, "Internal flash"},
                                                          {14, "External flash"}};
  bool first = true;
  for (const auto& [bit, name] : kBits)
    if (*n & (1u << bit)) {
      if (!first) out += ", ";
      first = false;
      out += name;
    }
}

void display_canon_image_unique_id(std::string& out, const ExifValue& v) {
  if (const auto* b = v.as<std::vector<std::uint8_t>>()) hex_bytes(out, *b);
}

void display_canon_battery_type(std::string& out, const ExifValue& v) {
  const auto* u = v.as<Undefined>();
  if (!u || u->bytes.size() != 76) return;
  // The text starts after four leading bytes and runs to the first zero byte or the end. The exact
  // size test above keeps these fixed positions in range.
  std::size_t end = 4;
  while (end < 76 && u->bytes[end] != 0) ++end;
  out += detail::utf8_lossy(std::span(u->bytes).subspan(4, end - 4));
}

// ---- Panasonic rules

void display_panasonic_scene_mode(std::string& out, const ExifValue& v) {
  // Zero is taken out first because it means off here; other values share the shooting mode list.
  if (first_integer(v) == 0u) {
    out += "Off";
    return;
  }
  display_panasonic_shooting_mode(out, v);
}

void display_panasonic_af_mode(std::string& out, const ExifValue& v) {
  const auto* b = v.as<std::vector<std::uint8_t>>();
  if (!b) return display_default(out, v);
  // The bytes are compared as hex text, so length counts too: the single byte 10 and the pair 10
  // 00 are different keys. The bytes 01 00 give 0100 and so Spot Focusing.
  std::string hex;
  hex_bytes(hex, *b);
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"10", "Normal?"},          {"0001", "9-area"},         {"0010", "3-area (high speed)"},
      {"0017", "23-area"},        {"0031", "49-area"},        {"00e1", "225-area"},
      {"0100", "Spot Focusing"},  {"0101", "5-area"},         {"1000", "1-area"},
      {"1010", "1-area (high speed)"}, {"2000", "Tracking"}, {"2001", "3-area (left)?"},
      {"2002", "3-area (center)?"}, {"2003", "3-area (right)?"}, {"4000", "Face Detect"},
      {"4001", "Face Detect (animal detect on)"}, {"4002", "Face Detect (animal detect off)"},
      {"8000", "Pinpoint focus"}, {"f000", "Tracking"}};
  for (const auto& [k, t] : kModes)
    if (k == hex) {
      out += t;
      return;
    }
  display_reserved(out, v, "focus mode");
}

void display_panasonic_firmware_version(std::string& out, const ExifValue& v) {
  const auto* u = v.as<Undefined>();
  if (!u) return display_default(out, v);
  // Shows up to four bytes joined by dots; a shorter value gives a shorter version and an empty
  // one gives nothing.
  for (std::size_t i = 0; i < std::min<std::size_t>(4, u->bytes.size()); ++i) {
    if (i) out += '.';
    put(out, "{}", u->bytes[i]);
  }
}

void display_panasonic_roll_angle(std::string& out, const ExifValue& v) {
  auto s = first_short(v);
  if (!s) return display_default(out, v);
  // Tenths stored as a signed number: 65521 is -15 and prints -1.5.
  out += fixed(static_cast<double>(static_cast<std::int16_t>(*s)) / 10.0, 1);
}

void display_panasonic_pitch_angle(std::string& out, const ExifValue& v) {
  auto s = first_short(v);
  if (!s) return display_default(out, v);
  // The negative divisor turns the sign round, so a stored 15 prints as -1.5.
  out += fixed(static_cast<double>(static_cast<std::int16_t>(*s)) / -10.0, 1);
}

void display_panasonic_filter_effect(std::string& out, const ExifValue& v) {
  const auto* r = v.as<std::vector<URational>>();
  if (!r || r->empty()) return display_default(out, v);
  static constexpr std::pair<std::uint32_t, std::string_view> kEffects[] = {
      {0, "off"},           {1, "Expressive"},       {2, "Retro"},          {4, "High Key"},
      {8, "Sepia"},         {16, "High Dynamic"},    {32, "Miniature Effect"}, {256, "Low Key"},
      {512, "Toy Effect"},  {1024, "Dynamic Monochrome"}, {2048, "Soft Focus"}, {4096, "Impressive Art"},
      {8192, "Cross Process"}, {16384, "One Point Color"}, {32768, "Star Filter"}, {524288, "Old Days"},
      {1048576, "Sunshine"}, {2097152, "Bleach Bypass"}, {4194304, "Toy Pop"}, {8388608, "Fantasy"},
      {33554432, "Monochrome"}, {67108864, "Rough Monochrome"}, {134217728, "Silky Monochrome"}};
  for (const auto& [n, t] : kEffects)
    if (n == r->front().den) {
      out += t;
      return;
    }
  display_reserved(out, v, "filter effect");
}

void display_panasonic_focus_bracket(std::string& out, const ExifValue& v) {
  // The cast shows large unsigned numbers as negative ones, so 4294967295 prints as -1.
  if (auto n = first_integer(v)) put(out, "{}", static_cast<std::int32_t>(*n));
  else display_reserved(out, v, "focus bracket");
}

void display_panasonic_time_since_power_on(std::string& out, const ExifValue& v) {
  auto n = first_integer(v).value_or(0);
  // The count is in hundredths of a second, split into whole seconds and thousandths: 12345 passes
  // on 123 and 450. A value without an integer counts as 0.
  out += util::format_hms(n / 100, (n % 100) * 10);
}

void display_panasonic_video_burst_mode(std::string& out, const ExifValue& v) {
  auto n = first_integer(v);
  if (!n) return display_reserved(out, v, "video burst mode");
  static constexpr std::pair<std::uint32_t, std::string_view> kModes[] = {
      {1, "Off"},        {4, "Post Focus"},      {24, "4K Burst"},        {40, "4K Burst (Start/Stop)"},
      {72, "4K Pre-burst"}, {264, "Loop Recording"}, {1032, "Focus Stacking"}, {2064, "6K Burst"},
      {2080, "6K Burst (Start/Stop)"}, {4097, "High Resolution Mode"}};
  for (const auto& [k, t] : kModes)
    if (k == *n) {
      out += t;
      return;
    }
  // An unlisted number is shown as unknown, while the reserved form above is kept for values that
  // hold no integer.
  put(out, "Unknown ({})", *n);
}

void display_panasonic_post_focus_merging(std::string& out, const ExifValue& v) {
  const auto* l = v.as<std::vector<std::uint32_t>>();
  if (!l) return display_default(out, v);
  // Just a pair of zeros has a name; other lists of this type, whatever their length, are shown as
  // reserved.
  if (l->size() == 2 && (*l)[0] == 0 && (*l)[1] == 0) out += "Post Focus Auto Merging or None";
  else display_reserved(out, v, "post focus merging");
}

void display_panasonic_clear_retouch_value(std::string& out, const ExifValue& v) {
  // Zero over zero means undefined here. It has to be caught first, since display_decimal would
  // print it as 0.
  if (const auto* r = v.as<std::vector<URational>>(); r && !r->empty() && r->front().num == 0 && r->front().den == 0) {
    out += "undef";
    return;
  }
  display_decimal(out, v);
}

// ---- Fujifilm rules

void display_fuji_image_stabilization(std::string& out, const ExifValue& v) {
  auto u = v.iter_uint();
  if (!u || u->size() < 2) return display_reserved(out, v, "image stabilization");
  static constexpr std::pair<std::uint32_t, std::string_view> kKinds[] = {
      {0, "None"}, {1, "Optical"}, {2, "Sensor-shift"}, {3, "OIS Lens"}, {258, "IBIS/OIS + DIS"}, {512, "Digital"}};
  static constexpr std::pair<std::uint32_t, std::string_view> kModes[] = {
      {0, "Off"}, {1, "On (mode 1, continuous)"}, {2, "On (mode 2, shooting only)"}};
  auto name = [&out](std::uint32_t n, std::span<const std::pair<std::uint32_t, std::string_view>> table) {
    for (const auto& [k, t] : table)
      if (k == n) {
        out += t;
        return;
      }
    // A number missing from its table is printed plainly, so an unknown kind does not hide a known
    // mode.
    put(out, "{}", n);
  };
  name((*u)[0], kKinds);
  out += "; ";
  name((*u)[1], kModes);
  if (u->size() >= 3) put(out, "; {}", (*u)[2]);
}

}  // namespace media_metadata::exif::format
