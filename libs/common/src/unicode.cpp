/*
 * Changes the case of UTF-8 text, trims white space and tests for upper case, leaving characters
 * beyond ASCII to ICU. Both case functions convert to UTF-16, let ICU map the text and convert
 * back. If ICU is not complete, the upper-case functions give no value, while unicode_lower still
 * changes the ASCII letters and unicode_trim still knows ASCII white space.
 */
#include "common/unicode.hpp"

#include <utility>

#include "common/icu_api.hpp"

namespace common {

namespace {

std::string ascii_lower(std::string_view in) {
  std::string s(in);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The code point starting at `i` and its length in bytes; none for an invalid sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The high bits of the lead byte give the length. For 0xC3 0xA9 the lead is 110xxxxx, so two
  // bytes, and 0x03 << 6 | 0x29 makes U+00E9. The caller must pass an `i` inside the text.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

bool white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  const IcuApi& icu = IcuApi::get();
  if (!icu.complete) return false;
  return icu.u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

}  // namespace

std::optional<bool> unicode_is_upper(char32_t c) {
  const IcuApi& icu = IcuApi::get();
  // No value means "cannot tell", which a caller must keep apart from false.
  if (!icu.complete) return std::nullopt;
  return icu.u_isUUppercase(static_cast<UChar32>(c)) != 0;
}

std::optional<std::string> unicode_upper(std::string_view s) {
  const IcuApi& icu = IcuApi::get();
  // The cap of 16 MiB keeps the enlarged sizes below within int32_t: at most about 50 million
  // UTF-16 units, then about 151 million bytes.
  if (!icu.complete || s.size() > (1u << 24)) return std::nullopt;
  const auto n = static_cast<int32_t>(s.size());
  // UTF-16 never needs more units than UTF-8 has bytes; the extra unit leaves room for a
  // terminator.
  std::u16string wide(s.size() + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t wide_len = 0;
  icu.u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, s.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Sized for the worst growth, threefold, so that one call is enough; unicode_lower starts
  // smaller and retries.
  std::u16string up(static_cast<std::size_t>(wide_len) * 3 + 16, u'\0');
  err = U_ZERO_ERROR;
  int32_t need = icu.u_strToUpper(up.data(), static_cast<int32_t>(up.size()), wide.data(), wide_len, "", &err);
  if (U_FAILURE(err)) return std::nullopt;
  up.resize(static_cast<std::size_t>(need));
  // One UTF-16 unit takes at most three bytes; a surrogate pair takes four for its two units.
  std::string out(up.size() * 3 + 1, '\0');
  err = U_ZERO_ERROR;
  int32_t out_len = 0;
  icu.u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, up.data(), static_cast<int32_t>(up.size()),
                         0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// The result is a view into `s`, so it lives no longer than the caller's text.
std::string_view unicode_trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [cp, len] = decode_at(s, start);
    if (len == 0 || !white_space(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    auto [cp, len] = decode_at(s, lead);
    // The sequence must reach exactly to `end`. For 61 E3 80 80, `lead` steps back from 3 to 1 and
    // the length 3 equals 4 - 1, so U+3000 is cut off. A broken sequence has length 0 and stops
    // the trimming.
    if (len != end - lead || !white_space(cp)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string unicode_lower(std::string_view s) {
  if (ascii(s)) return ascii_lower(s);
  const IcuApi& icu = IcuApi::get();
  // Each fallback to ascii_lower keeps the bytes beyond ASCII as they are, whereas the ICU path
  // turns invalid ones into U+FFFD.
  if (!icu.complete || s.size() > (1u << 24)) return ascii_lower(s);
  const auto n = static_cast<int32_t>(s.size());
  std::u16string wide(s.size() + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t wide_len = 0;
  icu.u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, s.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return ascii_lower(s);
  // Lower-casing can lengthen a text (at most threefold); retry once with the size asked for.
  std::u16string low(static_cast<std::size_t>(wide_len) + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU returns at once when handed a failure code, so the overflow of the first attempt must be
    // cleared.
    err = U_ZERO_ERROR;
    int32_t need = icu.u_strToLower(low.data(), static_cast<int32_t>(low.size()), wide.data(), wide_len, "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow `need` is the full length: 100 units start with room for 116, and if 130 are
      // needed the second attempt gets 131.
      low.assign(static_cast<std::size_t>(need) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(err)) return ascii_lower(s);
    low.resize(static_cast<std::size_t>(need));
    break;
  }
  std::string out(low.size() * 3 + 1, '\0');
  err = U_ZERO_ERROR;
  int32_t out_len = 0;
  icu.u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, low.data(), static_cast<int32_t>(low.size()),
                         0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return ascii_lower(s);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace common
