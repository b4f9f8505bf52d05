/*
 * Walks UTF-8 text one character at a time to test for white space, trim, find the first or last
 * character and lower the case. The walks step through decode_at and move on by the length it
 * returns, so a malformed byte costs one step and the walk goes on. Encoding and bulk conversion
 * are handed to the common library, and nothing is kept between calls.
 */
#include "text.hpp"

#include <common/unicode.hpp>
#include <common/utf8.hpp>

namespace tavrin_app_lib::asr::text {

namespace {
bool no_case(char32_t c) {
  // Scripts without letter case that recognised speech is mostly written in: CJK ideographs, kana,
  // Hangul, CJK punctuation and the fullwidth forms' punctuation.
  return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFF20) || (c >= 0x20000 && c <= 0x3FFFF);
}
}  // namespace

// The caller must pass pos < s.size(), as the first byte is read without a bounds check.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t c = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so they count
  // as malformed.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() - pos < len) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each byte appends six bits: E4 BD A0 gives 4, then 0x13D, then 0x4F60.
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone still lets through overlong forms such as E0 80 80, the surrogates, and F4
  // 90 80 80, which is past U+10FFFF.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return {0xFFFD, 1};
  return {c, len};
}

std::vector<char32_t> code_points(std::string_view s) {
  const std::u32string cps = common::code_points(s);
  return std::vector<char32_t>(cps.begin(), cps.end());
}

std::string encode(char32_t c) {
  std::string out;
  common::append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const auto d = decode_at(s, start);
    if (!is_white_space(d.c)) break;
    start += d.len;
  }
  std::size_t end = start;
  // end moves only past characters that are not white space, so inner spaces stay; a blank text
  // leaves end at start and gives an empty view.
  for (std::size_t p = start; p < s.size();) {
    const auto d = decode_at(s, p);
    p += d.len;
    if (!is_white_space(d.c)) end = p;
  }
  return s.substr(start, end - start);
}

char32_t first_char(std::string_view s) {
  auto t = trim(s);
  return t.empty() ? 0 : decode_at(t, 0).c;
}

char32_t last_char(std::string_view s) {
  auto t = trim(s);
  if (t.empty()) return 0;
  char32_t last = 0;
  for (std::size_t p = 0; p < t.size();) {
    const auto d = decode_at(t, p);
    last = d.c;
    p += d.len;
  }
  return last;
}

std::string to_lower(char32_t c) {
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    return std::string(1, static_cast<char>(c));
  }
  if (no_case(c)) return encode(c);
  return common::unicode_lower(encode(c));
}

}  // namespace tavrin_app_lib::asr::text
