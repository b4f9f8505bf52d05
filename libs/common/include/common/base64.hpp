// Base64 text of bytes and back, over libsodium's codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::base64 {

enum class Variant {
  Standard,      // "+/" alphabet, padded with "=" to a multiple of four
  UrlNoPadding,  // "-_" alphabet, no padding (JSON Web Tokens)
};

std::string encode(std::string_view bytes, Variant variant = Variant::Standard);
// None for a character outside the alphabet (white space included), a wrong or missing padding, a
// length no encoding has, or leftover bits that are not zero.
std::optional<std::string> decode(std::string_view text, Variant variant = Variant::Standard);

}  // namespace common::base64
