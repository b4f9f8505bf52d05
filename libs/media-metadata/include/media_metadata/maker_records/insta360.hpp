// Insta360's records: the clip record made from the file trailer, the trailer itself and the per-frame record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/datetime.hpp"
#include "media_metadata/error.hpp"
#include "media_metadata/io.hpp"

namespace media_metadata::metadata {

struct Insta360Meta {
  std::optional<std::string> color_mode, source_path;
};

TAVRIN_RECORD(Insta360Meta, "media_metadata::metadata", " Insta360 素材元数据（来自文件尾部的 trailer）",
              TAVRIN_FIELD_DOC(color_mode,
                               " 相机的色彩模式原文（Pro 菜单的色彩模式），仅 Log 录制（I_Log 等）时保留；"
                               "非 Log 的色彩选项只是机内风格，不记录"),
              TAVRIN_FIELD_DOC(source_path,
                               " 录制时素材在相机上的路径（如 /DCIM/Camera01/ 下），用于找回改名或导出素材的身份"));

}  // namespace media_metadata::metadata

namespace media_metadata::maker_formats::insta360 {

// The per-frame record of Insta360 files (from the trailer, not a metadata track).
struct Insta360TimedMeta {
  std::optional<double> shutter_seconds, shutter_seconds_secondary;
  std::optional<std::uint32_t> iso;
  std::optional<std::uint64_t> frame_time_us;
};

TAVRIN_RECORD(Insta360TimedMeta, "media_metadata::maker_formats::insta360",
              " Insta360 逐帧元数据（一帧的快照）。\n"
              "\n"
              " ⚠️ 与 DJI 那套的**载体完全不同**：DJI 走标准 ISOBMFF 元数据轨（`djmd`，sample table\n"
              " 保证对帧），Insta360 把逐帧数据放在文件尾 trailer 的定长二进制数组里，每项自带\n"
              " 时间戳、没有帧号。所以这里是「open 时整条读进内存 + 查表」，不是「按 sample 号 seek」。",
              TAVRIN_FIELD_DOC(shutter_seconds,
                               " 主镜头快门，**秒**（源就是这个形态，不预先换成有理数——派生值由呈现层现算）"),
              TAVRIN_FIELD_DOC(shutter_seconds_secondary,
                               " 副镜头快门，秒。**仅双鱼眼素材有**：360 源两颗镜头各自跑自动曝光，\n"
                               " 曝光差就是拼接缝亮度不匹配的来源。单镜头模式整条记录缺席 → `None`。"),
              TAVRIN_FIELD_DOC(iso, " 感光度（`AAAData`，按时间戳就近匹配）"),
              TAVRIN_FIELD_DOC(frame_time_us,
                               " 设备时钟，微秒。**不是墙钟**，是开机以来的单调计时（同 DJI 的 frame_timestamp）。"));

// The metadata record of the trailer at the end of an ".insv", ".mp4" or ".mov" file, and its preview picture.
struct Insta360Trailer {
  std::optional<std::string> camera_model, firmware_version, serial_number, color_mode, source_path;
  std::optional<std::uint64_t> local_time;   // YYYYMMDDhhmmss on the camera's clock
  std::optional<std::uint64_t> utc_time_ms;  // milliseconds since 1970-01-01 UTC
  std::optional<std::vector<std::uint8_t>> thumbnail;  // WebP, when asked for and present

  // "i-log" when the colour mode, reduced to its ASCII letters and digits in lower case, is "log" or "ilog".
  std::optional<std::string> log_gamma() const;
  std::optional<metadata::Datetime> created_at_with_offset() const;
  std::optional<metadata::Datetime> created_at() const;
};

// One index entry: a record's id, size and offset from the trailer's start.
struct TrailerEntry {
  std::uint8_t id = 0;
  std::uint32_t size = 0, offset = 0;
};
struct TrailerIndex {
  std::vector<TrailerEntry> entries;
  std::uint64_t trailer_start = 0, file_len = 0;
};

// The trailer's index; none when the file has no valid trailer. I/O failures are errors.
Result<std::optional<TrailerIndex>> read_index(io::Reader& r);
// The bytes of the first record of `id`; none when it is missing or out of range.
Result<std::optional<std::vector<std::uint8_t>>> read_record(io::Reader& r, const TrailerIndex& index,
                                                             std::uint64_t file_len, std::uint8_t id);
// The metadata record (a protobuf message); never fails.
Insta360Trailer parse_metadata_record(std::span<const std::uint8_t> bytes);
// The NV12 preview record as a fitted WebP picture; none when it cannot be made.
std::optional<std::vector<std::uint8_t>> nv12_record_to_webp(std::span<const std::uint8_t> record);

// The trailer of a file: none when the file has none.
Result<std::optional<Insta360Trailer>> read_trailer(io::Reader& r);
// The same, with the trailer's preview picture in `thumbnail` when it has one.
Result<std::optional<Insta360Trailer>> read_trailer_with_thumbnail(io::Reader& r);

// One sample of the camera's exposure record (record 9).
struct AaaSample {
  std::uint32_t time_ms = 0;
  std::uint32_t iso = 0;
};
// The per-frame arrays of the trailer: records 4 and 12 (time stamp, shutter) and record 9 sorted by time.
struct FrameArrays {
  std::vector<std::pair<std::uint64_t, double>> primary, secondary;
  std::vector<AaaSample> aaa;
};
// Reads the three arrays; a final partial entry is ignored.
Result<FrameArrays> read_frame_arrays(io::Reader& r, const TrailerIndex& index);
// The values of frame `i`; none when `i` is not below the number of record-4 entries.
std::optional<Insta360TimedMeta> frame_values(const FrameArrays& arrays, std::uint32_t i);

}  // namespace media_metadata::maker_formats::insta360
