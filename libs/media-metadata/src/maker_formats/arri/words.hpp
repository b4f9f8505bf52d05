// Small readings shared by the ARRI header and frame readers.
#pragma once

#include <cstdint>
#include <optional>

namespace media_metadata::maker_formats::arri {

// A 32-bit field that the camera left unset: all zeros or all ones.
inline bool unset_word(std::uint32_t v) { return v == 0 || v == 0xFFFFFFFFu; }

// A byte of two binary-coded decimal digits, or none when either digit is not one.
inline std::optional<std::uint8_t> bcd(std::uint8_t b) {
  if (b >= 0xA0 || (b & 0x0F) > 9) return std::nullopt;
  return static_cast<std::uint8_t>((b >> 4) * 10 + (b & 0x0F));
}

}  // namespace media_metadata::maker_formats::arri
