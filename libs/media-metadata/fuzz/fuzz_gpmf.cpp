// libFuzzer entry: the GPMF parser, the texts of every item and the camera information.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media_metadata/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gp = media_metadata::maker_formats::gopro;
  gp::GPMF g{gp::parse_gpmf_items(std::span<const std::uint8_t>(data, size))};
  (void)media_metadata::mp4::metadata_visitor::gpmf_items_to_meta(g.items);
  (void)gp::gpmf_camera_info(g);
  return 0;
}
