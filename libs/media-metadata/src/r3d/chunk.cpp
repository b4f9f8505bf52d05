/*
 * Decodes RED clip metadata from a seekable reader into a ChunkMetadata. The header path reads
 * fields at fixed offsets, walks the tagged entries behind them, then overlays the chunk named by
 * the first row of the RII index. The per-frame path finds that index by scanning back from the
 * end of the file and reads one chunk at block index times 4096. Both paths meet in
 * overlay_rdi_chunk and parse_metadata_entries, which write into the record they are given, so a
 * later entry replaces an earlier one. Picture size must be set before rectangle entries are
 * decoded, and finalize_metadata must run after the last entry.
 */
#include "common/result.hpp"
#include "media_metadata/r3d/chunk.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "../log.hpp"
#include "../text.hpp"

namespace media_metadata::r3d::chunk {

namespace {

constexpr const char* kChunkTarget = "media_metadata::r3d::chunk";
constexpr std::uint64_t kBlock = 4096;
// Chunk sizes include these 64 bytes, so a payload is the size minus 64.
constexpr std::uint32_t kHeaderSize = 64;

// Builds the big-endian word first, then copies its bits into the float; memcpy does this without
// breaking the aliasing rules. The caller must have checked that four bytes are there. 3F 80 00 00
// gives 1.0.
float be_f32(const std::uint8_t* p) {
  std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Truncation toward zero into 32 bits: negative and NaN give 0, beyond the range the largest value.
std::uint32_t u32_from_f32(float f) {
  // The negated test also catches NaN, which a plain f <= 0 would let through to the cast.
  if (!(f > 0)) return 0;
  // The bound is 2^32 because a float can't hold 4294967295 exactly. Casting a value at or above
  // it to 32 bits would be undefined.
  if (f >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(f);
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point at the start of valid UTF-8 `s` and its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Through unsigned char, so bytes from 0x80 up don't turn negative where char is signed.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return len = 1, c;
  // The continuation bytes are read without a bounds check, so the input must be valid UTF-8 and i
  // must be on a lead byte. C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space.
  if (c < 0xE0) return len = 2, ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  if (c < 0xF0)
    return len = 3, ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  return len = 4, ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                      ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                      (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
}

// Bytes up to the first NUL, lossy UTF-8, Unicode white space trimmed; empty gives none.
std::optional<std::string> decode_text(std::span<const std::uint8_t> v) {
  std::size_t n = 0;
  while (n < v.size() && v[n] != 0) ++n;
  // The conversion comes before trimming because decode_at relies on complete sequences.
  std::string s = detail::utf8_lossy(v.first(n));
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t len;
    if (!is_unicode_space(decode_at(s, b, len))) break;
    b += len;
  }
  // Trimming from the end has to find the start of the last character first. For a trailing E3 80
  // 80 (U+3000), k begins on the last byte and steps back over two continuation bytes to E3.
  while (e > b) {
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t len;
    if (!is_unicode_space(decode_at(s, k, len))) break;
    e = k;
  }
  // A value made up of white space alone ends here too, with b having reached e.
  if (b >= e) return std::nullopt;
  return s.substr(b, e - b);
}

// Turns four 16-bit pixel values into fractions of the picture, the first and third by width, the
// second and fourth by height. With a width of 4096, 1024 becomes 0.25. An unknown picture size
// gives none instead of a division by zero. The caller guarantees eight bytes.
std::optional<Rect> decode_rect(std::span<const std::uint8_t> v, const ChunkMetadata& m) {
  if (m.image_width == 0 || m.image_height == 0) return std::nullopt;
  auto w = static_cast<float>(m.image_width), h = static_cast<float>(m.image_height);
  return Rect{be16(&v[0]) / w, be16(&v[2]) / h, be16(&v[4]) / w, be16(&v[6]) / h};
}

// Prints the 16 bytes in stored order, with no byte swapping, in groups of 4-2-2-2-6.
std::string uuid_text(const std::uint8_t* b) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// Printable ASCII (33-126), space, tab, line feed and carriage return of the value up to its first NUL.
std::string printable_preview(std::span<const std::uint8_t> v) {
  std::size_t n = 0;
  while (n < v.size() && v[n] != 0) ++n;
  std::string s = detail::utf8_lossy(v.first(n));
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of multi-byte characters are all 0x80 or higher, so they are dropped here and the log
    // line stays plain ASCII.
    if ((u >= 33 && u <= 126) || c == ' ' || c == '\t' || c == '\n' || c == '\r') out += c;
  }
  return out.empty() ? std::string("<binary>") : out;
}

// Two digits per byte with single spaces between, so 0A FF gives "0a ff". Used for the trace of
// unknown tags.
std::string hex_spaced(std::span<const std::uint8_t> v) {
  std::string out;
  out.reserve(v.size() * 3);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", v[i]);
  }
  return out;
}

// A code outside the table gives nullptr, which decode_value turns into an empty lens_mount.
const char* lens_mount_text(std::uint8_t code) {
  switch (code) {
    case 4: return "P/L";
    case 8: return "Nikon";
    case 9: return "Canon";
    case 10: return "Leica M";
    case 11: return "P/L Motion Mount";
    case 12: return "Canon Motion Mount";
    default: return nullptr;
  }
}

// Decodes one entry's value into its slot; false when the tag's row does not accept the format or length.
bool decode_value(Tag tag, ValueKind vf, std::span<const std::uint8_t> v, ChunkMetadata& m) {
  const std::size_t n = v.size();
  // A wrong format leaves the slot as it was. With the right format the entry counts as decoded
  // even if its text is blank, and the slot is then emptied, replacing a value from an earlier
  // entry.
  auto text = [&](std::optional<std::string>& slot) {
    if (vf != ValueKind::String) return false;
    slot = decode_text(v);
    return true;
  };
  // Bytes after the first four are ignored; length checks in this function are minimums, not exact
  // matches.
  auto f32 = [&](std::optional<float>& slot) {
    if (vf != ValueKind::Float || n < 4) return false;
    slot = be_f32(v.data());
    return true;
  };
  auto u8_of = [&](std::optional<std::uint8_t>& slot) {
    if (vf != ValueKind::Int8U || n < 1) return false;
    slot = v[0];
    return true;
  };
  // Looks at the length only, so any format with at least one byte is accepted.
  auto boolean = [&](std::optional<bool>& slot) {
    if (n < 1) return false;
    slot = v[0] != 0;
    return true;
  };
  // Uses the picture size already in m. If that is still zero the entry counts as decoded but the
  // slot ends up empty.
  auto rect = [&](std::optional<Rect>& slot) {
    if (vf != ValueKind::Int16U || n < 8) return false;
    slot = decode_rect(v, m);
    return true;
  };
  // Generic over the slot, so one lambda serves the gain, acceleration and rotation types: each is
  // built from three consecutive floats at bytes 0, 4 and 8.
  auto triple = [&](auto& slot) {
    if (vf != ValueKind::Float || n < 12) return false;
    using T = typename std::remove_reference_t<decltype(slot)>::value_type;
    slot = T{be_f32(&v[0]), be_f32(&v[4]), be_f32(&v[8])};
    return true;
  };
  // The four bytes are read as unsigned although the format is Int32S, so a set top bit gives a
  // large positive number, not a negative one.
  auto unsigned_as_f32 = [&](std::optional<float>& slot) {
    if (vf != ValueKind::Int32S || n < 4) return false;
    slot = static_cast<float>(be32(v.data()));
    return true;
  };
  // Zero, negative and NaN become 1.0, the same neutral value read_header_metadata uses when the
  // entry is absent. A wrong format returns before the slot is touched.
  auto positive_or_one = [&](std::optional<float>& slot) {
    if (!f32(slot)) return false;
    if (!(*slot > 0)) slot = 1.0f;
    return true;
  };

  switch (tag) {
    // Two tags share this slot, so whichever entry comes later in the chunk wins.
    case Tag::StartEdgeTimecode:
    case Tag::EdgeTimecodeDup: return text(m.start_edge_timecode);
    case Tag::StartAbsoluteTimecode: return text(m.start_absolute_timecode);
    case Tag::CameraPin: return text(m.camera_pin);
    case Tag::ExposureTime: {
      if (vf != ValueKind::Float || n < 4) return false;
      float f = be_f32(v.data());
      m.exposure_time_us = u32_from_f32(f);
      // Divides by the unrounded float, not by the truncated exposure_time_us. A value of 20833.3
      // stores 20833 microseconds and a fraction of about 48.0, meaning 1/48 s. Zero, negative and
      // NaN don't touch the fraction.
      if (f > 0) m.shutter_fraction = 1000000.0f / f;
      return true;
    }
    case Tag::ColorTemp:
      if (vf != ValueKind::Float || n < 4) return false;
      m.color_temp = u32_from_f32(be_f32(v.data()));
      return true;
    case Tag::WhiteBalanceTint:
      // Accepts two encodings; the integer one is signed here, so FF FF FF FF is -1.
      if (vf == ValueKind::Int32S && n >= 4) {
        m.white_balance_tint = static_cast<float>(static_cast<std::int32_t>(be32(v.data())));
        return true;
      }
      return f32(m.white_balance_tint);
    case Tag::Saturation: return positive_or_one(m.saturation);
    case Tag::Brightness: return f32(m.brightness);
    case Tag::Contrast: return f32(m.contrast);
    case Tag::DigitalGainRgb: return triple(m.digital_gain_rgb);
    case Tag::ExposureCompensation: return f32(m.exposure_compensation);
    case Tag::CameraId: return text(m.camera_id);
    case Tag::ReelId: return text(m.reel_id);
    case Tag::ClipId: return text(m.clip_id);
    case Tag::LocalDate: return text(m.local_date);
    case Tag::LocalTime: return text(m.local_time);
    case Tag::CameraFirmwareVersion: return text(m.camera_firmware_version);
    case Tag::UserTimecodePreference: return u8_of(m.user_timecode_preference);
    case Tag::StorageMedia: return text(m.storage_media);
    case Tag::GenlockSetting: return u8_of(m.genlock_setting);
    case Tag::JamsyncSetting: return u8_of(m.jamsync_setting);
    case Tag::GmtDate: return text(m.gmt_date);
    case Tag::GmtTime: return text(m.gmt_time);
    case Tag::MediaSerial: return text(m.media_serial);
    case Tag::UserCurveData: {
      if (vf != ValueKind::Float || n < 40) return false;
      UserCurve c;
      // The order of these pointers is the order of the floats in the entry: x before y, from
      // black to white. Reordering them would swap curve points without any error.
      float* p[] = {&c.black_x, &c.black_y, &c.low_x, &c.low_y, &c.mid_x,
                    &c.mid_y,   &c.high_x,  &c.high_y, &c.white_x, &c.white_y};
      for (std::size_t i = 0; i < 10; ++i) *p[i] = be_f32(&v[i * 4]);
      m.user_curve_data = c;
      return true;
    }
    case Tag::FrameGuideRect: return rect(m.frame_guide_rect);
    // Three encodings are accepted. Floats are truncated and clamped, 16-bit values are taken as
    // they are, and negative 32-bit values become 0 so they can't wrap to a huge ISO.
    case Tag::ISO:
      if (vf == ValueKind::Float && n >= 4) {
        m.iso = u32_from_f32(be_f32(v.data()));
        return true;
      }
      if (vf == ValueKind::Int16U && n >= 2) {
        m.iso = be16(v.data());
        return true;
      }
      if (vf == ValueKind::Int32S && n >= 4) {
        auto s = static_cast<std::int32_t>(be32(v.data()));
        m.iso = s < 0 ? 0u : static_cast<std::uint32_t>(s);
        return true;
      }
      return false;
    case Tag::AnamorphicMode:
      if (vf != ValueKind::Int8U || n < 1) return false;
      // A code with no enumerator empties the field, yet the entry still counts as decoded and no
      // mismatch is logged.
      m.anamorphic_mode = enums::anamorphic_mode_from_code(v[0]);
      return true;
    case Tag::BatchInfo: return text(m.batch_info);
    case Tag::ColorScienceVersion: {
      if (vf != ValueKind::Int8S || n < 1) return false;
      // A single byte means version 2. Otherwise the second byte decides: 0 to 3 give 2, 4 gives
      // 3, and 5 or more gives 4.
      if (n == 1) {
        m.color_science_version = 2;
      } else {
        std::uint8_t b = v[1];
        m.color_science_version = b <= 3 ? 2 : b == 4 ? 3 : 4;
      }
      return true;
    }
    case Tag::ExposureAdjust: return f32(m.exposure_adjust);
    case Tag::FlipHorizontal: return boolean(m.flip_horizontal);
    case Tag::Shadow: return f32(m.shadow);
    case Tag::UserActionGuideRect: return rect(m.user_action_guide_rect);
    case Tag::UserTitleGuideRect: return rect(m.user_title_guide_rect);
    case Tag::CameraPosition: return text(m.camera_position);
    case Tag::LensMount: {
      if (vf != ValueKind::Int8U || n < 1) return false;
      const char* t = lens_mount_text(v[0]);
      m.lens_mount = t ? std::optional<std::string>(t) : std::nullopt;
      return true;
    }
    case Tag::Filename: return text(m.filename);
    case Tag::FrameGuideEnabled: return boolean(m.frame_guide_enabled);
    case Tag::StereoSetup:
      if (vf != ValueKind::Int8U || n < 1) return false;
      m.stereo_setup = enums::stereo_setup_from_code(v[0]);
      return true;
    case Tag::CameraFirmwareRevision:
      if (vf != ValueKind::Int32S || n < 4) return false;
      // The top bit is cleared before the number is turned into text, so 0x80000005 gives "5".
      m.camera_firmware_revision = std::to_string(be32(v.data()) & 0x7FFFFFFFu);
      return true;
    case Tag::FrameRateFloat: return f32(m.frame_rate_float);
    case Tag::NdStops:
      if (vf != ValueKind::Int16U || n < 2) return false;
      // Stored in hundredths: 120 becomes 1.2.
      m.nd_stops = static_cast<float>(be16(v.data())) / 100.0f;
      return true;
    case Tag::LensAperture:
      // The 16-bit form holds tenths, so 28 becomes 2.8; the float form is stored unscaled.
      if (vf == ValueKind::Int16U && n >= 2) {
        m.lens_aperture = static_cast<float>(be16(v.data())) / 10.0f;
        return true;
      }
      return f32(m.lens_aperture);
    case Tag::LensFocalLength:
      if (vf == ValueKind::Int16U && n >= 2) {
        m.lens_focal_length = static_cast<float>(be16(v.data()));
        return true;
      }
      return f32(m.lens_focal_length);
    case Tag::LensFocusDistance: return unsigned_as_f32(m.lens_focus_distance);
    case Tag::LensDistanceUnits:
      if (vf != ValueKind::Int8S || n < 1) return false;
      m.lens_distance_units = enums::lens_distance_units_from_code(v[0]);
      return true;
    case Tag::LensBrand: return text(m.lens_brand);
    case Tag::LensName: return text(m.lens_name);
    case Tag::CameraShortModel: return text(m.camera_short_model);
    case Tag::ColorSpace:
      if (vf != ValueKind::Int8U || n < 2) return false;
      // The value sits in the second byte and the first is skipped, so two bytes are required.
      // GammaCurve is laid out the same way.
      m.color_space = v[1];
      return true;
    case Tag::GammaCurve: {
      if (vf != ValueKind::Int8U || n < 2) return false;
      std::uint8_t g = v[1];
      // Codes 14, 15 and 16 are rotated to 16, 14 and 15; every other code passes through. All
      // three are tested against the stored g, so a mapped code is not mapped again.
      m.gamma_curve = g == 14 ? 16 : g == 15 ? 14 : g == 16 ? 15 : g;
      return true;
    }
    case Tag::LensFocusNear: return unsigned_as_f32(m.lens_focus_near);
    case Tag::LensFocusFar: return unsigned_as_f32(m.lens_focus_far);
    case Tag::UserProductionName: return text(m.user_production_name);
    case Tag::UserDirector: return text(m.user_director);
    case Tag::UserDirectorOfPhotography: return text(m.user_director_of_photography);
    case Tag::UserCopyright: return text(m.user_copyright);
    case Tag::UserUnit: return text(m.user_unit);
    case Tag::UserLocation: return text(m.user_location);
    case Tag::UserCameraOperator: return text(m.user_camera_operator);
    case Tag::UserScene: return text(m.user_scene);
    case Tag::UserTake: return text(m.user_take);
    case Tag::CameraAcceleration: return triple(m.camera_acceleration);
    case Tag::CameraRotation: return triple(m.camera_rotation);
    case Tag::FlipVertical: return boolean(m.flip_vertical);
    case Tag::MotionMountShutterType: {
      if (vf != ValueKind::Int8U || n < 1) return false;
      switch (v[0]) {
        case 0: m.motion_mount_shutter_type = "ND Only"; break;
        case 1: m.motion_mount_shutter_type = "Shutter Only"; break;
        case 2: m.motion_mount_shutter_type = "ND + Shutter"; break;
        // An unlisted code stays visible in the text, for example "Unknown(7)".
        default: m.motion_mount_shutter_type = fmt::format("Unknown({})", v[0]); break;
      }
      return true;
    }
    case Tag::ResolutionFormatName: return text(m.resolution_format_name);
    case Tag::Redcode: {
      if (vf != ValueKind::Int16U || n < 2) return false;
      unsigned r = be16(v.data());
      // Values from 100 up are hundredths of the ratio, rounded to the nearest whole number: 750
      // gives (750 + 50) / 100 = 8, so "REDcode 8:1". Smaller values are taken as the ratio
      // itself.
      if (r >= 100) r = (r + 50) / 100;
      m.redcode = fmt::format("REDcode {}:1", r);
      return true;
    }
    case Tag::MonitorSharpness:
      if (vf != ValueKind::Int8S || n < 1) return false;
      m.monitor_sharpness = v[0];
      return true;
    case Tag::SensorOlpfInterchangeable:
      if (vf != ValueKind::Int8U || n < 1) return false;
      m.sensor_olpf_interchangeable = v[0] != 0;
      return true;
    case Tag::SensorOlpfName: return text(m.sensor_olpf_name);
    case Tag::LensSerialNumber: return text(m.lens_serial_number);
    case Tag::LensOwner: return text(m.lens_owner);
    case Tag::CameraModel: return text(m.camera_model);
    case Tag::SensorName: return text(m.sensor_name);
    case Tag::CdlData:
      if (vf != ValueKind::Float || n < 4) return false;
      // Only the presence of the entry is recorded; its numbers are not kept.
      m.cdl_present = true;
      return true;
    case Tag::LutFilename:
      if (!text(m.lut_filename)) return false;
      // Set once the format is accepted, whether or not a name was left after trimming.
      m.lut_present = true;
      return true;
    case Tag::PixelAspectRatio: return positive_or_one(m.pixel_aspect_ratio);
    case Tag::AbsoluteTimecodeDup: return text(m.absolute_timecode_dup);
    case Tag::RedcodeQuality: return text(m.redcode_quality);
    case Tag::RecordFramerateNumerator:
      if (vf != ValueKind::Int32S || n < 4) return false;
      m.record_framerate_numerator = be32(v.data());
      return true;
    case Tag::Lut2Filename: return text(m.lut2_filename);
    case Tag::WavFilename: return text(m.wav_filename);
    // These tags have a name but no decoder. Returning false sends them to the warning branch in
    // parse_metadata_entries, and their bytes are skipped.
    case Tag::CookeLensStatic:
    case Tag::CookeLensDynamic:
    case Tag::Unknown0xa5: return false;
  }
  return false;
}

const char* tag_name(std::uint8_t code) {
  switch (code) {
// The tag list expands to one case per tag and the name is made from the list entry itself, so
// names and codes come from a single place.
#define MM_R3D_TAG_NAME(c, name) \
  case c: return #name;
    MM_R3D_TAGS(MM_R3D_TAG_NAME)
#undef MM_R3D_TAG_NAME
    default: return nullptr;
  }
}

}  // namespace

// The known flag is what permits the later cast of the byte to Tag, so it must come from the same
// list as the names.
MetadataTag MetadataTag::from_byte(std::uint8_t b) { return MetadataTag{b, tag_name(b) != nullptr}; }

std::string MetadataTag::debug_name() const {
  if (known) return tag_name(code);
  return fmt::format("Unknown({})", code);
}

ValueFormat ValueFormat::from_byte(std::uint8_t b) {
  // The two halves of the byte are exchanged before the range check. 0x20 becomes 2, which is
  // Float; 0x02 becomes 0x20, which is over 6 and gives Unknown. The original byte is kept for
  // logging.
  std::uint8_t swapped = static_cast<std::uint8_t>((b << 4) | (b >> 4));
  if (swapped <= 6) return ValueFormat{static_cast<ValueKind>(swapped), b};
  return ValueFormat{ValueKind::Unknown, b};
}

std::string ValueFormat::debug_name() const {
  // Indexed by the numeric value of ValueKind, so the order must match values 0 to 6. Unknown is
  // answered before the lookup because it has no entry here.
  static constexpr const char* kNames[] = {"UInt8", "String", "Float", "Int8U", "Int16U", "Int8S", "Int32S"};
  if (kind == ValueKind::Unknown) return fmt::format("Unknown({})", byte);
  return kNames[static_cast<int>(kind)];
}

ChunkKind chunk_kind(const std::array<std::uint8_t, 4>& t) {
  // The last byte is compared separately because some kinds end in the raw byte 0x01 instead of a
  // letter. Matching is case-sensitive.
  auto is = [&](const char* s, std::uint8_t last) {
    return t[0] == static_cast<std::uint8_t>(s[0]) && t[1] == static_cast<std::uint8_t>(s[1]) &&
           t[2] == static_cast<std::uint8_t>(s[2]) && t[3] == last;
  };
  struct Row {
    const char* text;
    std::uint8_t last;
    ChunkKind kind;
  };
  static constexpr Row kRows[] = {{"RED", '1', ChunkKind::Red1}, {"RED", '2', ChunkKind::Red2},
                                  {"RED", 'V', ChunkKind::RedV}, {"RED", 'A', ChunkKind::RedA},
                                  {"REO", 'B', ChunkKind::Reob}, {"REO", 'S', ChunkKind::Reos},
                                  {"RDP", '1', ChunkKind::Rdp1}, {"RDV", 'O', ChunkKind::Rdvo},
                                  {"RED", 'O', ChunkKind::Redo}, {"RDI", 0x01, ChunkKind::Rdi},
                                  {"RDA", 0x01, ChunkKind::Rda}, {"RII", 0x01, ChunkKind::Rii},
                                  {"ROB", 0x01, ChunkKind::Rob}};
  for (const auto& row : kRows)
    if (is(row.text, row.last)) return row.kind;
  return ChunkKind::Unknown;
}

// Reads a header at the current position and leaves the reader 64 bytes further on, at the start
// of the payload, though only eight bytes are interpreted.
Result<ChunkHeader> read_chunk_header(io::Reader& r) {
  std::uint64_t p = r.position();
  ChunkHeader h;
  h.size = TAVRIN_TRY(io::be_u32(r));
  TAVRIN_TRY_VOID(io::read_exact(r, h.raw.data(), 4));
  h.kind = chunk_kind(h.raw);
  // Callers subtract 64 from the size without a check of their own; this refusal keeps that from
  // wrapping around.
  if (h.size < kHeaderSize)
    return fail(error::Error::invalid_data(
        fmt::format("Chunk size {} is less than minimum header size {}", h.size, kHeaderSize)));
  TAVRIN_TRY_VOID(r.seek(p + kHeaderSize));
  return h;
}

namespace {
// Steps back from the last block to the first, 4096 bytes at a time. The block heads are read a window of
// blocks at a time (one read per MiB, not one buffered read per block), so a file whose tail holds no chunks (a
// preallocated copy cut short) costs one pass over it rather than one refill per block.
Result<std::optional<std::pair<std::uint64_t, ChunkHeader>>> search_rii(io::Reader& r) {
  // 256 blocks of 4096 bytes make one window of 1 MiB.
  constexpr std::uint64_t kWindowBlocks = 256;
  std::uint64_t s = TAVRIN_TRY(r.size());
  // Without this the unsigned subtraction below would wrap on a tiny file.
  if (s < kHeaderSize) return std::nullopt;
  // The last block start that still has a full header behind it. For a file of 10000 bytes, 9936 /
  // 4096 is 2, so the scan begins at 8192.
  std::uint64_t d = (s - kHeaderSize) / kBlock * kBlock;
  std::vector<std::uint8_t> window;
  for (;;) {
    // Lowest block of the window, stopped at the start of the file so the subtraction can't wrap.
    std::uint64_t lo = d >= (kWindowBlocks - 1) * kBlock ? d - (kWindowBlocks - 1) * kBlock : 0;
    // The head of block d is whole inside the file: d + 64 <= s.
    window.resize(static_cast<std::size_t>(d - lo + 8));
    TAVRIN_TRY_VOID(r.seek(lo));
    TAVRIN_TRY_VOID(io::read_exact(r, window.data(), window.size()));
    // The loop has no condition because b is unsigned and can't go below zero. The break at lo
    // ends it, and it is always reached since d and lo are both multiples of 4096.
    for (std::uint64_t b = d;; b -= kBlock) {
      const std::uint8_t* at = window.data() + (b - lo);
      ChunkHeader h;
      h.size = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
      std::copy(at + 4, at + 8, h.raw.begin());
      h.kind = chunk_kind(h.raw);
      // A header must have a plausible size that fits in the file before its kind counts. Other
      // blocks are mid-chunk data or padding and the scan just moves on.
      if (h.size >= kHeaderSize && b + h.size <= s) {
        // Going backwards, meeting a frame chunk first means no index follows the last frame, so
        // the search ends with none instead of reading the whole file.
        if (h.kind == ChunkKind::Rdi) return std::nullopt;
        if (h.kind == ChunkKind::Rii) return std::pair{b, h};
      }
      if (b == lo) break;
    }
    if (lo == 0) return std::nullopt;
    d = lo - kBlock;
  }
}
}  // namespace

Result<std::optional<std::pair<std::uint64_t, ChunkHeader>>> find_rii_chunk(io::Reader& r) {
  std::uint64_t saved = r.position();
  // The result is kept unopened until the position has been restored, so the reader goes back even
  // when the search itself failed.
  auto found = search_rii(r);
  TAVRIN_TRY_VOID(r.seek(saved));
  return found;
}

// Works out the number of index rows from the chunk size without reading them. No index gives 0.
// The reader is left inside the chunk when one was found, unlike with find_rii_chunk.
Result<std::uint64_t> rii_entry_count(io::Reader& r) {
  auto found = TAVRIN_TRY(find_rii_chunk(r));
  if (!found) return std::uint64_t{0};
  TAVRIN_TRY_VOID(r.seek(found->first));
  ChunkHeader h = TAVRIN_TRY(read_chunk_header(r));
  std::uint32_t section = TAVRIN_TRY(io::be_u32(r));
  // The top byte of the section word selects the row size, the same byte parse_rii_payload sees as
  // payload[0].
  auto entry_type = static_cast<std::uint8_t>(section >> 24);
  MM_TRACE(kChunkTarget, "RII section_type: {:#010X}, entry_type: {:#04X}", section, entry_type);
  std::uint64_t entry;
  if (entry_type == 1) entry = 8;
  else if (entry_type == 2) entry = 12;
  else return fail(error::Error::invalid_data(fmt::format("Unsupported RII section type 0x{:02x}", entry_type)));
  std::uint64_t s = h.size;
  // 68 is the 64-byte header plus the section word; the test keeps the subtraction from wrapping.
  // A chunk of 4096 bytes with 8-byte rows gives 4028 / 8 = 503.
  if (s - kHeaderSize > 3) return (s - 68) / entry;
  return std::uint64_t{0};
}

Result<std::vector<RiiChunkPosition>> parse_rii_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4)
    return fail(error::Error::invalid_data(fmt::format("RII payload too small: {} bytes", payload.size())));
  std::size_t entry;
  if (payload[0] == 1) entry = 8;
  else if (payload[0] == 2) entry = 12;
  else return fail(error::Error::invalid_data(fmt::format("Unsupported RII entry type 0x{:02x}", payload[0])));
  // A partial row at the end is dropped: a 30-byte payload of 8-byte rows has 26 bytes after the
  // section word, so 3 rows.
  std::size_t count = (payload.size() - 4) / entry;
  std::vector<RiiChunkPosition> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = payload.data() + 4 + i * entry;
    // Both layouts start with the same word. The second value is at byte 4 in 8-byte rows and at
    // byte 8 in 12-byte rows, whose middle word is skipped.
    out.push_back({be32(e), be32(e + (entry == 8 ? 4 : 8))});
  }
  return out;
}

