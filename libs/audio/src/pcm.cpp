/*
 * Converts little-endian signed PCM of 8, 16, 24 or 32 bits into floats from -1.0 up to 1.0.
 */
#include "audio/pcm.hpp"

#include <fmt/format.h>

namespace audio::pcm {

Result<std::vector<float>> le_to_f32(std::span<const std::uint8_t> bytes, std::uint16_t bits) {
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return std::unexpected(error::AudioError::unsupported(fmt::format("PCM 位深 {} 不是 8/16/24/32", bits)));
  const std::size_t width = bits / 8;
  // Rounds down, so trailing bytes short of a whole sample are ignored.
  const std::size_t n = bytes.size() / width;
  const double scale = 1.0 / static_cast<double>(1ull << (bits - 1));
  std::vector<float> out(n);
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < n; ++i, p += width) {
    std::uint32_t u = 0;
    for (std::size_t k = 0; k < width; ++k) u |= static_cast<std::uint32_t>(p[k]) << (8 * k);
    // Sign-extend from the sample's width.
    const unsigned shift = 32 - bits;
    // For 16 bits, bytes 00 80 give 0x8000, which becomes -32768 and scales to -1.0.
    const std::int32_t v = static_cast<std::int32_t>(u << shift) >> shift;
    out[i] = static_cast<float>(v * scale);
  }
  return out;
}

}  // namespace audio::pcm
