// Insta360's records: the clip record made from the file trailer, the trailer itself and the per-frame record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "media_metadata/datetime.hpp"
#include "media_metadata/error.hpp"
#include "media_metadata/io.hpp"

namespace media_metadata::metadata {

struct Insta360Meta {
  std::optional<std::string> color_mode, source_path;
};

TAVRIN_RECORD(Insta360Meta, "media_metadata::metadata", " Insta360 素材元数据（来自文件尾部的 trailer）",
              TAVRIN_FIELD_DOC(color_mode, "colorMode",
                               " 相机的色彩模式原文（Pro 菜单的色彩模式），仅 Log 录制（I_Log 等）时保留；"
                               "非 Log 的色彩选项只是机内风格，不记录"),
              TAVRIN_FIELD_DOC(source_path, "sourcePath",
                               " 录制时素材在相机上的路径（如 /DCIM/Camera01/ 下），用于找回改名或导出素材的身份"));

}  // namespace media_metadata::metadata

namespace media_metadata::manu::insta360 {

// The per-frame record of Insta360 files (from the trailer, not a metadata track).
struct Insta360TimedMeta {
  std::optional<std::uint32_t> iso;
  std::optional<double> shutter_seconds, shutter_seconds_secondary;
  std::optional<std::uint64_t> frame_time_us;
};

TAVRIN_RECORD(Insta360TimedMeta, "media_metadata::manu::insta360", " Insta360 逐帧元数据", TAVRIN_FIELD(iso),
              TAVRIN_FIELD(shutter_seconds), TAVRIN_FIELD(shutter_seconds_secondary), TAVRIN_FIELD(frame_time_us));

// The parsed trailer at the end of an ".insv", ".mp4" or ".mov" file.
struct Insta360Trailer {
  std::optional<std::string> camera_model, firmware_version, serial_number, color_mode, source_path;
  std::optional<metadata::Datetime> created_at_with_offset_value, created_at_value;
  std::optional<std::vector<std::uint8_t>> thumbnail;

  // "i-log" when the colour mode, reduced to its ASCII letters and digits in lower case, is "log" or "ilog".
  std::optional<std::string> log_gamma() const;
  std::optional<metadata::Datetime> created_at_with_offset() const { return created_at_with_offset_value; }
  std::optional<metadata::Datetime> created_at() const { return created_at_value; }
};

// The trailer of a buffered file positioned at its start: none when the file has none.
[[nodiscard]] Result<std::optional<Insta360Trailer>> read_trailer(io::Reader& r);
// The same, with the trailer's preview picture when it has one.
[[nodiscard]] Result<std::optional<Insta360Trailer>> read_trailer_with_thumbnail(io::Reader& r);

}  // namespace media_metadata::manu::insta360
