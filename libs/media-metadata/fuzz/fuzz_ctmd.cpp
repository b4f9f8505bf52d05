// libFuzzer entry: one Canon CTMD sample and one cndm sample over the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media_metadata/maker_formats/canon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  media_metadata::io::MemReader r(std::span<const std::uint8_t>(data, size));
  if (auto c = media_metadata::maker_formats::canon::read_canon_ctmd(r, static_cast<std::uint32_t>(size), 0))
    (void)media_metadata::maker_formats::canon::to_canon_timed_meta(*c);
  (void)media_metadata::maker_formats::canon::read_canon_cndm(r, static_cast<std::uint32_t>(size), 0);
  return 0;
}