// Loads the whole index. A file without one gives an empty list and not an error, which both
// callers use as their "no frames listed" case.
Result<std::vector<RiiChunkPosition>> read_rii_index(io::Reader& r) {
  std::uint64_t saved = r.position();
  auto found = TAVRIN_TRY(find_rii_chunk(r));
  if (!found) {
    TAVRIN_TRY_VOID(r.seek(saved));
    return std::vector<RiiChunkPosition>{};
  }
  TAVRIN_TRY_VOID(r.seek(found->first));
  ChunkHeader h = TAVRIN_TRY(read_chunk_header(r));
  // The search kept the chunk inside the file; the reader still grows only with the bytes that arrive.
  auto payload = TAVRIN_TRY(io::read_declared_exact(r, h.size - kHeaderSize));
  // Restored before parsing, so an unsupported row type also leaves the reader where the caller
  // had it.
  TAVRIN_TRY_VOID(r.seek(saved));
  return parse_rii_payload(payload);
}

// Walks entries laid out as a 16-bit size, a format byte, a tag byte and the value. The size
// counts its own four bytes of head, so with a budget of 20 an entry of size 8 has 4 value bytes
// and leaves 12.
Result<void> parse_metadata_entries(io::Reader& r, std::uint32_t budget, ChunkMetadata& m) {
  std::vector<std::uint8_t> value;
  // A single leftover byte can't hold a size field, so it ends the walk.
  while (budget > 1) {
    std::uint16_t size = TAVRIN_TRY(io::be_u16(r));
    // A size that can't be right ends the walk quietly and keeps what was decoded so far. A read
    // that comes up short is returned as an error instead. The check also keeps size - 4 and
    // budget - size from wrapping.
    if (size < 4 || size > budget) {
      MM_TRACE(kChunkTarget, "Invalid chunk len: {}, remaining: {}, stopping", size, budget);
      return {};
    }
    std::uint8_t head[2];
    TAVRIN_TRY_VOID(io::read_exact(r, head, 2));
    value.resize(size - 4u);
    TAVRIN_TRY_VOID(io::read_exact(r, value.data(), value.size()));
    auto format = ValueFormat::from_byte(head[0]);
    auto tag = MetadataTag::from_byte(head[1]);
    // An entry that can't be decoded is logged and skipped; its value has already been read, so
    // the reader stands on the next entry.
    bool decoded = tag.known && decode_value(static_cast<Tag>(tag.code), format.kind, value, m);
    if (!decoded) {
      if (!tag.known) {
        MM_TRACE(kChunkTarget, "Unknown tag {:#04x} (format={:#04x}, len={}): hex=[{}], str=\"{}\"", tag.code, format.byte,
                 value.size(), hex_spaced(value), printable_preview(value));
      } else {
        MM_WARN(kChunkTarget,
                "⚠️ FORMAT MISMATCH: Tag {:#04x} ({}) found with format {:#04x} ({}) - no parser implemented! This tag "
                "is KNOWN but the format in file doesn't match any parser. Check if format declaration in code is "
                "correct. Data length: {} bytes",
                tag.code, tag.debug_name(), format.byte, format.debug_name(), value.size());
      }
    }
    budget -= size;
  }
  return {};
}

