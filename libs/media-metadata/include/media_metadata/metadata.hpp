// The metadata record of one media file or image sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/json_value.hpp"

namespace media_metadata::metadata {

// A calendar date and time of day, with an optional fixed offset from UTC, or a date alone.
struct Datetime {
  enum class Kind { WithOffset, WithoutOffset, DateOnly };
  Kind kind = Kind::WithoutOffset;
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC, WithOffset only

  std::string to_string() const;
  bool operator==(const Datetime&) const = default;
};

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
  std::optional<std::filesystem::path> file;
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
  std::optional<std::pair<std::uint32_t, std::uint32_t>> shutter_speed;
  std::optional<std::uint32_t> iso, color_temperature;
  std::optional<std::string> white_balance, user_bit;
  // EXIF directories are not read from MXF; the key is always null here.
  std::optional<std::string> gamut, gamma;
  std::optional<double> tilt, roll;
  std::optional<std::uint32_t> nd_filter;
  std::optional<double> focus_distance, focal_length_35mm;
  std::optional<std::uint32_t> base_iso;
  std::optional<AcquisitionMetadata> acquisition;
};

using TimedMetaData = std::variant<AcquisitionMetadata, CanonTimedMeta>;

// ARRI clip metadata: the fields the MXF reader fills.
struct ArriMeta {
  std::optional<std::string> camera_model, camera_serial_number, camera_software_version, lens_model,
      lens_serial_number, sensor_name;
  std::optional<double> sensor_pixel_pitch, sensor_width_mm, sensor_height_mm;
  std::optional<std::uint32_t> stored_width, stored_height;
  std::optional<std::string> video_codec, clip_creation_time, scene, gamma, gamut, white_point, look_filename,
      look_note;
  std::optional<std::uint32_t> look_intensity;
  std::optional<bool> look_modified;
  std::optional<std::string> timebase;
  std::optional<bool> dropframe;
  std::optional<std::string> frame_layout;
};

// One maker section; the MXF reader fills only the ARRI one.
using MakerMeta = std::variant<ArriMeta>;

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
  std::vector<std::pair<std::string, std::string>> image;
  std::optional<TimecodeDescription> timecode;
  std::optional<Device> device;
  // EXIF directories come from readers that are not part of this library yet; written as null.
  std::optional<TimedMeta> timed_meta;
  std::optional<MakerMeta> maker;

  // In memory only.
  Manufacturers maker_kind = Manufacturers::Unidentified;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  std::uint8_t container_kind = 0;

  Device& device_mut() {
    if (!device) device.emplace();
    return *device;
  }
  Audio& audio_mut() {
    if (!audio) audio.emplace();
    return *audio;
  }

  // Reads the file at `path` by its extension, without a thumbnail.
  static Result<Metadata> parse(const std::filesystem::path& path);
};

// True for the extensions that have a reader (lower-case, byte-exact).
bool has_metadata_parser(std::string_view ext);

// Compact JSON text of the record, keys in their fixed order, absent values as null.
std::string to_json(const Metadata& m);
std::string to_json(const TimedMeta& t);
std::string to_json(const AcquisitionMetadata& a);
std::string to_json(const MetadataItem& item);
std::string to_json(const Datetime& d);

}  // namespace media_metadata::metadata
