#pragma once
// UTF-8 as the rest of the system reads it: no overlong forms, no surrogates, nothing past U+10FFFF.

#include <string_view>

namespace common {

bool valid_utf8(std::string_view s);

}  // namespace common
