// Percent-decoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace common {

enum class PlusIs { Plus, Space };  // Space: application/x-www-form-urlencoded

// "%XX" (either case) becomes its byte; a broken escape stays as it is. The result is bytes, not
// checked as UTF-8.
std::string percent_decode(std::string_view text, PlusIs plus = PlusIs::Plus);

}  // namespace common
