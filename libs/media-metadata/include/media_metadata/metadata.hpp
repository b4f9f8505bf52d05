// The metadata record of one media file or image sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/error.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/kits.hpp"
#include "media_metadata/datetime.hpp"
#include "media_metadata/exif/exif.hpp"
#include "media_metadata/heap.hpp"
#include "media_metadata/json_value.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "media_metadata/maker_records/arri.hpp"
#include "media_metadata/maker_records/atomos.hpp"
#include "media_metadata/maker_records/dji.hpp"
#include "media_metadata/maker_records/gopro.hpp"
#include "media_metadata/maker_records/insta360.hpp"
#include "media_metadata/maker_records/nikon.hpp"
#include "media_metadata/maker_records/panasonic.hpp"
#include "media_metadata/maker_records/red.hpp"
#include "media_metadata/maker_records/sony.hpp"

namespace media_metadata::metadata {

struct Timecode {
  std::string time_address;
  std::uint16_t frame = 0;
  std::uint8_t hour = 0, min = 0, sec = 0;

  // Frame count `n`, flags (bit 0 drop frame, bit 1 wrap hours at 24) and a frame base above 0.
  static std::optional<Timecode> make(std::uint32_t n, std::uint32_t flags, std::uint32_t rate);
  static std::optional<Timecode> from_string(std::string_view text);
  static Timecode from_sony_timed_meta(std::uint8_t hour, std::uint8_t min, std::uint8_t sec, std::uint16_t frame,
                                       std::uint16_t base);
  bool operator==(const Timecode&) const = default;
};

struct TimecodeDescription {
  std::optional<double> frame_rate;
  std::optional<Timecode> timecode;
  std::optional<std::uint32_t> expansion_ratio;  // in memory only
};

struct SoundTrack {
  std::uint32_t id = 0;
  std::optional<std::string> format;
  std::uint32_t channel_count = 0;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> bit_depth;
  std::optional<std::uint64_t> bit_rate;
  bool operator==(const SoundTrack&) const = default;
};

struct Audio {
  std::optional<std::uint32_t> channels;
  std::optional<std::uint32_t> sample_rate;
  std::vector<SoundTrack> tracks;
};

struct VideoTrack {
  std::uint32_t id = 0;
  std::optional<std::string> codec;
  std::optional<std::uint16_t> width, height;
  std::optional<std::string> codec_profile, codec_level, chroma_subsampling;
  std::optional<std::uint16_t> bit_depth;
  std::optional<std::uint64_t> bit_rate;
  std::optional<std::uint32_t> frame_count;
  std::optional<double> frame_rate;
  std::optional<std::uint16_t> rotation;
};

struct Video {
  std::optional<std::string> codec, codec_profile, codec_level, chroma_subsampling;
  std::optional<std::uint64_t> bit_rate;
  std::optional<std::uint16_t> width, height;
  std::optional<std::string> aspect_ratio;
  std::optional<std::uint16_t> bit_depth;
  std::optional<std::uint32_t> frame_count;
  std::optional<double> frame_rate;
  std::optional<std::string> color_gamut, gamma, color_sampling;
  std::optional<std::uint16_t> rotation;
  std::vector<VideoTrack> tracks;
};

struct General {
  std::optional<std::string> file;
  std::optional<std::string> format;
  std::optional<std::string> umid;
  std::optional<std::int64_t> duration;
  std::optional<Datetime> create_time;
};

struct Production {
  std::optional<std::string> camera_index, reel, clip_number, scene, take;
};

struct Device {
  std::optional<std::string> manufacturer, model, firmware, serial_no, lens_model, lens_serial_no;
};

// One item of an acquisition metadata set: its display name and display value.
struct MetadataItem {
  std::string tag;
  JsonValue value_display;
  bool operator==(const MetadataItem&) const = default;
};

struct UdamSectionData {
  std::optional<std::string> name;
  std::optional<std::uint16_t> sensor_index;
  std::vector<MetadataItem> items;
};

struct AcquisitionMetadata {
  std::vector<MetadataItem> lens;
  std::vector<MetadataItem> camera;
  std::vector<MetadataItem> user_defined_list;
  std::vector<UdamSectionData> udam_sections;

