/*
 * Converts the metadata value types to and from text. Datetime::parse and Datetime::to_string are
 * counterparts, and the date-time codec reads JSON strings through parse. Timecode is built from a
 * frame count, from text or from separate fields, and each way also fills in the printable
 * address. The JsonValue codec carries one scalar of any JSON type and refuses arrays and objects.
 */
#include "media_metadata/metadata.hpp"
#include "common/record.hpp"

#include <fmt/format.h>

#include <charconv>


namespace media_metadata::metadata {

std::string Datetime::to_string() const {
  std::string s = fmt::format("{:04}-{:02}-{:02}", year, month, day);
  if (kind == Kind::DateOnly) return s;
  s += fmt::format("T{:02}:{:02}:{:02}", hour, minute, second);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives
  // ".500", 1000 gives ".000001" and 1500 gives ".000001500".
  if (nanosecond != 0) {
    if (nanosecond % 1000000 == 0) s += fmt::format(".{:03}", nanosecond / 1000000);
    else if (nanosecond % 1000 == 0) s += fmt::format(".{:06}", nanosecond / 1000);
    else s += fmt::format(".{:09}", nanosecond);
  }
  if (kind == Kind::WithOffset) {
    int off = offset_seconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing, so -1800 gives "-00:30"; hours alone would be 0 and
    // lose the minus. An offset of zero is written "+00:00", also when it was read as "Z".
    unsigned a = static_cast<unsigned>(off < 0 ? -off : off);
    s += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
    if (a % 60) s += fmt::format(":{:02}", a % 60);
  }
  return s;
}

namespace {
// A semicolon before the frames marks drop-frame counting. The width is a minimum, so a larger
// frame number is never cut.
std::string format_address(unsigned h, unsigned m, unsigned s, unsigned f, bool drop, bool three_digits) {
  return fmt::format("{:02}:{:02}:{:02}{}{:0{}}", h, m, s, drop ? ';' : ':', f, three_digits ? 3 : 2);
}
}  // namespace

// Turns frame number n at r frames per second into an address. Bit 0 of flags asks for drop-frame
// and bit 1 for wrapping at 24 hours. A rate of zero gives no value, as everything below divides
// by it.
std::optional<Timecode> Timecode::make(std::uint32_t n, std::uint32_t flags, std::uint32_t r) {
  if (r == 0) return std::nullopt;
  bool drop = flags & 1u;
  // Drop-frame skips frame numbers, not frames. Other rates are not renumbered, and there the flag
  // only changes the separator.
  if (drop && r % 30 == 0) {
    std::uint32_t c = r / 30;
    // At 30, ten minutes hold 17982 frames: 18000 numbers less two for each of the nine minutes
    // that skip.
    std::uint32_t d = 17982u * c;
    std::uint32_t q = n / d;
    std::uint32_t m = n % d;
    // Adds the skipped numbers back. At r = 30, n = 1800 has q = 0 and (1800 - 2) / 1798 = 1, so n
    // becomes 1802, which is 00:01:00;02. n = 17982 has q = 1 and m = 0, so it becomes 18000,
    // which is 00:10:00;00.
    n = n + 18u * c * q + (m < 2 * c ? 0u : (m - 2 * c) / (d / 10)) * 2 * c;
  }
  std::uint64_t rate = r;
  std::uint64_t hours = n / (3600 * rate);
  if (flags & 2u) hours %= 24;
  std::uint64_t minutes = (n / (60 * rate)) % 60;
  std::uint64_t seconds = (n / rate) % 60;
  std::uint64_t frames = n % rate;
  Timecode tc;
  tc.time_address = format_address(static_cast<unsigned>(hours), static_cast<unsigned>(minutes),
                                 static_cast<unsigned>(seconds), static_cast<unsigned>(frames), drop, r > 100);
  tc.hour = static_cast<std::uint8_t>(hours);
  tc.min = static_cast<std::uint8_t>(minutes);
  tc.sec = static_cast<std::uint8_t>(seconds);
  tc.frame = static_cast<std::uint16_t>(frames);
  return tc;
}

// Needs exactly four numbers. Colon and semicolon both separate, and a semicolon anywhere makes
// the address drop-frame.
std::optional<Timecode> Timecode::from_string(std::string_view text) {
  bool drop = text.find(';') != std::string_view::npos;
  unsigned parts[4];
  std::size_t count = 0;
  std::size_t start = 0;
  // i runs one past the last character so that the final part is closed like the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':' || text[i] == ';') {
      if (count == 4) return std::nullopt;
      std::string_view p = text.substr(start, i - start);
      if (!p.empty() && p[0] == '+') p.remove_prefix(1);
      if (p.empty()) return std::nullopt;
      unsigned v = 0;
      auto res = std::from_chars(p.data(), p.data() + p.size(), v);
      if (res.ec != std::errc() || res.ptr != p.data() + p.size()) return std::nullopt;
      parts[count++] = v;
      start = i + 1;
    }
  }
  // These limits are those of the fields the numbers are stored in, so the casts below lose
  // nothing.
  if (count != 4 || parts[0] > 255 || parts[1] > 255 || parts[2] > 255 || parts[3] > 65535) return std::nullopt;
  Timecode tc;
  tc.hour = static_cast<std::uint8_t>(parts[0]);
  tc.min = static_cast<std::uint8_t>(parts[1]);
  tc.sec = static_cast<std::uint8_t>(parts[2]);
  tc.frame = static_cast<std::uint16_t>(parts[3]);
  // The address is rebuilt, not copied, so "1:2:3:4" becomes "01:02:03:04".
  tc.time_address = format_address(tc.hour, tc.min, tc.sec, tc.frame, drop, false);
  return tc;
}

