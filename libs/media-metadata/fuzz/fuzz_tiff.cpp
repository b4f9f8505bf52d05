// libFuzzer entry: the TIFF walker in both byte orders and as a headerless block with each maker's
// notes, the entries and value texts of what it reads, and JPEG EXIF.
#include <cstddef>
#include <cstdint>

#include "common/log.hpp"
#include "media_metadata/exif/exif.hpp"
#include "media_metadata/exif/jpeg.hpp"
#include "media_metadata/exif/tiff.hpp"
#include "media_metadata/io.hpp"

using namespace media_metadata;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::set_level(common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  const std::uint8_t maker = size ? static_cast<std::uint8_t>(data[size - 1] % 3 == 0 ? 2 : data[size - 1] % 3 == 1 ? 4 : 8) : 255;
  {
    io::MemReader r(bytes);
    exif::tiff::Parser p(true, maker);
    if (auto ifds = p.parse_tiff(r)) {
      (void)exif::directories_from_ifds(*ifds);
      for (const auto& i : *ifds)
        for (const auto& f : i.fields) (void)exif::to_entry_lossless(f, i.fields);
    }
  }
  for (bool le : {true, false}) {
    io::MemReader r(bytes);
    exif::tiff::Parser p(le, maker);
    (void)p.parse_tiff(r, true);
  }
  {
    io::MemReader r(bytes);
    if (auto j = exif::jpeg::parse_jpeg_impl(r, maker, true)) (void)exif::directories_from_ifds(j->ifds);
  }
  return 0;
}
