// The native R3D file reader: chunks, the RED2 header, metadata entries, the RII frame index and the
// per-frame RDI chunks. Every multi-byte number in the file is big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/maker_records/red.hpp"

namespace media_metadata::r3d::chunk {

// The tags of metadata entries this reader knows: code and name.
#define MM_R3D_TAGS(X)                                                                                          \
  X(0x00, StartEdgeTimecode) X(0x01, StartAbsoluteTimecode) X(0x06, CameraPin) X(0x08, ExposureTime)             \
  X(0x0D, ColorTemp) X(0x0E, WhiteBalanceTint) X(0x0F, Saturation) X(0x11, Brightness) X(0x13, Contrast)         \
  X(0x15, DigitalGainRgb) X(0x18, ExposureCompensation) X(0x19, CameraId) X(0x1A, ReelId) X(0x1B, ClipId)        \
  X(0x23, LocalDate) X(0x24, LocalTime) X(0x25, CameraFirmwareVersion) X(0x26, UserTimecodePreference)           \
  X(0x2A, StorageMedia) X(0x2D, GenlockSetting) X(0x2E, JamsyncSetting) X(0x30, GmtDate) X(0x31, GmtTime)        \
  X(0x32, MediaSerial) X(0x35, UserCurveData) X(0x37, FrameGuideRect) X(0x39, CookeLensStatic)                   \
  X(0x3A, CookeLensDynamic) X(0x3B, ISO) X(0x3C, AnamorphicMode) X(0x42, BatchInfo) X(0x46, ColorScienceVersion) \
  X(0x47, ExposureAdjust) X(0x49, FlipHorizontal) X(0x4A, Shadow) X(0x4E, UserActionGuideRect)                   \
  X(0x4F, UserTitleGuideRect) X(0x51, CameraPosition) X(0x55, LensMount) X(0x56, Filename)                       \
  X(0x59, FrameGuideEnabled) X(0x5D, StereoSetup) X(0x65, CameraFirmwareRevision) X(0x66, FrameRateFloat)        \
  X(0x69, NdStops) X(0x6A, LensAperture) X(0x6B, LensFocalLength) X(0x6C, LensFocusDistance)                     \
  X(0x6D, LensDistanceUnits) X(0x6E, LensBrand) X(0x70, LensName) X(0x71, CameraShortModel) X(0x72, ColorSpace)  \
  X(0x73, GammaCurve) X(0x74, LensFocusNear) X(0x75, LensFocusFar) X(0x76, UserProductionName)                   \
  X(0x77, UserDirector) X(0x78, UserDirectorOfPhotography) X(0x79, UserCopyright) X(0x7A, UserUnit)              \
  X(0x7B, UserLocation) X(0x7C, UserCameraOperator) X(0x7D, UserScene) X(0x7E, UserTake)                         \
  X(0x7F, CameraAcceleration) X(0x80, CameraRotation) X(0x81, FlipVertical) X(0x85, MotionMountShutterType)      \
  X(0x86, ResolutionFormatName) X(0x87, Redcode) X(0x92, MonitorSharpness) X(0x95, SensorOlpfInterchangeable)    \
  X(0x96, SensorOlpfName) X(0x9D, LensSerialNumber) X(0x9E, LensOwner) X(0xA0, CameraModel) X(0xA1, SensorName)  \
  X(0xA5, Unknown0xa5) X(0xAA, CdlData) X(0xAB, LutFilename) X(0xAC, PixelAspectRatio) X(0xAD, EdgeTimecodeDup)  \
  X(0xAE, AbsoluteTimecodeDup) X(0xBE, RedcodeQuality) X(0xBF, RecordFramerateNumerator) X(0xC1, Lut2Filename)   \
  X(0xC4, WavFilename)

enum class Tag : std::uint8_t {
#define MM_R3D_TAG_ENUM(code, name) name = code,
  MM_R3D_TAGS(MM_R3D_TAG_ENUM)
#undef MM_R3D_TAG_ENUM
};

// The tag byte of an entry: one of the known tags, or an unknown code.
struct MetadataTag {
  std::uint8_t code = 0;
  bool known = false;

