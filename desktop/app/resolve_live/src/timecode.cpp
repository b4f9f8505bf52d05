/*
 * Converts between timecode text and frame numbers, and turns frame spans into milliseconds and
 * clock text. Both timecode directions first read the rate text into a Rate: its whole nominal
 * rate does the counting, while the exact fps settles how drop-frame numbers are corrected. Text
 * that cannot be read and sums beyond 64 bits give nullopt, so they are not mistaken for frame 0;
 * the duration helper answers 0 instead. The functions share no state and can be called in any
 * order.
 */
#include "tavrin/resolve_live/timecode.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace tavrin_app_lib::resolve {

namespace {

// The largest 64-bit integer has no exact double, so ranges are tested with >= against this power
// of two before a cast.
constexpr double kI64Bound = 9223372036854775808.0;  // 2^63

// "29.97 DF" gives drop, fps 29.97, nominal 30 and dropped 2; "59.94 DF" gives nominal 60 and
// dropped 4. Without DF, dropped is filled in but not used.
struct Rate {
  bool drop = false;
  double fps = 0;
  std::int64_t nominal = 0;  // fps rounded, halves away from zero; at least 1
  std::int64_t dropped = 0;  // frames dropped per minute
};

// The space belongs to the suffix: "29.97DF" is left whole and then fails as a number.
std::string_view strip_df(std::string_view s) {
  while (s.size() >= 3 && s.substr(s.size() - 3) == " DF") s.remove_suffix(3);
  return s;
}

std::optional<Rate> read_rate(std::string_view text) {
  Rate r;
  r.drop = text.find("DF") != std::string_view::npos;
  auto fps = read_f64(strip_df(text));
  if (!fps || !std::isfinite(*fps)) return std::nullopt;
  double rounded = std::round(*fps);  // halves away from zero
  // The nominal rate is a divisor later, so 0.4, which rounds to 0, is refused, while 0.5 rounds
  // to 1 and passes.
  if (!(rounded >= 1.0) || rounded >= kI64Bound) return std::nullopt;
  r.fps = *fps;
  r.nominal = static_cast<std::int64_t>(rounded);
  r.dropped = *fps > 30.0 ? 4 : 2;
  return r;
}

// An optional sign and at least one digit, nothing else.
std::optional<std::int64_t> read_field(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Digits as a negative number so that the most negative value fits.
  std::int64_t v = 0;
  // "12" runs 0, -1, -12 and is negated at the end.
  for (char c : s) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (neg) return v;
  // The positive reading of 9223372036854775808 has no 64-bit value, and negating the minimum
  // would overflow.
  if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -v;
}

// These three return true when the result fits. Inputs are taken by value, so out may be the same
// variable as an input.
bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool sub(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_sub_overflow(a, b, &out); }

}  // namespace

std::optional<double> read_f64(std::string_view text) {
  std::string_view s = text;
  // std::from_chars takes a minus but no plus, so one plus is removed by hand and "+-5" is
  // refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the float range: infinity (or zero for tiny values), as a decimal reading gives it.
    bool negative = s[0] == '-';
    bool tiny = s.find_first_of("eE") != std::string_view::npos && s.find("e-") != std::string_view::npos;
    if (res.ptr != s.data() + s.size()) return std::nullopt;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Trailing text makes the whole reading fail. from_chars also accepts "inf" and "nan", which is
  // why read_rate tests for a finite value.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

// Unlike read_rate, this lets zero, negative and infinite rates through, so the caller has to
// guard its division.
std::optional<double> parse_fps(std::string_view rate) { return read_f64(strip_df(rate)); }

std::optional<std::int64_t> parse_timecode_to_frame(std::string_view timecode, std::string_view rate_text) {
  auto rate = read_rate(rate_text);
  if (!rate) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the text so that the last field is pushed too. An empty field is
  // kept and then refused by read_field.
  for (std::size_t i = 0; i <= timecode.size(); ++i) {
    if (i == timecode.size() || timecode[i] == ':' || timecode[i] == ';') {
      parts.push_back(timecode.substr(start, i - start));
      start = i + 1;
      if (parts.size() > 4) return std::nullopt;
    }
  }
  if (parts.size() != 4) return std::nullopt;
  std::int64_t f[4];
  // Fields are not limited to 59 or to the rate: "00:00:75:00" counts as 75 seconds.
  for (int i = 0; i < 4; ++i) {
    auto v = read_field(parts[static_cast<std::size_t>(i)]);
    if (!v) return std::nullopt;
    f[i] = *v;
  }
  std::int64_t minutes, frame;
  if (!mul(f[0], 60, minutes) || !add(minutes, f[1], minutes)) return std::nullopt;
  if (!mul(minutes, 60, frame) || !add(frame, f[2], frame) || !mul(frame, rate->nominal, frame) ||
      !add(frame, f[3], frame))
    return std::nullopt;
  // Drop-frame skips numbers in each minute except every tenth. "00:01:00:02" at 29.97 DF counts
  // 1802, less 1 × 2, giving frame 1800.
  if (rate->drop) {
    std::int64_t d;
    if (!sub(minutes, minutes / 10, d) || !mul(d, rate->dropped, d) || !sub(frame, d, frame)) return std::nullopt;
  }
  return frame;
}

std::optional<std::string> frame_to_timecode(std::int64_t frame, std::string_view rate_text) {
  auto rate = read_rate(rate_text);
  if (!rate) return std::nullopt;
  std::int64_t f = frame < 0 ? 0 : frame;
  const std::int64_t r = rate->nominal;
  if (rate->drop) {
    // Real frames in ten minutes: 29.97 × 600 = 17982.
    double per_ten = std::round(rate->fps * 600.0);
    if (!(per_ten >= 1.0) || per_ten >= kI64Bound) return std::nullopt;
    const auto t = static_cast<std::int64_t>(per_ten);
    const std::int64_t d = rate->dropped;
    std::int64_t a = f / t, b = f % t, grow;
    // Each full ten minutes holds nine minutes with skipped numbers, hence 9 × 2 = 18 or 9 × 4 =
    // 36.
    if (!mul(a, rate->fps > 30.0 ? 36 : 18, grow) || !add(f, grow, f)) return std::nullopt;
    // Frame 1800 at 29.97 DF: (1800 - 2) / 1798 = 1 skip, so it is shown as number 1802,
    // "00:01:00:02". Frame 1799 gets no skip and stays "00:00:59:29".
    if (b > d) {
      std::int64_t per_minute;
      if (!mul(r, 60, per_minute) || !sub(per_minute, d, per_minute) || per_minute <= 0) return std::nullopt;
      if (!mul(d, (b - d) / per_minute, grow) || !add(f, grow, f)) return std::nullopt;
    }
  }
  std::int64_t frames = f % r, s = f / r;
  // Hours do not wrap at 24, and a colon also stands before the frames of a drop-frame rate.
  return fmt::format("{:02}:{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60, frames);
}

std::string format_duration_ms(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, (ms / 1000 % 3600) / 60, ms / 1000 % 60);
}

// 144 frames at 24 give 6000. A reversed span, a zero rate, or a result of 2^64 or more gives 0,
// since casting such a double would be undefined.
std::uint64_t duration_ms(std::int64_t start_frame, std::int64_t end_frame, double rate) {
  std::int64_t frames;
  if (__builtin_sub_overflow(end_frame, start_frame, &frames)) return 0;
  double ms = static_cast<double>(frames) / rate * 1000.0;
  if (!std::isfinite(ms) || ms <= 0) return 0;
  if (ms >= 18446744073709551616.0) return 0;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace tavrin_app_lib::resolve
