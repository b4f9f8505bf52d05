// How the index's log lines show a path: its bytes as UTF-8, each byte that is not UTF-8 replaced by
// U+FFFD (a text to read, not the reversible form of common::path_text).
#pragma once

#include <filesystem>
#include <string>

#include <common/utf8.hpp>

namespace media_index::detail {

inline std::string text_of(const std::filesystem::path& p) { return common::lossy_utf8(p.native()); }

}  // namespace media_index::detail
