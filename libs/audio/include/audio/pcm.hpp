// Little-endian signed PCM bytes to floating-point samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/error.hpp"

namespace audio::pcm {

// Bits must be 8, 16, 24 or 32; samples are signed (8-bit too) and scaled by 2^-(bits-1); a
// trailing partial sample is ignored.
Result<std::vector<float>> le_to_f32(std::span<const std::uint8_t> bytes, std::uint16_t bits);

}  // namespace audio::pcm
