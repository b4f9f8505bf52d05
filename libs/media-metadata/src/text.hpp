// Text decoding helpers shared by the readers.
#pragma once

#include <cstdint>
#include "common/utf8.hpp"
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace media_metadata::detail {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> b);
// Big-endian UTF-16; an odd last byte is dropped, unpaired surrogates become U+FFFD.
std::string utf16be_lossy(std::span<const std::uint8_t> b);
// Index of the first invalid UTF-8 sequence, or none when the bytes are valid.
std::optional<std::size_t> utf8_error_at(std::span<const std::uint8_t> b);
using common::append_utf8;
std::string hex_lower(std::span<const std::uint8_t> b);
// White space (the Unicode White_Space property) removed at both ends.
std::string_view trim_unicode(std::string_view s);

}  // namespace media_metadata::detail
