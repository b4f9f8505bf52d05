#pragma once
// UTF-8 as the rest of the system reads it: no overlong forms, no surrogates, nothing past U+10FFFF.

#include <string>
#include <string_view>

namespace common {

bool valid_utf8(std::string_view s);
// The text with each maximal invalid subpart replaced by one U+FFFD (a cut-off sequence is one
// replacement, any other stray byte one each), so that any bytes can travel as JSON text.
std::string lossy_utf8(std::string_view in);
// Appends one code point (below U+110000) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// The code points of a text, each byte that does not start a valid sequence read as U+FFFD.
std::u32string code_points(std::string_view in);

}  // namespace common