  static MetadataTag from_byte(std::uint8_t b);
  bool is(Tag t) const { return known && code == static_cast<std::uint8_t>(t); }
  // The tag's name ("StartEdgeTimecode"), or "Unknown(N)" for an unknown code.
  std::string debug_name() const;
  bool operator==(const MetadataTag&) const = default;
};

// The format byte of an entry; bytes other than 0x00 to 0x60 in steps of 0x10 are Unknown.
enum class ValueKind : std::uint8_t { UInt8, String, Float, Int8U, Int16U, Int8S, Int32S, Unknown };
struct ValueFormat {
  ValueKind kind = ValueKind::Unknown;
  std::uint8_t byte = 0;

  static ValueFormat from_byte(std::uint8_t b);
  // "UInt8" ... "Int32S", or "Unknown(N)".
  std::string debug_name() const;
};

enum class ChunkKind { Red1, Red2, RedV, RedA, Reob, Reos, Rdp1, Rdvo, Redo, Rdi, Rda, Rii, Rob, Unknown };
struct ChunkHeader {
  std::uint32_t size = 0;
  ChunkKind kind = ChunkKind::Unknown;
  std::array<std::uint8_t, 4> raw{};  // the tag bytes as read
};
ChunkKind chunk_kind(const std::array<std::uint8_t, 4>& tag);

// One entry of the RII index: the frame's RDI chunk starts at block_index * 4096.
struct RiiChunkPosition {
  std::uint32_t block_index = 0;
  std::uint32_t size = 0;
  bool operator==(const RiiChunkPosition&) const = default;
};

// Four fractions of the image: x, y, width, height.
using Rect = std::tuple<float, float, float, float>;

// Everything one header or RDI chunk says; a slot is absent until an entry or header field fills it.
struct ChunkMetadata {
  std::optional<std::uint64_t> frame_timestamp;
  std::optional<std::string> clip_uuid;
  std::optional<std::uint8_t> camera_model_id;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::optional<float> clip_aspect_ratio;
  std::optional<float> framerate;
  std::optional<std::uint32_t> framerate_numerator;
  std::optional<std::uint32_t> framerate_denominator;
  std::optional<std::uint32_t> exposure_time_us;
  std::optional<float> shutter_fraction;
  std::optional<float> shutter_degrees;
  std::optional<std::uint32_t> record_framerate_denominator;
  std::optional<std::string> color_science_text;
  bool lut_present = false;
  bool cdl_present = false;

