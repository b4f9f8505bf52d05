// libFuzzer entry: the DVTM protobuf decoder through every product's converter and the stream decoders.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media_metadata/maker_formats/dji.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> b(data, size);
  using K = media_metadata::mp4::box::djmd::dvtm::DvtmProduct::Kind;
  for (K k : {K::Neo2, K::Ac203, K::Oq101, K::Fc4280, K::Hg4181, K::Mavic4, K::OsmoPocket})
    (void)media_metadata::maker_formats::dji::dvtm_timed_meta({k, {}}, b);
  (void)media_metadata::mp4::box::djmd::dvtm::decode_clip_header(b);
  return 0;
}
