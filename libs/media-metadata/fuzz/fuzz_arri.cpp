// libFuzzer entry: the ARRI readers of outside bytes over one input: the ARRIRAW header (clip record and frame
// values), the HDE sample header, the 256-byte dynamic block, the legacy MXF frame element, RDD 55 supplemental
// data, the ADMD payload and the clip JSON sections.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/log.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/maker_formats/arri_clip_json.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"

namespace arri = media_metadata::maker_formats::arri;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::set_level(common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  media_metadata::io::MemReader r(in);
  (void)arri::ari_read_metadata(r);
  arri::ArriMeta meta;
  arri::parse_arri_legacy_binary_block(in, meta);
  (void)arri::parse_ari_frame_metadata(in);
  (void)arri::parse_ari_header_timecode(in);
  (void)arri::hde_sample_size(in);
  (void)arri::parse_arri_dynamic_block(in);
  (void)arri::parse_arri_legacy_mxf_frame(in);
  (void)arri::parse_arri_supplemental_data(in);
  (void)arri::parse_arri_admd(in);
  (void)arri::parse_admd_creation_time(in);
  // The clip JSON of every section: the first byte picks the section name.
  if (size > 0) {
    static constexpr const char* kNames[] = {"camera_device", "lens_device",      "sensor_device",
                                             "clip_info",     "slate_info",       "recording_medium",
                                             "processing/color", "image_size",    "project_rate"};
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    arri::ArriMeta clip;
    (void)arri::apply_clip_json(text, kNames[data[0] % 9], clip);
  }
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t before = pos;
    (void)arri::read_ber_length(in, pos);
    if (pos == before) break;
  }
  return 0;
}
