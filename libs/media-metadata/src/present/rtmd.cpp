/*
 * Turns the metadata of one video frame into titled sections of display rows. A row is either
 * keyed, with a FieldKey and a typed value, or free, with a plain label and text. present_frame
 * calls rtmd_view, which puts the timecode first and then picks a row builder by the index of the
 * frame's data variant. The Canon, DJI, Insta360, RED and ARRI builders walk a record's reflected
 * key and text pairs and swap known keys for keyed rows, while the others read entries or fields
 * directly. A value that a reflecting builder doesn't recognise falls back to a free row, so new
 * record fields show up without changes here. The functions keep no mutable state between calls.
 */
#include <cmath>
#include <charconv>
#include <ctime>
#include <limits>

#include "common/civil_date.hpp"
#include "common/record.hpp"
#include "media_metadata/present/present.hpp"

namespace media_metadata::present {

using model::FieldKey;
using model::FieldValue;
using model::FreeRow;
using model::KeyedRow;
using model::Row;
using model::Section;

namespace {

// ---- The record as a value tree: the record's own JSON form, with 32-bit floats widened to 64 bits.

template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {};

// Recurses through optionals and records and hands any other type to the record writer. The float
// branch matches a plain float only: a container of floats takes the last branch and is not
// widened here.
template <class T>
common::json::Value to_value(const T& v) {
  // Optionals are unwrapped first so that an optional float still reaches the float branch below;
  // otherwise it would go through the text writer unwidened.
  if constexpr (IsOpt<T>::value) {
    return v ? to_value(*v) : common::json::Value();
  } else if constexpr (std::is_same_v<T, float>) {
    // JSON has no number for infinity or NaN, so such floats become a default Value. Widening
    // keeps the exact stored value: 0.1f turns into the double 0.10000000149011612, not 0.1.
    return std::isfinite(v) ? common::json::Value(static_cast<double>(v)) : common::json::Value();
  } else if constexpr (common::IsRecord<T>) {
    common::json::Object obj;
    // Field descriptors are compile-time constants, so the index arrives as a type and fields
    // flagged kSkip drop out through if constexpr, without to_value being instantiated for them.
    common::detail::for_each_field<T>([&](auto index) {
      constexpr auto f = common::detail::field_at<T, decltype(index)::value>();
      if constexpr (!(f.flags & common::kSkip)) obj.push_back({common::detail::text_of(f.wire), to_value(v.*(f.member))});
    });
    return common::json::Value(std::move(obj));
  } else {
    // Types without a branch of their own are written as JSON text and parsed back, which reuses
    // the writer's format for them. Text that fails to parse gives a default Value instead of an
    // error.
    std::string text;
    common::write(text, v);
    auto parsed = common::json::parse(text);
    return parsed ? std::move(*parsed) : common::json::Value();
  }
}

// Flattens a record into key and text pairs in field order. Callers must expect dotted keys for
// nested values: canon_rows tests for prefixes such as "exif." and arri_rows cuts the key at its
// first dot.
template <class T>
std::vector<std::pair<std::string, std::string>> reflect_pairs(const T& record) {
  std::vector<std::pair<std::string, std::string>> out;
  auto tree = to_value(record);
  if (tree.type() != common::json::Type::Object) return out;
  for (const auto& m : tree.as_object()) reflect::push_value(out, m.key, m.value);
  return out;
}

// Humanizes each dot-separated part of a key on its own and joins the parts with spaces, so
// "focus.nearLimit" is handled as "focus" and then "nearLimit".
std::string free_label(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  // The loop runs one past the last character so that the end of the key closes the final part
  // just as a dot would; the size test comes first and keeps key[i] in range.
  for (std::size_t i = 0; i <= key.size(); ++i)
    if (i == key.size() || key[i] == '.') {
      // start is still 0 for the first part, so no space is put in front of it.
      if (start) out.push_back(' ');
      out += format::humanize_camel_case(key.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Rows built here are all marked Source::Dynamic, so the builders never set the source themselves.
Row keyed(FieldKey k, FieldValue v) { return KeyedRow{std::move(v), k, model::Source::Dynamic}; }
// Inside this namespace an unqualified free means this helper and hides the C library function of
// that name.
Row free(std::string label, std::string value) { return FreeRow{std::move(label), std::move(value)}; }

// Rounds and clamps to the 32-bit unsigned range, because casting a double outside the target
// range is undefined. The negated test also sends NaN to 0. So 5599.6 gives 5600, -3 gives 0 and
// 5e9 gives 4294967295.
std::uint32_t round_sat_u32(double x) {
  double r = std::round(x);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}
// Signed counterpart of round_sat_u32, with halves rounded away from zero: -2.5 gives -3. NaN
// needs its own test, since both range comparisons are false for it and it would reach the cast.
std::int32_t round_i32(double x) {
  double r = std::round(x);
  if (std::isnan(r)) return 0;
  if (r >= 2147483647.0) return 2147483647;
  // The minimum is spelled as a subtraction because 2147483648 doesn't fit a 32-bit int literal.
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(r);
}

// The last argument, left empty here, is where arri_rows passes tenths of a stop.
FieldValue aperture_f(double v) { return FieldValue::aperture(model::ApertureNotation::F, v, std::nullopt); }

// Rows of reflected pairs: `make` answers the keyed row of a pair, none for a free-form row, or `skip`.
enum class Pick { Keyed, Free, Skip };
// Keeps the order of the pairs and starts each one with an empty row. The text goes into free rows
// only; a keyed row takes its value from whatever make stored. Answering Keyed without filling the
// row still yields a free row, so a pair disappears only through Skip.
template <class Fn>
std::vector<Row> reflected(const std::vector<std::pair<std::string, std::string>>& pairs, Fn make) {
  std::vector<Row> rows;
  for (const auto& [key, text] : pairs) {
    std::optional<Row> row;
    Pick p = make(key, row);
    if (p == Pick::Skip) continue;
    if (p == Pick::Keyed && row) rows.push_back(std::move(*row));
    else rows.push_back(free(free_label(key), text));
  }
  return rows;
}

// Strings come out without quotes. Bool and double have branches of their own because
// std::to_string would print true as 1 and a double with six fixed decimals. Whatever alternative
// is left must be accepted by std::to_string, or this won't compile.
std::string json_display(const JsonValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) return "null";
        else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<X, double>) return format::shortest(x);
        else if constexpr (std::is_same_v<X, std::string>) return x;
        else return std::to_string(x);
      },
      v.v);
}

// Gives one row per item, in order. An item becomes keyed only if its tag is in the table and the
// lookup function knows its text; otherwise the tag itself is the label, without passing through
// free_label.
std::vector<Row> acquisition_rows(const std::vector<metadata::MetadataItem>& items) {
  using IdFn = std::optional<model::EnumId> (*)(std::string_view);
  struct Map {
    const char* tag;
    FieldKey key;
    IdFn fn;
  };
  // Tags are compared exactly, including case and spaces. Two different tags lead to ColorGamma,
  // so one list can yield two rows with that key. Keep the tags unique: the loop doesn't stop at a
  // match, so a later duplicate would override an earlier one.
  static const Map kMap[] = {
      {"Auto Focus Sensing Area Setting", FieldKey::FocusArea, color::focus_area_id},
      {"Image Stabilizer", FieldKey::ImageStabilizer, color::stabilizer_id},
      {"Auto White Balance Mode", FieldKey::AutoWbMode, color::auto_wb_mode_id},
      {"Auto Exposure Mode", FieldKey::ExposureMode, color::exposure_mode_id},
      {"Lighting Preset", FieldKey::LightingPreset, color::lighting_preset_id},
      {"Capture Gamma Equation", FieldKey::ColorGamma, color::gamma_id},
      {"Gamma", FieldKey::ColorGamma, color::gamma_id},
      {"Capture Color Primaries", FieldKey::ColorGamut, color::gamut_id},
  };
  std::vector<Row> rows;
  for (const auto& item : items) {
    std::optional<Row> row;
    // The lookup functions take text, so numbers, booleans and null go straight to a free row.
    if (const auto* text = item.value_display.as_string())
      for (const auto& m : kMap)
        if (item.tag == m.tag)
          if (auto id = m.fn(*text)) row = keyed(m.key, FieldValue::semantic(id->id));
    rows.push_back(row ? std::move(*row) : free(item.tag, json_display(item.value_display)));
  }
  return rows;
}

// Succeeds only if the whole text is a number: "2.8" parses, while "f/2.8", "2.8 mm" and empty
// text don't. Callers trim first, since from_chars skips no blanks. It also accepts "inf" and
// "nan", so a result need not be finite.
std::optional<double> parse_number(std::string_view t) {
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}
template <class I>
std::optional<I> parse_int(std::string_view t, bool allow_minus) {
  // from_chars rejects a leading plus, so one is removed here: "+800" gives 800, while "++800"
  // still fails on the second sign.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  else if (!allow_minus && !t.empty() && t.front() == '-') return std::nullopt;
  if (t.empty() || (t.size() > 1 && t[0] == '-' && t[1] == '+')) return std::nullopt;
  I v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}
// Strips blanks at both ends and returns a copy. The range from tab to carriage return also covers
// newline, vertical tab and form feed, and the test doesn't depend on the locale.
std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Counts the date and time as written, with no time zone applied, so the wall clock reading
// survives. A time of 01:02:03 adds 3723 seconds to the day number times 86400.
std::int64_t naive_seconds(const metadata::Datetime& d) {
  return common::days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
}

// ---- Table A: Canon
std::vector<Row> canon_rows(const metadata::CanonTimedMeta& c) {
  // The pair's key selects the branch, but the value comes from the typed field in c, so nothing
  // is parsed back from text. Two values are converted on the way: the ND filter is a factor
  // turned into stops, so 8 gives log2(8) = 3, and the focus distance is multiplied by 1000.
  return reflected(reflect_pairs(c), [&](const std::string& k, std::optional<Row>& row) {
    // These two blocks get sections of their own in rtmd_view; keeping them here would show their
    // content twice. The bare names are tested too, for when the block isn't flattened into dotted
    // keys.
    if (k == "exif" || k == "acquisition" || k.starts_with("exif.") || k.starts_with("acquisition.")) return Pick::Skip;
    if (k == "datetime" && c.datetime) row = keyed(FieldKey::RecordingTime, FieldValue::date_time(naive_seconds(*c.datetime)));
    else if (k == "focalLength" && c.focal_length) row = keyed(FieldKey::FocalLength, FieldValue::focal_length(*c.focal_length));
    else if (k == "fNumber" && c.f_number) row = keyed(FieldKey::ApertureF, aperture_f(*c.f_number));
    else if (k == "shutterAngle" && c.shutter_angle) row = keyed(FieldKey::ShutterAngle, FieldValue::angle(*c.shutter_angle));
    else if (k == "shutterSpeed" && c.shutter_speed)
      row = keyed(FieldKey::ShutterSpeed, FieldValue::shutter_time(std::get<0>(*c.shutter_speed), std::get<1>(*c.shutter_speed)));
    else if (k == "iso" && c.iso) row = keyed(FieldKey::Iso, FieldValue::iso(*c.iso));
    else if (k == "colorTemperature" && c.color_temperature) row = keyed(FieldKey::WhiteBalance, FieldValue::kelvin(*c.color_temperature));
    else if (k == "userBit" && c.user_bit) {
      // User bits made up of zeros, or empty, carry nothing to show, so the row is left out
      // entirely instead of falling back to a free one.
      if (c.user_bit->find_first_not_of('0') == std::string::npos) return Pick::Skip;
      row = keyed(FieldKey::UserBit, FieldValue::text(*c.user_bit));
    } else if (k == "gamut" && c.gamut) {
      // A name that gamut_id doesn't know leaves the row empty, and the original text then appears
      // as a free row. The gamma branch works the same way.
      if (auto id = color::gamut_id(*c.gamut)) row = keyed(FieldKey::ColorGamut, FieldValue::semantic(id->id));
    } else if (k == "gamma" && c.gamma) {
      if (auto id = color::gamma_id(*c.gamma)) row = keyed(FieldKey::ColorGamma, FieldValue::semantic(id->id));
    } else if (k == "tilt" && c.tilt) row = keyed(FieldKey::Tilt, FieldValue::angle(*c.tilt));
    else if (k == "roll" && c.roll) row = keyed(FieldKey::Roll, FieldValue::angle(*c.roll));
    else if (k == "ndFilter" && c.nd_filter)
      row = keyed(FieldKey::NdFilter, FieldValue::nd(model::Nd::stops(std::log2(static_cast<double>(*c.nd_filter)))));
    else if (k == "focusDistance" && c.focus_distance)
      row = keyed(FieldKey::FocusDistance, FieldValue::distance(*c.focus_distance * 1000.0));
    else if (k == "focalLength35mm" && c.focal_length_35mm)
      row = keyed(FieldKey::FocalLength35mm, FieldValue::focal_length(*c.focal_length_35mm));
    else if (k == "baseIso" && c.base_iso) row = keyed(FieldKey::BaseIso, FieldValue::iso(*c.base_iso));
    return row ? Pick::Keyed : Pick::Free;
  });
}

// Sections of the EXIF block ({"directories": [{"name", "entries": [{"key", "description", "value"}]}]}).
std::vector<Section> exif_sections(const common::json::Value& exif) {
  // Anything that doesn't have the expected shape is passed over, so a malformed block yields
  // fewer sections or none, not an error.
  std::vector<Section> out;
  const auto* dirs = exif.find("directories");
  if (!dirs || !dirs->is_array()) return out;
  for (const auto& d : dirs->as_array()) {
    const auto* name = d.find("name");
    const auto* entries = d.find("entries");
    if (!entries || !entries->is_array()) continue;
    std::vector<Row> rows;
    for (const auto& e : entries->as_array()) {
      const auto* key = e.find("key");
      const auto* value = e.find("value");
      // Rows show "value" and ignore "description". An entry whose key or value is missing or not
      // a string is dropped.
      if (key && key->is_string() && value && value->is_string())
        rows.push_back(free(std::string(key->as_string()), std::string(value->as_string())));
    }
    // A directory without a usable entry gets no section, so no bare heading appears.
    if (rows.empty()) continue;
    // Known spellings are folded into one title, for example "Maker Notes" into "MakerNote". Other
    // names stay as they are, and a missing name gives an empty title.
    std::string title = name && name->is_string() ? std::string(name->as_string()) : std::string();
    if (title == "Exif IFD" || title == "EXIF") title = "EXIF";
    else if (title == "MakerNote" || title == "Maker Notes") title = "MakerNote";
    out.emplace_back(std::move(title), std::move(rows));
  }
  return out;
}

// ---- Table B: DJI
std::vector<Row> dji_rows(const metadata::DJITimedMeta& d) {
  // Works like canon_rows: the key selects, the typed field supplies the value, and what isn't
  // matched stays a free row.
  return reflected(reflect_pairs(d), [&](const std::string& k, std::optional<Row>& row) {
    if (k == "frameTime") return Pick::Skip;
    if (k == "iso" && d.iso) row = keyed(FieldKey::Iso, FieldValue::iso(*d.iso));
    else if (k == "aperture" && d.aperture) row = keyed(FieldKey::ApertureF, aperture_f(*d.aperture));
    else if (k == "timecode" && d.timecode) row = keyed(FieldKey::Timecode, FieldValue::timecode(*d.timecode));
    else if (k == "shutterSpeed" && d.shutter_speed) {
      auto [num, den] = *d.shutter_speed;
      // A fraction of one or more is shown as seconds, so 2/1 becomes 2 s, while 1/50 stays a
      // fraction. The zero test guards the division; a zero denominator is passed on as a fraction
      // without dividing.
      if (num >= den && den != 0)
        row = keyed(FieldKey::ShutterTime, FieldValue::duration(static_cast<double>(num) / den, model::TimeUnit::Sec));
      else row = keyed(FieldKey::ShutterSpeed, FieldValue::shutter_time(num, den));
    } else if (k == "focalLengthMm" && d.focal_length_mm) row = keyed(FieldKey::FocalLength, FieldValue::focal_length(*d.focal_length_mm));
    else if (k == "whiteBalanceCct" && d.white_balance_cct) row = keyed(FieldKey::WhiteBalance, FieldValue::kelvin(*d.white_balance_cct));
    else if (k == "shutterAngleDegree" && d.shutter_angle_degree) row = keyed(FieldKey::ShutterAngle, FieldValue::angle(*d.shutter_angle_degree));
    else if (k == "ndDensity" && d.nd_density) row = keyed(FieldKey::NdFilter, FieldValue::nd(model::Nd::density(*d.nd_density)));
    return row ? Pick::Keyed : Pick::Free;
  });
}

// ---- Table C: Insta360
std::optional<Row> insta_shutter(FieldKey key, const std::optional<double>& s) {
  // Only times strictly between 0 and 1 second become a fraction: 0.02 gives 1/50. Others return
  // nothing, and the caller then shows a free row. The negated comparisons reject NaN as well.
  if (!s || !(*s > 0) || !(*s < 1)) return std::nullopt;
  return keyed(key, FieldValue::shutter_time(1, round_sat_u32(1.0 / *s)));
}
std::vector<Row> insta360_rows(const metadata::Insta360TimedMeta& t) {
  // The shutter branches don't test their optionals, because insta_shutter already handles an
  // empty one.
  return reflected(reflect_pairs(t), [&](const std::string& k, std::optional<Row>& row) {
    if (k == "frameTimeUs") return Pick::Skip;
    if (k == "iso" && t.iso) row = keyed(FieldKey::Iso, FieldValue::iso(*t.iso));
    else if (k == "shutterSeconds") row = insta_shutter(FieldKey::ShutterSpeed, t.shutter_seconds);
    else if (k == "shutterSecondsSecondary") row = insta_shutter(FieldKey::ShutterSpeedSecondary, t.shutter_seconds_secondary);
    return row ? Pick::Keyed : Pick::Free;
  });
}

// ---- Table D: RED
std::vector<Row> red_rows(const metadata::RedTimedMeta& r) {
  // Tint and kelvin are rounded to whole numbers by the clamping helpers, and the shutter fraction
  // is passed on as raw text. The shutter time is in milliseconds here, unlike the seconds used
  // for DJI.
  return reflected(reflect_pairs(r), [&](const std::string& k, std::optional<Row>& row) {
    if (k == "iso" && r.iso) row = keyed(FieldKey::Iso, FieldValue::iso(*r.iso));
    else if (k == "shutterMs" && r.shutter_ms) row = keyed(FieldKey::ShutterTime, FieldValue::duration(*r.shutter_ms, model::TimeUnit::Ms));
    else if (k == "lensAperture" && r.lens_aperture) row = keyed(FieldKey::ApertureF, aperture_f(*r.lens_aperture));
    else if (k == "shutterDegrees" && r.shutter_degrees) row = keyed(FieldKey::ShutterAngle, FieldValue::angle(*r.shutter_degrees));
    else if (k == "shutterFraction" && r.shutter_fraction) row = keyed(FieldKey::ShutterSpeed, FieldValue::raw(*r.shutter_fraction));
    else if (k == "lensFocalLength" && r.lens_focal_length) row = keyed(FieldKey::FocalLength, FieldValue::focal_length(*r.lens_focal_length));
    else if (k == "whiteBalanceTint" && r.white_balance_tint) row = keyed(FieldKey::WhiteBalanceTint, FieldValue::tint(round_i32(*r.white_balance_tint)));
    else if (k == "lensFocusDistance" && r.lens_focus_distance) {
      double v = *r.lens_focus_distance;
      // NaN, infinity and anything from 2^32 up are shown as infinite focus instead of a distance.
      if (!std::isfinite(v) || v >= 4294967296.0) row = keyed(FieldKey::FocusDistance, FieldValue::semantic("focusInfinity"));
      else row = keyed(FieldKey::FocusDistance, FieldValue::distance(v));
    } else if (k == "whiteBalanceKelvin" && r.white_balance_kelvin)
      row = keyed(FieldKey::WhiteBalance, FieldValue::kelvin(round_sat_u32(*r.white_balance_kelvin)));
    else if (k == "exposureCompensation" && r.exposure_compensation)
      row = keyed(FieldKey::ExposureCompensation, FieldValue::ev(*r.exposure_compensation));
    return row ? Pick::Keyed : Pick::Free;
  });
}
// Pairs of a RED frame with a focus distance too large for the JSON number of a 32-bit float are still pairs:
// the view reads the typed field, not the text.

// ---- Table E: ARRI
std::vector<Row> arri_rows(const metadata::ArriFrameMetadata& a) {
  // T-numbers at whole stops, indexed 0 to 17. The iris code below relies on this length.
  static constexpr double kT[] = {0.7, 1.0, 1.4, 2.0, 2.8, 4.0, 5.6, 8, 11, 16, 22, 32, 45, 64, 90, 128, 180, 256};
  // Names the top-level fields that already have a keyed row. A field such as the exposure time
  // can arrive as several dotted pairs but must give one row. The lambda holds this by reference,
  // which works because reflected finishes before the function returns.
  std::vector<std::string> done;
  return reflected(reflect_pairs(a), [&](const std::string& k, std::optional<Row>& row) {
    // A key without a dot is kept whole, since substr accepts npos as a length.
    std::string piece = k.substr(0, k.find('.'));
    if (std::find(done.begin(), done.end(), piece) != done.end()) return Pick::Skip;
    if (piece == "iris" && a.iris) {
      const auto& iris = *a.iris;
      if (iris.index() == 0) {
        std::uint32_t v = std::get<0>(iris);
        // The value counts thousandths of a stop. 17949 is the largest that still rounds to the
        // last index, as (17949 + 50) / 1000 = 17; 17950 would give 18 and read past the table.
        // Larger values stay free rows.
        if (v <= 17949) {
          // Splits the value into a whole stop and tenths, both rounded: 3300 gives stop 3, T2.0,
          // plus 3 tenths. From 950 up the next stop is taken, so 2960 gives stop 3 and 0 tenths.
          std::uint32_t i = (v + 50) / 1000;
          // The signed 64-bit type is needed because v can be up to 50 below 1000 * i. Adding 50
          // brings the sum to between 0 and 999, so tenths runs from 0 to 9.
          auto tenths = static_cast<std::uint8_t>((static_cast<std::int64_t>(v) - 1000 * static_cast<std::int64_t>(i) + 50) / 100);
          row = keyed(FieldKey::ApertureT, FieldValue::aperture(model::ApertureNotation::T, kT[i], tenths));
        }
      } else if (iris.index() == 1) {
        row = keyed(FieldKey::ApertureT, FieldValue::aperture(model::ApertureNotation::T, std::nullopt, std::nullopt));
      } else {
        row = keyed(FieldKey::ApertureT, FieldValue::semantic("irisNearClose"));
      }
    } else if (piece == "tilt" && a.tilt) row = keyed(FieldKey::Tilt, FieldValue::angle(*a.tilt));
    else if (piece == "roll" && a.roll) row = keyed(FieldKey::Roll, FieldValue::angle(*a.roll));
    else if (piece == "exposureTime" && a.exposure_time)
      row = keyed(FieldKey::ShutterSpeed, FieldValue::shutter_time(a.exposure_time->numerator, a.exposure_time->denominator));
    else if (piece == "exposureIndex" && a.exposure_index) row = keyed(FieldKey::ExposureIndex, FieldValue::iso(*a.exposure_index));
    else if (piece == "focalLengthMm" && a.focal_length_mm) row = keyed(FieldKey::FocalLength, FieldValue::focal_length(*a.focal_length_mm));
    else if (piece == "focusDistance" && a.focus_distance) {
      // Only the first alternative holds a distance; any other is shown as infinite focus.
      if (a.focus_distance->index() == 0) row = keyed(FieldKey::FocusDistance, FieldValue::distance(std::get<0>(*a.focus_distance)));
      else row = keyed(FieldKey::FocusDistance, FieldValue::semantic("focusInfinity"));
    } else if (piece == "shutterAngleDeg" && a.shutter_angle_deg) row = keyed(FieldKey::ShutterAngle, FieldValue::angle(*a.shutter_angle_deg));
    else if (piece == "ndFilterDensity" && a.nd_filter_density) row = keyed(FieldKey::NdFilter, FieldValue::nd(model::Nd::density(*a.nd_filter_density)));
    else if (piece == "sensorSampleRate" && a.sensor_sample_rate && a.sensor_sample_rate->denominator != 0) {
      double fps = static_cast<double>(a.sensor_sample_rate->numerator) / a.sensor_sample_rate->denominator;
      // Averaging several sensor frames into one lowers the resulting rate: 120 fps averaged over
      // 4 gives 30. A missing or zero count leaves the sensor rate unchanged.
      if (a.averaged_frames && *a.averaged_frames != 0) fps /= *a.averaged_frames;
      row = keyed(FieldKey::CaptureFps, FieldValue::fps(fps));
    } else if (piece == "colorTemperature" && a.color_temperature) row = keyed(FieldKey::WhiteBalance, FieldValue::kelvin(*a.color_temperature));
    else if (piece == "whiteBalanceTint" && a.white_balance_tint) row = keyed(FieldKey::WhiteBalanceTint, FieldValue::tint(round_i32(*a.white_balance_tint)));
    else if (piece == "opticalImageStabilization" && a.optical_image_stabilization)
      row = keyed(FieldKey::ImageStabilizer, FieldValue::semantic(*a.optical_image_stabilization ? "enabled" : "disabled"));
    // Only fields that got a keyed row are recorded. One that fell back keeps listing all its
    // sub-pairs as free rows.
    if (row) done.push_back(piece);
    return row ? Pick::Keyed : Pick::Free;
  });
}

// ---- Table F: BRAW
std::vector<Row> braw_rows(const metadata::BrawFrameMetadata& b) {
  // The entries are text already, so most known keys keep their trimmed text as a raw value. A
  // shutter value with a slash, such as "1/50", counts as a speed, and one without, such as "180",
  // as an angle.
  std::vector<Row> rows;
  for (const auto& [key, raw] : b.entries) {
    std::string v = trim(raw);
    // Blank entries are dropped rather than shown as empty rows.
    if (v.empty()) continue;
    if (key == "iso") {
      auto n = parse_int<std::uint32_t>(v, false);
      // An ISO that isn't a plain whole number keeps its key with the raw text. Tint and kelvin
      // differ: when they don't parse, they give no row.
      rows.push_back(keyed(FieldKey::Iso, n ? FieldValue::iso(*n) : FieldValue::raw(v)));
    } else if (key == "aperture") rows.push_back(keyed(FieldKey::ApertureF, FieldValue::raw(v)));
    else if (key == "distance") rows.push_back(keyed(FieldKey::FocusDistance, FieldValue::raw(v)));
    else if (key == "internal_nd") rows.push_back(keyed(FieldKey::NdFilter, FieldValue::raw(v)));
    else if (key == "analog_gain") rows.push_back(keyed(FieldKey::MasterGain, FieldValue::raw(v)));
    else if (key == "focal_length") rows.push_back(keyed(FieldKey::FocalLength, FieldValue::raw(v)));
    else if (key == "shutter_value")
      rows.push_back(keyed(v.find('/') != std::string::npos ? FieldKey::ShutterSpeed : FieldKey::ShutterAngle, FieldValue::raw(v)));
    else if (key == "white_balance_tint") {
      if (auto n = parse_int<std::int32_t>(v, true)) rows.push_back(keyed(FieldKey::WhiteBalanceTint, FieldValue::tint(*n)));
    } else if (key == "white_balance_kelvin") {
      if (auto n = parse_int<std::uint32_t>(v, false)) rows.push_back(keyed(FieldKey::WhiteBalance, FieldValue::kelvin(*n)));
    } else rows.push_back(free(key, v));
  }
  return rows;
}

// ---- Table G: Nikon RAW
std::vector<Row> nikon_raw_rows(const metadata::NikonRawTimedMeta& n) {
  // Builds rows in a fixed order from the fields that are set; a field that is absent or out of
  // range gives no row, with no free fallback.
  std::vector<Row> rows;
  if (n.exposure_time_secs) {
    double t = *n.exposure_time_secs;
    if (t > 0 && std::isfinite(t)) {
      double r = std::round(1.0 / t);
      // Expresses the time as 1/r, so 0.004 s gives 1/250. The range test keeps the cast defined
      // and the denominator above zero; exposures longer than 2 s round to 0 and are left out.
      if (r >= 1 && r <= 4294967295.0) rows.push_back(keyed(FieldKey::ShutterSpeed, FieldValue::shutter_time(1, static_cast<std::uint32_t>(r))));
    }
  }
  if (n.f_number) rows.push_back(keyed(FieldKey::ApertureF, aperture_f(*n.f_number)));
  if (n.iso) rows.push_back(keyed(FieldKey::Iso, FieldValue::iso(*n.iso)));
  if (n.focal_length_mm) rows.push_back(keyed(FieldKey::FocalLength, FieldValue::focal_length(*n.focal_length_mm)));
  // Zero kelvin isn't a usable colour temperature, so it is treated like an absent value.
  if (n.white_balance_kelvin && *n.white_balance_kelvin != 0)
    rows.push_back(keyed(FieldKey::WhiteBalance, FieldValue::kelvin(*n.white_balance_kelvin)));
  return rows;
}

}  // namespace

