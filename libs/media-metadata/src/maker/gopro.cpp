/*
 * Turns a tree of parsed GPMF items into named metadata items with readable text.
 * gpmf_items_to_meta walks the top level and gpmf_item_to_meta_item recurses into nested items. A
 * nested item looks for SCAL among its direct children and passes the divisors to those children
 * only, so scales reach one level down and are not inherited further. A leaf is divided by its
 * scales where that is possible and shown as stored otherwise; a leaf whose text comes out empty
 * is dropped.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "media_metadata/maker/gopro.hpp"

namespace media_metadata::manu::gopro {

namespace {
// Shortest decimal text that reads back as the same double, so 0.1 gives "0.1" and not a long tail
// of digits.
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// Reads the bytes from the highest down, so 0x47505335 gives "GPS5". Unprintable bytes become '?',
// which means that different keys can share one text.
std::string fourcc_text(std::uint32_t k) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((k >> shift) & 0xFF);
    s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return s;
}
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}
}  // namespace

// Decides between number and text: a scalar of a type not listed here is shown by its text and is
// not scaled.
bool GpmfScalar::is_numeric() const {
  switch (type) {
    case 'b': case 'B': case 's': case 'S': case 'l': case 'L': case 'j': case 'J': case 'f': case 'd': case 'q':
    case 'Q':
      return true;
    default:
      return false;
  }
}

std::string GpmfScalar::display() const {
  if (!is_numeric()) return text;
  // q and Q are fixed-point types in GPMF and can carry a fraction, so they are printed like the
  // floating types; the remaining numeric types are integers.
  if (type == 'f' || type == 'd' || type == 'q' || type == 'Q') return shortest(number);
  return fmt::format("{}", static_cast<long long>(number));
}

std::string GpmfTag::get_key(std::uint32_t key) {
  // Keys of GoPro's GPMF specification; others are named by their four characters.
  static const std::pair<const char*, const char*> kKeys[] = {
      {"DEVC", "Device"}, {"DVID", "Device ID"}, {"DVNM", "Device name"}, {"STRM", "Stream"},
      {"STNM", "Stream name"}, {"RMRK", "Comments"}, {"SCAL", "Scaling factor"}, {"SIUN", "SI units"},
      {"UNIT", "Units"}, {"TYPE", "Type"}, {"TSMP", "Total samples"}, {"TIMO", "Time offset"},
      {"EMPT", "Empty payloads"}, {"ORIN", "Input orientation"}, {"ORIO", "Output orientation"},
      {"ACCL", "3-axis accelerometer"}, {"GYRO", "3-axis gyroscope"}, {"ISOE", "Sensor ISO"},
      {"SHUT", "Exposure time"}, {"WBAL", "White Balance in Kelvin"}, {"GPS5", "GPS (Lat., Long., Alt., 2D, 3D speed)"},
      {"TMPC", "Temperature"}, {"MINF", "Camera model"}};
  // Compares by text, so a key missing from the table falls through to its own four characters.
  for (const auto& [code, text] : kKeys)
    if (fourcc_text(key) == code) return text;
  return fourcc_text(key);
}

std::string GpmfTag::display(std::uint32_t, const GpmfValue& v) {
  switch (v.kind) {
    case GpmfValue::Kind::Single: return v.single.display();
    case GpmfValue::Kind::Array: {
      // A single row is printed bare, as "1, 2"; several rows are bracketed, as "[ 1, 2 ], [ 3, 4
      // ]".
      if (v.rows.size() == 1) {
        std::vector<std::string> parts;
        for (const auto& x : v.rows[0]) parts.push_back(x.display());
        return join(parts, ", ");
      }
      std::vector<std::string> rows;
      for (const auto& row : v.rows) {
        std::vector<std::string> parts;
        for (const auto& x : row) parts.push_back(x.display());
        rows.push_back("[ " + join(parts, ", ") + " ]");
      }
      return join(rows, ", ");
    }
    // A nested value has no text of its own; gpmf_item_to_meta_item turns its children into items
    // instead.
    case GpmfValue::Kind::Nested: return {};
  }
  return {};
}

// The divisor sets the number of decimals: a raw 1500 with scale 1000 arrives as 1.5, log10 gives
// 3 places, "1.500" is printed and then cut to "1.5". Scales of magnitude 1 or less give no
// decimals, and 9 is the upper bound.
std::string format_scaled_number(double scaled, double scale) {
  if (!std::isfinite(scaled)) return shortest(scaled);
  double mag = std::fabs(scale);
  int d = mag > 0 ? static_cast<int>(std::ceil(std::log10(mag))) : 0;
  d = std::clamp(d, 0, 9);
  std::string s = fmt::format("{:.{}f}", scaled, d);
  // Zeros are stripped only behind a decimal point; otherwise "100" would shrink to "1".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace media_metadata::manu::gopro

namespace media_metadata::mp4::metadata_visitor {

using manu::gopro::fourcc;
using manu::gopro::GpmfItem;
using manu::gopro::GpmfScalar;
using manu::gopro::GpmfTag;
using manu::gopro::GpmfValue;

namespace {
// Keys whose values are shown as stored even when the stream has scales. SCAL has to be among
// them, or it would be divided by itself and 1000 would show as 1.
bool excluded(std::uint32_t k) {
  static constexpr std::uint32_t kExcluded[] = {
      fourcc("DEVC"), fourcc("DVID"), fourcc("DVNM"), fourcc("STRM"), fourcc("STNM"), fourcc("RMRK"), fourcc("SCAL"),
      fourcc("SIUN"), fourcc("UNIT"), fourcc("TYPE"), fourcc("TSMP"), fourcc("TIMO"), fourcc("EMPT"), fourcc("TICK"),
      fourcc("TOCK"), fourcc("STMP"), fourcc("ORIN"), fourcc("ORIO"), fourcc("TMPC")};
  return std::find(std::begin(kExcluded), std::end(kExcluded), k) != std::end(kExcluded);
}
// Guards the division: a missing, zero or non-finite divisor leaves the number unscaled.
bool usable(const std::vector<double>& s, std::size_t i) {
  return i < s.size() && std::isfinite(s[i]) && s[i] != 0;
}
std::string scaled_or_plain(const GpmfScalar& x, const std::vector<double>& s, std::size_t i) {
  if (x.is_numeric() && usable(s, i)) return manu::gopro::format_scaled_number(x.number / s[i], s[i]);
  return x.display();
}
// nullopt means that scaling does not apply and the caller falls back to GpmfTag::display. An
// empty string is a real answer and makes the caller drop the item.
std::optional<std::string> scaled_text(const GpmfValue& v, const std::vector<double>& s) {
  if (v.kind == GpmfValue::Kind::Single) {
    if (v.single.is_numeric() && usable(s, 0)) return manu::gopro::format_scaled_number(v.single.number / s[0], s[0]);
    return std::nullopt;
  }
  if (v.kind != GpmfValue::Kind::Array) return std::nullopt;
  // One character scalar anywhere sends the whole array back to the unscaled display.
  for (const auto& row : v.rows)
    for (const auto& x : row)
      if (x.type == 'c') return std::nullopt;
  // A lone divisor serves every column; otherwise column i takes divisor i, and columns beyond the
  // list stay unscaled.
  auto pos = [&](std::size_t i) { return s.size() == 1 ? 0 : i; };
  if (v.rows.empty()) return std::string();
  auto one_row = [&](const std::vector<GpmfScalar>& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ", ";
      out += scaled_or_plain(row[i], s, pos(i));
    }
    return out;
  };
  if (v.rows.size() == 1) return one_row(v.rows[0]);
  if (v.rows[0].empty()) return std::string();
  std::string out;
  bool first = true;
  // Rows of one column are printed as a flat list: 100 and 200 with scale 100 give "1, 2" and not
  // "[ 1 ], [ 2 ]". The first row decides the layout.
  if (v.rows[0].size() == 1) {
    for (const auto& row : v.rows) {
      if (row.empty()) continue;
      if (!first) out += ", ";
      first = false;
      out += scaled_or_plain(row[0], s, 0);
    }
    return out;
  }
  for (const auto& row : v.rows) {
    if (!first) out += ", ";
    first = false;
    out += "[ " + one_row(row) + " ]";
  }
  return out;
}
// The first SCAL child decides; later ones are not looked at.
std::optional<std::vector<double>> scale_list(const std::vector<GpmfItem>& children) {
  for (const auto& c : children) {
    if (c.key != fourcc("SCAL")) continue;
    std::vector<double> out;
    // A scalar that is not numeric still takes a place, as 0, so that the divisors after it stay
    // lined up with their columns; usable() refuses the 0.
    auto take = [&](const GpmfScalar& x) { out.push_back(x.is_numeric() ? x.number : 0.0); };
    if (c.value.kind == GpmfValue::Kind::Single) take(c.value.single);
    else
      for (const auto& row : c.value.rows)
        for (const auto& x : row) take(x);
    // With no usable divisor the children are treated as if there were no SCAL at all.
    bool any = std::any_of(out.begin(), out.end(), [](double d) { return std::isfinite(d) && d != 0; });
    if (!any) return std::nullopt;
    return out;
  }
  return std::nullopt;
}
}  // namespace

// `scales` may be null and concerns leaves only; a nested item ignores it and looks up its own.
std::optional<metadata::GoProMetaItem> gpmf_item_to_meta_item(const GpmfItem& item, const std::vector<double>* scales) {
  if (item.value.kind == GpmfValue::Kind::Nested) {
    auto child_scales = scale_list(item.value.children);
    std::vector<metadata::GoProMetaItem> children;
    for (const auto& c : item.value.children)
      if (auto m = gpmf_item_to_meta_item(c, child_scales ? &*child_scales : nullptr)) children.push_back(std::move(*m));
    std::string key = GpmfTag::get_key(item.key);
    // "Device name" is what get_key returns for DVNM. A device's block is titled with that name in
    // place of the generic key, and the child is removed so that the name does not appear twice. A
    // blank name changes nothing.
    auto named = std::find_if(children.begin(), children.end(), [](const auto& c) { return c.key == "Device name"; });
    if (named != children.end()) {
      if (const auto* text = std::get_if<std::string>(&named->value)) {
        bool blank = std::all_of(text->begin(), text->end(), [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); });
        if (!blank) {
          // Copied before the erase, since `text` points into the child being removed.
          key = *text;
          children.erase(named);
        }
      }
    }
    return metadata::GoProMetaItem{std::move(key), metadata::GoProMetaItemValue(std::move(children))};
  }
  std::optional<std::string> text;
  if (scales && !excluded(item.key)) text = scaled_text(item.value, *scales);
  // Reached with no text when there are no scales, the key is excluded or scaled_text declined. An
  // empty scaled text is kept and ends in the return below.
  if (!text) text = GpmfTag::display(item.key, item.value);
  if (text->empty()) return std::nullopt;
  return metadata::GoProMetaItem{GpmfTag::get_key(item.key), metadata::GoProMetaItemValue(std::move(*text))};
}

std::vector<metadata::GoProMetaItem> gpmf_items_to_meta(const std::vector<GpmfItem>& items) {
  std::vector<metadata::GoProMetaItem> out;
  for (const auto& i : items)
    if (auto m = gpmf_item_to_meta_item(i, nullptr)) out.push_back(std::move(*m));
  return out;
}

}  // namespace media_metadata::mp4::metadata_visitor