Timecode Timecode::from_sony_timed_meta(std::uint8_t hour, std::uint8_t min, std::uint8_t sec, std::uint16_t frame,
                                        std::uint16_t base) {
  Timecode tc;
  tc.hour = hour;
  tc.min = min;
  tc.sec = sec;
  tc.frame = frame;
  tc.time_address = format_address(hour, min, sec, frame, base % 30 == 0, base > 100);
  return tc;
}

const char* manufacturer_display_name(Manufacturers m) {
  switch (m) {
    case Manufacturers::ARRI: return "ARRI";
    case Manufacturers::Atomos: return "Atomos";
    case Manufacturers::Canon: return "Canon";
    case Manufacturers::DJI: return "DJI";
    case Manufacturers::Fujifilm: return "FUJIFILM";
    case Manufacturers::GoPro: return "GoPro";
    case Manufacturers::Insta360: return "Insta360";
    case Manufacturers::Nikon: return "Nikon";
    case Manufacturers::Panasonic: return "Panasonic";
    case Manufacturers::Sony: return "Sony";
    case Manufacturers::Unidentified: return "";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Accepts a date alone, or a date and time with an optional fraction and an optional offset. The
// positions are fixed up to the seconds, and anything left over at the end refuses the whole text.
std::optional<Datetime> Datetime::parse(std::string_view t) {
  // Reads exactly n digits at a position; signs, spaces and a short text give no value.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  if (!y || !mo || !d) return std::nullopt;
  static const int md[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // The month is checked before it indexes md. The leap flag adds one day to February: 2024 and
  // 2000 have 29 days, 1900 has 28.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > md[*mo - 1] + (*mo == 2 && leap)) return std::nullopt;
  Datetime dt;
  dt.year = *y;
  dt.month = static_cast<unsigned>(*mo);
  dt.day = static_cast<unsigned>(*d);
  if (t.size() == 10) {
    dt.kind = Kind::DateOnly;
    return dt;
  }
  if (t.size() < 19 || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // A second of 60 is let through for leap seconds.
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  dt.hour = static_cast<unsigned>(*h);
  dt.minute = static_cast<unsigned>(*mi);
  dt.second = static_cast<unsigned>(*s);
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits after the ninth are read but dropped, not rounded, which also keeps the number
      // within its 32 bits.
      if (digits < 9) dt.nanosecond = dt.nanosecond * 10 + static_cast<std::uint32_t>(t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Pads to nanoseconds: ".5" holds 5 after one digit and becomes 500000000.
    for (std::size_t k = digits; k < 9; ++k) dt.nanosecond *= 10;
  }
  dt.kind = Kind::WithoutOffset;
  if (i == t.size()) return dt;
  dt.kind = Kind::WithOffset;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if ((t[i] == '+' || t[i] == '-') && i + 6 <= t.size() && t[i + 3] == ':') {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    int off = *oh * 3600 + *om * 60;
    std::size_t next = i + 6;
    // Offsets may carry seconds, which to_string writes when they are not zero.
    if (next < t.size() && t[next] == ':') {
      auto os = num(next + 1, 2);
      if (!os || *os > 59) return std::nullopt;
      off += *os;
      next += 3;
    }
    // The sign is still at i, so i may move on only after this line.
    dt.offset_seconds = t[i] == '-' ? -off : off;
    i = next;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return dt;
}

}  // namespace media_metadata::metadata

common::ReadResult common::Codec<media_metadata::metadata::Datetime>::read(const json::Value& v,
                                                                          media_metadata::metadata::Datetime& out) {
  if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a date-time string"));
  auto d = media_metadata::metadata::Datetime::parse(v.as_string());
  // A wrong JSON type and a string that is no date are reported as different errors.
  if (!d) return std::unexpected(detail::invalid_value(v, "a date-time string"));
  out = *d;
  return {};
}

void common::Codec<media_metadata::JsonValue>::write(std::string& out, const media_metadata::JsonValue& v) {
  // The branches are chosen by type at compile time. Signed and unsigned integers stay separate,
  // so numbers above the signed 64-bit limit are written in full.
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) out += "null";
        else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>) detail::write_int(out, x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) detail::write_uint(out, x);
        else if constexpr (std::is_same_v<T, double>) json::write_double(out, x);
        else json::write_string(out, x);
      },
      v.v);
}

common::ReadResult common::Codec<media_metadata::JsonValue>::read(const json::Value& v, media_metadata::JsonValue& out) {
  switch (v.type()) {
    case json::Type::Null: out = {}; return {};
    case json::Type::Bool: out = media_metadata::JsonValue(v.as_bool()); return {};
    case json::Type::Int: out = media_metadata::JsonValue(static_cast<std::int64_t>(v.as_int())); return {};
    case json::Type::UInt: out = media_metadata::JsonValue(static_cast<std::uint64_t>(v.as_uint())); return {};
    case json::Type::Double: out = media_metadata::JsonValue(v.as_double()); return {};
    case json::Type::String: out = media_metadata::JsonValue(std::string(v.as_string())); return {};
    default: return std::unexpected(detail::invalid_type(v, "a JSON scalar"));
  }
}