namespace rtmd {

// Order is fixed: lens, camera, user-defined items, then the UDAM groups as stored. Empty lists
// get no section. rtmd_view uses this both for plain acquisition data and for the block inside
// Canon data.
std::vector<Section> acquisition_sections(const metadata::AcquisitionMetadata& a) {
  std::vector<Section> out;
  if (!a.lens.empty()) out.emplace_back("镜头", acquisition_rows(a.lens));
  if (!a.camera.empty()) out.emplace_back("相机", acquisition_rows(a.camera));
  if (!a.user_defined_list.empty()) out.emplace_back("其他", acquisition_rows(a.user_defined_list));
  for (const auto& u : a.udam_sections) {
    if (u.items.empty()) continue;
    // A group without a name is titled by its sensor index, so index 2 gives "分区 2"; a missing
    // index counts as 0.
    std::string title = u.name ? free_label(*u.name) : "分区 " + std::to_string(u.sensor_index.value_or(0));
    out.emplace_back(std::move(title), acquisition_rows(u.items));
  }
  return out;
}

// Flattens nested items depth first into a single list. The key of a container is dropped, so only
// leaf items give rows.
std::vector<Row> collect_gpmf_fields(const std::vector<metadata::GoProMetaItem>& items) {
  std::vector<Row> rows;
  for (const auto& item : items) {
    if (const auto* nested = std::get_if<std::vector<metadata::GoProMetaItem>>(&item.value)) {
      auto inner = collect_gpmf_fields(*nested);
      rows.insert(rows.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
      continue;
    }
    // An item that isn't a list must hold a string, since std::get throws on any other
    // alternative.
    const std::string& text = std::get<std::string>(item.value);
    const std::string& k = item.key;
    std::optional<Row> row;
    // Both the four-letter code and the spelled-out name of a field are accepted. Text that
    // doesn't parse leaves the row empty, and the item is shown as a free row below.
    if (k == "ISOE" || k == "Sensor ISO") {
      if (auto n = parse_int<std::uint32_t>(trim(text), false)) row = keyed(FieldKey::Iso, FieldValue::iso(*n));
    } else if (k == "WBAL" || k == "White Balance in Kelvin") {
      if (auto n = parse_int<std::uint32_t>(trim(text), false)) row = keyed(FieldKey::WhiteBalance, FieldValue::kelvin(*n));
    } else if (k == "SHUT" || k == "Exposure time") {
      // The finite test matters because parse_number accepts "inf", which is also greater than
      // zero.
      if (auto s = parse_number(trim(text)); s && *s > 0 && std::isfinite(*s))
        row = keyed(FieldKey::ShutterTime, FieldValue::duration(*s, model::TimeUnit::Sec));
    }
    rows.push_back(row ? std::move(*row) : free(k, text));
  }
  return rows;
}

// Every entry gives exactly one row. Parsing works on the trimmed text, but the fallback row shows
// the key and text exactly as received.
std::vector<Row> parse_text_fields(const std::vector<std::tuple<std::string, std::string>>& entries) {
  std::vector<Row> rows;
  for (const auto& [k, raw] : entries) {
    std::string v = trim(raw);
    std::optional<Row> row;
    if (k == "ISOSpeed" || k == "PhotographicSensitivity") {
      if (auto n = parse_int<std::uint32_t>(v, false)) row = keyed(FieldKey::Iso, FieldValue::iso(*n));
    } else if (k == "FNumber") {
      if (auto n = parse_number(v)) row = keyed(FieldKey::ApertureF, aperture_f(*n));
    } else if (k == "FocalLength") {
      if (auto n = parse_number(v)) row = keyed(FieldKey::FocalLength, FieldValue::focal_length(*n));
    } else if (k == "FocalLengthIn35mmFilm") {
      if (auto n = parse_number(v)) row = keyed(FieldKey::FocalLength35mm, FieldValue::focal_length(*n));
    } else if (k == "ExposureTime") {
      // "1/50" is kept as a fraction, while "0.5" becomes a duration in seconds. Both sides of the
      // slash must be bare integers, so "1 / 50" fails to parse and stays a free row.
      if (auto slash = v.find('/'); slash != std::string::npos) {
        auto num = parse_int<std::uint32_t>(v.substr(0, slash), false);
        auto den = parse_int<std::uint32_t>(v.substr(slash + 1), false);
        if (num && den) row = keyed(FieldKey::ShutterSpeed, FieldValue::shutter_time(*num, *den));
      } else if (auto n = parse_number(v); n && *n > 0) {
        row = keyed(FieldKey::ShutterTime, FieldValue::duration(*n, model::TimeUnit::Sec));
      }
    } else if (k == "ExposureBiasValue") {
      if (auto n = parse_number(v)) row = keyed(FieldKey::ExposureCompensation, FieldValue::ev(*n));
    } else if (k == "WhiteBalanceCCT") {
      if (auto n = parse_int<std::uint32_t>(v, false)) row = keyed(FieldKey::WhiteBalance, FieldValue::kelvin(*n));
    } else if (k == "DateTimeOriginal") {
      std::tm tm{};
      const char* end = strptime(v.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
      // strptime returns null on a mismatch and otherwise the first character it didn't use.
      // Requiring the end of the string turns down text with trailing parts, such as fractional
      // seconds or a zone, and leaves it as a free row.
      if (end && *end == '\0') {
        metadata::Datetime d;
        // tm counts years from 1900 and months from 0, so 124 becomes 2024 and month 2 becomes 3.
        d.year = tm.tm_year + 1900;
        d.month = static_cast<unsigned>(tm.tm_mon + 1);
        d.day = static_cast<unsigned>(tm.tm_mday);
        d.hour = static_cast<unsigned>(tm.tm_hour);
        d.minute = static_cast<unsigned>(tm.tm_min);
        d.second = static_cast<unsigned>(tm.tm_sec);
        row = keyed(FieldKey::RecordingTime, FieldValue::date_time(naive_seconds(d)));
      }
    }
    rows.push_back(row ? std::move(*row) : free(k, raw));
  }
  return rows;
}

// The timecode has a section of its own ahead of the data, and a frame without data gives that
// section alone, or nothing.
std::vector<Section> rtmd_view(const metadata::TimedMeta& frame) {
  std::vector<Section> out;
  if (frame.timecode)
    out.emplace_back(std::nullopt, std::vector<Row>{keyed(FieldKey::Timecode, FieldValue::timecode(frame.timecode->time_address))});
  if (!frame.data) return out;
  const auto& data = *frame.data;
  // Adds the section even if it has no rows; present_frame leaves out those that end up without
  // items.
  auto untitled = [&out](std::vector<Row> rows) { out.emplace_back(std::nullopt, std::move(rows)); };
  // The case numbers follow the order of the alternatives in the data variant, so adding or moving
  // one there means changing this switch as well. An index with no case adds nothing.
  switch (data.index()) {
    case 0: {
      auto s = acquisition_sections(std::get<0>(data));
      out.insert(out.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
      break;
    }
    // Canon frames can give several sections: the record's own rows first, then EXIF, then
    // acquisition.
    case 1: {
      const auto& c = std::get<1>(data);
      untitled(canon_rows(c));
      if (c.exif) {
        auto s = exif_sections(*c.exif);
        out.insert(out.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
      }
      if (c.acquisition) {
        auto s = acquisition_sections(*c.acquisition);
        out.insert(out.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
      }
      break;
    }
    case 2: untitled(collect_gpmf_fields(std::get<2>(data))); break;
    case 3: untitled(dji_rows(std::get<3>(data))); break;
    case 4: untitled(insta360_rows(std::get<4>(data))); break;
    // This alternative holds its record indirectly and is dereferenced without a test, so it must
    // be set.
    case 5: untitled(red_rows(*std::get<5>(data))); break;
    case 6: untitled(arri_rows(std::get<6>(data))); break;
    case 7: untitled(braw_rows(std::get<7>(data))); break;
    case 8:
      for (const auto& d : std::get<8>(data).directories)
        if (!d.entries.empty()) out.emplace_back(d.name, parse_text_fields(d.entries));
      break;
    case 9: untitled(nikon_raw_rows(std::get<9>(data))); break;
    default: break;
  }
  return out;
}

}  // namespace rtmd

namespace combine {

// Converts the rows of each section into display items. The temporary list returned by rtmd_view
// lives until the loop ends, so titles and rows can be moved out of it instead of copied.
FrameView present_frame(const metadata::TimedMeta& frame) {
  FrameView view;
  for (auto& [title, rows] : rtmd::rtmd_view(frame)) {
    auto items = pipeline::descriptors(std::move(rows));
    // Tested after the conversion, so a section is also left out when its rows produce no items.
    if (items.empty()) continue;
    view.sections.push_back(SourceSection{std::move(title), std::move(items)});
  }
  return view;
}

}  // namespace combine

}  // namespace media_metadata::present
