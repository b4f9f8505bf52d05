// RED R3D clips: the reader through RED's kit, the native reader, per-frame records and the RMD sidecar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "media_metadata/error.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/r3d/chunk.hpp"

namespace media_metadata::r3d::sdk::clip {
class SdkFrameMetadata;
}

namespace media_metadata::r3d {

// RED's kit first; when it cannot read the clip, the native reader.
Result<metadata::Metadata> r3d_read_metadata(const std::filesystem::path& path, bool thumbnail, const Kits& kits);
Result<metadata::Metadata> r3d_read_metadata_with_sdk(const std::filesystem::path& path, bool thumbnail,
                                                      const Kits& kits);
Result<metadata::Metadata> r3d_read_metadata_native(const std::filesystem::path& path);
// The same over an opened clip; `path` names it for its sidecar.
Result<metadata::Metadata> r3d_read_metadata_native(io::Reader& file, const std::filesystem::path& path);

// 12 for N-RAW, R3D NE and RED ONE clips, else 16.
std::uint16_t r3d_bit_depth(const std::optional<std::string>& redcode, const std::optional<std::string>& camera_model);
// A RED date and time text pair as a date-time without zone.
std::optional<metadata::Datetime> parse_r3d_datetime(const std::optional<std::string>& date,
                                                     const std::optional<std::string>& time);

metadata::RedTimedMeta extract_timed_meta_from_sdk_frame(const sdk::clip::SdkFrameMetadata& frame);
std::optional<metadata::TimedMeta> sdk_frame_to_timed_meta(const sdk::clip::SdkFrameMetadata& frame);
std::optional<metadata::TimedMeta> native_record_to_timed_meta(const chunk::ChunkMetadata& m);

// Stores the RMD sidecar beside the clip into the record's RED maker section; nothing when there is none.
void apply_rmd_sidecar(const std::filesystem::path& clip, metadata::Metadata& m);

}  // namespace media_metadata::r3d

namespace media_metadata::r3d::layout {
// Text of a date or time against a chrono-like layout (%Y %m %d %H %M %S %I %p %.f); the whole text must
// match. Fields the layout lacks stay 0.
struct LayoutFields {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  bool has_date = false, has_time = false;
};
std::optional<LayoutFields> parse_layout(std::string_view text, std::string_view layout);
bool valid_date(int year, unsigned month, unsigned day);
}  // namespace media_metadata::r3d::layout
