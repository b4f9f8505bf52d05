/*
 * Converts raw Sony metadata strings to typed values or display text, giving nullopt for input
 * that does not parse in full. Each reader trims ASCII white space first, and white_balance builds
 * on u32.
 */
#include <charconv>
#include <cmath>

#include "media_metadata/maker/sony.hpp"
#include "../text.hpp"

namespace media_metadata::metadata::sony_value {

namespace {
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::string> text(std::string_view raw) {
  auto t = trim(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::uint32_t> u32(std::string_view raw) {
  auto t = trim(raw);
  // from_chars does not accept a leading '+', so one is removed here; a second one fails the digit
  // check.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Digits alone can still overflow: 4294967296 is refused, not wrapped.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::string> white_balance(std::string_view raw) {
  auto v = u32(raw);
  if (!v) return std::nullopt;
  return std::to_string(*v) + " K";
}

std::optional<std::string> shutter_angle(std::string_view raw) {
  auto t = trim(raw);
  if (t.empty()) return std::nullopt;
  std::string_view digits = t;
  if (digits.front() == '+') digits.remove_prefix(1);
  float v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || !std::isfinite(v)) return std::nullopt;
  // The raw number is in sixtieths of a degree: "10800" gives "180 deg". Staying in float lets
  // to_chars write the shortest float text.
  float deg = v / 60.0f;
  char buf[32];
  auto w = std::to_chars(buf, buf + sizeof buf, deg);
  return std::string(buf, w.ptr) + " deg";
}

// Only these exact lower-case words count; "True" or "1" gives nullopt.
std::optional<bool> flag(std::string_view raw) {
  auto t = trim(raw);
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

}  // namespace media_metadata::metadata::sony_value
