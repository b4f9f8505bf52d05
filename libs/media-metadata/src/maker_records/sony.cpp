/*
 * Turns the raw text of metadata values into typed or display values. Each function trims the text
 * first and gives no value, not an error, unless the whole of it is valid.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "media_metadata/maker_records/sony.hpp"
#include "../text.hpp"

namespace media_metadata::metadata::sony_value {

using detail::trim_unicode;

std::optional<std::string> text(std::string_view raw) {
  auto t = trim_unicode(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Takes plain decimal digits with one optional leading plus. "4294967296" passes the digit check
// but overflows in from_chars, and so gives no value.
std::optional<std::uint32_t> u32(std::string_view raw) {
  auto t = trim_unicode(raw);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::string> white_balance(std::string_view raw) {
  auto v = u32(raw);
  if (!v) return std::nullopt;
  return std::to_string(*v) + " K";
}

std::optional<std::string> shutter_angle(std::string_view raw) {
  auto t = trim_unicode(raw);
  // One optional sign, then a decimal or exponent number (single precision).
  std::string_view digits = t;
  // from_chars accepts a minus but not a plus, so the plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.size() > 1 && digits[0] == '-' && digits[1] == '+'))
    return std::nullopt;
  float v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  // The raw number counts sixtieths of a degree: 10800 gives "180.00 deg".
  float deg = v / 60.0f;
  // An infinity or not-a-number gives no value.
  if (!std::isfinite(deg)) return std::nullopt;
  return fmt::format("{:.2f} deg", deg);
}

// Only the lowercase words match; "True" or "1" gives no value.
std::optional<bool> flag(std::string_view raw) {
  auto t = trim_unicode(raw);
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

}  // namespace media_metadata::metadata::sony_value