  bool has_items() const { return !lens.empty() || !camera.empty() || !user_defined_list.empty(); }
};

struct CanonTimedMeta {
  std::optional<Datetime> datetime;
  std::optional<double> focal_length, f_number, shutter_angle;
  std::optional<std::tuple<std::uint32_t, std::uint32_t>> shutter_speed;
  std::optional<std::uint32_t> iso, color_temperature;
  std::optional<std::string> white_balance, user_bit;
  // EXIF directories of the frame: not read from MXF.
  std::optional<common::json::Value> exif;
  std::optional<std::string> gamut, gamma;
  std::optional<double> tilt, roll;
  std::optional<std::uint32_t> nd_filter;
  std::optional<double> focus_distance, focal_length_35mm;
  std::optional<std::uint32_t> base_iso;
  std::optional<AcquisitionMetadata> acquisition;
};

// The header record of a Nikon N-RAW video sample.
struct NikonRawTimedMeta {
  std::optional<float> exposure_time_secs;
  std::optional<double> f_number;
  std::optional<std::uint32_t> iso;
  std::optional<double> focal_length_mm;
  std::optional<std::uint32_t> white_balance_kelvin;
  bool empty() const { return !exposure_time_secs && !f_number && !iso && !focal_length_mm && !white_balance_kelvin; }
  bool operator==(const NikonRawTimedMeta&) const = default;
};

// The frame's metadata as the Blackmagic RAW kit lists it.
struct BrawFrameMetadata {
  std::vector<std::tuple<std::string, std::string>> entries;
};

// One directory of a DNG frame file: its group name or XMP prefix, and tag name and value texts.
struct DngDirectory {
  std::string name;
  std::vector<std::tuple<std::string, std::string>> entries;
};

struct DngTimedMeta {
  std::vector<DngDirectory> directories;
};

using maker_formats::arri::ArriFrameMetadata;
using maker_formats::insta360::Insta360TimedMeta;

struct TimedMetaData
    : std::variant<AcquisitionMetadata, CanonTimedMeta, std::vector<GoProMetaItem>, DJITimedMeta, Insta360TimedMeta,
                   Heap<RedTimedMeta>, ArriFrameMetadata, BrawFrameMetadata, DngTimedMeta, NikonRawTimedMeta> {
  using variant::variant;
};

// ARRI clip metadata: the fields the MXF reader fills.
using maker_formats::arri::ArriMeta;

// One maker section.
struct MakerMeta : std::variant<ArriMeta, AtomosMeta, DJIMeta, std::vector<GoProMetaItem>, Insta360Meta, NikonMeta,
                                PanasonicMeta, SonyMeta, Heap<RedMeta>> {
  using variant::variant;
};

// First-frame bytes for the FFmpeg decoder.
struct FirstFrameEssence {
  std::vector<std::uint8_t> bytes;
  std::uint32_t codec_kind = 0;
  std::uint32_t secondary = 0;
};

struct TimedMeta {
  std::optional<Timecode> timecode;
  std::optional<TimedMetaData> data;
};

// Camera makers known to the readers, in their fixed order.
enum class Manufacturers { ARRI, Atomos, Canon, DJI, Fujifilm, GoPro, Insta360, Nikon, Panasonic, Sony, Unidentified };
const char* manufacturer_display_name(Manufacturers m);

struct Metadata {
  General general;
  std::optional<Production> production;
  std::optional<Audio> audio;
  Video video;
  std::vector<std::tuple<std::string, std::string>> image;
  std::optional<TimecodeDescription> timecode;
  std::optional<Device> device;
  // EXIF directories of stills, DNG frames and EXIF blocks inside clips.
  std::optional<::media_metadata::exif::ExifMeta> exif;
  std::optional<TimedMeta> timed_meta;
  std::optional<MakerMeta> maker;

  // In memory only.
  Manufacturers maker_kind = Manufacturers::Unidentified;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  thumbnail_norm::ThumbnailTransform thumbnail_transform;
  std::uint8_t container_kind = 0;

  Device& device_mut() {
    if (!device) device.emplace();
    return *device;
  }
  Audio& audio_mut() {
    if (!audio) audio.emplace();
    return *audio;
  }

