/*
 * Turns typed field values into display text and builds the descriptors that carry it. Rows enter
 * through pipeline::descriptors: keyed rows get label, unit and kind from the registry and their
 * text from format_value, while free rows bring their own label and text. Chinese and English
 * output share format_common, so the two differ only where a word is needed. The reflect part
 * flattens JSON into key and text pairs and uses the same number printing.
 */
#include <charconv>
#include "common/civil_date.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/record.hpp"
#include "media_metadata/present/present.hpp"

namespace media_metadata::present::model {
// A semicolon in the text is the usual sign of drop-frame timecode, so "01:00:00;02" sets the
// flag. The search has to come before the string is moved; the flag is therefore held in a local.
FieldValue FieldValue::timecode(std::string display) {
  bool drop = display.find(';') != std::string::npos;
  return make<kTimecode>(TimecodeValue{std::move(display), drop});
}
}  // namespace media_metadata::present::model

namespace media_metadata::present::format {

using model::FieldValue;

namespace {
double round_to(double v, int n) {
  double f = std::pow(10.0, n);
  return std::round(v * f) / f;
}

// Decodes one UTF-8 code point at `i`; an invalid byte is taken as itself.
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length. For C3 A9 the length is 2, and 3 shifted left by 6
  // plus 0x29 gives U+00E9.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop after
  // it inside the string.
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}
// The scripts met in camera names (Latin, Greek, Cyrillic), for when ICU cannot be loaded.
bool is_upper_fallback(char32_t c) {
  return (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9) || (c >= 0x400 && c <= 0x42F);
}
// ASCII A to Z, or a character from U+00C0 upwards with the Unicode Uppercase property.
bool is_upper(char32_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c < 0xC0) return false;
  if (auto u = common::unicode_is_upper(c)) return *u;
  return is_upper_fallback(c);
}
// The full Unicode upper-case mapping of one character (possibly several characters).
void put_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c));
    return;
  }
  std::string one;
  common::append_utf8(one, c);
  if (auto up = common::unicode_upper(one)) return out.append(*up), void();
  if (c == 0xDF) return out.append("SS"), void();
  // Fixed offsets for when ICU is absent: é (E9) becomes É (C9). ÿ and final sigma break the
  // pattern and get their own targets; F7 is the division sign and has no upper case.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) c -= 0x20;
  else if (c == 0xFF) c = 0x178;
  else if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) c -= 0x20;
  else if (c == 0x3C2) c = 0x3A3;
  else if (c >= 0x430 && c <= 0x44F) c -= 0x20;
  else if (c >= 0x450 && c <= 0x45F) c -= 0x50;
  common::append_utf8(out, c);
}


std::string date_time(std::int64_t secs) {
  // The range of a calendar date with years of at most six digits either way.
  constexpr std::int64_t kLimit = 8'210'266'876'799LL;
  if (secs > kLimit || secs < -8'334'601'228'800LL) return std::to_string(secs);
  // Rounds towards minus infinity so that the remainder is never negative: -1 second gives day -1
  // and remainder 86399, which prints as 1969-12-31 23:59:59.
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  const auto date = common::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day, rem / 3600, (rem / 60) % 60,
                     rem % 60);
}

// The language flag matters for three kinds only: a closed aperture, enum labels and booleans.
std::string format_common(const FieldValue& v, bool en) {
  switch (v.index()) {
    case FieldValue::kShutterTime: {
      const auto& s = std::get<FieldValue::kShutterTime>(v);
      return fmt::format("{}/{}", s.num, s.den);
    }
    case FieldValue::kDuration: {
      const auto& d = std::get<FieldValue::kDuration>(v);
      return shortest(round_to(d.value, 3)) + (d.unit == model::TimeUnit::Ms ? " ms" : " s");
    }
    case FieldValue::kKelvin: return fmt::format("{} K", std::get<FieldValue::kKelvin>(v));
    case FieldValue::kTint: return std::to_string(std::get<FieldValue::kTint>(v));
    case FieldValue::kAngle: return shortest(round_to(std::get<FieldValue::kAngle>(v), 1)) + "°";
    case FieldValue::kAperture: {
      const auto& a = std::get<FieldValue::kAperture>(v);
      if (!a.value) return en ? "Closed" : "关闭";
      std::string s = fmt::format("{}{:.1f}", a.notation == model::ApertureNotation::F ? 'F' : 'T', *a.value);
      // A value of 2.8 with 3 tenths prints as "F2.8 + 3/10"; zero tenths are left out.
      if (a.tenths && *a.tenths != 0) s += fmt::format(" + {}/10", *a.tenths);
      return s;
    }
    case FieldValue::kIso: return std::to_string(std::get<FieldValue::kIso>(v));
    case FieldValue::kFocalLength: return fmt::format("{:.1f} mm", std::get<FieldValue::kFocalLength>(v));
    // The stored distance is in millimetres, so 1234 prints as "1.23m".
    case FieldValue::kDistance: return shortest(round_to(std::get<FieldValue::kDistance>(v) / 1000.0, 2)) + "m";
    case FieldValue::kNd: {
      const auto& n = std::get<FieldValue::kNd>(v);
      // The variant's position tells how the filter strength is expressed: none, a plain number
      // with one decimal, stops, or an ND factor.
      switch (n.index()) {
        case 0: return "Clear";
        case 1: return fmt::format("{:.1f}", std::get<1>(n));
        case 2: return shortest(std::get<2>(n)) + " stop";
        default: return fmt::format("ND{}", std::get<3>(n));
      }
    }
    case FieldValue::kDecibels: return shortest(std::get<FieldValue::kDecibels>(v)) + " dB";
    case FieldValue::kEv: return shortest(round_to(std::get<FieldValue::kEv>(v), 2)) + " EV";
    case FieldValue::kSemanticEnum: {
      const auto& id = std::get<FieldValue::kSemanticEnum>(v).id;
      return en ? color::enum_label_en(id) : color::enum_label(id);
    }
    case FieldValue::kTimecode: return std::get<FieldValue::kTimecode>(v).display;
    case FieldValue::kDateTime: return date_time(std::get<FieldValue::kDateTime>(v));
    case FieldValue::kFps: return shortest(std::get<FieldValue::kFps>(v)) + " fps";
    case FieldValue::kBool: return std::get<FieldValue::kBool>(v) ? (en ? "Yes" : "是") : (en ? "No" : "否");
    case FieldValue::kText: return std::get<FieldValue::kText>(v);
    case FieldValue::kRaw: return std::get<FieldValue::kRaw>(v);
    default: return {};
  }
}
}  // namespace

