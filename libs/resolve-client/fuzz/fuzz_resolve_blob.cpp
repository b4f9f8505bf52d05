// libFuzzer target of the stored-record decoders: the first byte picks the decoder, the rest is
// its input. 0: a clip record; 1: a FieldsBlob; 2: a channel list; 3: a clip path from the texts
// name, folder, range name and file name separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <common/log.hpp>

#include "resolve_client/database/blob.hpp"
#include "resolve_client/database/records.hpp"
#include "resolve_client/database/timeline.hpp"

namespace rdb = resolve_client::database;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::set_level(common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)rdb::blob::read_clip_info(in); break;
    case 1: (void)rdb::blob::read_custom_clip_name(in); break;
    case 2: (void)rdb::virtual_audio_track::parse_source_channels(in); break;
    default: {
      std::vector<std::string> parts(4);
      std::size_t k = 0;
      for (char c : in) {
        if (c == '\0' && k < 3) ++k;
        else parts[k].push_back(c);
      }
      rdb::blob::ClipInfo info{parts[1], parts[2], parts[3], std::nullopt};
      auto m = rdb::MpMedia::make(parts[0], info, "id");
      (void)rdb::find_frame_range(m.path);
      break;
    }
  }
  return 0;
}
