// The bit-depth and date rules shared by both R3D readers, and the layout parser behind the date rules.
#include <cctype>

#include "media_metadata/r3d/r3d.hpp"

namespace media_metadata::r3d {

namespace layout {

// Month is checked before it indexes kDays, since month 0 would read outside the table. February
// gains a day in leap years: 2024-02-29 passes with a limit of 29, while 1900-02-29 fails because
// 1900 divides by 100 but not by 400.
bool valid_date(int year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned limit = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= limit;
}

namespace {
// 1 to `width` decimal digits.
bool number(std::string_view& s, std::size_t width, unsigned& out) {
  // On failure neither `s` nor `out` changes. The largest width passed here is 9, so the value
  // stays at or below 999999999 and fits `unsigned`.
  std::size_t n = 0;
  unsigned v = 0;
  while (n < width && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<unsigned>(s[n++] - '0');
  if (n == 0) return false;
  out = v;
  s.remove_prefix(n);
  return true;
}
}  // namespace

// Walks the layout and consumes `s` in step; the first mismatch ends the parse with nullopt. Day
// and month ranges, and the 12-hour conversion, wait until the end because they need several
// fields together.
std::optional<LayoutFields> parse_layout(std::string_view s, std::string_view layout) {
  LayoutFields f;
  bool pm = false, twelve = false, have_ampm = false;
  unsigned hour12 = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%') {
      if (s.empty() || s.front() != c) return std::nullopt;
      s.remove_prefix(1);
      continue;
    }
    if (++i >= layout.size()) return std::nullopt;
    char spec = layout[i];
    unsigned v = 0;
    switch (spec) {
      // An unsigned year takes at most four digits, so "20240315" under "%Y%m%d" leaves "0315" for
      // the month and day. A sign lifts the limit to nine digits.
      case 'Y': {
        bool negative = false;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
          negative = s.front() == '-';
          s.remove_prefix(1);
          if (!number(s, 9, v)) return std::nullopt;
        } else if (!number(s, 4, v)) {
          return std::nullopt;
        }
        f.year = negative ? -static_cast<int>(v) : static_cast<int>(v);
        f.has_date = true;
        break;
      }
      case 'm':
        if (!number(s, 2, v)) return std::nullopt;
        f.month = v;
        break;
      case 'd':
        if (!number(s, 2, v)) return std::nullopt;
        f.day = v;
        break;
      case 'H':
        if (!number(s, 2, v) || v > 23) return std::nullopt;
        f.hour = v;
        f.has_time = true;
        break;
      // The hour is held back because the AM/PM mark comes later in the layout.
      case 'I':
        if (!number(s, 2, v) || v < 1 || v > 12) return std::nullopt;
        hour12 = v;
        twelve = true;
        f.has_time = true;
        break;
      case 'M':
        if (!number(s, 2, v) || v > 59) return std::nullopt;
        f.minute = v;
        break;
      case 'S':
        if (!number(s, 2, v) || v > 59) return std::nullopt;
        f.second = v;
        break;
      case 'p': {
        if (s.size() < 2) return std::nullopt;
        char a = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        char b = static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])));
        if (b != 'M' || (a != 'A' && a != 'P')) return std::nullopt;
        pm = a == 'P';
        have_ampm = true;
        s.remove_prefix(2);
        break;
      }
      case '.':
        // "%.f": an optional dot and fraction of a second.
        if (i + 1 >= layout.size() || layout[i + 1] != 'f') return std::nullopt;
        ++i;
        if (!s.empty() && s.front() == '.') {
          s.remove_prefix(1);
          std::size_t n = 0;
          std::uint32_t ns = 0;
          while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
            // Digits past the ninth are consumed but dropped, which keeps `ns` below one billion.
            if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(s[n] - '0');
            ++n;
          }
          if (n == 0) return std::nullopt;
          // Pads the fraction to nanoseconds: ".5" gives 5 with n = 1, then eight multiplications
          // make 500000000.
          for (std::size_t k = n; k < 9; ++k) ns *= 10;
          f.nanosecond = ns;
          s.remove_prefix(n);
        }
        break;
      default: return std::nullopt;
    }
  }
  // Leftover input is a failure, which lets a caller try several layouts and trust only a full
  // match.
  if (!s.empty()) return std::nullopt;
  if (twelve) {
    if (!have_ampm) return std::nullopt;
    // The remainder maps 12 to 0 first: 12 AM becomes 0, 12 PM becomes 12 and 1 PM becomes 13.
    f.hour = hour12 % 12 + (pm ? 12 : 0);
  }
  if (f.has_date && !valid_date(f.year, f.month, f.day)) return std::nullopt;
  return f;
}

}  // namespace layout

// The redcode decides first, by exact match. Otherwise the model prefix is compared without regard
// to ASCII case, and a clip with no model gets 16.
std::uint16_t r3d_bit_depth(const std::optional<std::string>& redcode, const std::optional<std::string>& camera_model) {
  if (redcode && (*redcode == "N-RAW" || *redcode == "R3D NE")) return 12;
  if (!camera_model) return 16;
  std::string up = *camera_model;
  for (auto& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up.starts_with("RED ONE") || up.starts_with("REDONE") ? 12 : 16;
}

// A missing or unreadable date fails the whole result, but an unreadable time does not: the date
// is then returned with the time fields left at their defaults.
std::optional<metadata::Datetime> parse_r3d_datetime(const std::optional<std::string>& date,
                                                     const std::optional<std::string>& time) {
  if (!date) return std::nullopt;
  std::optional<layout::LayoutFields> d;
  for (const char* form : {"%Y%m%d", "%Y/%m/%d", "%Y-%m-%d", "%Y:%m:%d"})
    if ((d = layout::parse_layout(*date, form))) break;
  if (!d) return std::nullopt;
  std::string t = time.value_or("00:00:00");
  std::optional<layout::LayoutFields> tm;
  // "02:30:05PM" fails the first layout at the colon and the second on the leftover "PM"; the
  // third reads it as hour 14.
  for (const char* form : {"%H%M%S", "%H:%M:%S", "%I:%M:%S%p", "%H:%M:%S%.f"})
    if ((tm = layout::parse_layout(t, form))) break;
  metadata::Datetime out;
  out.kind = metadata::Datetime::Kind::WithoutOffset;
  out.year = d->year;
  out.month = d->month;
  out.day = d->day;
  if (tm) {
    out.hour = tm->hour;
    out.minute = tm->minute;
    out.second = tm->second;
    out.nanosecond = tm->nanosecond;
  }
  return out;
}

}  // namespace media_metadata::r3d
