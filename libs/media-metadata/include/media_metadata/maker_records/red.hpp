// RED's records: the per-frame record, the clip record and the RMD sidecar tree of R3D clips.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/record_decl.hpp"

namespace media_metadata::r3d::enums {

// The values are the codes stored by the camera, so they must not be renumbered or reordered. Code
// 2 stands for Ratio2_0x, and the number is not the ratio itself.
enum class AnamorphicMode : std::uint8_t { None = 0, Ratio1_3x = 1, Ratio2_0x = 2, Ratio2_4x = 3 };
// Code 1 is SideBySide and code 2 OverUnder. The explicit values keep that mapping fixed even if
// the enumerators are moved around.
enum class StereoSetup : std::uint8_t { None = 0, SideBySide = 1, OverUnder = 2, Anaglyph = 3 };
// Two enumerators, with Metric at zero. A value-initialised LensDistanceUnits therefore reads as
// Metric, so unknown units need an empty optional and not a default value.
enum class LensDistanceUnits : std::uint8_t { Metric = 0, Imperial = 1 };

// RED's integer codes: 0 to 3 name a value, anything else none.
std::optional<AnamorphicMode> anamorphic_mode_from_code(std::uint8_t code);
// The parameter is eight bits wide, so a wider argument is cut down before the function sees it:
// 257 would arrive as 1 and look like SideBySide. Check the range of larger integers before the
// call.
std::optional<StereoSetup> stereo_setup_from_code(std::uint8_t code);
// Takes a 64-bit code, so a wide value arrives whole. With a uint8_t parameter 256 would turn into
// 0 and pass for Metric.
std::optional<LensDistanceUnits> lens_distance_units_from_code(std::int64_t code);

// Module label shared by the three enums below; here it matches the C++ namespace.
constexpr const char* kEnums = "media_metadata::r3d::enums";
// The variants are listed in a different order from their codes, Ratio2_0x before Ratio1_3x. A
// position in this list is therefore not a code: position 1 is Ratio2_0x, whose code is 2.
TAVRIN_ENUM(AnamorphicMode, kEnums, " Anamorphic Desqueeze Mode\n\n Desqueeze ratio for anamorphic lenses (Tag 0x3C)",
            TAVRIN_VARIANT(None, "None"), TAVRIN_VARIANT(Ratio2_0x, "Ratio2_0x"), TAVRIN_VARIANT(Ratio1_3x, "Ratio1_3x"),
            TAVRIN_VARIANT(Ratio2_4x, "Ratio2_4x"));
// The order differs from the codes here too: OverUnder, code 2, stands before SideBySide, code 1.
// Use the enumerator or its text to identify a variant, not its place in the list.
TAVRIN_ENUM(StereoSetup, kEnums, " 3D Stereo Configuration\n\n Stereoscopic 3D setup mode (Tag 0x5D)",
            TAVRIN_VARIANT(None, "None"), TAVRIN_VARIANT(OverUnder, "OverUnder"),
            TAVRIN_VARIANT(SideBySide, "SideBySide"), TAVRIN_VARIANT(Anaglyph, "Anaglyph"));
TAVRIN_ENUM(LensDistanceUnits, kEnums,
            " Lens Distance Units\n\n Units used for lens focus distance measurements\n SDK Definition: 0 = Metric, 1 = Imperial",
            TAVRIN_VARIANT(Metric, "Metric"), TAVRIN_VARIANT(Imperial, "Imperial"));

}  // namespace media_metadata::r3d::enums

namespace media_metadata::r3d::chunk {

// Five points with an x and a y each, ten floats in all. They are plain floats that start at 0, so
// inside an existing curve an unset coordinate looks the same as a real 0; absence can be told
// only by the optional around the whole curve.
struct UserCurve {
  float black_x = 0, black_y = 0, low_x = 0, low_y = 0, mid_x = 0, mid_y = 0, high_x = 0, high_y = 0, white_x = 0,
        white_y = 0;
};
// Has the same shape as CameraRotation but is a type of its own, so the compiler rejects a mix-up
// of acceleration and rotation.
struct CameraAcceleration {
  float x = 0, y = 0, z = 0;
};
// Three plain floats without a presence flag per axis: the reading exists as a whole or not at
// all, and an axis at 0 is an ordinary value.
struct CameraRotation {
  float x = 0, y = 0, z = 0;
};

constexpr const char* kChunk = "media_metadata::r3d::chunk";
// The field names become part of the described record, so renaming a member of the struct also
// renames it for whoever consumes the output.
TAVRIN_RECORD(UserCurve, kChunk,
              " User tone curve control points\n Defines 9 control points for tone mapping: black, low, mid, high, white (each with x,y)\n Used for post-processing color grading",
              TAVRIN_FIELD(black_x), TAVRIN_FIELD(black_y), TAVRIN_FIELD(low_x),
              TAVRIN_FIELD(low_y), TAVRIN_FIELD(mid_x), TAVRIN_FIELD(mid_y),
              TAVRIN_FIELD(high_x), TAVRIN_FIELD(high_y), TAVRIN_FIELD(white_x),
              TAVRIN_FIELD(white_y));
TAVRIN_RECORD(CameraAcceleration, kChunk, " IMU accelerometer data (in g-force)\n Measured from camera's internal motion sensor",
              TAVRIN_FIELD(x), TAVRIN_FIELD(y), TAVRIN_FIELD(z));
TAVRIN_RECORD(CameraRotation, kChunk, " IMU gyroscope data (in degrees)\n Measured from camera's internal rotation sensor",
              TAVRIN_FIELD(x), TAVRIN_FIELD(y), TAVRIN_FIELD(z));

}  // namespace media_metadata::r3d::chunk

