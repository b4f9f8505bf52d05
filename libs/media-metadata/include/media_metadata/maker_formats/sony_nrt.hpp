// Sony's NonRealTimeMeta clip document: its records as written, and its mapping into the metadata record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_metadata/error.hpp"

namespace media_metadata::metadata {
struct Metadata;
}

namespace media_metadata::maker_formats::sony {

struct TargetMaterial {
  std::string umid_ref;
};
struct Duration {
  std::uint32_t value = 0;
};
struct LtcChange {
  std::uint32_t frame_count = 0;
  std::string value, status;
};
// A start point decoded from an LTC change: hours, minutes, seconds and frames.
struct LtcStart {
  std::uint8_t hours = 0, minutes = 0, seconds = 0;
  std::uint16_t frames = 0;
  bool operator==(const LtcStart&) const = default;
};
struct LtcChangeTable {
  std::string tc_fps;
  std::optional<std::string> half_step;
  std::vector<LtcChange> changes;

  // The half step is on for "true" in any case, exactly four bytes.
  bool half_step_on() const;
  // The first change at frame count 0, decoded; none when there is none or it does not decode.
  std::optional<LtcStart> get_start_timecode() const;
};
struct CreationDate {
  std::string value;
};
struct Element {
  std::optional<std::string> hardware, software;
};
struct Device {
  std::string manufacturer, model_name, serial_no;
  std::vector<Element> elements;
};
struct Lens {
  std::string model_name;
  std::optional<std::string> manufacturer;
};
struct VideoFrame {
  std::string video_codec, capture_fps, format_fps;
};
struct VideoLayout {
  std::uint16_t pixel = 0, num_of_vertical_line = 0;
  std::string aspect_ratio;
  std::optional<std::string> flip, pixel_aspect;
};
struct VideoFormat {
  std::optional<VideoFrame> video_frame;
  std::optional<VideoLayout> video_layout;
};
struct SubStream {
  std::string codec;
};
struct RecordingMode {
  std::string type, cache_rec;
};
struct GroupItem {
  std::string name, value;
};
struct Group {
  std::string name;
  std::vector<GroupItem> items;
};
struct ChangeTable {
  std::string name;
};
struct AcquisitionRecord {
  std::vector<Group> groups;
  std::vector<ChangeTable> change_tables;
};
struct RelatedTo {
  std::string file, rel;
};
struct RelevantFiles {
  std::vector<RelatedTo> related_to;
};
struct UserMeta {
  std::string name, content;
};
struct UserDescriptiveMetadata {
  std::vector<UserMeta> meta;
};

struct NonRealTimeMeta {
  std::optional<std::string> last_update;
  std::optional<TargetMaterial> target_material;
  std::optional<Duration> duration;
  std::optional<LtcChangeTable> ltc_change_table;
  std::optional<CreationDate> creation_date;
  std::optional<Device> device;
  std::optional<Lens> lens;
  std::optional<VideoFormat> video_format;
  std::optional<SubStream> sub_stream;
  std::optional<RecordingMode> recording_mode;
  std::optional<AcquisitionRecord> acquisition_record;
  std::optional<RelevantFiles> relevant_files;
  std::optional<UserDescriptiveMetadata> user_descriptive_metadata;
};

// Reads the document (UTF-8; other bytes fail) into its records; one error when it does not bind.
Result<NonRealTimeMeta> parse_nrt_xml(std::span<const std::uint8_t> bytes);
Result<NonRealTimeMeta> parse_nrt_xml(std::string_view text);

// Replaces or fills the record's fields from the document and stores the Sony maker record. Never fails.
Result<void> nrt_to_metadata(const NonRealTimeMeta& doc, metadata::Metadata& m);

// The start timecode of the LTC change table, scaled to the video frame rate, into `m.timecode`.
void apply_start_timecode(const LtcChangeTable& table, metadata::Metadata& m);

}  // namespace media_metadata::maker_formats::sony
