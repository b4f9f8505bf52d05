// R3D clips: the reader through RED's kit, the native clip reader, and the choice between them.
#include <bit>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "../log.hpp"
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/keeping_reader.hpp"
#include "../text.hpp"
#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/r3d/sdk/clip.hpp"
#include "native.hpp"

namespace media_metadata::r3d {

using metadata::Metadata;
using metadata::RedMeta;

namespace native {

// The trimming serves the comparison alone: " UNKNOWN " gives no value, while " 50mm " comes back
// with its spaces. An absent text stays absent.
std::optional<std::string> lens_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  // The range from tab to carriage return covers the codes 9 to 13, so tabs and line ends are
  // stripped as well as spaces.
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  // "unknown" has seven letters, so a text of any other length, an empty one included, skips the
  // copy and the case folding.
  if (t.size() == 7) {
    std::string low(t);
    // Folds ASCII letters by hand, so the result does not depend on the process locale.
    for (auto& c : low)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (low == "unknown") return std::nullopt;
  }
  // Hands back the argument itself, not the trimmed view, so a real lens name keeps its exact
  // spelling.
  return text;
}

// Examples: 48 is formatted as "48.00" and becomes "48", 50.5 becomes "50.5", and 47.95 keeps both
// decimals.
std::string shutter_fraction_text(float fraction) {
  std::string s = fmt::format("{:.2f}", fraction);
  // The zeros are removed only behind a decimal point. The loop stops at the point itself, so
  // "100.00" ends as "100" and not as "1". An infinity or NaN formats without a point and passes
  // through as it is.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace native

namespace {

constexpr const char* kModTarget = "media_metadata::r3d";

std::optional<std::int64_t> duration_ms(double frames, double fps) { return checked::millis_of_frames(frames, fps); }

// The video's frame rate and the rate stored with a timecode both come from here, while durations
// are computed from the unrounded rate.
std::optional<double> rounded_rate(double r) { return checked::frame_rate(r); }

// Keeps the placeholder label out of the metadata, so a reader sees an absent value instead. The
// match is exact, unlike lens_text, which ignores case and outer spaces.
std::optional<std::string> label_unless_unknown(std::string label) {
  if (label == "Unknown") return std::nullopt;
  return label;
}

// An unsigned 64-bit decimal: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // One plus sign is dropped here because from_chars does not accept it. A second one, as in
  // "++5", then makes the parse fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Covers both an empty text and a lone "+".
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12ns" stops at the "n" and gives none. A number above
  // 18446744073709551615 reports an overflow and gives none too.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Asks the open clip for each value by key and assigns the optional answers directly, so a key
// without a value leaves its field empty rather than zero or blank. It leaves has_rmd and the
// sidecar data alone; the caller handles those.
void fill_red_meta_from_sdk(const sdk::clip::SdkClip& c, RedMeta& r) {
  auto s = [&](const char* k) { return c.metadata_string(k); };
  auto i = [&](const char* k) { return c.metadata_int(k); };
  auto f = [&](const char* k) { return c.metadata_float(k); };
  // Keeps the low eight bits of the wider integer: 5 stays 5, and 257 (0x101) would become 1. A
  // missing key stays missing.
  auto u8 = [&](const char* k) -> std::optional<std::uint8_t> {
    if (auto v = i(k)) return static_cast<std::uint8_t>(*v & 0xFF);
    return std::nullopt;
  };
  // Three outcomes: no value when the key is missing, false for zero, true for any other number.
  // Testing the optional alone would turn a stored zero into true.
  auto flag = [&](const char* k) -> std::optional<bool> {
    if (auto v = i(k)) return *v != 0;
    return std::nullopt;
  };
  // Widens without rounding, so the float's own error stays visible: 23.976 arrives as about
  // 23.9759998.
  auto wide = [&](const char* k) -> std::optional<double> {
    if (auto v = f(k)) return static_cast<double>(*v);
    return std::nullopt;
  };
  // Texts, in the order the kit is asked.
  r.clip_uuid = s("clip_uuid");
  r.original_filename = s("original_filename");
  r.reel_id = s("reel_id");
  r.reel_id_full = s("reel_id_full");
  r.reel_id_8_character = s("reel_id_8_character");
  r.clip_id = s("clip_id");
  r.media_serial_number = s("media_serial_number");
  r.camera_model = s("camera_model");
  r.camera_pin = s("camera_pin");
  r.camera_id = s("camera_id");
  r.camera_network_name = s("camera_network_name");
  r.camera_position = s("camera_position");
  r.camera_firmware_version = s("camera_firmware_version");
  r.camera_firmware_revision = s("camera_firmware_revision");
  r.sensor_name = s("sensor_name");
  r.sensor_olpf_name = s("sensor_olpf_name");
  r.sensor_sensitivity_name = s("sensor_sensitivity_name");
  r.shutter_fractions = s("shutter_fractions");
  r.resolution_format_name = s("resolution_format_name");
  r.lens_brand = s("lens_brand");
  r.lens_name = s("lens_name");
  r.lens_serial_number = s("lens_serial_number");
  r.lens_owner = s("lens_owner");
  r.lens_mount = s("lens_mount");
  r.lens_cooke_i_static = s("lens_cooke_i_static");
  r.start_absolute_timecode = s("start_absolute_timecode");
  r.start_edge_timecode = s("start_edge_timecode");
  r.local_date = s("local_date");
  r.local_time = s("local_time");
  r.gmt_date = s("gmt_date");
  r.gmt_time = s("gmt_time");
  r.redcode = s("redcode");
  r.clip_default_color_version = s("clip_default_color_version");
  r.motion_mount_shutter_type = s("motion_mount_shutter_type");
  r.broadcast_settings = s("broadcast_settings");
  // The kit's key begins with a digit, which a C++ member name cannot, hence the swapped order in
  // the field. The same holds for the flag 3d_lut_default_enabled below.
  r.lut_3d = s("3d_lut");
  r.cdl_filename = s("cdl_filename");
  r.frame_guide_name = s("frame_guide_name");
  r.user_production_name = s("user_production_name");
  r.user_director = s("user_director");
  r.user_director_of_photography = s("user_director_of_photography");
  r.user_copyright = s("user_copyright");
  r.user_camera_operator = s("user_camera_operator");
  r.user_unit = s("user_unit");
  r.user_location = s("user_location");
  r.user_scene = s("user_scene");
  r.user_shot = s("user_shot");
  r.user_take = s("user_take");
  r.user_ext_filter_1 = s("user_ext_filter_1");
  r.user_ext_filter_2 = s("user_ext_filter_2");
  r.user_ext_filter_3 = s("user_ext_filter_3");
  r.user_ext_gps = s("user_ext_gps");
  r.user_ext_lut = s("user_ext_lut");
  r.user_ext_proxy = s("user_ext_proxy");
  r.user_ext_tlut = s("user_ext_tlut");
  r.user_ext_upload_service = s("user_ext_upload_service");
  r.external_tally_color = s("external_tally_color");
  r.wav_filename = s("wav_filename");
  r.audio_format = s("audio_format");
  // Unsigned 32-bit integers.
  r.dropped_frame_count = i("dropped_frame_count");
  r.camera_model_id = i("camera_model_id");
  r.sensor_id = i("sensor_id");
  r.iso = i("iso");
  r.image_width = i("image_width");
  r.image_height = i("image_height");
  r.clip_aspect_ratio_numerator = i("clip_aspect_ratio_numerator");
  r.clip_aspect_ratio_denominator = i("clip_aspect_ratio_denominator");
  r.framerate_numerator = i("framerate_numerator");
  r.framerate_denominator = i("framerate_denominator");
  r.record_framerate_numerator = i("record_framerate_numerator");
  r.record_framerate_denominator = i("record_framerate_denominator");
  r.channel_mask = i("channel_mask");
  r.samplerate = i("samplerate");
  // Low bytes.
  r.linked_camera_setup = u8("linked_camera_setup");
  r.sensor_sensitivity_id = u8("sensor_sensitivity_id");
  r.anamorphic_mode = u8("anamorphic_mode");
  r.user_timecode_preference = u8("user_timecode_preference");
  r.genlock_setting = u8("genlock_setting");
  r.jamsync_setting = u8("jamsync_setting");
  r.hdr_mode = u8("hdr_mode");
  r.output_transform = u8("output_transform");
  r.stereo_setup = u8("stereo_setup");
  r.external_tally = u8("external_tally");
  r.phantom_track_count = u8("phantom_track_count");
  r.phantom_track_index = u8("phantom_track_index");
  r.sample_size = u8("sample_size");
  // The byte is read again as a signed number, so 255 becomes -1 and 10 stays 10. It goes through
  // u8 first so that only the low byte takes part.
  if (auto v = u8("monitor_sharpness")) r.monitor_sharpness = static_cast<std::int8_t>(*v);
  // Flags.
  r.sensor_olpf_interchangeable = flag("sensor_olpf_interchangeable");
  r.lut_3d_default_enabled = flag("3d_lut_default_enabled");
  r.cdl_default_enabled = flag("cdl_default_enabled");
  r.flip_horizontal = flag("flip_horizontal");
  r.flip_vertical = flag("flip_vertical");
  r.frame_guide_enabled = flag("frame_guide_enabled");
  // Floats.
  r.white_balance_kelvin = f("white_balance_kelvin");
  r.white_balance_tint = f("white_balance_tint");
  r.shutter_degrees = f("shutter_degrees");
  r.clip_aspect_ratio = f("clip_aspect_ratio");
  r.pixel_aspect_ratio = f("pixel_aspect_ratio");
  r.hdr_stops_over = f("hdr_stops_over");
  r.nd_stops = f("nd_stops");
  r.motion_mount_nd_stops = f("motion_mount_nd_stops");
  r.framerate = wide("framerate");
  r.record_framerate = wide("record_framerate");
  // The numeric code is translated to the enumeration here; a missing key leaves the field empty.
  if (auto u = i("lens_distance_units")) r.lens_distance_units = enums::lens_distance_units_from_code(*u);
  // This number is fetched as text and parsed to 64 bits, since the integer getter yields 32-bit
  // values and about 4.29 seconds of nanoseconds would already exceed them. Text that is not a
  // plain decimal leaves the field empty.
  if (auto gap = s("phantom_track_frame_gap_ns")) r.phantom_track_frame_gap_ns = parse_u64(*gap);
  // The clip's default image-processing settings.
  r.gamma_curve = c.gamma_curve();
  r.color_space = c.color_space();
  r.color_version = c.color_version();
  r.image_pipeline_mode = c.image_pipeline_mode();
  r.output_tone_map = c.output_tone_map();
  r.highlight_roll_off = c.highlight_roll_off();
  r.gamma_curve_label = c.gamma_curve_label();
  r.color_space_label = c.color_space_label();
}

// The counterpart of fill_red_meta_from_sdk for the native reader: it maps the parsed header onto
// the same structure, so users of RedMeta need not know which reader ran. Fields the header does
// not supply keep their defaults.
RedMeta red_meta_from_chunk(const chunk::ChunkMetadata& h) {
  RedMeta r;
  r.clip_uuid = h.clip_uuid;
  r.original_filename = h.filename;
  r.reel_id = h.reel_id;
  r.clip_id = h.clip_id;
  r.media_serial_number = h.media_serial;
  if (h.camera_model_id) r.camera_model_id = *h.camera_model_id;
  r.camera_model = h.camera_model;
  r.camera_pin = h.camera_pin;
  r.camera_id = h.camera_id;
  r.camera_network_name = h.camera_short_model;
  r.camera_position = h.camera_position;
  r.camera_firmware_version = h.camera_firmware_version;
  r.camera_firmware_revision = h.camera_firmware_revision;
  r.sensor_name = h.sensor_name;
  r.sensor_olpf_name = h.sensor_olpf_name;
  r.sensor_olpf_interchangeable = h.sensor_olpf_interchangeable;
  r.iso = h.iso;
  if (h.color_temp) r.white_balance_kelvin = static_cast<float>(*h.color_temp);
  r.white_balance_tint = h.white_balance_tint;
  r.shutter_degrees = h.shutter_degrees;
  // The header holds a number where RedMeta holds text, so it is formatted here; 48 becomes "48".
  if (h.shutter_fraction) r.shutter_fractions = native::shutter_fraction_text(*h.shutter_fraction);
  r.image_width = h.image_width;
  r.image_height = h.image_height;
  r.resolution_format_name = h.resolution_format_name;
  r.clip_aspect_ratio = h.clip_aspect_ratio;
  r.pixel_aspect_ratio = h.pixel_aspect_ratio;
  if (h.anamorphic_mode) r.anamorphic_mode = static_cast<std::uint8_t>(*h.anamorphic_mode);
  if (h.framerate) r.framerate = static_cast<double>(*h.framerate);
  r.framerate_numerator = h.framerate_numerator;
  r.framerate_denominator = h.framerate_denominator;
  if (h.frame_rate_float) r.record_framerate = static_cast<double>(*h.frame_rate_float);
  r.record_framerate_numerator = h.record_framerate_numerator;
  r.record_framerate_denominator = h.record_framerate_denominator;
  // Brand and name pass through lens_text, so a header that says "Unknown" yields no lens at all.
  // The serial number, owner and mount are copied as they are.
  r.lens_brand = native::lens_text(h.lens_brand);
  r.lens_name = native::lens_text(h.lens_name);
  r.lens_serial_number = h.lens_serial_number;
  r.lens_owner = h.lens_owner;
  r.lens_mount = h.lens_mount;
  r.lens_distance_units = h.lens_distance_units;
  // The second copy of the timecode is used only when the first is absent.
  // r3d_read_metadata_native makes the same choice for the general timecode, so change both
  // together or the two will disagree.
  r.start_absolute_timecode = h.start_absolute_timecode ? h.start_absolute_timecode : h.absolute_timecode_dup;
  r.start_edge_timecode = h.start_edge_timecode;
  r.user_timecode_preference = h.user_timecode_preference;
  r.genlock_setting = h.genlock_setting;
  r.jamsync_setting = h.jamsync_setting;
  r.local_date = h.local_date;
  r.local_time = h.local_time;
  r.gmt_date = h.gmt_date;
  r.gmt_time = h.gmt_time;
  r.redcode = h.redcode;
  r.clip_default_color_version = h.color_science_text;
  r.nd_stops = h.nd_stops;
  r.motion_mount_nd_stops = h.nd_stops;
  r.motion_mount_shutter_type = h.motion_mount_shutter_type;
  r.gamma_curve = h.gamma_curve;
  // The header has the numeric code but no label. The label comes from the same table the kit's
  // reader uses, and a code labelled "Unknown" keeps its number while the label stays empty.
  if (h.gamma_curve) r.gamma_curve_label = label_unless_unknown(sdk::clip::gamma_curve_label(*h.gamma_curve));
  r.color_space = h.color_space;
  if (h.color_space) r.color_space_label = label_unless_unknown(sdk::clip::color_space_label(*h.color_space));
  r.color_version = h.color_science_version;
  r.lut_3d = h.lut_filename;
  // These two fields become true or stay empty, never false: without the mark in the header,
  // nothing is claimed about the default.
  if (h.lut_present) r.lut_3d_default_enabled = true;
  if (h.cdl_present) r.cdl_default_enabled = true;
  r.flip_horizontal = h.flip_horizontal;
  r.flip_vertical = h.flip_vertical;
  // A signed value, unlike the other small integers here, so that negative settings survive the
  // narrowing.
  if (h.monitor_sharpness) r.monitor_sharpness = static_cast<std::int8_t>(*h.monitor_sharpness);
  if (h.stereo_setup) r.stereo_setup = static_cast<std::uint8_t>(*h.stereo_setup);
  r.frame_guide_enabled = h.frame_guide_enabled;
  r.user_production_name = h.user_production_name;
  r.user_director = h.user_director;
  r.user_director_of_photography = h.user_director_of_photography;
  r.user_copyright = h.user_copyright;
  r.user_camera_operator = h.user_camera_operator;
  r.user_unit = h.user_unit;
  r.user_location = h.user_location;
  r.user_scene = h.user_scene;
  r.user_take = h.user_take;
  r.wav_filename = h.wav_filename;
  // Stays false until apply_rmd_sidecar has found and parsed a sidecar.
  r.has_rmd = false;
  return r;
}

}  // namespace

// Tries the kit first and falls back to the native reader on any error from it. The native reader
// takes no thumbnail argument, so a result from the fallback has no preview even when one was
// requested.
Result<Metadata> r3d_read_metadata(const std::filesystem::path& path, bool thumbnail, const Kits& kits) {
  auto sdk = r3d_read_metadata_with_sdk(path, thumbnail, kits);
  if (sdk) return sdk;
  MM_WARN(kModTarget, "R3D SDK 读取失败，退到自研解析: {}", sdk.error().display());
  auto native = r3d_read_metadata_native(path);
  if (native) return native;
  MM_WARN(kModTarget, "自研解析同样失败: {}", native.error().display());
  // When both fail, the caller gets the kit's error, the first cause; the native error appears
  // only in the log.
  return fail(sdk.error());
}

// Failing to open the clip is the one error returned from here. Later lookups that find nothing
// just leave their fields empty, so a sparse clip still gives a result.
Result<Metadata> r3d_read_metadata_with_sdk(const std::filesystem::path& path, bool thumbnail, const Kits& kits) {
  sdk::clip::SdkClip clip = TAVRIN_TRY(sdk::clip::SdkClip::open(path, kits));
  Metadata m;
  auto redcode = clip.metadata_string("redcode");
  // Two format names mark a Nikon clip and set the manufacturer below. The codec test is narrower:
  // "N-RAW" gives "Nikon RAW", while "R3D NE" keeps the codec "RED" with the manufacturer "Nikon".
  bool nikon = redcode && (*redcode == "R3D NE" || *redcode == "N-RAW");
  m.general.format = redcode ? *redcode : std::string("R3D");
  if (auto name = clip.metadata_string("original_filename")) m.general.file = *name;
  std::uint64_t frames = clip.frame_count();
  double fps = clip.framerate();
  // Both numbers must be positive, which keeps a zero rate out of the division. For example, 240
  // frames at 24 frames a second last 10000 ms.
  if (frames > 0 && fps > 0) m.general.duration = duration_ms(static_cast<double>(frames), fps);
  // GMT is preferred because it needs no time zone. The local date and time are tried only when
  // the GMT pair gives no usable result.
  m.general.create_time = parse_r3d_datetime(clip.metadata_string("gmt_date"), clip.metadata_string("gmt_time"));
  if (!m.general.create_time)
    m.general.create_time = parse_r3d_datetime(clip.metadata_string("local_date"), clip.metadata_string("local_time"));
  m.video.width = static_cast<std::uint16_t>(clip.width());
  m.video.height = static_cast<std::uint16_t>(clip.height());
  m.video.frame_count = checked::count32(frames);
  m.video.frame_rate = rounded_rate(fps);
  auto camera_model = clip.metadata_string("camera_model");
  // The depth is derived from the format name and the camera model together; either may be absent.
  m.video.bit_depth = r3d_bit_depth(redcode, camera_model);
  m.video.codec = redcode && *redcode == "N-RAW" ? "Nikon RAW" : "RED";
  m.video.gamma = label_unless_unknown(clip.gamma_curve_label());
  m.video.color_gamut = label_unless_unknown(clip.color_space_label());
  metadata::Device& d = m.device_mut();
  d.manufacturer = nikon ? "Nikon" : "RED Digital Cinema";
  d.model = camera_model;
  d.serial_no = clip.metadata_string("camera_pin");
  d.firmware = clip.metadata_string("camera_firmware_version");
  d.lens_model = clip.metadata_string("lens_name");
  d.lens_serial_no = clip.metadata_string("lens_serial_number");

  RedMeta red;
  fill_red_meta_from_sdk(clip, red);
  red.has_rmd = false;
  // The maker block must be in place before apply_rmd_sidecar runs, because that function writes
  // into it and returns without effect when there is none. The local structure is moved from here
  // and must not be used afterwards.
  m.maker = metadata::MakerMeta(metadata::Heap<RedMeta>(std::move(red)));

  // Each set bit stands for one recorded channel: a mask of 5 (binary 101) gives two channels. A
  // missing or zero mask means no sound, and no audio block is created.
  if (auto mask = clip.metadata_int("channel_mask"); mask && *mask != 0) {
    metadata::SoundTrack t;
    t.id = 1;
    t.format = "PCM";
    t.channel_count = static_cast<std::uint32_t>(std::popcount(*mask));
    // A zero rate or sample size counts as not given, so it is left empty instead of being shown
    // as a real value.
    if (auto rate = clip.metadata_int("samplerate"); rate && *rate != 0) t.sample_rate = *rate;
    if (auto bits = clip.metadata_int("sample_size"); bits && *bits != 0) t.bit_depth = static_cast<std::uint16_t>(*bits);
    // The bit rate needs both factors: 2 channels at 48000 Hz and 24 bits give 2304000 bits a
    // second. The first factor is widened to 64 bits so that the whole product is computed in that
    // width.
    if (t.sample_rate && t.bit_depth)
      t.bit_rate = std::uint64_t{t.channel_count} * *t.sample_rate * std::uint64_t{*t.bit_depth};
    auto& a = m.audio_mut();
    a.channels = t.channel_count;
    a.sample_rate = t.sample_rate;
    a.tracks = {t};
  }

  apply_rmd_sidecar(path, m);

  // If this text is missing or does not parse, the timecode stays empty and the first frame may
  // still supply it below.
  if (auto start = clip.metadata_string("start_absolute_timecode")) {
    // The timecode's rate is the clip's as given (to a thousandth), not the header's float.
    if (auto tc = metadata::Timecode::from_string(*start))
      m.timecode = metadata::TimecodeDescription{m.video.frame_rate, tc, {}};
  }

  if (auto frame0 = clip.frame_metadata(0)) {
    auto rec = extract_timed_meta_from_sdk_frame(*frame0);
    // A first-frame record with neither ISO nor aperture is dropped whole, its timecode included.
    if (rec.iso || rec.lens_aperture) {
      std::optional<metadata::Timecode> tc;
      // The timecode has to be taken out before the record is moved into the heap object a few
      // lines down.
      if (rec.absolute_timecode) tc = metadata::Timecode::from_string(*rec.absolute_timecode);
      // The clip's start timecode takes precedence; the frame's own fills in only when the clip
      // gave none. The rate is the clip's in both cases.
      if (!m.timecode && tc) m.timecode = metadata::TimecodeDescription{m.video.frame_rate, tc, {}};
      metadata::TimedMeta t;
      t.timecode = tc;
      t.data = metadata::TimedMetaData(metadata::Heap<metadata::RedTimedMeta>(std::move(rec)));
      m.timed_meta = std::move(t);
    }
  }

  // Extracted only on request, after all the metadata has been collected.
  if (thumbnail) m.thumbnail = clip.extract_thumbnail();
  return m;
}

Result<Metadata> r3d_read_metadata_native(const std::filesystem::path& path) {
  // This reader must outlive the keeping reader, which is built on top of it; declaring it first
  // makes it the last to be destroyed.
  io::FileReader opened = TAVRIN_TRY(io::FileReader::open(path));
  // The header, the frame index and the first frame's metadata are read in several passes: each range is
  // read from the file once.
  io::KeepingReader file(opened);
  return r3d_read_metadata_native(file, path);
}

// Works on any reader, with the path needed only to find the sidecar. An unreadable header ends
// the call with an error, while a missing frame index or first frame merely leaves fields empty.
Result<Metadata> r3d_read_metadata_native(io::Reader& file, const std::filesystem::path& path) {
  chunk::ChunkMetadata h = TAVRIN_TRY(chunk::read_header_metadata(file));
  Metadata m;
  m.general.format = h.redcode ? *h.redcode : std::string("R3D");
  if (h.filename) m.general.file = *h.filename;
  // Takes the header's main rate, then its second one, then 0. The 0 suppresses the duration
  // below.
  float rate = h.framerate ? *h.framerate : h.frame_rate_float ? *h.frame_rate_float : 0.0f;
  double r = rate;
  // The number of entries in the frame index serves as the frame count. A failed index read
  // becomes 0, and then both the count and the duration stay empty.
  std::uint64_t n = chunk::rii_entry_count(file).value_or(0);
  if (n > 0) m.video.frame_count = checked::count32(n);
  if (n > 0 && r > 0) m.general.duration = duration_ms(static_cast<double>(n), r);
  m.general.create_time = parse_r3d_datetime(h.gmt_date, h.gmt_time);
  if (!m.general.create_time) m.general.create_time = parse_r3d_datetime(h.local_date, h.local_time);
  m.video.width = static_cast<std::uint16_t>(h.image_width);
  m.video.height = static_cast<std::uint16_t>(h.image_height);
  m.video.frame_rate = rounded_rate(r);
  m.video.bit_depth = r3d_bit_depth(h.redcode, h.camera_model);
  m.video.codec = h.redcode && *h.redcode == "N-RAW" ? "Nikon RAW" : "RED";
  if (h.color_space) m.video.color_gamut = label_unless_unknown(sdk::clip::color_space_label(*h.color_space));
  if (h.gamma_curve) m.video.gamma = label_unless_unknown(sdk::clip::gamma_curve_label(*h.gamma_curve));
  metadata::Device& d = m.device_mut();
  d.manufacturer = "RED Digital Cinema";
  d.model = h.camera_model;
  d.firmware = h.camera_firmware_version;
  d.serial_no = h.camera_pin;
  // The same filter as in red_meta_from_chunk, so the device and the maker block agree on whether
  // the lens is known.
  d.lens_model = native::lens_text(h.lens_name);
  d.lens_serial_no = h.lens_serial_number;
  m.maker = metadata::MakerMeta(metadata::Heap<RedMeta>(red_meta_from_chunk(h)));

  const auto& start = h.start_absolute_timecode ? h.start_absolute_timecode : h.absolute_timecode_dup;
  if (start) {
    // The timecode's rate is the clip's as given (to a thousandth), not the header's float.
    if (auto tc = metadata::Timecode::from_string(*start))
      m.timecode = metadata::TimecodeDescription{m.video.frame_rate, tc, {}};
  }
  // Two tests are needed: the first for a read that failed, the second for a read that worked but
  // found no record. Neither is an error for the clip.
  if (auto frame0 = chunk::read_frame_metadata(file, 0); frame0 && *frame0) {
    if (auto timed = native_record_to_timed_meta(**frame0)) {
      // Reads the record's timecode before the record is moved into the result just below.
      if (!m.timecode && timed->timecode)
        m.timecode = metadata::TimecodeDescription{m.video.frame_rate, timed->timecode, {}};
      m.timed_meta = std::move(*timed);
    }
  }
  // Runs after the maker block has been set, as it must, since the sidecar is stored inside that
  // block.
  apply_rmd_sidecar(path, m);
  return m;
}

}  // namespace media_metadata::r3d
