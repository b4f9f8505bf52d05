// libFuzzer entry: the MXF metadata pipeline, the sound layout and windows, and the first picture
// over an in-memory file.
#include <cstddef>
#include <cstdint>

#include "common/log.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_metadata/smpte/sound.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Damaged input is expected here; its warnings would only slow the run down.
  common::log::set_level(common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  {
    media_metadata::io::MemReader r(bytes);
    (void)media_metadata::smpte::mxf::mxf_read_metadata(r);
  }
  {
    media_metadata::io::MemReader r(bytes);
    if (auto info = media_metadata::smpte::mxf::mxf_read(r)) {
      (void)media_metadata::smpte::mxf::read_mxf_frame_timed_meta(*info, r, 1);
      (void)media_metadata::smpte::sound::read_sound_layout(r, *info);
    }
  }
  {
    media_metadata::io::MemReader r(bytes);
    (void)media_metadata::smpte::sound::read_all_channels_range(r, 0.0, 0.04);
  }
  {
    media_metadata::io::MemReader r(bytes);
    (void)media_metadata::smpte::sound::read_range(r, 0, 0.02, 0.04);
  }
  {
    media_metadata::io::MemReader r(bytes);
    (void)media_metadata::smpte::mxf::read_first_picture_essence_with_codec(r);
  }
  return 0;
}