namespace media_metadata::r3d::rmd {

// Has the layout of UserCurve, but its second and fourth points are called toe and knee instead of
// low and high. The two are unrelated types, so copying one into the other has to be written out
// point by point.
struct RmdCurve {
  float black_x = 0, black_y = 0, toe_x = 0, toe_y = 0, mid_x = 0, mid_y = 0, knee_x = 0, knee_y = 0, white_x = 0,
        white_y = 0;
};

// Holds the grading stored in the sidecar, apart from the values the camera recorded. iso,
// saturation or contrast can therefore differ from the fields of the same name in RedMeta and
// RedTimedMeta, and neither set overwrites the other here.
struct RmdColorGrading {
  std::optional<std::uint32_t> iso;
  // A float, as is white_balance_kelvin in the camera records, so the two can be compared without
  // conversion. Compare with a tolerance, since either may have gone through text.
  std::optional<float> kelvin;
  std::optional<float> tint;
  std::optional<float> saturation;
  std::optional<float> brightness;
  std::optional<float> contrast;
  std::optional<float> exposure_compensation;
  std::optional<float> tone_gamma;
  std::optional<float> shadow;
  // Colour and gamma space are free text here, while RedMeta holds a numeric color_space beside
  // its label. Matching the two sources means comparing with the label and not with the number.
  std::optional<std::string> color_space;
  std::optional<std::string> gamma_space;
  // sharpness, denoise and detail are signed whole numbers; the type sets no range, so a consumer
  // has to cope with negative values as well.
  std::optional<std::int32_t> sharpness;
  std::optional<std::int32_t> denoise;
  std::optional<std::int32_t> detail;
  // An optional bool has three states. Testing the optional itself asks whether the value is
  // present, not whether it is true: a stored false still passes a bare if. Compare with true or
  // use value_or(false).
  std::optional<bool> deb;
  std::optional<std::uint32_t> black_level;
  std::optional<std::uint32_t> white_level;
  std::optional<float> drx;
  std::optional<float> flut;
  // The three channels travel together in one optional tuple, so a lift with just a red part
  // cannot be expressed. Elements are reached by position, red first as the name says, and
  // swapping two of them compiles without complaint.
  std::optional<std::tuple<float, float, float>> lift_rgb;
  std::optional<std::tuple<float, float, float>> gamma_rgb;
  std::optional<std::tuple<float, float, float>> gain_rgb;
  // The luma and channel curves are separate optionals. A missing curve is not the same as an
  // RmdCurve with its default values, which has all five points at (0, 0) and would be no usable
  // tone curve.
  std::optional<RmdCurve> luma_curve;
  std::optional<RmdCurve> red_curve;
  std::optional<RmdCurve> green_curve;
  std::optional<RmdCurve> blue_curve;
  // Text taken over as a path. Holding it does not imply that the file exists on the machine that
  // reads the record.
  std::optional<std::string> lut3d_path;
};
// Production notes and rate settings share this struct. The notes are free text, including take,
// so "3" and "03" are different values and sort as text.
struct RmdProductionInfo {
  std::optional<std::string> shot;
  std::optional<std::string> scene;
  std::optional<std::string> take;
  std::optional<std::string> director;
  std::optional<std::string> director_of_photography;
  std::optional<std::string> camera_operator;
  std::optional<std::string> location;
  std::optional<std::string> production_name;
  std::optional<std::string> copyright;
  std::optional<std::string> unit;
  // Aperture, focal length and focus distance are strings here but floats in RedTimedMeta. They
  // cannot be compared directly; a text may carry a prefix or a unit that has to be parsed off
  // first.
  std::optional<std::string> aperture;
  std::optional<std::string> focal_length;
  std::optional<std::string> focus_distance;
  // Both integers sit in one optional, so they are present or absent together. The project rate
  // below is split into two optionals, where one half can be missing and has to be checked for
  // separately.
  std::optional<std::tuple<std::uint32_t, std::uint32_t>> frame_rate_override;
  std::optional<double> project_framerate;
  // Prefer the integer pair when exact timing matters. 24000 / 1001 is 23.976023..., and a rate
  // rounded to 23.976 falls about 0.86 frame short over ten hours: 863136.0 frames against
  // 863136.86.
  std::optional<std::uint32_t> project_framerate_numerator;
  std::optional<std::uint32_t> project_framerate_denominator;
  std::optional<float> frame_rate_float;
  // No denominator is held beside it in this struct, so a recording rate cannot be worked out from
  // these members alone.
  std::optional<std::uint32_t> record_framerate_numerator;
  std::optional<std::string> label;
  std::optional<std::uint32_t> poster_frame;
};
// The cut, the crop and the geometry settings are independent optionals. A present value does not
// prove that its companion is there too.
struct RmdEditingInfo {
  std::optional<std::uint32_t> in_point;
  // Nothing in the type ensures that the out point lies after the in point. Both are unsigned, so
  // subtracting blindly can wrap: 50 - 100 gives 4294967246. Compare them before working out a
  // length.
  std::optional<std::uint32_t> out_point;
  // The switch and the rectangle are held separately: a rectangle can be present while cropping is
  // off. Read the value of the switch before applying the four numbers below.
  std::optional<bool> crop_enabled;
  std::optional<std::uint32_t> crop_origin_x;
  std::optional<std::uint32_t> crop_origin_y;
  // A size, not a right edge. With origin x 1024 and width 4096 the crop ends at 5120; that sum
  // has to be checked against the image width before it is used.
  std::optional<std::uint32_t> crop_width;
  std::optional<std::uint32_t> crop_height;
  std::optional<float> rotation;
  // Flips also exist in RedMeta and RedTimedMeta. These are the editing values of the sidecar, so
  // applying both sources to one picture could cancel the flip out.
  std::optional<bool> flip_horizontal;
  std::optional<bool> flip_vertical;
  std::optional<std::string> aspect_type;
  std::optional<bool> aspect_lock;
  std::optional<std::string> fit_type;
};
// The root of the sidecar tree. Each section is optional as a whole, so a sidecar with editing
// data and no grading is a normal result, and code must check the section before reaching into it.
struct RmdMetadata {
  // The version is text. Compared as strings "10.0" sorts before "2.0", so a test for a minimum
  // version has to split it into numbers.
  std::optional<std::string> version;
  std::optional<std::string> sidecar_type;
  std::optional<std::string> last_modified_by;
  std::optional<RmdColorGrading> color_grading;
  std::optional<RmdProductionInfo> production_info;
  std::optional<RmdEditingInfo> editing_info;
};

// Used by the five records of this namespace, so they share one module label.
constexpr const char* kRmd = "media_metadata::r3d::rmd";
// All ten coordinates are listed because they are plain floats: an existing curve has a value for
// each of them, if only the default 0.
TAVRIN_RECORD(RmdCurve, kRmd, " Tone curve with 5 control points (black, toe, mid, knee, white)",
              TAVRIN_FIELD(black_x), TAVRIN_FIELD(black_y), TAVRIN_FIELD(toe_x),
              TAVRIN_FIELD(toe_y), TAVRIN_FIELD(mid_x), TAVRIN_FIELD(mid_y),
              TAVRIN_FIELD(knee_x), TAVRIN_FIELD(knee_y), TAVRIN_FIELD(white_x),
              TAVRIN_FIELD(white_y));
// Grading entries are given without a description of their own, so units and ranges cannot be
// learnt from this list; consumers get just the names and the types.
TAVRIN_RECORD(RmdColorGrading, kRmd, " Color grading parameters from R3DIPS module in RMD",
    TAVRIN_FIELD(iso),
    TAVRIN_FIELD(kelvin),
    TAVRIN_FIELD(tint),
    TAVRIN_FIELD(saturation),
    TAVRIN_FIELD(brightness),
    TAVRIN_FIELD(contrast),
    TAVRIN_FIELD(exposure_compensation),
    TAVRIN_FIELD(tone_gamma),
    TAVRIN_FIELD(shadow),
    TAVRIN_FIELD(color_space),
    TAVRIN_FIELD(gamma_space),
    TAVRIN_FIELD(sharpness),
    TAVRIN_FIELD(denoise),
    TAVRIN_FIELD(detail),
    TAVRIN_FIELD(deb),
    TAVRIN_FIELD(black_level),
    TAVRIN_FIELD(white_level),
    TAVRIN_FIELD(drx),
    TAVRIN_FIELD(flut),
    TAVRIN_FIELD(lift_rgb),
    TAVRIN_FIELD(gamma_rgb),
    TAVRIN_FIELD(gain_rgb),
    TAVRIN_FIELD(luma_curve),
    TAVRIN_FIELD(red_curve),
    TAVRIN_FIELD(green_curve),
    TAVRIN_FIELD(blue_curve),
    TAVRIN_FIELD(lut3d_path));
// Both the frame rate as a number and its two integer parts are listed, so a consumer of this
// record can see the exact fraction. RedTimedMeta differs there: it hides the parts of its
// recording rate.
TAVRIN_RECORD(RmdProductionInfo, kRmd, " Production metadata from clipuserinfo section",
    TAVRIN_FIELD(shot),
    TAVRIN_FIELD(scene),
    TAVRIN_FIELD(take),
    TAVRIN_FIELD(director),
    TAVRIN_FIELD(director_of_photography),
    TAVRIN_FIELD(camera_operator),
    TAVRIN_FIELD(location),
    TAVRIN_FIELD(production_name),
    TAVRIN_FIELD(copyright),
    TAVRIN_FIELD(unit),
    TAVRIN_FIELD(aperture),
    TAVRIN_FIELD(focal_length),
    TAVRIN_FIELD(focus_distance),
    TAVRIN_FIELD(frame_rate_override),
    TAVRIN_FIELD(project_framerate),
    TAVRIN_FIELD(project_framerate_numerator),
    TAVRIN_FIELD(project_framerate_denominator),
    TAVRIN_FIELD(frame_rate_float),
    TAVRIN_FIELD(record_framerate_numerator),
    TAVRIN_FIELD(label),
    TAVRIN_FIELD(poster_frame));
// in_point and out_point are listed as bare numbers. The record does not say whether the out point
// is inclusive, so do not assume it when turning the pair into a duration.
TAVRIN_RECORD(RmdEditingInfo, kRmd, " Editing information from edits section",
    TAVRIN_FIELD(in_point),
    TAVRIN_FIELD(out_point),
    TAVRIN_FIELD(crop_enabled),
    TAVRIN_FIELD(crop_origin_x),
    TAVRIN_FIELD(crop_origin_y),
    TAVRIN_FIELD(crop_width),
    TAVRIN_FIELD(crop_height),
    TAVRIN_FIELD(rotation),
    TAVRIN_FIELD(flip_horizontal),
    TAVRIN_FIELD(flip_vertical),
    TAVRIN_FIELD(aspect_type),
    TAVRIN_FIELD(aspect_lock),
    TAVRIN_FIELD(fit_type));
// The three sections refer to the records declared just above. Keep this one last: its struct
// holds them by value in optionals, which needs complete types.
TAVRIN_RECORD(RmdMetadata, kRmd, " Complete RMD metadata container",
    TAVRIN_FIELD_DOC(version, " Sidecar version (e.g., \"2.0\")"),
    TAVRIN_FIELD_DOC(sidecar_type, " Type (e.g., \"RSX\")"),
    TAVRIN_FIELD_DOC(last_modified_by, " Last modified by (REDCINE-X version info)"),
    TAVRIN_FIELD_DOC(color_grading, " Color grading parameters from R3DIPS module"),
    TAVRIN_FIELD_DOC(production_info, " Production metadata (shot, scene, take, etc.)"),
    TAVRIN_FIELD_DOC(editing_info, " Editing information (in/out points, crop, etc.)"));

}  // namespace media_metadata::r3d::rmd