// Lays one frame chunk over m, where offset is the chunk's absolute position in the file. On an
// error m may already be partly changed, so a caller that needs the old values must keep a copy.
Result<void> overlay_rdi_chunk(io::Reader& r, std::uint64_t offset, ChunkMetadata& m) {
  TAVRIN_TRY_VOID(r.seek(offset + 64));
  std::uint64_t ts = TAVRIN_TRY(io::be_u64(r));
  if (ts != 0) m.frame_timestamp = ts;
  TAVRIN_TRY_VOID(r.seek(offset + 84));
  std::uint32_t w = TAVRIN_TRY(io::be_u32(r));
  std::uint32_t h = TAVRIN_TRY(io::be_u32(r));
  // The size is replaced only as a pair, and before the entries are parsed, because rectangles in
  // this chunk are scaled by it.
  if (w != 0 && h != 0) {
    m.image_width = w;
    m.image_height = h;
  }
  MM_TRACE(kChunkTarget, "overlay_rdi_chunk: seeking to metadata_size at {:#x}", offset + 94);
  // The two sizes end at offset + 92, so this skips two bytes to reach the entry budget.
  TAVRIN_TRY_VOID(r.seek(offset + 94));
  std::uint16_t size = TAVRIN_TRY(io::be_u16(r));
  MM_TRACE(kChunkTarget, "overlay_rdi_chunk: metadata_size={} bytes, entries start at {:#x}", size, offset + 96);
  return parse_metadata_entries(r, size, m);
}

