// libFuzzer entry: the Insta360 trailer (footer, index, records, metadata, NV12 preview) and its per-frame arrays.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media_metadata/maker_records/insta360.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace in = media_metadata::maker_formats::insta360;
  std::span<const std::uint8_t> b(data, size);
  (void)in::parse_metadata_record(b);
  media_metadata::io::MemReader r(b);
  if (auto t = in::read_trailer_with_thumbnail(r); t && *t) {
    (void)(*t)->created_at_with_offset();
  }
  if (auto idx = in::read_index(r); idx && *idx)
    if (auto a = in::read_frame_arrays(r, **idx))
      for (std::uint32_t i = 0; i < 4; ++i) (void)in::frame_values(*a, i);
  return 0;
}