namespace media_metadata::metadata {

using r3d::enums::LensDistanceUnits;

// A snapshot of one frame in which each member may be missing. Many names also occur in RedMeta,
// so a caller holding both records has to choose a source per field; no merging rule is expressed
// in the types. The struct has many strings, so pass it by reference and not by copy.
struct RedTimedMeta {
  std::optional<std::uint32_t> iso;
  std::optional<float> iso_calibration_version;
  std::optional<float> white_balance_kelvin;
  std::optional<float> white_balance_tint;
  std::optional<float> exposure_compensation;
  // The same exposure is held in several forms. A shutter of 1/160 s gives shutter_ms 6.25 and
  // shutter_fraction "1/160". Changing one form does not update the others, so they have to be set
  // together.
  std::optional<float> shutter_ms;
  std::optional<std::string> shutter_fraction;
  // Differs from shutter_fraction above by a single letter and is a field of its own; mixing the
  // two up compiles, since both are optional strings.
  std::optional<std::string> shutter_fractions;
  // The angle needs a frame rate to become a time: degrees / 360 / rate. 180 degrees at 24 frames
  // per second is 0.5 / 24 = 1/48 s, about 20.83 ms.
  std::optional<float> shutter_degrees;
  std::optional<float> shutter_phase_offset;
  // Not a dependable frame rate, since the tag behind it carries a shutter angle on some cameras.
  // Use record_framerate below for timing.
  std::optional<float> frame_rate_float;
  // Worked out as numerator / denominator from the two members below, for instance 24000 / 1001 =
  // 23.976. Both parts must be present and the denominator must not be zero. As a float it is
  // rounded, so take the integers for exact frame counts.
  std::optional<float> record_framerate;
  // This part and its denominator serve the calculation above and are marked kSkip in the record.
  // RedMeta has members of the same names without that mark, so the exact fraction appears in the
  // clip record and not in the frame record.
  std::optional<std::uint32_t> record_framerate_numerator;
  std::optional<std::uint32_t> record_framerate_denominator;
  std::optional<float> lens_aperture;
  // The label is display text, such as "f/2.8", while lens_aperture is the number to calculate
  // with. They are filled independently, so one may exist without the other.
  std::optional<std::string> lens_aperture_label;
  std::optional<std::string> lens_aperture_units;
  std::optional<float> lens_focal_length;
  // The focal length again, as a whole number a thousand times larger: 50 mm is 50000 here. Take
  // care not to feed it into code that expects millimetres.
  std::optional<std::uint32_t> lens_focal_length_micrometers;
  // The number has no meaning without lens_distance_units: 3.0 may be metric or imperial. When the
  // units are missing, do not assume one of them.
  std::optional<float> lens_focus_distance;
  std::optional<float> lens_focus_near;
  std::optional<float> lens_focus_far;
  std::optional<float> lens_hyperfocal_distance;
  std::optional<std::string> lens_brand;
  std::optional<std::string> lens_name;
  // Holds the enum, so a code that names no unit ends up as an empty optional and its number is
  // not kept.
  std::optional<LensDistanceUnits> lens_distance_units;
  std::optional<std::string> lens_serial_number;
  std::optional<std::string> lens_owner;
  std::optional<std::string> lens_cooke_i_dynamic;
  std::optional<float> saturation;
  std::optional<float> brightness;
  std::optional<float> contrast;
  // One optional per channel, in contrast to the RGB tuples of the sidecar, so a frame can carry a
  // red gain without the other two.
  std::optional<float> digital_gain_red;
  std::optional<float> digital_gain_green;
  std::optional<float> digital_gain_blue;
  std::optional<float> drx;
  std::optional<float> exposure_adjust;
  std::optional<float> shadow;
  // The user curve is present twice, as one object and as ten separate coordinates below. In the
  // object a coordinate that was not found reads 0; the flat members can stay empty and so show
  // which ones were found. Code that changes one form has to change the other.
  std::optional<r3d::chunk::UserCurve> user_curve;
  // Start of the flat form of the curve. These are optional, so check each coordinate before
  // drawing a point: x without y is possible.
  std::optional<float> user_curve_black_x;
  std::optional<float> user_curve_black_y;
  std::optional<float> user_curve_low_x;
  std::optional<float> user_curve_low_y;
  std::optional<float> user_curve_mid_x;
  std::optional<float> user_curve_mid_y;
  std::optional<float> user_curve_high_x;
  std::optional<float> user_curve_high_y;
  std::optional<float> user_curve_white_x;
  std::optional<float> user_curve_white_y;
  std::optional<bool> frame_guide_enabled;
  // Just the left x position of the guide is held, for the action guide here and the title guide
  // next. The other edges cannot be derived from this record.
  std::optional<std::uint16_t> user_action_guide_topleft_x;
  std::optional<std::uint16_t> user_title_guide_topleft_x;
  // An enum here, but a raw uint8_t in RedMeta. To compare them, pass the clip value through
  // anamorphic_mode_from_code; 2 then becomes Ratio2_0x.
  std::optional<r3d::enums::AnamorphicMode> anamorphic_mode;
  // Typed in the same way, with the raw code kept in RedMeta. In the output the frame record thus
  // uses variant names where the clip record uses numbers.
  std::optional<r3d::enums::StereoSetup> stereo_setup;
  std::optional<bool> flip_horizontal;
  std::optional<bool> flip_vertical;
  // Signed eight bits, so negative settings fit, from -128 to 127. Printed through a C++ stream an
  // int8_t comes out as a character; convert it to int first.
  std::optional<std::int8_t> monitor_sharpness;
  std::optional<r3d::chunk::CameraAcceleration> camera_acceleration;
  std::optional<r3d::chunk::CameraRotation> camera_rotation;
  // A bare code without an enum, so no value of it is given a meaning in this header. An empty
  // optional and a stored 0 are two different answers.
  std::optional<std::uint8_t> hdr_mode;
  std::optional<float> hdr_stops_over;
  // Stops are logarithmic: each one halves the light, so 2 stops let a quarter through. Filters in
  // series are therefore combined by adding their stops, not by multiplying them.
  std::optional<float> nd_stops;
  std::optional<float> motion_mount_nd_stops;
  std::optional<std::string> redcode;
  std::optional<std::string> redcode_quality;
  std::optional<std::string> lut_3d;
  std::optional<float> flut_control;
  // Timecodes are text and count frames in the last group, so the difference between two of them
  // cannot be computed without the frame rate. This one belongs to the current frame;
  // start_absolute_timecode below belongs to the start.
  std::optional<std::string> absolute_timecode;
  std::optional<std::string> frame_edge_timecode;
  std::optional<std::string> frame_ptp_timestamp;
  std::optional<std::string> frame_timestamp;
  // A start value repeated in the frame record. It does not advance with the frames, so it must
  // not be used as the time of the current one.
  std::optional<std::string> start_absolute_timecode;
  std::optional<std::string> start_edge_timecode;
  std::optional<std::uint8_t> user_timecode_preference;
  std::optional<std::uint8_t> genlock_setting;
  std::optional<std::uint8_t> jamsync_setting;
  // Date and time are digit strings. Keep them as text: read as an integer, the time "090503"
  // becomes 90503 and its fixed two-digit groups shift.
  std::optional<std::string> local_date;
  std::optional<std::string> local_time;
  // The GMT pair is independent of the local pair. Take date and time from the same pair: close to
  // midnight the two dates can differ by a day, and mixing them puts the moment a day off.
  std::optional<std::string> gmt_date;
  std::optional<std::string> gmt_time;
  // From here on the record consists mainly of identification texts. They describe the clip and
  // the equipment, and RedMeta has most of them under the same names.
  std::optional<std::string> reel_id;
  std::optional<std::string> clip_id;
  std::optional<std::string> media_serial_number;
  std::optional<std::string> storage_media;
  std::optional<std::string> wav_filename;
  std::optional<std::string> batch_info;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_network_name;
  std::optional<std::string> camera_id;
  std::optional<std::string> camera_position;
  std::optional<std::string> camera_firmware_version;
  std::optional<std::string> camera_firmware_revision;
  std::optional<std::string> sensor_name;
  std::optional<std::string> sensor_olpf_name;
  // Empty means unknown, false means known to be fixed. Keep the two apart instead of collapsing
  // them with value_or.
  std::optional<bool> sensor_olpf_interchangeable;
  std::optional<std::string> resolution_format_name;
  std::optional<std::string> user_production_name;
  std::optional<std::string> user_director;
  std::optional<std::string> user_director_of_photography;
  std::optional<std::string> user_copyright;
  std::optional<std::string> user_unit;
  std::optional<std::string> user_location;
  std::optional<std::string> user_camera_operator;
  std::optional<std::string> user_scene;
  std::optional<std::string> user_shot;
  std::optional<std::string> user_take;
  std::optional<std::string> motion_mount_shutter_type;
  std::optional<std::string> clip_default_color_version;
};

// One record per clip. Nearly all members are optional; has_rmd is the exception. Codes and their
// labels are often stored side by side without a link between them, so the code that fills one is
// responsible for the other as well.
struct RedMeta {
  std::optional<std::string> clip_uuid;
  std::optional<std::string> original_filename;
  // Text from the clip, so it can differ from the present name of the file when that has been
  // renamed.
  std::optional<std::string> reel_id;
  // The reel name exists in three variants, each with its own optional. Choose one variant for
  // matching and keep to it, as the same reel may be spelled differently in each.
  std::optional<std::string> reel_id_full;
  std::optional<std::string> reel_id_8_character;
  std::optional<std::string> clip_id;
  std::optional<std::string> media_serial_number;
  // Zero says that no frame was dropped; an empty optional says that the count is not known.
  // Reporting the second as the first would claim a complete clip without evidence.
  std::optional<std::uint32_t> dropped_frame_count;
  // The numeric id stands beside camera_model. A model without a known name can still be told
  // apart by this number, so do not discard it when the text is missing.
  std::optional<std::uint32_t> camera_model_id;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_pin;
  std::optional<std::string> camera_id;
  std::optional<std::string> camera_network_name;
  std::optional<std::string> camera_position;
  std::optional<std::string> camera_firmware_version;
  std::optional<std::string> camera_firmware_revision;
  std::optional<std::uint8_t> linked_camera_setup;
  std::optional<std::string> sensor_name;
  std::optional<std::uint32_t> sensor_id;
  std::optional<std::string> sensor_olpf_name;
  std::optional<bool> sensor_olpf_interchangeable;
  std::optional<std::uint8_t> sensor_sensitivity_id;
  std::optional<std::string> sensor_sensitivity_name;
  // The clip's value, while RedTimedMeta has an iso of its own for each frame. When the setting
  // changes during a take, this single number cannot represent all frames.
  std::optional<std::uint32_t> iso;
  std::optional<float> white_balance_kelvin;
  std::optional<float> white_balance_tint;
  std::optional<float> shutter_degrees;
  std::optional<std::string> shutter_fractions;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::optional<std::string> resolution_format_name;
  // Rounded ratio with its exact parts beside it: 4096 over 2160 is about 1.896. Compare ratios
  // through the integers by cross-multiplying, which avoids float rounding; widen to 64 bits
  // first, since two 32-bit factors can overflow.
  std::optional<float> clip_aspect_ratio;
  std::optional<std::uint32_t> clip_aspect_ratio_numerator;
  std::optional<std::uint32_t> clip_aspect_ratio_denominator;
  // Describes the shape of a pixel and not that of the picture. It is separate from
  // clip_aspect_ratio, so the two must not be swapped when working out a display size.
  std::optional<float> pixel_aspect_ratio;
  // The raw code, kept as a number. A code beyond the known ones therefore survives here, whereas
  // the enum in RedTimedMeta has no place for it.
  std::optional<std::uint8_t> anamorphic_mode;
  // A double here, where record_framerate of RedTimedMeta is a float. 23.976 differs slightly
  // between the two types, so compare rates through the integer parts or with a tolerance.
  std::optional<double> framerate;
  std::optional<std::uint32_t> framerate_numerator;
  std::optional<std::uint32_t> framerate_denominator;
  // Kept apart from framerate because the two may differ. Do not fill one from the other when it
  // is missing, and use the numerator and denominator that carry the same prefix.
  std::optional<double> record_framerate;
  std::optional<std::uint32_t> record_framerate_numerator;
  std::optional<std::uint32_t> record_framerate_denominator;
  std::optional<std::string> lens_brand;
  std::optional<std::string> lens_name;
  std::optional<std::string> lens_serial_number;
  std::optional<std::string> lens_owner;
  std::optional<std::string> lens_mount;
  // Kept as the enum, unlike anamorphic_mode and stereo_setup in this struct, which stay raw
  // codes. Check the member type before comparing with a number.
  std::optional<LensDistanceUnits> lens_distance_units;
  std::optional<std::string> lens_cooke_i_static;
  std::optional<std::string> start_absolute_timecode;
  std::optional<std::string> start_edge_timecode;
  std::optional<std::uint8_t> user_timecode_preference;
  std::optional<std::uint8_t> genlock_setting;
  std::optional<std::uint8_t> jamsync_setting;
  std::optional<std::string> local_date;
  std::optional<std::string> local_time;
  std::optional<std::string> gmt_date;
  std::optional<std::string> gmt_time;
  std::optional<std::string> redcode;
  std::optional<std::string> clip_default_color_version;
  std::optional<std::uint8_t> hdr_mode;
  std::optional<float> hdr_stops_over;
  std::optional<float> nd_stops;
  std::optional<float> motion_mount_nd_stops;
  std::optional<std::string> motion_mount_shutter_type;
  std::optional<std::uint8_t> output_transform;
  std::optional<std::string> broadcast_settings;
  // Number and label are two separate optionals. An unnamed number can leave the label empty, so
  // fall back to the number for display and do not treat a missing label as a missing setting.
  std::optional<std::uint8_t> gamma_curve;
  std::optional<std::string> gamma_curve_label;
  std::optional<std::uint8_t> color_space;
  std::optional<std::string> color_space_label;
  std::optional<std::uint8_t> color_version;
  std::optional<std::uint8_t> image_pipeline_mode;
  std::optional<std::uint8_t> output_tone_map;
  std::optional<std::uint8_t> highlight_roll_off;
  std::optional<std::string> lut_3d;
  // States a default for the table named in lut_3d. Filename and switch are independent: a name
  // with the switch at false means that the table is known but not on by default.
  std::optional<bool> lut_3d_default_enabled;
  std::optional<std::string> cdl_filename;
  std::optional<bool> cdl_default_enabled;
  std::optional<bool> flip_horizontal;
  std::optional<bool> flip_vertical;
  std::optional<std::int8_t> monitor_sharpness;
  // Raw code again: 1 corresponds to SideBySide and 2 to OverUnder through stereo_setup_from_code.
  std::optional<std::uint8_t> stereo_setup;
  std::optional<bool> frame_guide_enabled;
  std::optional<std::string> frame_guide_name;
  std::optional<std::string> user_production_name;
  std::optional<std::string> user_director;
  std::optional<std::string> user_director_of_photography;
  std::optional<std::string> user_copyright;
  std::optional<std::string> user_camera_operator;
  std::optional<std::string> user_unit;
  std::optional<std::string> user_location;
  std::optional<std::string> user_scene;
  std::optional<std::string> user_shot;
  std::optional<std::string> user_take;
  std::optional<std::string> user_ext_filter_1;
  std::optional<std::string> user_ext_filter_2;
  std::optional<std::string> user_ext_filter_3;
  std::optional<std::string> user_ext_gps;
  std::optional<std::string> user_ext_lut;
  std::optional<std::string> user_ext_proxy;
  std::optional<std::string> user_ext_tlut;
  std::optional<std::string> user_ext_upload_service;
  std::optional<std::uint8_t> external_tally;
  std::optional<std::string> external_tally_color;
  std::optional<std::uint8_t> phantom_track_count;
  // Nanoseconds in 64 bits. A 32-bit field would already overflow at about 4.29 s.
  std::optional<std::uint64_t> phantom_track_frame_gap_ns;
  std::optional<std::uint8_t> phantom_track_index;
  std::optional<std::string> wav_filename;
  std::optional<std::string> audio_format;
  // Unsigned, so bit operations on it are well defined up to the top bit. It is independent of
  // samplerate and sample_size, and neither of those gives a channel count.
  std::optional<std::uint32_t> channel_mask;
  std::optional<std::uint32_t> samplerate;
  std::optional<std::uint8_t> sample_size;
  // A plain bool, so it starts as false and has no "unknown" state. The type does not tie it to
  // rmd below; whoever attaches a sidecar has to set both, or the flag and the data contradict
  // each other.
  bool has_rmd = false;
  // Holds the whole sidecar tree by value, so copying RedMeta copies it too. It also needs
  // RmdMetadata to be complete, which is why the rmd namespace has to come earlier in this header.
  std::optional<r3d::rmd::RmdMetadata> rmd;
};

// The entries follow the struct's declaration order and cover each member; the two marked kSkip
// are the parts of the recording rate. A new member needs an entry here, and its text becomes the
// description consumers see, so state the unit in it.
TAVRIN_RECORD(RedTimedMeta, "media_metadata::metadata",
              " RED per-frame (timed) metadata\n Contains ONLY dynamic values that can change between frames\n\n **Field Classification**: All fields here are DYNAMIC (per-frame).\n Static clip-level fields are in `RedMeta` instead.\n See r3d::R3dField enum for compile-time classification.",
    TAVRIN_FIELD_DOC(iso, " ISO sensitivity value - Tag 0x3B, can change per frame"),
    TAVRIN_FIELD_DOC(iso_calibration_version, " ISO calibration version - Tag 0xAC"),
    TAVRIN_FIELD_DOC(white_balance_kelvin, " White balance in Kelvin - Tag 0x0D"),
    TAVRIN_FIELD_DOC(white_balance_tint, " White balance tint offset - Tag 0x0E"),
    TAVRIN_FIELD_DOC(exposure_compensation, " Exposure compensation - Tag 0x18"),
    TAVRIN_FIELD_DOC(shutter_ms, " Shutter time in milliseconds (matches REDCINE-X \"Shutter(ms)\") - calculated from exposure_time"),
    TAVRIN_FIELD_DOC(shutter_fraction, " Shutter as fraction (matches REDCINE-X \"Shutter(1/sec)\") - human-readable format (e.g., \"1/160\")"),
    TAVRIN_FIELD_DOC(shutter_fractions, " Shutter fractions from SDK"),
    TAVRIN_FIELD_DOC(shutter_degrees, " Shutter angle in degrees (0-360°) - per-frame value"),
    TAVRIN_FIELD_DOC(shutter_phase_offset, " Shutter phase offset"),
    TAVRIN_FIELD_DOC(frame_rate_float, " Record frame rate as float (Tag 0x66 - CAMERA-SPECIFIC, may vary per frame)\n WARNING: SCARLET/DRAGON = record_framerate; KOMODO = shutter_degrees input\n See CAMERA_SPECIFIC_TAGS.md for details"),
    TAVRIN_FIELD_DOC(record_framerate, " Record framerate (calculated from numerator/denominator) - float value (e.g., 23.976, 24.0, 80.08)"),
    TAVRIN_FIELD_EX(record_framerate_numerator, " Record framerate numerator - Tag 0xBF - internal use only", common::kSkip),
    TAVRIN_FIELD_EX(record_framerate_denominator, " Record framerate denominator - for calculation with numerator - internal use only", common::kSkip),
    TAVRIN_FIELD_DOC(lens_aperture, " Lens aperture / f-number - can change per frame"),
    TAVRIN_FIELD_DOC(lens_aperture_label, " Lens aperture label (e.g., \"f/2.8\")"),
    TAVRIN_FIELD_DOC(lens_aperture_units, " Lens aperture units"),
    TAVRIN_FIELD_DOC(lens_focal_length, " Lens focal length in mm - Tag 0x6B"),
    TAVRIN_FIELD_DOC(lens_focal_length_micrometers, " Lens focal length in micrometers"),
    TAVRIN_FIELD_DOC(lens_focus_distance, " Lens focus distance - changes per frame"),
    TAVRIN_FIELD_DOC(lens_focus_near, " Lens focus distance near limit"),
    TAVRIN_FIELD_DOC(lens_focus_far, " Lens focus distance far limit - Tag 0x75"),
    TAVRIN_FIELD_DOC(lens_hyperfocal_distance, " Lens hyperfocal distance"),
    TAVRIN_FIELD_DOC(lens_brand, " Lens brand (e.g., \"Canon\") - Tag 0x6E - from RDI"),
    TAVRIN_FIELD_DOC(lens_name, " Lens name (e.g., \"Canon EF 24-70mm f/2.8 II USM\") - Tag 0x70 - from RDI"),
    TAVRIN_FIELD_DOC(lens_distance_units, " Lens distance units - Tag 0x6D - from RDI"),
    TAVRIN_FIELD_DOC(lens_serial_number, " Lens serial number - Tag 0x9D - from RDI"),
    TAVRIN_FIELD_DOC(lens_owner, " Lens owner - Tag 0x9E - from RDI"),
    TAVRIN_FIELD_DOC(lens_cooke_i_dynamic, " Lens Cooke /i dynamic metadata"),
    TAVRIN_FIELD_DOC(saturation, " Saturation - Tag 0x0F"),
    TAVRIN_FIELD_DOC(brightness, " Brightness - Tag 0x11"),
    TAVRIN_FIELD_DOC(contrast, " Contrast - Tag 0x13"),
    TAVRIN_FIELD_DOC(digital_gain_red, " Digital gain red channel - Tag 0x15"),
    TAVRIN_FIELD_DOC(digital_gain_green, " Digital gain green channel"),
    TAVRIN_FIELD_DOC(digital_gain_blue, " Digital gain blue channel"),
    TAVRIN_FIELD_DOC(drx, " Dynamic Range Extension (DRX)"),
    TAVRIN_FIELD_DOC(exposure_adjust, " Exposure adjustment value (EV offset)"),
    TAVRIN_FIELD_DOC(shadow, " Shadow adjustment value - Tag 0x4A"),
    TAVRIN_FIELD_DOC(user_curve, " User tone curve control points (9 control points for color grading)"),
    TAVRIN_FIELD_DOC(user_curve_black_x, " User curve black X coordinate"),
    TAVRIN_FIELD_DOC(user_curve_black_y, " User curve black Y coordinate"),
    TAVRIN_FIELD_DOC(user_curve_low_x, " User curve low X coordinate"),
    TAVRIN_FIELD_DOC(user_curve_low_y, " User curve low Y coordinate"),
    TAVRIN_FIELD_DOC(user_curve_mid_x, " User curve mid X coordinate"),
    TAVRIN_FIELD_DOC(user_curve_mid_y, " User curve mid Y coordinate"),
    TAVRIN_FIELD_DOC(user_curve_high_x, " User curve high X coordinate"),
    TAVRIN_FIELD_DOC(user_curve_high_y, " User curve high Y coordinate"),
    TAVRIN_FIELD_DOC(user_curve_white_x, " User curve white X coordinate"),
    TAVRIN_FIELD_DOC(user_curve_white_y, " User curve white Y coordinate"),
    TAVRIN_FIELD_DOC(frame_guide_enabled, " Frame guide overlay enabled/disabled - Tag 0x59"),
    TAVRIN_FIELD_DOC(user_action_guide_topleft_x, " User action guide top-left X coordinate - Tag 0x4E"),
    TAVRIN_FIELD_DOC(user_title_guide_topleft_x, " User title guide top-left X coordinate - Tag 0x4F"),
    TAVRIN_FIELD_DOC(anamorphic_mode, " Anamorphic desqueeze mode - Tag 0x3C"),
    TAVRIN_FIELD_DOC(stereo_setup, " 3D stereo configuration - Tag 0x5D"),
    TAVRIN_FIELD_DOC(flip_horizontal, " Flip image horizontally - Tag 0x49"),
    TAVRIN_FIELD_DOC(flip_vertical, " Flip image vertically - Tag 0x81"),
    TAVRIN_FIELD_DOC(monitor_sharpness, " Monitor sharpness setting - Tag 0x92"),
    TAVRIN_FIELD_DOC(camera_acceleration, " IMU accelerometer data (x, y, z in g-force) - Tag 0x7F"),
    TAVRIN_FIELD_DOC(camera_rotation, " IMU gyroscope data (x, y, z rotation in degrees) - Tag 0x80"),
    TAVRIN_FIELD_DOC(hdr_mode, " HDR mode"),
    TAVRIN_FIELD_DOC(hdr_stops_over, " HDR stops over mid-gray"),
    TAVRIN_FIELD_DOC(nd_stops, " ND filter stops"),
    TAVRIN_FIELD_DOC(motion_mount_nd_stops, " Motion mount ND stops"),
    TAVRIN_FIELD_DOC(redcode, " REDcode compression ratio - from RDI"),
    TAVRIN_FIELD_DOC(redcode_quality, " REDcode quality preset name (e.g., \"LQ\", \"MQ\", \"HQ\") - Tag 0xBE"),
    TAVRIN_FIELD_DOC(lut_3d, " 3D LUT filename - from RDI"),
    TAVRIN_FIELD_DOC(flut_control, " FLUT control - Tag 0x47"),
    TAVRIN_FIELD_DOC(absolute_timecode, " Absolute timecode (HH:MM:SS:FF) - per-frame value"),
    TAVRIN_FIELD_DOC(frame_edge_timecode, " Edge timecode for current frame"),
    TAVRIN_FIELD_DOC(frame_ptp_timestamp, " PTP timestamp for current frame"),
    TAVRIN_FIELD_DOC(frame_timestamp, " Frame timestamp"),
    TAVRIN_FIELD_DOC(start_absolute_timecode, " Start absolute timecode - Tag 0xAE - from RDI"),
    TAVRIN_FIELD_DOC(start_edge_timecode, " Start edge timecode - Tag 0xAD - from RDI"),
    TAVRIN_FIELD_DOC(user_timecode_preference, " User timecode preference - Tag 0x26 - from RDI"),
    TAVRIN_FIELD_DOC(genlock_setting, " Genlock synchronization setting - Tag 0x2D - from RDI"),
    TAVRIN_FIELD_DOC(jamsync_setting, " Jam sync timecode setting - Tag 0x2E - from RDI"),
    TAVRIN_FIELD_DOC(local_date, " Local date (YYYYMMDD format) - Tag 0x23 - from RDI"),
    TAVRIN_FIELD_DOC(local_time, " Local time (HHMMSS format) - Tag 0x24 - from RDI"),
    TAVRIN_FIELD_DOC(gmt_date, " GMT date (YYYYMMDD format) - Tag 0x30 - from RDI"),
    TAVRIN_FIELD_DOC(gmt_time, " GMT time (HHMMSS format) - Tag 0x31 - from RDI"),
    TAVRIN_FIELD_DOC(reel_id, " Reel ID - Tag 0x1A - from RDI"),
    TAVRIN_FIELD_DOC(clip_id, " Clip ID (take number) - Tag 0x1B - from RDI"),
    TAVRIN_FIELD_DOC(media_serial_number, " Media serial number - Tag 0x32 - from RDI"),
    TAVRIN_FIELD_DOC(storage_media, " Storage media model - from RDI"),
    TAVRIN_FIELD_DOC(wav_filename, " WAV audio filename - Tag 0xC4 - from RDI"),
    TAVRIN_FIELD_DOC(batch_info, " Extended batch/serial information - from RDI"),
    TAVRIN_FIELD_DOC(camera_model, " Camera full model name - Tag 0xA0 - from RDI"),
    TAVRIN_FIELD_DOC(camera_network_name, " Camera network name/short model - Tag 0x71 - from RDI"),
    TAVRIN_FIELD_DOC(camera_id, " Camera ID (single character) - Tag 0x19 - from RDI"),
    TAVRIN_FIELD_DOC(camera_position, " Camera position identifier - Tag 0x51 - from RDI"),
    TAVRIN_FIELD_DOC(camera_firmware_version, " Camera firmware version - from RDI"),
    TAVRIN_FIELD_DOC(camera_firmware_revision, " Camera firmware revision number - Tag 0x65 - from RDI"),
    TAVRIN_FIELD_DOC(sensor_name, " Sensor name (e.g., \"HELIUM 8K S35\") - Tag 0xA1 - from RDI"),
    TAVRIN_FIELD_DOC(sensor_olpf_name, " Optical low-pass filter name - Tag 0x96 - from RDI"),
    TAVRIN_FIELD_DOC(sensor_olpf_interchangeable, " OLPF interchangeable flag - Tag 0x95 - from RDI"),
    TAVRIN_FIELD_DOC(resolution_format_name, " Resolution format name (e.g., \"8K FF\") - Tag 0x86 - from RDI"),
    TAVRIN_FIELD_DOC(user_production_name, " Production name/project title - Tag 0x76 - from RDI"),
    TAVRIN_FIELD_DOC(user_director, " Director name - Tag 0x77 - from RDI"),
    TAVRIN_FIELD_DOC(user_director_of_photography, " Director of photography name - Tag 0x78 - from RDI"),
    TAVRIN_FIELD_DOC(user_copyright, " Copyright information - Tag 0x79 - from RDI"),
    TAVRIN_FIELD_DOC(user_unit, " Production unit/team - Tag 0x7A - from RDI"),
    TAVRIN_FIELD_DOC(user_location, " Shooting location - Tag 0x7B - from RDI"),
    TAVRIN_FIELD_DOC(user_camera_operator, " Camera operator name - Tag 0x7C - from RDI"),
    TAVRIN_FIELD_DOC(user_scene, " Scene identifier - Tag 0x7D - from RDI"),
    TAVRIN_FIELD_DOC(user_shot, " Shot identifier"),
    TAVRIN_FIELD_DOC(user_take, " Take number - Tag 0x7E - from RDI"),
    TAVRIN_FIELD_DOC(motion_mount_shutter_type, " Motion mount shutter type - Tag 0x85 - from RDI"),
    TAVRIN_FIELD_DOC(clip_default_color_version, " Clip default color version - Tag 0xA5 - from RDI"));
// The two RED records with by far the longest field lists carry this extra macro; the smaller ones
// in this header do without it. It names the struct again, so a rename has to reach this line too.
TAVRIN_RECORD_COMPILED(RedTimedMeta);

// has_rmd is entered with kDefault because it alone is not optional; the other members can express
// absence by themselves. Unlike in the frame record, no entry is marked kSkip, so the integer
// parts of both frame rates are visible to consumers.
TAVRIN_RECORD(RedMeta, "media_metadata::metadata",
              " RED static (clip-level) metadata\n Contains data that remains constant across all frames\n Based on SDK read strategy testing: SDK reads these fields from RED2 header only\n\n **Field Classification**: All fields here are STATIC (clip-level).\n See r3d::R3dField enum for compile-time classification.",
    TAVRIN_FIELD(clip_uuid),
    TAVRIN_FIELD(original_filename),
    TAVRIN_FIELD(reel_id),
    TAVRIN_FIELD(reel_id_full),
    TAVRIN_FIELD(reel_id_8_character),
    TAVRIN_FIELD(clip_id),
    TAVRIN_FIELD(media_serial_number),
    TAVRIN_FIELD(dropped_frame_count),
    TAVRIN_FIELD(camera_model_id),
    TAVRIN_FIELD(camera_model),
    TAVRIN_FIELD(camera_pin),
    TAVRIN_FIELD(camera_id),
    TAVRIN_FIELD(camera_network_name),
    TAVRIN_FIELD(camera_position),
    TAVRIN_FIELD(camera_firmware_version),
    TAVRIN_FIELD(camera_firmware_revision),
    TAVRIN_FIELD(linked_camera_setup),
    TAVRIN_FIELD(sensor_name),
    TAVRIN_FIELD(sensor_id),
    TAVRIN_FIELD(sensor_olpf_name),
    TAVRIN_FIELD(sensor_olpf_interchangeable),
    TAVRIN_FIELD(sensor_sensitivity_id),
    TAVRIN_FIELD(sensor_sensitivity_name),
    TAVRIN_FIELD(iso),
    TAVRIN_FIELD(white_balance_kelvin),
    TAVRIN_FIELD(white_balance_tint),
    TAVRIN_FIELD(shutter_degrees),
    TAVRIN_FIELD(shutter_fractions),
    TAVRIN_FIELD(image_width),
    TAVRIN_FIELD(image_height),
    TAVRIN_FIELD(resolution_format_name),
    TAVRIN_FIELD(clip_aspect_ratio),
    TAVRIN_FIELD(clip_aspect_ratio_numerator),
    TAVRIN_FIELD(clip_aspect_ratio_denominator),
    TAVRIN_FIELD(pixel_aspect_ratio),
    TAVRIN_FIELD(anamorphic_mode),
    TAVRIN_FIELD(framerate),
    TAVRIN_FIELD(framerate_numerator),
    TAVRIN_FIELD(framerate_denominator),
    TAVRIN_FIELD(record_framerate),
    TAVRIN_FIELD(record_framerate_numerator),
    TAVRIN_FIELD(record_framerate_denominator),
    TAVRIN_FIELD(lens_brand),
    TAVRIN_FIELD(lens_name),
    TAVRIN_FIELD(lens_serial_number),
    TAVRIN_FIELD(lens_owner),
    TAVRIN_FIELD(lens_mount),
    TAVRIN_FIELD(lens_distance_units),
    TAVRIN_FIELD(lens_cooke_i_static),
    TAVRIN_FIELD(start_absolute_timecode),
    TAVRIN_FIELD(start_edge_timecode),
    TAVRIN_FIELD(user_timecode_preference),
    TAVRIN_FIELD(genlock_setting),
    TAVRIN_FIELD(jamsync_setting),
    TAVRIN_FIELD(local_date),
    TAVRIN_FIELD(local_time),
    TAVRIN_FIELD(gmt_date),
    TAVRIN_FIELD(gmt_time),
    TAVRIN_FIELD(redcode),
    TAVRIN_FIELD(clip_default_color_version),
    TAVRIN_FIELD(hdr_mode),
    TAVRIN_FIELD(hdr_stops_over),
    TAVRIN_FIELD(nd_stops),
    TAVRIN_FIELD(motion_mount_nd_stops),
    TAVRIN_FIELD(motion_mount_shutter_type),
    TAVRIN_FIELD(output_transform),
    TAVRIN_FIELD(broadcast_settings),
    TAVRIN_FIELD_DOC(gamma_curve, " Gamma curve enum value (from ImageProcessingSettings)"),
    TAVRIN_FIELD_DOC(gamma_curve_label, " Gamma curve human-readable label (e.g., \"BT1886\", \"Log3G10\", \"REDgamma4\")"),
    TAVRIN_FIELD_DOC(color_space, " Color space enum value (from ImageProcessingSettings)"),
    TAVRIN_FIELD_DOC(color_space_label, " Color space human-readable label (e.g., \"Rec709\", \"REDWideGamutRGB\", \"Rec2020\")"),
    TAVRIN_FIELD_DOC(color_version, " Color version (0=ColorVersion1, 1=ColorVersion2, 2=ColorVersion3/IPP2, 3=ColorVersionBC)"),
    TAVRIN_FIELD_DOC(image_pipeline_mode, " Image pipeline mode (0=Primary_Development_Only, 1=Full, etc.)"),
    TAVRIN_FIELD_DOC(output_tone_map, " Output tone map setting"),
    TAVRIN_FIELD_DOC(highlight_roll_off, " Highlight roll off setting"),
    TAVRIN_FIELD(lut_3d),
    TAVRIN_FIELD(lut_3d_default_enabled),
    TAVRIN_FIELD(cdl_filename),
    TAVRIN_FIELD(cdl_default_enabled),
    TAVRIN_FIELD(flip_horizontal),
    TAVRIN_FIELD(flip_vertical),
    TAVRIN_FIELD(monitor_sharpness),
    TAVRIN_FIELD(stereo_setup),
    TAVRIN_FIELD(frame_guide_enabled),
    TAVRIN_FIELD(frame_guide_name),
    TAVRIN_FIELD(user_production_name),
    TAVRIN_FIELD(user_director),
    TAVRIN_FIELD(user_director_of_photography),
    TAVRIN_FIELD(user_copyright),
    TAVRIN_FIELD(user_camera_operator),
    TAVRIN_FIELD(user_unit),
    TAVRIN_FIELD(user_location),
    TAVRIN_FIELD(user_scene),
    TAVRIN_FIELD(user_shot),
    TAVRIN_FIELD(user_take),
    TAVRIN_FIELD(user_ext_filter_1),
    TAVRIN_FIELD(user_ext_filter_2),
    TAVRIN_FIELD(user_ext_filter_3),
    TAVRIN_FIELD(user_ext_gps),
    TAVRIN_FIELD(user_ext_lut),
    TAVRIN_FIELD(user_ext_proxy),
    TAVRIN_FIELD(user_ext_tlut),
    TAVRIN_FIELD(user_ext_upload_service),
    TAVRIN_FIELD(external_tally),
    TAVRIN_FIELD(external_tally_color),
    TAVRIN_FIELD(phantom_track_count),
    TAVRIN_FIELD(phantom_track_frame_gap_ns),
    TAVRIN_FIELD(phantom_track_index),
    TAVRIN_FIELD(wav_filename),
    TAVRIN_FIELD(audio_format),
    TAVRIN_FIELD(channel_mask),
    TAVRIN_FIELD(samplerate),
    TAVRIN_FIELD(sample_size),
    TAVRIN_FIELD_EX(has_rmd, "", common::kDefault),
    TAVRIN_FIELD(rmd));
TAVRIN_RECORD_COMPILED(RedMeta);

}  // namespace media_metadata::metadata
