/*
 * Text helpers that work on raw bytes: UTF-8 checking, lossy decoding of UTF-8 and UTF-16BE, hex
 * output and trimming of Unicode white space. They keep no state between calls.
 */
#include "text.hpp"
#include "common/utf8.hpp"

namespace media_metadata::detail {


namespace {
// Length of the valid sequence at i, or 0 with `bad` set to the length of the maximal invalid subpart.
std::size_t decode_one(std::span<const std::uint8_t> b, std::size_t i, std::size_t& bad) {
  std::uint8_t c = b[i];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte only. The special cases rule out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= b.size()) {
      // The input ends inside the sequence. For a final E2 82, k is 2, so both bytes form one
      // invalid part.
      bad = k;
      return 0;
    }
    std::uint8_t x = b[i + k];
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}
}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  return common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Returns the index of the first byte of the first invalid or cut-off sequence, or nothing if the
// input is valid. For 41 C0 that is 1.
std::optional<std::size_t> utf8_error_at(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t bad;
    std::size_t n = decode_one(b, i, bad);
    if (!n) return i;
    i += n;
  }
  return std::nullopt;
}

std::string utf16be_lossy(std::span<const std::uint8_t> b) {
  std::string out;
  // An odd last byte is ignored.
  std::size_t units = b.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = static_cast<char32_t>((b[2 * i] << 8) | b[2 * i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        char32_t v = static_cast<char32_t>((b[2 * i + 2] << 8) | b[2 * i + 3]);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra increment steps over the
          // low surrogate.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          ++i;
          continue;
        }
      }
      // Only the lone high surrogate is replaced; the unit after it is decoded on its own in the
      // next round.
      append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Returns a view into the caller's bytes, so it is valid only as long as they are.
std::string_view trim_unicode(std::string_view s) {
  // Gives the byte length of the white space character at the front, or 0 if there is none.
  auto lead = [](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(v[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0.
    if (v.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0)) return 2;
    // U+3000, the ideographic space.
    if (v.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(v[1]) == 0x80 && static_cast<unsigned char>(v[2]) == 0x80) return 3;
    if (v.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(v[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(v[2]);
      // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (v.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(v[1]) == 0x81 && static_cast<unsigned char>(v[2]) == 0x9F) return 3;
    if (v.size() >= 3 && c == 0xE1 && static_cast<unsigned char>(v[1]) == 0x9A && static_cast<unsigned char>(v[2]) == 0x80) return 3;
    return 0;
  };
  for (std::size_t n; (n = lead(s)) > 0;) s.remove_prefix(n);
  // Trailing: test the last one, two or three bytes.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    // A suffix is removed only if it is exactly one complete white space character. The final A0
    // of "à" (C3 A0) therefore stays, as neither A0 nor C3 A0 matches. After each removal the test
    // restarts at one byte.
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k)
      if (lead(s.substr(s.size() - k)) == k) {
        s.remove_suffix(k);
        changed = true;
        break;
      }
  }
  return s;
}

}  // namespace media_metadata::detail