  // Slots filled by tags (named after the tag).
  std::optional<std::string> start_edge_timecode;  // also EdgeTimecodeDup
  std::optional<std::string> start_absolute_timecode;
  std::optional<std::string> camera_pin;
  std::optional<std::uint32_t> color_temp;
  std::optional<float> white_balance_tint;
  std::optional<float> saturation;
  std::optional<float> brightness;
  std::optional<float> contrast;
  std::optional<std::tuple<float, float, float>> digital_gain_rgb;
  std::optional<float> exposure_compensation;
  std::optional<std::string> camera_id;
  std::optional<std::string> reel_id;
  std::optional<std::string> clip_id;
  std::optional<std::string> local_date;
  std::optional<std::string> local_time;
  std::optional<std::string> camera_firmware_version;
  std::optional<std::uint8_t> user_timecode_preference;
  std::optional<std::string> storage_media;
  std::optional<std::uint8_t> genlock_setting;
  std::optional<std::uint8_t> jamsync_setting;
  std::optional<std::string> gmt_date;
  std::optional<std::string> gmt_time;
  std::optional<std::string> media_serial;
  std::optional<UserCurve> user_curve_data;
  std::optional<Rect> frame_guide_rect;
  std::optional<std::uint32_t> iso;
  std::optional<enums::AnamorphicMode> anamorphic_mode;
  std::optional<std::string> batch_info;
  std::optional<std::uint8_t> color_science_version;
  std::optional<float> exposure_adjust;
  std::optional<bool> flip_horizontal;
  std::optional<float> shadow;
  std::optional<Rect> user_action_guide_rect;
  std::optional<Rect> user_title_guide_rect;
  std::optional<std::string> camera_position;
  std::optional<std::string> lens_mount;
  std::optional<std::string> filename;
  std::optional<bool> frame_guide_enabled;
  std::optional<enums::StereoSetup> stereo_setup;
  std::optional<std::string> camera_firmware_revision;
  std::optional<float> frame_rate_float;
  std::optional<float> nd_stops;
  std::optional<float> lens_aperture;
  std::optional<float> lens_focal_length;
  std::optional<float> lens_focus_distance;
  std::optional<enums::LensDistanceUnits> lens_distance_units;
  std::optional<std::string> lens_brand;
  std::optional<std::string> lens_name;
  std::optional<std::string> camera_short_model;
  std::optional<std::uint8_t> color_space;
  std::optional<std::uint8_t> gamma_curve;
  std::optional<float> lens_focus_near;
  std::optional<float> lens_focus_far;
  std::optional<std::string> user_production_name;
  std::optional<std::string> user_director;
  std::optional<std::string> user_director_of_photography;
  std::optional<std::string> user_copyright;
  std::optional<std::string> user_unit;
  std::optional<std::string> user_location;
  std::optional<std::string> user_camera_operator;
  std::optional<std::string> user_scene;
  std::optional<std::string> user_take;
  std::optional<CameraAcceleration> camera_acceleration;
  std::optional<CameraRotation> camera_rotation;
  std::optional<bool> flip_vertical;
  std::optional<std::string> motion_mount_shutter_type;
  std::optional<std::string> resolution_format_name;
  std::optional<std::string> redcode;
  std::optional<std::uint8_t> monitor_sharpness;
  std::optional<bool> sensor_olpf_interchangeable;
  std::optional<std::string> sensor_olpf_name;
  std::optional<std::string> lens_serial_number;
  std::optional<std::string> lens_owner;
  std::optional<std::string> camera_model;
  std::optional<std::string> sensor_name;
  std::optional<std::string> lut_filename;
  std::optional<float> pixel_aspect_ratio;
  std::optional<std::string> absolute_timecode_dup;
  std::optional<std::string> redcode_quality;
  std::optional<std::uint32_t> record_framerate_numerator;
  std::optional<std::string> lut2_filename;
  std::optional<std::string> wav_filename;
};

// Reads the 64-byte chunk header at the reader's position and leaves the reader 64 bytes further on.
Result<ChunkHeader> read_chunk_header(io::Reader& r);
// The RII chunk near the end of the file (offset and header), or none; the position is restored.
Result<std::optional<std::pair<std::uint64_t, ChunkHeader>>> find_rii_chunk(io::Reader& r);
// Entries of the RII index (0 without an RII chunk).
Result<std::uint64_t> rii_entry_count(io::Reader& r);
// The RII index in frame order (empty without an RII chunk); the position is restored.
Result<std::vector<RiiChunkPosition>> read_rii_index(io::Reader& r);
Result<std::vector<RiiChunkPosition>> parse_rii_payload(std::span<const std::uint8_t> payload);
// The clip's record: RED2 header, then frame 0's RDI chunk, then the derived slots and the clip defaults.
Result<ChunkMetadata> read_header_metadata(io::Reader& r);
// Decodes entries from the reader's position within `budget` bytes into `m`.
Result<void> parse_metadata_entries(io::Reader& r, std::uint32_t budget, ChunkMetadata& m);
// Overlays the entries of the RDI chunk at `offset` onto `m`.
Result<void> overlay_rdi_chunk(io::Reader& r, std::uint64_t offset, ChunkMetadata& m);
// A fresh record of the RDI chunk at `offset`, finalised, without the clip defaults.
Result<ChunkMetadata> read_chunk_metadata_at(io::Reader& r, std::uint64_t offset);
// The record of frame `index`, or none when the index has no such frame.
Result<std::optional<ChunkMetadata>> read_frame_metadata(io::Reader& r, std::uint64_t index);
// Fills the slots derived from others (REDCODE quality, colour science text, LUT, rates, shutter angle).
void finalize_metadata(ChunkMetadata& m);

}  // namespace media_metadata::r3d::chunk
