// The value formatters of the tag table: the shared ones, the enumerations and the formatters of
// structured values and of the Canon, Fujifilm and Panasonic maker notes. Each writes the bare text of
// a value (units come from the row's template) and accepts every variant and length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "media_metadata/exif/value.hpp"

namespace media_metadata::exif::format {

using value::ExifValue;

// The shortest decimal that reads back as the same double, never with an exponent ("5", "0.1",
// "inf", "-inf", "NaN").
void write_shortest(std::string& out, double x);
// Six places, ties to even, trailing zeros and point removed; "0" for non-finite values and
// magnitudes below 5e-7.
std::string decimal_text(double x);
// "[reserved " + word + " " + the display_default text + "]".
void display_reserved(std::string& out, const ExifValue& v, std::string_view word);
// A Canon exposure value in steps of 1/32, with 12 and 20 standing for thirds.
double canon_ev(std::int16_t v);

// A row of the tag table stores the address of one of these functions, so each has to keep the
// signature of tag::ValueFormatter. With only v to read, a formatter cannot consult sibling
// fields, and the void return leaves the text as the only way to show a malformed value.
// ApertureValue is an APEX number whose f-number is 2^(v/2): 5 stands for about f/5.66.
void display_aperture_value(std::string& out, const ExifValue& v);
// Canon settings held in Short or Long array records arrive already split by
// parse_value_by_tag_auto_increment, one element per field with the element's index as its tag.
// Shifting those indices would pair a setting with another setting's formatter.
void display_canon_aperture(std::string& out, const ExifValue& v);
void display_canon_auto_exposure_bracketing(std::string& out, const ExifValue& v);
void display_canon_auto_iso(std::string& out, const ExifValue& v);
void display_canon_auto_rotate(std::string& out, const ExifValue& v);
void display_canon_battery_type(std::string& out, const ExifValue& v);
void display_canon_bulb_duration(std::string& out, const ExifValue& v);
void display_canon_camera_temperature(std::string& out, const ExifValue& v);
void display_canon_camera_type(std::string& out, const ExifValue& v);
void display_canon_color_matrix(std::string& out, const ExifValue& v);
void display_canon_color_space2(std::string& out, const ExifValue& v);
void display_canon_compression_format(std::string& out, const ExifValue& v);
void display_canon_control_mode(std::string& out, const ExifValue& v);
void display_canon_digital_zoom(std::string& out, const ExifValue& v);
void display_canon_drive_mode(std::string& out, const ExifValue& v);
void display_canon_easy_mode(std::string& out, const ExifValue& v);
// canon_ev counts in steps of 1/32, so 32 is 1 EV and 44, being 32 plus 12, is 1 1/3 and not
// 1.375. It takes a signed 16-bit number while a Short element is unsigned: the pattern 65504
// means -1 EV only once it is read as -32.
void display_canon_exposure_compensation(std::string& out, const ExifValue& v);
void display_canon_exposure_program(std::string& out, const ExifValue& v);
void display_canon_flash_activity(std::string& out, const ExifValue& v);
void display_canon_flash_bias(std::string& out, const ExifValue& v);
void display_canon_flash_details(std::string& out, const ExifValue& v);
void display_canon_flash_mode(std::string& out, const ExifValue& v);
void display_canon_focus_continuous(std::string& out, const ExifValue& v);
void display_canon_focus_distance(std::string& out, const ExifValue& v);
void display_canon_focus_mode(std::string& out, const ExifValue& v);
void display_canon_focus_type(std::string& out, const ExifValue& v);
void display_canon_hdr(std::string& out, const ExifValue& v);
void display_canon_hdr_effect(std::string& out, const ExifValue& v);
void display_canon_image_size(std::string& out, const ExifValue& v);
void display_canon_image_stabilization(std::string& out, const ExifValue& v);
void display_canon_image_unique_id(std::string& out, const ExifValue& v);
void display_canon_iso_setting(std::string& out, const ExifValue& v);
void display_canon_iso_used(std::string& out, const ExifValue& v);
void display_canon_log_setting(std::string& out, const ExifValue& v);
void display_canon_log_version(std::string& out, const ExifValue& v);
void display_canon_macro(std::string& out, const ExifValue& v);
void display_canon_measured_ev(std::string& out, const ExifValue& v);
void display_canon_measured_ev2(std::string& out, const ExifValue& v);
void display_canon_metering_mode(std::string& out, const ExifValue& v);
void display_canon_nd_filter(std::string& out, const ExifValue& v);
void display_canon_off_on(std::string& out, const ExifValue& v);
void display_canon_picture_setting(std::string& out, const ExifValue& v);
void display_canon_picture_style(std::string& out, const ExifValue& v);
void display_canon_processing_sharpness(std::string& out, const ExifValue& v);
void display_canon_quality(std::string& out, const ExifValue& v);
void display_canon_record_mode(std::string& out, const ExifValue& v);
void display_canon_rf_lens_type(std::string& out, const ExifValue& v);
void display_canon_selftimer(std::string& out, const ExifValue& v);
void display_canon_sharpness_frequency(std::string& out, const ExifValue& v);
void display_canon_shutter_mode(std::string& out, const ExifValue& v);
void display_canon_slow_shutter(std::string& out, const ExifValue& v);
void display_canon_subject_distance(std::string& out, const ExifValue& v);
void display_canon_target_exposure_time(std::string& out, const ExifValue& v);
void display_canon_tone_curve(std::string& out, const ExifValue& v);
void display_canon_white_balance(std::string& out, const ExifValue& v);
// The codes are sparse, 1 for sRGB and 65535 for uncalibrated, so they cannot index a dense table
// of names.
void display_color_space(std::string& out, const ExifValue& v);
// Four Undefined bytes in channel order, with 1 to 3 for Y, Cb and Cr, 4 to 6 for R, G and B, and
// 0 for an unused place: 1, 2, 3, 0 is YCbCr. iter_uint gives none for Undefined, so the bytes are
// reached through the variant itself.
void display_components_configuration(std::string& out, const ExifValue& v);
void display_composite_image(std::string& out, const ExifValue& v);
// A pair of numbers, first the source images captured and then those used in the result, so the
// order of the two elements matters.
void display_composite_image_count(std::string& out, const ExifValue& v);
void display_compression(std::string& out, const ExifValue& v);
// Contrast and sharpness share their codes, 0 normal, 1 soft and 2 hard, whereas 1 and 2 mean low
// and high for saturation; the three formatters are therefore not interchangeable.
void display_contrast(std::string& out, const ExifValue& v);
void display_custom_rendered(std::string& out, const ExifValue& v);
// Exif writes the date with colons too, as in "2024:05:01 10:20:30", and allows blanks in place of
// unknown digits, so a well-formed field need not hold a real date.
void display_datetime(std::string& out, const ExifValue& v);
// A URational or SRational can carry a zero denominator, which is even its default, so a quotient
// may be infinite or NaN. decimal_text turns such a result into "0", while write_shortest spells
// it out.
void display_decimal(std::string& out, const ExifValue& v);
// The fallback for tags without a row, in display_value and display_value_unit alike, and also the
// text embedded by display_reserved. A change of wording here therefore shows in unlisted tags and
// in reserved codes of listed ones.
void display_default(std::string& out, const ExifValue& v);
// A numerator of 0 means that digital zoom was not used, so 0/1 is not a ratio of zero.
void display_digital_zoom_ratio(std::string& out, const ExifValue& v);
void display_dng_version(std::string& out, const ExifValue& v);
// Four ASCII digits in an Undefined value without a terminating NUL: the bytes of "0232" stand for
// version 2.32. The length has to come from the value's size.
void display_exif_version(std::string& out, const ExifValue& v);
void display_exposure_mode(std::string& out, const ExifValue& v);
void display_exposure_program(std::string& out, const ExifValue& v);
// The value is in seconds, commonly a fraction such as 1/250. The unit belongs to the row's
// template, and writing it here as well would double it.
void display_exposure_time(std::string& out, const ExifValue& v);
// A single Undefined byte, where 3 marks a digital still camera; first_uint does not cover that
// variant.
void display_file_source(std::string& out, const ExifValue& v);
// A bit field and not a list of codes: bit 0 says the flash fired, bits 1 and 2 hold the return
// light, bits 3 and 4 the mode, bit 5 the absence of a flash and bit 6 red-eye reduction. The
// value 25 is 16 + 8 + 1, fired in auto mode.
void display_flash(std::string& out, const ExifValue& v);
// Zero means the equivalent focal length is unknown, not a length of 0.
void display_focal_length_35mm(std::string& out, const ExifValue& v);
// iter_uint reads Byte, Short and Long alike, so a code fetched through it does not depend on the
// width the camera wrote; signed variants give none. The view it returns points into v and must
// not outlive it.
void display_fuji_blur_warning(std::string& out, const ExifValue& v);
void display_fuji_continuous(std::string& out, const ExifValue& v);
void display_fuji_exposure_warning(std::string& out, const ExifValue& v);
void display_fuji_film_mode(std::string& out, const ExifValue& v);
void display_fuji_flash_mode(std::string& out, const ExifValue& v);
void display_fuji_focus_mode(std::string& out, const ExifValue& v);
void display_fuji_focus_warning(std::string& out, const ExifValue& v);
void display_fuji_full_hd_high_speed_rec(std::string& out, const ExifValue& v);
void display_fuji_grain_effect_roughness(std::string& out, const ExifValue& v);
void display_fuji_high_iso_noise_reduction(std::string& out, const ExifValue& v);
void display_fuji_image_stabilization(std::string& out, const ExifValue& v);
void display_fuji_peripheral_lighting(std::string& out, const ExifValue& v);
void display_fuji_picture_mode(std::string& out, const ExifValue& v);
void display_fuji_saturation(std::string& out, const ExifValue& v);
void display_fuji_sharpness(std::string& out, const ExifValue& v);
void display_fuji_slow_sync(std::string& out, const ExifValue& v);
void display_fuji_tone(std::string& out, const ExifValue& v);
void display_fuji_video_compression(std::string& out, const ExifValue& v);
void display_fuji_video_recording_mode(std::string& out, const ExifValue& v);
void display_fuji_white_balance(std::string& out, const ExifValue& v);
void display_gain_control(std::string& out, const ExifValue& v);
// Unlike the other GPS references this is a number and not a letter: 0 is above sea level and 1
// below. The altitude itself is unsigned, so the sign is found only here.
void display_gps_altitude_ref(std::string& out, const ExifValue& v);
void display_gps_coordinate(std::string& out, const ExifValue& v);
void display_gps_date(std::string& out, const ExifValue& v);
void display_gps_differential(std::string& out, const ExifValue& v);
// M means magnetic north here but miles in the distance and speed references, so the letters
// cannot share one table.
void display_gps_direction_ref(std::string& out, const ExifValue& v);
void display_gps_distance_ref(std::string& out, const ExifValue& v);
// The mode is an ASCII digit, "2" or "3" for the number of dimensions, so it is compared as text
// and not through first_uint.
void display_gps_measure_mode(std::string& out, const ExifValue& v);
void display_gps_ref_letter(std::string& out, const ExifValue& v);
// N stands for knots here and for nautical miles in the distance reference.
void display_gps_speed_ref(std::string& out, const ExifValue& v);
void display_gps_status(std::string& out, const ExifValue& v);
// Three rationals for hours, minutes and seconds in UTC, so the seconds may have a fraction; the
// date is a separate tag.
void display_gps_time(std::string& out, const ExifValue& v);
void display_gps_version(std::string& out, const ExifValue& v);
void display_interop_version(std::string& out, const ExifValue& v);
// Four rationals in fixed order: shortest and longest focal length, then the smallest f-number at
// each. An unknown f-number is stored as 0/0, which must not be divided.
void display_lens_specification(std::string& out, const ExifValue& v);
void display_light_source(std::string& out, const ExifValue& v);
void display_measured_value(std::string& out, const ExifValue& v);
void display_metering_mode(std::string& out, const ExifValue& v);
// DNG stores opcode lists in big-endian order whatever the file's own byte order, which suits a
// formatter that is not told that order.
void display_opcode_list(std::string& out, const ExifValue& v);
void display_orientation(std::string& out, const ExifValue& v);
void display_panasonic_af_mode(std::string& out, const ExifValue& v);
void display_panasonic_af_subject_detection(std::string& out, const ExifValue& v);
void display_panasonic_bracket_settings(std::string& out, const ExifValue& v);
void display_panasonic_burst_mode(std::string& out, const ExifValue& v);
void display_panasonic_camera_orientation(std::string& out, const ExifValue& v);
void display_panasonic_clear_retouch(std::string& out, const ExifValue& v);
void display_panasonic_clear_retouch_value(std::string& out, const ExifValue& v);
void display_panasonic_color_effect(std::string& out, const ExifValue& v);
void display_panasonic_contrast(std::string& out, const ExifValue& v);
void display_panasonic_dark_focus_environment(std::string& out, const ExifValue& v);
void display_panasonic_diffraction_correction(std::string& out, const ExifValue& v);
void display_panasonic_dynamic_range_boost(std::string& out, const ExifValue& v);
void display_panasonic_film_mode(std::string& out, const ExifValue& v);
void display_panasonic_filter_effect(std::string& out, const ExifValue& v);
void display_panasonic_firmware_version(std::string& out, const ExifValue& v);
void display_panasonic_flash_curtain(std::string& out, const ExifValue& v);
void display_panasonic_focus_bracket(std::string& out, const ExifValue& v);
void display_panasonic_focus_mode(std::string& out, const ExifValue& v);
void display_panasonic_hdr(std::string& out, const ExifValue& v);
void display_panasonic_highlight_warning(std::string& out, const ExifValue& v);
void display_panasonic_image_stabilization(std::string& out, const ExifValue& v);
void display_panasonic_intelligent_drange(std::string& out, const ExifValue& v);
void display_panasonic_jpeg_quality(std::string& out, const ExifValue& v);
void display_panasonic_long_exposure_nr_used(std::string& out, const ExifValue& v);
void display_panasonic_long_shutter_noise_reduction(std::string& out, const ExifValue& v);
void display_panasonic_macro(std::string& out, const ExifValue& v);
void display_panasonic_monochrome_filter_effect(std::string& out, const ExifValue& v);
void display_panasonic_monochrome_grain_effect(std::string& out, const ExifValue& v);
void display_panasonic_multi_exposure(std::string& out, const ExifValue& v);
void display_panasonic_noise_reduction(std::string& out, const ExifValue& v);
void display_panasonic_photo_style(std::string& out, const ExifValue& v);
// If the angle arrives as a Short, a negative one appears as a large number: 65526 is the bit
// pattern of -10.
void display_panasonic_pitch_angle(std::string& out, const ExifValue& v);
void display_panasonic_post_focus_merging(std::string& out, const ExifValue& v);
void display_panasonic_red_eye_removal(std::string& out, const ExifValue& v);
void display_panasonic_roll_angle(std::string& out, const ExifValue& v);
void display_panasonic_rotation(std::string& out, const ExifValue& v);
void display_panasonic_scene_mode(std::string& out, const ExifValue& v);
void display_panasonic_sensor_type(std::string& out, const ExifValue& v);
void display_panasonic_shading_compensation(std::string& out, const ExifValue& v);
void display_panasonic_shooting_mode(std::string& out, const ExifValue& v);
void display_panasonic_shutter_type(std::string& out, const ExifValue& v);
void display_panasonic_sweep_panorama_direction(std::string& out, const ExifValue& v);
void display_panasonic_time_since_power_on(std::string& out, const ExifValue& v);
void display_panasonic_timer_recording(std::string& out, const ExifValue& v);
void display_panasonic_touch_ae(std::string& out, const ExifValue& v);
void display_panasonic_video_burst_mode(std::string& out, const ExifValue& v);
void display_panasonic_video_preburst(std::string& out, const ExifValue& v);
void display_panasonic_white_balance(std::string& out, const ExifValue& v);
void display_photometric_interpretation(std::string& out, const ExifValue& v);
void display_planar_configuration(std::string& out, const ExifValue& v);
void display_resolution_unit(std::string& out, const ExifValue& v);
void display_saturation(std::string& out, const ExifValue& v);
void display_scene_capture_type(std::string& out, const ExifValue& v);
void display_scene_type(std::string& out, const ExifValue& v);
void display_sensing_method(std::string& out, const ExifValue& v);
void display_sensitivity_type(std::string& out, const ExifValue& v);
void display_sharpness(std::string& out, const ExifValue& v);
// The element count selects the meaning: 2 is a point, 3 a circle with its diameter, and 4 a
// rectangle with width and height.
void display_subject_area(std::string& out, const ExifValue& v);
// Two numerators are markers and not distances: 0 is unknown and 4294967295 is infinity.
void display_subject_distance(std::string& out, const ExifValue& v);
void display_subject_distance_range(std::string& out, const ExifValue& v);
// An Ascii value is a vector of strings, so it can be empty or hold several texts.
void display_text(std::string& out, const ExifValue& v);
void display_time_codes(std::string& out, const ExifValue& v);
// The first 8 bytes name the character code and the comment follows them, so a value of 8 bytes or
// fewer has no text.
void display_user_comment(std::string& out, const ExifValue& v);
void display_white_balance(std::string& out, const ExifValue& v);
void display_xmp(std::string& out, const ExifValue& v);
void display_ycbcr_positioning(std::string& out, const ExifValue& v);
// Horizontal and then vertical factor: 2, 1 is 4:2:2 and 2, 2 is 4:2:0.
void display_ycbcr_subsampling(std::string& out, const ExifValue& v);

}  // namespace media_metadata::exif::format
