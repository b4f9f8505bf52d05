// ARRI camera metadata: the clip record, the per-frame record and their value types, with the readers of ARRIRAW
// frame headers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"

namespace media_metadata::maker_formats::arri {

// Holds ARRI metadata in two records, one for the whole clip and one for a single frame, built on
// shared value types for rationals, iris and distance. The clip record is filled section by
// section through its apply methods, while the frame record is plain data. Nearly all fields are
// optional, so a value the source lacks stays distinct from a recorded zero. The macros at the end
// bind the types to JSON names and descriptions, and their lists must be kept in step with the
// members and with the order of the variant alternatives.
struct ArriRational {
  std::uint32_t numerator = 0, denominator = 0;
  bool operator==(const ArriRational&) const = default;
};

// The iris: linear in thousandths of a stop (1000 is T1), closed (−2 on the wire) or near close (−3).
struct ArriIris : std::variant<std::uint32_t, std::monostate, std::monostate> {
  using variant::variant;
  // One stop multiplies the T-number by the square root of two, so with 1000 as T1, 2000 is about
  // T1.4 and 3000 is T2.
  static ArriIris linear(std::uint32_t v) { return ArriIris(std::in_place_index<0>, v); }
  // Closed and near close share the type std::monostate and differ only in their index, 1 and 2. A
  // std::visit on the type alone cannot tell them apart, and std::get by that type does not
  // compile, so test index().
  static ArriIris closed() { return ArriIris(std::in_place_index<1>); }
  static ArriIris near_close() { return ArriIris(std::in_place_index<2>); }
};

// A distance in millimetres, or infinity (−1 in ARRI's lens-state data).
struct ArriDistance : std::variant<double, std::monostate> {
  using variant::variant;
  static ArriDistance millimeters(double v) { return ArriDistance(std::in_place_index<0>, v); }
  // Keeps the wire's −1 out of the millimetre value, where it could pass for a length or be scaled
  // by a unit conversion.
  static ArriDistance infinity() { return ArriDistance(std::in_place_index<1>); }
};

// Held in a list by the clip record, so the order of the entries and repeated keys survive.
struct ArriUserInfo {
  std::string key, value;
  bool operator==(const ArriUserInfo&) const = default;
};

// Default is a recorded answer, the camera naming no particular unit, and so differs from an
// absent optional, which says that no unit was read.
enum class ArriDistanceUnit { Inch, Meter, Default };

struct ArriFrameMetadata {
  std::optional<double> focal_length_mm;
  std::optional<double> effective_focal_length_mm;
  // A distance given in thousandths of an inch is multiplied by 0.0254 to reach millimetres: 39370
  // becomes 999.998 mm, about one metre.
  std::optional<ArriDistance> focus_distance;
  std::optional<double> entrance_pupil_offset_mm;
  std::optional<ArriIris> iris;
  // The six encoder fields, three for the lens scale and three for the lens motor, are raw
  // readings without a physical unit; do not mix them with the millimetre fields above.
  std::optional<std::uint32_t> lens_scale_raw_encoder_focus;
  std::optional<std::uint32_t> lens_scale_raw_encoder_iris;
  std::optional<std::uint32_t> lens_scale_raw_encoder_focal_length;
  std::optional<std::uint32_t> lens_motor_raw_encoder_focus;
  std::optional<std::uint32_t> lens_motor_raw_encoder_iris;
  std::optional<std::uint32_t> lens_motor_raw_encoder_focal_length;
  std::optional<bool> optical_image_stabilization;
  std::optional<std::uint32_t> exposure_index;
  // Kept as a fraction of a second so that a time such as 1/48 stays exact, which a double could
  // not hold.
  std::optional<ArriRational> exposure_time;
  // The angle equals 360 × exposure time × sensor rate: 1/48 s at 24 fps gives 180 degrees. It is
  // stored apart because a source may carry only one of the two forms.
  std::optional<double> shutter_angle_deg;
  // A fraction keeps rates such as 24000/1001 exact.
  std::optional<ArriRational> sensor_sample_rate;
  std::optional<std::uint32_t> averaged_frames;
  std::optional<std::uint32_t> image_checksum;
  std::optional<std::uint32_t> color_temperature;
  std::optional<double> white_balance_tint;
  // Optical density is logarithmic: a density of 0.6 passes about a quarter of the light, two
  // stops. The index below is a filter position and cannot stand in for it.
  std::optional<double> nd_filter_density;
  std::optional<std::uint32_t> nd_filter_index;
  std::optional<double> tilt;
  std::optional<double> roll;
  std::optional<double> pan;
  std::optional<double> x_coordinate;
  std::optional<double> y_coordinate;
  std::optional<double> z_coordinate;
  std::optional<std::string> coordinate_reference_system;
};

// Declarations are enough here because the apply methods take the sections by reference. Code that
// builds a section or reads its fields needs the full definition from arri_clip_json.hpp.
struct ArriCameraDevice;
struct ArriLensDevice;
struct ArriSensorDevice;
struct ArriClipInfo;
struct ArriSlateInfo;
struct ArriRecordingMedium;
struct ArriColor;
struct ArriImageSize;
struct ArriProjectRate;

// Sections are flattened into one record, so a reader of the fields does not need to know which
// section a value came from.
struct ArriMeta {
  // The sections of the clip JSON (arri_clip_json.hpp): each writes its fields whole, clearing those it leaves absent.
  void apply_camera_device(const ArriCameraDevice& s);
  // Since absent values clear their fields, applying a second section of the same kind replaces
  // the first instead of merging with it. A value from another source that should fill a gap must
  // be set after the section is applied.
  void apply_lens_device(const ArriLensDevice& s);
  void apply_sensor_device(const ArriSensorDevice& s);
  void apply_clip_info(const ArriClipInfo& s);
  void apply_slate_info(const ArriSlateInfo& s);
  void apply_recording_medium(const ArriRecordingMedium& s);
  void apply_color(const ArriColor& s);
  void apply_image_size(const ArriImageSize& s);
  void apply_project_rate(const ArriProjectRate& s);

