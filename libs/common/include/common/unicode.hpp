#pragma once
// Unicode case mapping through ICU, which is loaded the first time a text is mapped.

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Full Unicode lower case of a UTF-8 text (invalid sequences become U+FFFD); ASCII letters only when
// ICU cannot be loaded.
std::string unicode_lower(std::string_view text);
// Full Unicode upper case of a UTF-8 text (ß becomes SS); none when ICU cannot be loaded or the text is not
// valid UTF-8.
std::optional<std::string> unicode_upper(std::string_view text);
// Whether a code point has the Unicode Uppercase property; none when ICU cannot be loaded.
std::optional<bool> unicode_is_upper(char32_t c);

// The text without the characters of the Unicode White_Space property at both ends; only ASCII white
// space is taken off when ICU cannot be loaded.
std::string_view unicode_trim(std::string_view text);

}  // namespace common
