// libFuzzer entry: the lossless JPEG decoder of DNG tiles.
#include <cstddef>
#include <cstdint>

#include "media_metadata/dng/ljpeg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A block's capacity as the raw-plane reader passes it: one 256 x 256 tile.
  (void)media_metadata::dng::ljpeg::decode({data, size}, 256 * 256);
  return 0;
}
