#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      // Plain ASCII, which most texts are, many bytes at a time.
      ++p;
#if defined(__SSE2__)
      while (end - p >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0) p += 16;
#endif
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (w & 0x8080808080808080ull) break;
        p += 8;
      }
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view in) {
  // Each maximal invalid subpart becomes one U+FFFD: a cut-off sequence is one replacement, a byte
  // that can start nothing (or a surrogate, an overlong form, a value past U+10FFFF) one per byte.
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && p[j] < 0x80) ++j;
    out.append(in.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const unsigned char c = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    std::size_t good = len ? 1 : 0;  // bytes of the sequence seen valid so far
    while (good > 0 && good < len && i + good < n) {
      const unsigned char b = p[i + good];
      const unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++good;
    }
    if (len && good == len) {
      out.append(in.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good ? good : 1;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string code_points(std::string_view in) {
  const std::string text = valid_utf8(in) ? std::string(in) : lossy_utf8(in);
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int upper_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the two characters at `i` are an escape's hex digits (upper case, from 80 to FF).
bool escape_digits_at(std::string_view s, std::size_t i) {
  return s.size() - i >= 2 && upper_hex(s[i]) >= 8 && upper_hex(s[i + 1]) >= 0;
}

// The byte that the escape at `i` (U+FFFD and two hex digits from 80 to FF) stands for, or -1.
int escaped_byte_at(std::string_view s, std::size_t i) {
  if (s.size() - i < 5 || s.substr(i, 3) != kReplacement || !escape_digits_at(s, i + 3)) return -1;
  return upper_hex(s[i + 3]) * 16 + upper_hex(s[i + 4]);
}

bool holds_escape(std::string_view s) {
  for (std::size_t i = s.find(kReplacement); i != std::string_view::npos; i = s.find(kReplacement, i + 1))
    if (escaped_byte_at(s, i) >= 0) return true;
  return false;
}

void append_escaped(std::string& out, unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.append(kReplacement);
  out.push_back(hex[b >> 4]);
  out.push_back(hex[b & 0xF]);
}
}  // namespace

std::string path_text(std::string_view bytes) {
  if (valid_utf8(bytes) && !holds_escape(bytes)) return std::string(bytes);
  // The valid sequences are those lossy_utf8 keeps: a byte it replaces is escaped here. What each part becomes
  // depends on the part and the two bytes after it only, so that a folder's text leads the texts of the paths
  // in it.
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    std::string_view seq = len && i + len <= bytes.size() ? bytes.substr(i, len) : std::string_view{};
    if (!seq.empty() && valid_utf8(seq) && seq != kReplacement) {
      out.append(seq);
      i += len;
    } else if (seq == kReplacement) {
      // A U+FFFD that would read as an escape with what follows it is escaped; any other stays.
      if (escape_digits_at(bytes, i + len)) {
        for (char b : seq) append_escaped(out, static_cast<unsigned char>(b));
      } else {
        out.append(seq);
      }
      i += len;
    } else {
      append_escaped(out, c);
      ++i;
    }
  }
  return out;
}

std::string path_bytes(std::string_view text) {
  if (text.find(kReplacement) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (int b = escaped_byte_at(text, i); b >= 0) {
      out.push_back(static_cast<char>(b));
      i += 5;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace common
