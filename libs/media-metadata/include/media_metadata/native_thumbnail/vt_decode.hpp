// Cutting an Annex B sample into its NAL units, for the first-frame decoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace media_metadata::native_thumbnail::vt_decode {

// The NAL units of an Annex B sample in stream order, as views into `bytes`: no start codes, no trailing zeros,
// no empty units.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes);

}  // namespace media_metadata::native_thumbnail::vt_decode