// Derives fields that depend on several entries, which may arrive in any order; hence it runs
// once, after the last of them.
void finalize_metadata(ChunkMetadata& m) {
  // The quality text takes precedence over the ratio text made from the Redcode entry.
  if (m.redcode_quality) m.redcode = m.redcode_quality;
  if (m.color_science_version) m.color_science_text = std::to_string(*m.color_science_version);
  if (!m.lut_filename) m.lut_filename = m.lut2_filename;
  if (m.record_framerate_numerator) m.record_framerate_denominator = 1001;
  if (m.exposure_time_us && m.frame_rate_float && *m.frame_rate_float > 0) {
    // Scaling by 1.001 and rounding brings both 23.976 and 24 to 24. With 20833 microseconds that
    // gives 24 * 0.020833 * 360, about 180 degrees.
    float base = std::round(*m.frame_rate_float * 1.001f);
    m.shutter_degrees = base * static_cast<float>(*m.exposure_time_us) / 1000000.0f * 360.0f;
  }
}

Result<ChunkMetadata> read_header_metadata(io::Reader& r) {
  ChunkMetadata m;
  TAVRIN_TRY_VOID(r.seek(12));
  m.camera_model_id = TAVRIN_TRY(io::be_u8(r));
  std::uint8_t uuid[16];
  TAVRIN_TRY_VOID(r.seek(16));
  TAVRIN_TRY_VOID(io::read_exact(r, uuid, 16));
  m.clip_uuid = uuid_text(uuid);
  std::uint8_t tag[4];
  TAVRIN_TRY_VOID(r.seek(68));
  TAVRIN_TRY_VOID(io::read_exact(r, tag, 4));
  // The tag is checked before the picture size and frame rate are read, so a header with another
  // layout fails instead of giving random numbers.
  if (!(tag[0] == 'r' && tag[1] == 'd' && tag[2] == 'i' && tag[3] == 0x01))
    return fail(error::Error::invalid_data(fmt::format("Expected rdi\\x01 tag at offset 0x44, found [{}, {}, {}, {}]",
                                                       tag[0], tag[1], tag[2], tag[3])));
  TAVRIN_TRY_VOID(r.seek(76));
  m.image_width = TAVRIN_TRY(io::be_u32(r));
  m.image_height = TAVRIN_TRY(io::be_u32(r));
  if (m.image_height != 0) m.clip_aspect_ratio = static_cast<float>(m.image_width) / static_cast<float>(m.image_height);
  TAVRIN_TRY_VOID(r.seek(86));
  // The denominator comes first and is only 16 bits wide: 1001 followed by 24000 gives 23.976. A
  // zero denominator leaves the three frame rate fields unset.
  std::uint16_t den = TAVRIN_TRY(io::be_u16(r));
  std::uint32_t num = TAVRIN_TRY(io::be_u32(r));
  if (den != 0) {
    m.framerate = static_cast<float>(num) / static_cast<float>(den);
    m.framerate_numerator = num;
    m.framerate_denominator = den;
  }
  static constexpr std::uint8_t kMarkerRed[16] = {'r', 'd', 'x', 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 'R', 'E', 'D', ' '};
  static constexpr std::uint8_t kMarkerRedt[16] = {'r', 'd', 'x', 0x01, 0, 0, 0, 0, 0, 0, 0, 5, 'R', 'E', 'D', 'T'};
  std::uint64_t marker_at = r.position();
  std::uint8_t marker[16];
  // The 16-byte marker is optional. If it is missing, or the read falls short, the reader goes
  // back to byte 92 and the entry budget is read there; with a marker it is read at 108.
  bool is_marker = io::read_exact(r, marker, 16) &&
                   (std::memcmp(marker, kMarkerRed, 16) == 0 || std::memcmp(marker, kMarkerRedt, 16) == 0);
  if (!is_marker) TAVRIN_TRY_VOID(r.seek(marker_at));
  std::uint16_t size = TAVRIN_TRY(io::be_u16(r));
  TAVRIN_TRY_VOID(parse_metadata_entries(r, size, m));

  // The overlay is optional: an index that fails to load or has no rows leaves the header values
  // standing.
  if (auto index = read_rii_index(r); index && !index->empty()) {
    // overlay_rdi_chunk writes as it goes and can fail halfway, so the copy is needed to undo a
    // partial overlay.
    ChunkMetadata before = m;
    if (auto overlaid = overlay_rdi_chunk(r, std::uint64_t{(*index)[0].block_index} * kBlock, m); !overlaid) {
      MM_DEBUG(kChunkTarget, "首帧 RDI 叠加失败，退回纯 RED2 头: {}", overlaid.error().debug());
      m = std::move(before);
    }
  }
  finalize_metadata(m);
  // Neutral defaults go in last, so they can't hide a value from the header or the overlay. Only
  // the header path adds them; in per-frame records an absent value stays absent.
  if (!m.digital_gain_rgb) m.digital_gain_rgb = std::tuple{1.0f, 1.0f, 1.0f};
  if (!m.pixel_aspect_ratio) m.pixel_aspect_ratio = 1.0f;
  if (!m.saturation) m.saturation = 1.0f;
  return m;
}

