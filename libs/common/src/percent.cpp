/*
 * Decodes percent-escapes to raw bytes in one pass; an incomplete or non-hex escape, such as "%4"
 * or "%zz", is copied through unchanged, so malformed input is not an error.
 */
#include "common/percent.hpp"

namespace common {

std::string percent_decode(std::string_view s, PlusIs plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == PlusIs::Space) {
      out.push_back(' ');
      continue;
    }
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace common