  // Reads the file at `path` by its extension and post-processes the record, without a thumbnail. Formats read
  // through a camera kit use the caller's kits; without any, every kit is missing.
  static Result<Metadata> parse(const std::filesystem::path& path, const Kits& kits = {});
  // The same with a thumbnail: a normalised WebP of at most 384 pixels, or none.
  static Result<Metadata> parse_with_thumbnail(const std::filesystem::path& path, const Kits& kits = {});

  // Normalises the reader's own thumbnail with its transform; keeps it only when that succeeds.
  void validate_parsed_thumbnail();
  // Normalises `bytes` with `transform` and, when that succeeds, makes it the thumbnail.
  void adopt_thumbnail(std::span<const std::uint8_t> bytes, const thumbnail_norm::ThumbnailTransform& transform);
  // A JPEG beside the clip: NAME.THM, NAME.thm, or an XDCAM THMBNL picture.
  static std::optional<std::vector<std::uint8_t>> read_sidecar_thumbnail(const std::filesystem::path& path);
  // The first frame's coded bytes and the decoder's codec kind and secondary code.
  static std::optional<FirstFrameEssence> first_frame_essence(const std::filesystem::path& path);

  void apply_insta360_meta(const maker_formats::insta360::Insta360Trailer& trailer);
  // The slate fields from the maker section (or BRAW's pairs) and from the clip name.
  void assemble_production(std::string_view ext, const std::filesystem::path& path);
};

// The manufacturer "NIKON CORPORATION" (any case, trimmed) becomes "Nikon".
void canonicalize_device_manufacturer(Metadata& m);

// True for the extensions that have a reader (lower-case, byte-exact).
bool has_metadata_parser(std::string_view ext);
// Bytes 4..11 are "ftyp" and "niko"; the reader is left at the start.
bool is_nikon_isobmff(io::Reader& r);
// The Nikon RAW rules applied after the ISO-BMFF reader for Nikon "r3d" and "nev" files.
void nikon_raw_postprocess(Metadata& m);

// ---- JSON form and typed descriptions

constexpr const char* kModule = "media_metadata::metadata";

TAVRIN_RECORD(Timecode, kModule, " SMPTE 时间码", TAVRIN_FIELD(time_address),
              TAVRIN_FIELD_EX(frame, "", common::kSkip), TAVRIN_FIELD_EX(hour, "", common::kSkip),
              TAVRIN_FIELD_EX(min, "", common::kSkip), TAVRIN_FIELD_EX(sec, "", common::kSkip));
TAVRIN_RECORD(TimecodeDescription, kModule, " 起始时间码及其帧基", TAVRIN_FIELD(frame_rate, "frame_rate"),
              TAVRIN_FIELD(timecode),
              TAVRIN_FIELD_EX(expansion_ratio, "", common::kSkip));
TAVRIN_RECORD(SoundTrack, kModule, " 一条音轨", TAVRIN_FIELD(id), TAVRIN_FIELD(format),
              TAVRIN_FIELD(channel_count), TAVRIN_FIELD(sample_rate),
              TAVRIN_FIELD(bit_depth), TAVRIN_FIELD(bit_rate));
TAVRIN_RECORD(Audio, kModule, " 音频概要与音轨", TAVRIN_FIELD(channels),
              TAVRIN_FIELD(sample_rate), TAVRIN_FIELD(tracks));
TAVRIN_RECORD(VideoTrack, kModule, " 一条视频轨", TAVRIN_FIELD(id), TAVRIN_FIELD(codec),
              TAVRIN_FIELD(width), TAVRIN_FIELD(height),
              TAVRIN_FIELD(codec_profile), TAVRIN_FIELD(codec_level),
              TAVRIN_FIELD(chroma_subsampling), TAVRIN_FIELD(bit_depth),
              TAVRIN_FIELD(bit_rate), TAVRIN_FIELD(frame_count),
              TAVRIN_FIELD(frame_rate), TAVRIN_FIELD(rotation));
TAVRIN_RECORD(Video, kModule, " 主视频流", TAVRIN_FIELD(codec), TAVRIN_FIELD(codec_profile),
              TAVRIN_FIELD(codec_level), TAVRIN_FIELD(chroma_subsampling),
              TAVRIN_FIELD(bit_rate), TAVRIN_FIELD(width), TAVRIN_FIELD(height),
              TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(bit_depth),
              TAVRIN_FIELD(frame_count), TAVRIN_FIELD(frame_rate),
              TAVRIN_FIELD(color_gamut), TAVRIN_FIELD(gamma),
              TAVRIN_FIELD(color_sampling), TAVRIN_FIELD(rotation),
              TAVRIN_FIELD(tracks));
TAVRIN_RECORD(General, kModule, " 容器级信息", TAVRIN_FIELD(file), TAVRIN_FIELD(format),
              TAVRIN_FIELD(umid), TAVRIN_FIELD(duration),
              TAVRIN_FIELD(create_time));
TAVRIN_RECORD(Production, kModule, " 场记字段", TAVRIN_FIELD(camera_index), TAVRIN_FIELD(reel),
              TAVRIN_FIELD(clip_number), TAVRIN_FIELD(scene), TAVRIN_FIELD(take));
TAVRIN_RECORD(Device, kModule, " 摄影机与镜头", TAVRIN_FIELD(manufacturer), TAVRIN_FIELD(model),
              TAVRIN_FIELD(firmware), TAVRIN_FIELD(serial_no),
              TAVRIN_FIELD(lens_model), TAVRIN_FIELD(lens_serial_no));
TAVRIN_RECORD(MetadataItem, "media_metadata::smpte::acquisition", " 采集元数据的一项", TAVRIN_FIELD(tag),
              TAVRIN_FIELD(value_display));
TAVRIN_RECORD(UdamSectionData, kModule, " 已识别的 UDAM 分组", TAVRIN_FIELD(name),
              TAVRIN_FIELD(sensor_index), TAVRIN_FIELD(items));
TAVRIN_RECORD(AcquisitionMetadata, kModule, " SMPTE 采集元数据", TAVRIN_FIELD(lens),
              TAVRIN_FIELD(camera), TAVRIN_FIELD(user_defined_list),
              TAVRIN_FIELD(udam_sections));
TAVRIN_RECORD(CanonTimedMeta, kModule, " Canon 逐帧元数据", TAVRIN_FIELD(datetime),
              TAVRIN_FIELD(focal_length), TAVRIN_FIELD(f_number),
              TAVRIN_FIELD(shutter_angle), TAVRIN_FIELD(shutter_speed),
              TAVRIN_FIELD(iso), TAVRIN_FIELD(color_temperature),
              TAVRIN_FIELD(white_balance), TAVRIN_FIELD(user_bit),
              TAVRIN_FIELD(exif), TAVRIN_FIELD(gamut), TAVRIN_FIELD(gamma),
              TAVRIN_FIELD(tilt), TAVRIN_FIELD(roll), TAVRIN_FIELD(nd_filter),
              TAVRIN_FIELD(focus_distance), TAVRIN_FIELD(focal_length_35mm),
              TAVRIN_FIELD(base_iso), TAVRIN_FIELD(acquisition));
TAVRIN_RECORD(NikonRawTimedMeta, kModule, " Nikon RAW 家族的逐帧元数据。",
              TAVRIN_FIELD_DOC(exposure_time_secs,
                               " 快门，**秒**（EXIF ExposureTime 的原始语义）。展示成 `1/125` 是 `present`\n"
                               " 层的事——解析层只吐事实，见 `present::rtmd`。"),
              TAVRIN_FIELD_DOC(f_number, " 光圈 F 值"),
              TAVRIN_FIELD_DOC(iso, " ISO（EXIF RecommendedExposureIndex）"),
              TAVRIN_FIELD_DOC(focal_length_mm, " 焦距，毫米"),
              TAVRIN_FIELD_DOC(white_balance_kelvin, " 色温（开尔文）"));
TAVRIN_RECORD(BrawFrameMetadata, kModule, " Blackmagic RAW 逐帧元数据（SDK 迭代器给出的键值文本）",
              TAVRIN_FIELD(entries));
TAVRIN_RECORD(DngDirectory, kModule, " DNG 帧文件的一个目录", TAVRIN_FIELD(name), TAVRIN_FIELD(entries));
TAVRIN_RECORD(DngTimedMeta, kModule, " DNG 序列一帧的全部目录", TAVRIN_FIELD(directories));
TAVRIN_UNION(TimedMetaData, kModule, " 一帧的逐帧元数据", common::externally_tagged(),
             TAVRIN_ALT(0, Acquisition, "acquisition"), TAVRIN_ALT(1, Canon, "canon"), TAVRIN_ALT(2, GoPro, "goPro"),
             TAVRIN_ALT(3, DJI, "dJI"), TAVRIN_ALT(4, Insta360, "insta360"), TAVRIN_ALT(5, Red, "red"),
             TAVRIN_ALT(6, Arri, "arri"), TAVRIN_ALT(7, Braw, "braw"), TAVRIN_ALT(8, Dng, "dng"),
             TAVRIN_ALT(9, NikonRaw, "nikonRaw"));
TAVRIN_RECORD(TimedMeta, kModule, " 一帧的时间码与逐帧元数据", TAVRIN_FIELD(timecode),
              TAVRIN_FIELD(data));
TAVRIN_UNION(MakerMeta, kModule, " 厂商专有元数据", common::externally_tagged(), TAVRIN_ALT(0, Arri, "arri"),
             TAVRIN_ALT(1, Atomos, "atomos"), TAVRIN_ALT(2, DJI, "dJI"), TAVRIN_ALT(3, GoPro, "goPro"),
             TAVRIN_ALT(4, Insta360, "insta360"), TAVRIN_ALT(5, Nikon, "nikon"), TAVRIN_ALT(6, Panasonic, "panasonic"),
             TAVRIN_ALT(7, Sony, "sony"), TAVRIN_ALT(8, Red, "red"));
TAVRIN_ENUM(Manufacturers, kModule, " 摄影机厂商", TAVRIN_VARIANT(ARRI, "ARRI"), TAVRIN_VARIANT(Atomos, "Atomos"),
            TAVRIN_VARIANT(Canon, "Canon"), TAVRIN_VARIANT(DJI, "DJI"), TAVRIN_VARIANT(Fujifilm, "FUJIFILM"),
            TAVRIN_VARIANT(GoPro, "GoPro"), TAVRIN_VARIANT(Insta360, "Insta360"), TAVRIN_VARIANT(Nikon, "Nikon"),
            TAVRIN_VARIANT(Panasonic, "Panasonic"), TAVRIN_VARIANT(Sony, "Sony"),
            TAVRIN_VARIANT(Unidentified, "Unidentified"));
TAVRIN_RECORD(Metadata, kModule, " 一个媒体文件或图像序列的元数据", TAVRIN_FIELD(general),
              TAVRIN_FIELD(production), TAVRIN_FIELD(audio), TAVRIN_FIELD(video),
              TAVRIN_FIELD(image), TAVRIN_FIELD(timecode), TAVRIN_FIELD(device),
              TAVRIN_FIELD(exif), TAVRIN_FIELD(timed_meta), TAVRIN_FIELD(maker),
              TAVRIN_FIELD_EX(maker_kind, "", common::kSkip),
              TAVRIN_FIELD_EX(thumbnail, "", common::kSkip),
              TAVRIN_FIELD_EX(container_kind, "", common::kSkip));
TAVRIN_RECORD_COMPILED(Metadata);

// Compact JSON text of the record, keys in their fixed order, absent values as null.
std::string to_json(const Metadata& m);
std::string to_json(const TimedMeta& t);
std::string to_json(const AcquisitionMetadata& a);
std::string to_json(const MetadataItem& item);
std::string to_json(const Datetime& d);

}  // namespace media_metadata::metadata

// A display value is free-form JSON.
template <>
struct common::Codec<media_metadata::JsonValue> {
  static void write(std::string& out, const media_metadata::JsonValue& v);
  static ReadResult read(const json::Value& v, media_metadata::JsonValue& out);
  static typedesc::TypeRef describe(typedesc::Registry& reg) { return Codec<json::Value>::describe(reg); }
};
