// libFuzzer entry: the DNG metadata reader with its thumbnail (previews, raw planes, lossless JPEG,
// rendering), and the XMP reader.
#include <cstddef>
#include <cstdint>

#include "common/log.hpp"
#include "media_metadata/dng/dng.hpp"
#include "media_metadata/dng/xmp.hpp"
#include "media_metadata/io.hpp"

using namespace media_metadata;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::set_level(common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  {
    io::MemReader r(bytes);
    if (auto m = dng::dng_read_metadata(r, true)) (void)metadata::to_json(*m);
  }
  (void)dng::xmp::parse(bytes);
  return 0;
}