std::string shortest(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  if (v == 0) v = 0;  // no "-0"
  // Fixed notation never uses an exponent, so very small and very large doubles run to more than
  // 300 characters. The result code is not looked at; the buffer has to be big enough for all of
  // them.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string format_value(const FieldValue& v) { return format_common(v, false); }
std::string format_value_en(const FieldValue& v) { return format_common(v, true); }

// "whiteBalance" becomes "White Balance". A space goes in only where a capital follows a character
// that is neither a capital nor a space, so a run of capitals such as "ISO" stays together.
std::string humanize_camel_case(std::string_view s) {
  std::string out;
  if (s.empty()) return out;
  std::size_t i = 0;
  char32_t prev = next_cp(s, i);
  put_upper(out, prev);
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = next_cp(s, i);
    if (is_upper(c) && !is_upper(prev) && prev != ' ') out.push_back(' ');
    out.append(s.substr(start, i - start));
    prev = c;
  }
  return out;
}

}  // namespace media_metadata::present::format

namespace media_metadata::present::reflect {

// Nested objects are flattened into dotted keys: {"lens":{"mm":50}} under "camera" gives
// "camera.lens.mm" with "50". Nulls and empty objects add nothing, and arrays and booleans are
// written as JSON text.
void push_value(std::vector<std::pair<std::string, std::string>>& out, const std::string& key,
                const common::json::Value& v) {
  using common::json::Type;
  switch (v.type()) {
    case Type::Null: return;
    case Type::Object:
      for (const auto& m : v.as_object()) push_value(out, key + "." + m.key, m.value);
      return;
    case Type::Double: {
      double d = v.as_double();
      // Six decimals hide binary rounding noise, so 0.30000000000000004 prints as "0.3".
      if (std::isfinite(d)) d = std::round(d * 1e6) / 1e6;
      out.emplace_back(key, format::shortest(d));
      return;
    }
    case Type::Int: out.emplace_back(key, std::to_string(v.as_int())); return;
    case Type::UInt: out.emplace_back(key, std::to_string(v.as_uint())); return;
    case Type::String: out.emplace_back(key, v.as_string()); return;
    default: out.emplace_back(key, common::json::dump(v)); return;
  }
}

}  // namespace media_metadata::present::reflect

namespace media_metadata::present::descriptor {

// The text is the Chinese form; the typed value travels with it, so a consumer can format it again
// with format_value_en.
model::FieldDescriptor build_descriptor(const model::FieldValue& value, model::FieldKey key, model::Source source) {
  auto meta = registry::field_meta(key);
  return model::FieldDescriptor{key, meta.label, format::format_value(value), value, meta.unit, meta.kind, source};
}

}  // namespace media_metadata::present::descriptor

namespace media_metadata::present::pipeline {

// Gives one descriptor per row in the same order.
std::vector<model::FieldDescriptor> descriptors(std::vector<model::Row> rows) {
  std::vector<model::FieldDescriptor> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    if (auto* k = std::get_if<model::KeyedRow>(&r)) {
      out.push_back(descriptor::build_descriptor(k->value, k->key, k->source));
    } else {
      auto& f = std::get<model::FreeRow>(r);
      // The free row's text is copied, not moved, because it is used twice: as display text and as
      // raw value.
      out.push_back(model::FieldDescriptor{std::nullopt, std::move(f.label), f.value,
                                           model::FieldValue::raw(f.value), std::nullopt, model::FieldKind::Text,
                                           model::Source::Dynamic});
    }
  }
  return out;
}

}  // namespace media_metadata::present::pipeline

namespace media_metadata::present::combine {
std::string to_json(const FrameView& v) {
  std::string out;
  out.reserve(128);
  common::write(out, v);
  return out;
}
std::string to_json(const model::FieldValue& v) { return common::to_json_string(v); }
}  // namespace media_metadata::present::combine