// Starts from an empty record, so the result holds only what this chunk says and nothing from the
// file header.
Result<ChunkMetadata> read_chunk_metadata_at(io::Reader& r, std::uint64_t offset) {
  ChunkMetadata m;
  TAVRIN_TRY_VOID(overlay_rdi_chunk(r, offset, m));
  finalize_metadata(m);
  return m;
}

// index counts from 0. An index past the last row, or a file with no RII chunk, gives none and not
// an error. The RII chunk is searched for and read again on each call.
Result<std::optional<ChunkMetadata>> read_frame_metadata(io::Reader& r, std::uint64_t index) {
  auto rii = TAVRIN_TRY(read_rii_index(r));
  if (index >= rii.size()) {
    MM_TRACE(kChunkTarget, "read_frame_metadata: frame_index={} not found in RII", index);
    return std::optional<ChunkMetadata>{};
  }
  const auto& e = rii[index];
  // Widened before multiplying: block 1048576 times 4096 is 2^32, which would wrap to 0 in 32
  // bits.
  std::uint64_t offset = std::uint64_t{e.block_index} * kBlock;
  MM_TRACE(kChunkTarget, "read_frame_metadata: frame_index={}, block_index={}, size={}, offset={:#x}", index,
           e.block_index, e.size, offset);
  ChunkMetadata m = TAVRIN_TRY(read_chunk_metadata_at(r, offset));
  return std::optional<ChunkMetadata>(std::move(m));
}

}  // namespace media_metadata::r3d::chunk
