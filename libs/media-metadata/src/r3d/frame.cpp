// Per-frame RED records: from the kit's frame metadata and from the native reader's frame records.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/r3d/sdk/clip.hpp"
#include "native.hpp"

namespace media_metadata::r3d {

using metadata::RedTimedMeta;
using metadata::TimedMeta;

namespace {

// Halves away from zero, saturating at the ends of the unsigned 32-bit range.
std::uint32_t round_u32(double v) {
  // NaN needs its own test, since v <= 0 is false for it.
  if (std::isnan(v) || v <= 0) return 0;
  double r = std::round(v);
  // Checked before the cast, because converting a double beyond the range is undefined. Infinity
  // also ends here.
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// x * 65535 truncated toward zero, negative and NaN giving 0, limited to 65535.
std::uint16_t guide_x(float x) {
  // 0.25 gives 16383.75, stored as 16383.
  float v = x * 65535.0f;
  // Written as a negation so that NaN gives 0 as well.
  if (!(v > 0)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(v);
}

// Decides whether a record is worth keeping: one of these four values is enough, while a record
// with only, say, a timecode or a lens name is dropped. The tests ask whether a value is present,
// so an ISO of 0 still counts.
bool has_frame_values(const RedTimedMeta& r) {
  return r.iso || r.lens_aperture || r.lens_focal_length || r.camera_acceleration;
}

std::optional<TimedMeta> to_timed_meta(RedTimedMeta r) {
  if (!has_frame_values(r)) return std::nullopt;
  TimedMeta t;
  // The timecode has to be parsed before r is moved into the data below.
  if (r.absolute_timecode) t.timecode = metadata::Timecode::from_string(*r.absolute_timecode);
  t.data = metadata::TimedMetaData(metadata::Heap<RedTimedMeta>(std::move(r)));
  return t;
}

}  // namespace

// Copies the kit's frame values, looked up by key, into the common record. A missing key leaves
// its field empty. The filter for empty frames is not applied here but in to_timed_meta, so this
// function returns a record in every case.
RedTimedMeta extract_timed_meta_from_sdk_frame(const sdk::clip::SdkFrameMetadata& f) {
  RedTimedMeta r;
  auto i = [&](const char* k) { return f.int_value(k); };
  auto fl = [&](const char* k) { return f.float_value(k); };
  auto s = [&](const char* k) { return f.string(k); };
  // Keeps the low eight bits only, so 258 becomes 2. Fields using it are small codes.
  auto low8 = [&](const char* k) -> std::optional<std::uint8_t> {
    if (auto v = i(k)) return static_cast<std::uint8_t>(*v & 0xFF);
    return std::nullopt;
  };
  // Keeps "absent" apart from "off": a missing key gives none, a stored 0 gives false.
  auto flag = [&](const char* k) -> std::optional<bool> {
    if (auto v = i(k)) return *v != 0;
    return std::nullopt;
  };
  r.iso = i("iso");
  if (auto v = i("iso_calibration_version")) r.iso_calibration_version = static_cast<float>(*v);
  r.white_balance_kelvin = fl("white_balance_kelvin");
  r.white_balance_tint = fl("white_balance_tint");
  r.exposure_compensation = fl("exposure_compensation");
  // The value is in microseconds. 20833 gives 20.833 ms, and 1000000 / 20833 is about 48.0, so the
  // text is "1/48". Without the key both fields stay empty.
  if (auto us = i("exposure_time")) {
    r.shutter_ms = static_cast<float>(*us) / 1000.0f;
    float per_second = 1000000.0f / static_cast<float>(*us);
    r.shutter_fraction = fmt::format("1/{}", round_u32(per_second));
  }
  r.shutter_fractions = s("shutter_fractions");
  r.shutter_degrees = fl("shutter_degrees");
  r.shutter_phase_offset = fl("shutter_phase_offset");
  r.frame_rate_float = fl("framerate");
  r.record_framerate = fl("record_framerate");
  r.record_framerate_numerator = i("record_framerate_numerator");
  r.record_framerate_denominator = i("record_framerate_denominator");
  // The integer holds tenths, so 28 becomes 2.8. Values from 65535 up leave the aperture empty,
  // which also keeps them from passing the has_frame_values test.
  if (auto a = i("lens_aperture"); a && *a < 65535) r.lens_aperture = static_cast<float>(*a) / 10.0f;
  r.lens_aperture_label = s("lens_aperture_label");
  r.lens_aperture_units = s("lens_aperture_units");
  r.lens_focal_length = fl("lens_focal_length");
  r.lens_focal_length_micrometers = i("lens_focal_length_micrometers");
  r.lens_focus_distance = fl("lens_focus_distance");
  r.lens_focus_near = fl("lens_focus_distance_near");
  r.lens_focus_far = fl("lens_focus_distance_far");
  r.lens_hyperfocal_distance = fl("lens_hyperfocal_distance");
  r.lens_brand = s("lens_brand");
  r.lens_name = s("lens_name");
  // Passes the whole integer instead of its low byte, so an out-of-range code gives none.
  if (auto u = i("lens_distance_units")) r.lens_distance_units = enums::lens_distance_units_from_code(*u);
  r.lens_serial_number = s("lens_serial_number");
  r.lens_owner = s("lens_owner");
  r.lens_cooke_i_dynamic = s("lens_cooke_i_dynamic");
  r.saturation = fl("saturation");
  r.brightness = fl("brightness");
  r.contrast = fl("contrast");
  r.digital_gain_red = fl("digital_gain_red");
  r.digital_gain_green = fl("digital_gain_green");
  r.digital_gain_blue = fl("digital_gain_blue");
  r.drx = fl("drx");
  r.exposure_adjust = fl("exposure_adjust");
  r.shadow = fl("shadow");
  r.user_curve_black_x = fl("user_curve_black_x");
  r.user_curve_black_y = fl("user_curve_black_y");
  r.user_curve_low_x = fl("user_curve_low_x");
  r.user_curve_low_y = fl("user_curve_low_y");
  r.user_curve_mid_x = fl("user_curve_mid_x");
  r.user_curve_mid_y = fl("user_curve_mid_y");
  r.user_curve_high_x = fl("user_curve_high_x");
  r.user_curve_high_y = fl("user_curve_high_y");
  r.user_curve_white_x = fl("user_curve_white_x");
  r.user_curve_white_y = fl("user_curve_white_y");
  r.frame_guide_enabled = flag("frame_guide_enabled");
  // Only the left edge of the guide is carried over, as a 16-bit fraction of the width.
  if (auto x = fl("frame_guide_topleft_x")) r.user_action_guide_topleft_x = guide_x(*x);
  if (auto v = low8("anamorphic_mode")) r.anamorphic_mode = enums::anamorphic_mode_from_code(*v);
  if (auto v = low8("stereo_setup")) r.stereo_setup = enums::stereo_setup_from_code(*v);
  r.flip_horizontal = flag("flip_horizontal");
  r.flip_vertical = flag("flip_vertical");
  // The low byte is reinterpreted as signed: 255 becomes -1.
  if (auto v = low8("monitor_sharpness")) r.monitor_sharpness = static_cast<std::int8_t>(*v);
  {
    auto x = fl("camera_acceleration_x"), y = fl("camera_acceleration_y"), z = fl("camera_acceleration_z");
    // A vector is stored only when all three axes are present. The optionals are tested, not the
    // numbers, so an axis of 0 is valid.
    if (x && y && z) r.camera_acceleration = chunk::CameraAcceleration{*x, *y, *z};
  }
  {
    auto x = fl("camera_rotation_x"), y = fl("camera_rotation_y"), z = fl("camera_rotation_z");
    if (x && y && z) r.camera_rotation = chunk::CameraRotation{*x, *y, *z};
  }
  r.hdr_mode = low8("hdr_mode");
  r.hdr_stops_over = fl("hdr_stops_over");
  r.nd_stops = fl("nd_stops");
  r.motion_mount_nd_stops = fl("motion_mount_nd_stops");
  r.redcode = s("redcode");
  r.lut_3d = s("3d_lut");
  r.flut_control = fl("flut_control");
  // This is the field to_timed_meta parses into the sample's timecode; start_absolute_timecode
  // below is only carried along.
  r.absolute_timecode = s("frame_absolute_timecode");
  r.frame_edge_timecode = s("frame_edge_timecode");
  r.frame_ptp_timestamp = s("frame_ptp_timestamp");
  r.frame_timestamp = s("frame_timestamp");
  r.start_absolute_timecode = s("start_absolute_timecode");
  r.start_edge_timecode = s("start_edge_timecode");
  r.user_timecode_preference = low8("user_timecode_preference");
  r.genlock_setting = low8("genlock_setting");
  r.jamsync_setting = low8("jamsync_setting");
  r.local_date = s("local_date");
  r.local_time = s("local_time");
  r.gmt_date = s("gmt_date");
  r.gmt_time = s("gmt_time");
  r.reel_id = s("reel_id");
  r.clip_id = s("clip_id");
  r.media_serial_number = s("media_serial_number");
  r.wav_filename = s("wav_filename");
  r.camera_model = s("camera_model");
  r.camera_network_name = s("camera_network_name");
  r.camera_id = s("camera_id");
  r.camera_position = s("camera_position");
  r.camera_firmware_version = s("camera_firmware_version");
  r.camera_firmware_revision = s("camera_firmware_revision");
  r.sensor_name = s("sensor_name");
  r.sensor_olpf_name = s("sensor_olpf_name");
  r.sensor_olpf_interchangeable = flag("sensor_olpf_interchangeable");
  r.resolution_format_name = s("resolution_format_name");
  r.user_production_name = s("user_production_name");
  r.user_director = s("user_director");
  r.user_director_of_photography = s("user_director_of_photography");
  r.user_copyright = s("user_copyright");
  r.user_unit = s("user_unit");
  r.user_location = s("user_location");
  r.user_camera_operator = s("user_camera_operator");
  r.user_scene = s("user_scene");
  r.user_shot = s("user_shot");
  r.user_take = s("user_take");
  r.motion_mount_shutter_type = s("motion_mount_shutter_type");
  r.clip_default_color_version = s("clip_default_color_version");
  return r;
}

// Gives none for a frame without ISO, aperture, focal length or acceleration.
std::optional<TimedMeta> sdk_frame_to_timed_meta(const sdk::clip::SdkFrameMetadata& frame) {
  return to_timed_meta(extract_timed_meta_from_sdk_frame(frame));
}

// Fills the same record as the kit path, but from the ChunkMetadata that chunk.cpp decodes, and
// ends in the same filter. Units are converted here and absent values stay absent.
std::optional<TimedMeta> native_record_to_timed_meta(const chunk::ChunkMetadata& m) {
  RedTimedMeta r;
  auto positive = [](const std::optional<float>& v) -> std::optional<float> {
    // Drops zero, negative and NaN lens values. Without this an aperture of 0 would count as a
    // frame value in has_frame_values and keep an otherwise empty record.
    if (v && *v > 0) return v;
    return std::nullopt;
  };
  r.iso = m.iso;
  if (m.color_temp) r.white_balance_kelvin = static_cast<float>(*m.color_temp);
  r.white_balance_tint = m.white_balance_tint;
  r.exposure_compensation = m.exposure_compensation;
  // Microseconds to milliseconds: 20833 becomes 20.833.
  if (m.exposure_time_us) r.shutter_ms = static_cast<float>(*m.exposure_time_us) / 1000.0f;
  if (m.shutter_fraction) {
    // shutter_fraction already holds the number under the line, so 47.952 is rounded to "1/48"
    // here, while the text in shutter_fractions is made from the unrounded value.
    r.shutter_fraction = fmt::format("1/{}", round_u32(*m.shutter_fraction));
    r.shutter_fractions = native::shutter_fraction_text(*m.shutter_fraction);
  }
  r.shutter_degrees = m.shutter_degrees;
  r.frame_rate_float = m.frame_rate_float;
  // The decoded frame rate fills both rate fields.
  r.record_framerate = m.frame_rate_float;
  r.lens_aperture = positive(m.lens_aperture);
  r.lens_focal_length = positive(m.lens_focal_length);
  r.lens_focus_distance = positive(m.lens_focus_distance);
  r.lens_focus_near = positive(m.lens_focus_near);
  r.lens_focus_far = positive(m.lens_focus_far);
  r.lens_brand = native::lens_text(m.lens_brand);
  r.lens_name = native::lens_text(m.lens_name);
  r.lens_distance_units = m.lens_distance_units;
  r.lens_serial_number = m.lens_serial_number;
  r.lens_owner = m.lens_owner;
  r.saturation = m.saturation;
  r.brightness = m.brightness;
  r.contrast = m.contrast;
  if (m.digital_gain_rgb) {
    r.digital_gain_red = std::get<0>(*m.digital_gain_rgb);
    r.digital_gain_green = std::get<1>(*m.digital_gain_rgb);
    r.digital_gain_blue = std::get<2>(*m.digital_gain_rgb);
  }
  r.exposure_adjust = m.exposure_adjust;
  r.shadow = m.shadow;
  // Binds a reference to the optional and tests it in one step. The curve is stored twice, whole
  // and point by point; the kit path fills only the separate points.
  if (const auto& c = m.user_curve_data) {
    r.user_curve = *c;
    r.user_curve_black_x = c->black_x;
    r.user_curve_black_y = c->black_y;
    r.user_curve_low_x = c->low_x;
    r.user_curve_low_y = c->low_y;
    r.user_curve_mid_x = c->mid_x;
    r.user_curve_mid_y = c->mid_y;
    r.user_curve_high_x = c->high_x;
    r.user_curve_high_y = c->high_y;
    r.user_curve_white_x = c->white_x;
    r.user_curve_white_y = c->white_y;
  }
  r.frame_guide_enabled = m.frame_guide_enabled;
  // Element 0 is the left edge, which decode_rect has already divided by the picture width.
  if (m.frame_guide_rect) r.user_action_guide_topleft_x = guide_x(std::get<0>(*m.frame_guide_rect));
  r.anamorphic_mode = m.anamorphic_mode;
  r.stereo_setup = m.stereo_setup;
  r.flip_horizontal = m.flip_horizontal;
  r.flip_vertical = m.flip_vertical;
  // The decoder stores the raw byte; the cast gives it its sign, so 0xFF becomes -1.
  if (m.monitor_sharpness) r.monitor_sharpness = static_cast<std::int8_t>(*m.monitor_sharpness);
  r.camera_acceleration = m.camera_acceleration;
  r.camera_rotation = m.camera_rotation;
  r.nd_stops = m.nd_stops;
  // One decoded value serves both ND fields.
  r.motion_mount_nd_stops = m.nd_stops;
  // The duplicate timecode entry is preferred and the start timecode is the fallback. Whichever is
  // chosen becomes the sample's timecode in to_timed_meta.
  r.absolute_timecode = m.absolute_timecode_dup ? m.absolute_timecode_dup : m.start_absolute_timecode;
  r.frame_edge_timecode = m.start_edge_timecode;
  if (m.frame_timestamp) r.frame_timestamp = std::to_string(*m.frame_timestamp);
  r.start_absolute_timecode = m.start_absolute_timecode;
  return to_timed_meta(std::move(r));
}

}  // namespace media_metadata::r3d
