/*
 * Parses frame rates and formats rates, times and long texts for display; numbers are rounded
 * first, then printed without idle trailing zeros.
 */
#include "media_metadata/util.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "text.hpp"

namespace media_metadata::util {

std::optional<double> parse_fps(std::string_view text) {
  text = detail::trim_unicode(text);
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  if (n == 0) return std::nullopt;
  double v = 0;
  // Text after the number, such as a unit, is ignored, but all collected digits and points must
  // parse: "1.2.3" fails at its second point.
  auto r = std::from_chars(text.data(), text.data() + n, v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != text.data() + n || !std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

namespace {
// Fixed notation with `decimals`, then trailing zeros and a trailing point removed.
std::string trimmed_fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}
}  // namespace

std::optional<std::string> format_fps(double fps) {
  // Rates below 0.001 are refused. 30000/1001 gives "29.97 fps", 25.0 gives "25 fps".
  if (!std::isfinite(fps) || fps < 0.001) return std::nullopt;
  return trimmed_fixed(std::round(fps * 1000.0) / 1000.0, 3) + " fps";
}

std::string convert_bitrate_bps(std::uint64_t bps) {
  // Rounds to hundredths of a megabit: 1234567 becomes 123, then "1.23 Mbps".
  return trimmed_fixed(std::round(static_cast<double>(bps) / 10000.0) / 100.0, 2) + " Mbps";
}

std::string format_hms(std::uint64_t seconds, std::uint64_t millis) {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", seconds / 3600, (seconds % 3600) / 60, seconds % 60, millis);
}

std::string truncate_long_text(std::string text) {
  // Characters are code points of the UTF-8 text.
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so `cut` lands on the first byte of the 513th character
    // and splits no sequence.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 512) cut = i;
    ++chars;
  }
  if (chars <= 512) return text;
  text.resize(cut);
  text += fmt::format("…（已截断，共 {} 字符）", chars);
  return text;
}

}  // namespace media_metadata::util
