// libFuzzer entry: what the ARRI thumbnail reads of outside bytes before the SDK sees anything: the header
// geometry of a frame file, the frame-file route up to the HDE decoder (no kit is configured here), the SDK
// blobs of an MXF and their diagnostic text, and the display size of a descriptor text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/log.hpp"
#include "media_metadata/arri_sdk/arri_sdk.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace arri = media_metadata::maker_formats::arri;
namespace sdk = media_metadata::arri_sdk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::set_level(common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)arri::arriraw_header_dimensions(in);
  arri::ArriMeta meta;
  arri::parse_arri_legacy_binary_block(in, meta);
  meta.sensor_name = "ALEV III A2X";
  (void)sdk::thumbnail_from_frame_file(media_metadata::Kits{}, meta, in);
  media_metadata::io::MemReader r(in);
  if (auto blobs = media_metadata::smpte::mxf::read_arri_sdk_blobs(r)) (void)blobs->diagnostic_text();
  (void)sdk::descriptor_display_size(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
