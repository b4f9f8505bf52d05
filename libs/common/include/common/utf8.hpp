#pragma once
// UTF-8 as the rest of the system reads it: no overlong forms, no surrogates, nothing past U+10FFFF.

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace common {

bool valid_utf8(std::string_view s);
// The text with each maximal invalid subpart replaced by one U+FFFD (a cut-off sequence is one
// replacement, any other stray byte one each), so that any bytes can travel as JSON text.
std::string lossy_utf8(std::string_view in);
// Bytes (a file's path among them) as text for a message or the log only: what is not UTF-8 is shown as
// U+FFFD, so the text may not lead back to the bytes (path_text does).
inline std::string display_text(std::string_view bytes) { return lossy_utf8(bytes); }
template <class Path>
  requires std::same_as<std::remove_cvref_t<Path>, std::filesystem::path>
std::string display_text(const Path& path) {
  return lossy_utf8(path.native());
}
// Appends one code point (below U+110000) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// The code points of a text, each byte that does not start a valid sequence read as U+FFFD.
std::u32string code_points(std::string_view in);

// A file's path, which may hold any bytes, as text that leads back to those bytes, one text for each path. Each
// byte that is not part of a valid sequence, and each byte of a U+FFFD that is followed by two upper-case hex
// digits from 80 to FF (the form of an escape), becomes U+FFFD followed by the byte in two upper-case hex digits:
// "caf\xE9.mxf" is "caf\uFFFDE9.mxf", and a UTF-8 name that is that text is "caf\uFFFDEF\uFFFDBF\uFFFDBDE9.mxf".
// Everything else stays, so a UTF-8 path without that form is its own text; and the text of a folder leads the
// text of every path in it (what each part of a path becomes depends on it and the two bytes after it only).
std::string path_text(std::string_view bytes);
// The bytes of a path given as path_text gives it: each U+FFFD followed by two upper-case hex digits from 80
// to FF is that byte; everything else stays. path_bytes(path_text(b)) == b for any bytes b.
std::string path_bytes(std::string_view text);

}  // namespace common
