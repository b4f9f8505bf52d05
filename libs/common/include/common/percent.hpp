// Percent-decoding of URL parts, and the hexadecimal digits it reads.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class PlusIs { Plus, Space };  // Space: application/x-www-form-urlencoded

// "%XX" (either case) becomes its byte; a broken escape stays as it is. The result is bytes, not
// checked as UTF-8.
std::string percent_decode(std::string_view text, PlusIs plus = PlusIs::Plus);

}  // namespace common
