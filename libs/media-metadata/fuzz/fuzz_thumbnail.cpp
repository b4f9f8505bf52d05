// The thumbnail normaliser on arbitrary bytes, with a transform taken from the input's first bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media_metadata/thumbnail_norm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tn = media_metadata::thumbnail_norm;
  tn::ThumbnailTransform t;
  if (size >= 2) {
    std::uint8_t mode = data[0];
    if (mode & 1) t.orientation = static_cast<std::uint8_t>(data[1] % 10);
    if (mode & 2) t.crop = tn::AspectRatio{static_cast<double>(data[1]) / 64.0};
    if ((mode & 6) == 4) t.crop = tn::ThumbnailCrop{data[1], data[1], 64u + data[1], 48};
    data += 2;
    size -= 2;
  }
  std::span<const std::uint8_t> bytes(data, size);
  auto declared = tn::probe_size(bytes);
  // Decoding and resizing take time in proportion to the pixels a header declares, and a few bytes can declare
  // millions of them (a resize of one million pixels takes seconds under the sanitizers): pictures above a
  // quarter megapixel are left to the unit tests, which cover the size limit itself.
  if (declared && static_cast<std::uint64_t>(declared->first) * declared->second > (1u << 18)) return 0;
  (void)tn::normalize_with(bytes, t);
  return 0;
}