  std::optional<std::string> camera_model, camera_serial_number, camera_software_version, camera_variant, lens_model,
      lens_serial_number, lens_squeeze_factor, lens_make;
  std::optional<double> circle_of_confusion;
  std::optional<std::string> sensor_name;
  std::optional<double> sensor_pixel_pitch, sensor_width_mm, sensor_height_mm;
  std::optional<std::string> color_filter_array_layout, video_codec;
  std::optional<std::uint32_t> clip_duration;
  std::optional<std::string> clip_creation_time;
  std::optional<std::uint32_t> clip_start_frame_number;
  std::optional<std::string> scene, take, director, cinematographer, production, production_company, location,
      camera_index, clip_name;
  std::optional<std::uint32_t> clip_number;
  std::optional<std::string> reel_name;
  std::optional<std::uint32_t> reel_number;
  std::optional<bool> circle_take;
  std::optional<std::string> episode, season;
  std::optional<std::uint32_t> shooting_day;
  // The one field that is not optional: an empty list stands both for no user info and for a
  // section without entries.
  std::vector<ArriUserInfo> user_info;
  std::optional<std::string> medium_type, medium_model_name, medium_serial_number, medium_manufacturer, gamma, gamut,
      white_point, look_filename, look_note;
  std::optional<std::uint32_t> stored_width, stored_height;
  std::optional<std::string> timebase;
  std::optional<bool> dropframe;
  std::optional<std::uint32_t> exposure_index;
  // The shutter as text, separate from the numeric angle below; neither is derived from the other
  // here, so one may be present without the other.
  std::optional<std::string> shutter;
  // Both are stored after division by 1000. An angle of 172.8 degrees at 24 fps means an exposure
  // of 172.8 / 360 / 24 = 0.02 s, or 1/50.
  std::optional<double> shutter_angle_deg, sensor_fps;
  std::optional<std::uint32_t> color_temperature;
  std::optional<double> white_balance_tint, nd_filter_density;
  // Tells how the source's distances were to be read. The focus range below is in millimetres
  // already, so this unit must not be applied to it again.
  std::optional<ArriDistanceUnit> lens_distance_unit;
  // Nearest distance first, then the farthest, which may be infinity; check the second element's
  // index before taking its number. As one tuple, both ends are present or absent together.
  std::optional<std::tuple<ArriDistance, ArriDistance>> lens_focus_range;
  // Widest opening first, then the smallest, so the linear values normally rise from the first
  // element to the second.
  std::optional<std::tuple<ArriIris, ArriIris>> lens_iris_range;
  std::optional<std::tuple<double, double>> lens_zoom_range_mm;
  std::optional<std::string> lens_type, lens_protocol;
  std::optional<std::uint32_t> nd_filter_index, dynamic_metadata_version;
  // The rate the project plays at, while sensor_fps is the rate of capture: 48 captured in a
  // project of 24 plays at half speed.
  std::optional<double> project_fps;
  std::optional<std::uint32_t> image_orientation;
  std::optional<std::uint64_t> medium_capacity_mb;
  std::optional<std::string> medium_firmware_version;
  std::optional<std::uint32_t> look_intensity;
  std::optional<bool> look_modified;
  std::optional<std::string> frame_layout;
};

constexpr const char* kArriModule = "media_metadata::maker_formats::arri";
// The JSON keys are "num" and "den", not the member names.
TAVRIN_RECORD(ArriRational, kArriModule, " SMPTE Rational（两个 Int32）。曝光时间 / 传感器采样率。",
              TAVRIN_FIELD(numerator, "num"), TAVRIN_FIELD(denominator, "den"));
// The numbers must match the variant's order. Swapping 1 and 2 would still compile, both being
// std::monostate, and would silently exchange closed and near close in the JSON.
TAVRIN_UNION(ArriIris, kArriModule,
             " 光圈。RDD55 `LinearIris` / 白皮书 LDI06-1 = 1/1000 stop，T1 ≘ 1000。\n\n"
             " 存 wire 原值（事实），T 值与显示档位由此派生——白皮书 §4.1.6 明说连续 `exp2`\n"
             " 公式「不符合摄影界沿用几百年的取整惯例」，机内 LENS Data / ARC / AME 用的是查表法，\n"
             " 两者都需要线性原值。",
             common::adjacently_tagged("kind", "data"), TAVRIN_ALT(0, Linear, "linear"),
             TAVRIN_ALT_DOC(1, Closed, "closed", " −2"), TAVRIN_ALT_DOC(2, NearClose, "nearClose", " −3"));
// The tag for a length is "mm" here, while the type of the same name in maker/arri.hpp uses
// "millimeters", so JSON written for one does not fit the other. A distance of 1500 has the kind
// "mm" and the data 1500.
TAVRIN_UNION(ArriDistance, kArriModule,
             " 距离量，归一到 mm。\n\n"
             " legacy 路径的原始单位由静态 LDI02 (Lens Distance Unit) 决定（mm 或 1/1000 inch）；\n"
             " 读得到 flag 就按 flag 换算，读不到按公制——与 ARRI 自己的 art-cmd 一致（它把每一个\n"
             " legacy 对焦距离都归进 `lensFocusDistanceMetric`，未见 imperial 反例）。",
             common::adjacently_tagged("kind", "data"), TAVRIN_ALT(0, Mm, "mm"),
             TAVRIN_ALT_DOC(1, Infinity, "infinity", " RDD55 Table 31 / lens_state schema: −1"));
TAVRIN_RECORD(ArriUserInfo, kArriModule, " User-defined key-value info from Slate Info", TAVRIN_FIELD(key),
              TAVRIN_FIELD(value));
// These texts are the JSON form of the unit, so changing one breaks the reading of records already
// stored.
TAVRIN_ENUM(ArriDistanceUnit, kArriModule, " 白皮书 LDI02 Lens Distance Unit（ARI V3 header `0x0374`）。",
            TAVRIN_VARIANT(Inch, "inch"), TAVRIN_VARIANT(Meter, "meter"),
            TAVRIN_VARIANT_DOC(Default, "default", " `2` = Default Unit（相机未显式设定）"));
// Fields are listed without a JSON name of their own, unlike the rational's, and in the order of
// the struct. The second argument of a documented field is its description, which is where the
// units are stated.
TAVRIN_RECORD(
    ArriFrameMetadata, kArriModule,
    " ARRI per-frame metadata.\n\n"
    " path A（ALEXA 35 MXF Supplemental Data，SMPTE RDD 55:2022 §6.3.2）的组：\n"
    " - 0x0c = Camera Position And Orientation（Table 28/29）\n"
    " - 0x0d = Lens Configuration（Table 30/31）\n"
    " - 0x0e = Frame Capture（Table 32/33）\n\n"
    " legacy 路径（admd 256B / ARI V3 header）填同一结构，单位依据是 ARRI Metadata\n"
    " White Paper 而非 RDD55。\n\n"
    " 数值字段一律归一到物理单位（mm / 度 / K），展示层不再做单位启发式。",
    TAVRIN_FIELD_DOC(focal_length_mm, " 铭牌标称焦距，mm（wire 为 µm）"),
    TAVRIN_FIELD_DOC(effective_focal_length_mm, " 有效焦距，mm（wire 为 µm）"),
    TAVRIN_FIELD_DOC(focus_distance, " 对焦距离。metric 优先，缺失时由 imperial（1/1000 inch）折算"),
    TAVRIN_FIELD_DOC(entrance_pupil_offset_mm, " 入瞳偏移，mm（wire 为 µm）"),
    TAVRIN_FIELD(iris), TAVRIN_FIELD(lens_scale_raw_encoder_focus), TAVRIN_FIELD(lens_scale_raw_encoder_iris),
    TAVRIN_FIELD(lens_scale_raw_encoder_focal_length), TAVRIN_FIELD(lens_motor_raw_encoder_focus),
    TAVRIN_FIELD(lens_motor_raw_encoder_iris), TAVRIN_FIELD(lens_motor_raw_encoder_focal_length),
    TAVRIN_FIELD(optical_image_stabilization), TAVRIN_FIELD(exposure_index),
    TAVRIN_FIELD_DOC(exposure_time, " 曝光时间，秒"),
    TAVRIN_FIELD_DOC(shutter_angle_deg,
                     " 快门角，度。RDD55 无此字段（可由曝光时间 × 采样率派生）；legacy 直接携带"),
    TAVRIN_FIELD_DOC(sensor_sample_rate, " 传感器采样率，fps"), TAVRIN_FIELD(averaged_frames),
    TAVRIN_FIELD(image_checksum), TAVRIN_FIELD(color_temperature),
    TAVRIN_FIELD_DOC(white_balance_tint,
                     " 绿品补偿，单位为 Kodak CC035 滤镜档（规范量程 −16.0 ~ +16.0）"),
    TAVRIN_FIELD(nd_filter_density), TAVRIN_FIELD(nd_filter_index), TAVRIN_FIELD(tilt), TAVRIN_FIELD(roll),
    TAVRIN_FIELD(pan), TAVRIN_FIELD(x_coordinate), TAVRIN_FIELD(y_coordinate), TAVRIN_FIELD(z_coordinate),
    TAVRIN_FIELD(coordinate_reference_system));

// Lists the members in the order of their declaration. A new member needs an entry here too, or
// the record's JSON and its description will not carry it.
TAVRIN_RECORD(ArriMeta, kArriModule, "",
              TAVRIN_FIELD(camera_model),
              TAVRIN_FIELD(camera_serial_number),
              TAVRIN_FIELD(camera_software_version),
              TAVRIN_FIELD(camera_variant),
              TAVRIN_FIELD(lens_model),
              TAVRIN_FIELD(lens_serial_number),
              TAVRIN_FIELD(lens_squeeze_factor),
              TAVRIN_FIELD(lens_make),
              TAVRIN_FIELD(circle_of_confusion),
              TAVRIN_FIELD(sensor_name),
              TAVRIN_FIELD(sensor_pixel_pitch),
              TAVRIN_FIELD(sensor_width_mm),
              TAVRIN_FIELD(sensor_height_mm),
              TAVRIN_FIELD(color_filter_array_layout),
              TAVRIN_FIELD(video_codec),
              TAVRIN_FIELD(clip_duration),
              TAVRIN_FIELD(clip_creation_time),
              TAVRIN_FIELD(clip_start_frame_number),
              TAVRIN_FIELD(scene),
              TAVRIN_FIELD(take),
              TAVRIN_FIELD(director),
              TAVRIN_FIELD(cinematographer),
              TAVRIN_FIELD(production),
              TAVRIN_FIELD(production_company),
              TAVRIN_FIELD(location),
              TAVRIN_FIELD(camera_index),
              TAVRIN_FIELD(clip_name),
              TAVRIN_FIELD(clip_number),
              TAVRIN_FIELD(reel_name),
              TAVRIN_FIELD(reel_number),
              TAVRIN_FIELD(circle_take),
              TAVRIN_FIELD(episode),
              TAVRIN_FIELD(season),
              TAVRIN_FIELD(shooting_day),
              TAVRIN_FIELD(user_info),
              TAVRIN_FIELD(medium_type),
              TAVRIN_FIELD(medium_model_name),
              TAVRIN_FIELD(medium_serial_number),
              TAVRIN_FIELD(medium_manufacturer),
              TAVRIN_FIELD(gamma),
              TAVRIN_FIELD(gamut),
              TAVRIN_FIELD(white_point),
              TAVRIN_FIELD(look_filename),
              TAVRIN_FIELD(look_note),
              TAVRIN_FIELD(stored_width),
              TAVRIN_FIELD(stored_height),
              TAVRIN_FIELD(timebase),
              TAVRIN_FIELD(dropframe),
              TAVRIN_FIELD(exposure_index),
              TAVRIN_FIELD(shutter),
              TAVRIN_FIELD_DOC(shutter_angle_deg, " 快门角，度（ARI V3 header `0x0190`，×1000）。DaVinci 的 \"Shutter Angle 172800\" 即此处裸值"),
              TAVRIN_FIELD_DOC(sensor_fps, " 传感器采样率，fps（`0x01A0`，×1000）。DaVinci 的 \"Camera FPS 24000\" 即此处裸值"),
              TAVRIN_FIELD(color_temperature),
              TAVRIN_FIELD(white_balance_tint),
              TAVRIN_FIELD(nd_filter_density),
              TAVRIN_FIELD_DOC(lens_distance_unit, " LDI02 距离单位（`0x0374`）。决定 LDI03 对焦距离按 mm 还是 1/1000 inch 解释"),
              TAVRIN_FIELD_DOC(lens_focus_range, " 最近 / 最远对焦距离，mm（`max` 为 `Infinity` 表示可对焦到无穷远）"),
              TAVRIN_FIELD_DOC(lens_iris_range, " 光圈全开 / 最小，按白皮书 §4.1.6 官方查表法显示"),
              TAVRIN_FIELD_DOC(lens_zoom_range_mm, " 变焦范围，mm（定焦镜头无此项）"),
              TAVRIN_FIELD(lens_type),
              TAVRIN_FIELD(lens_protocol),
              TAVRIN_FIELD_DOC(nd_filter_index, " ND 滤镜档位索引（`NdFilterType`；密度在 nd_filter_density）"),
              TAVRIN_FIELD_DOC(dynamic_metadata_version, " 256B 动态块的布局版本（`com.arri.camera.DynamicMetadataVersion`）"),
              TAVRIN_FIELD_DOC(project_fps, " 项目帧率，fps（`ProjectFps`，与传感器帧率可不同：升降格）"),
              TAVRIN_FIELD_DOC(image_orientation, " 图像方向（`ImageOrientation`，0 = 正常）"),
              TAVRIN_FIELD(medium_capacity_mb),
              TAVRIN_FIELD(medium_firmware_version),
              TAVRIN_FIELD(look_intensity),
              TAVRIN_FIELD(look_modified),
              TAVRIN_FIELD(frame_layout));

}  // namespace media_metadata::maker_formats::arri
