// Character-level helpers of the subtitle code: texts are walked as Unicode scalar values. Texts that
// reach here come from JSON (valid UTF-8); a byte that starts no valid sequence reads as U+FFFD, one
// byte long, so no input can make a walk stall or run past the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_app_lib::asr::text {

struct Decoded {
  char32_t c = 0;
  std::size_t len = 1;
};
Decoded decode_at(std::string_view s, std::size_t pos);
std::vector<char32_t> code_points(std::string_view s);
std::string encode(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Leading and trailing White_Space removed.
std::string_view trim(std::string_view s);
// First and last character after trimming; none (0) for a blank text.
char32_t first_char(std::string_view s);
char32_t last_char(std::string_view s);

// The Unicode lower-case mapping of one character (full mapping: one character may become several).
std::string to_lower(char32_t c);

}  // namespace tavrin_app_lib::asr::text
