// DJI's clip record: the boxes DJI cameras write into their MP4 and MOV files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/mp4/box.hpp"

namespace media_metadata::metadata {

using mp4::box::dbgi::DJIVideoType;
using mp4::box::dbgi::DJIVideoTypeKind;

// Key and value are both free text, so a setting that is a number or a switch on the camera is
// held here as its string form.
struct DJIBeautyItem {
  std::string key;
  std::string value;
};

// The items sit in a vector, so their order is kept and two items with the same key can both be
// held. Code that looks up a key has to decide which of them wins.
struct DJIBeautyBox {
  bool enabled = false;
  std::vector<DJIBeautyItem> items;
};

// Each member is optional, so "not found in the clip" stays distinct from a real zero or empty
// text. A newly added member should be optional too, or that distinction is lost for it.
struct DJIMeta {
  std::optional<DJIVideoType> video_type;
  // Eight bits hold whole factors up to 255; a fractional speed factor has no representation here.
  std::optional<std::uint8_t> speed_ratio;
  std::optional<std::string> tv_system;
  // The box carries its own enabled flag, so test the optional first and then the flag: a present
  // box with enabled false is a valid state of the type.
  std::optional<DJIBeautyBox> beauty;
  std::optional<std::string> source_path;
};

// The module string names media_metadata::mp4::box::dbgi although the struct lives in
// media_metadata::metadata. It is a separate label, so moving the C++ type to another namespace
// does not change it.
TAVRIN_RECORD(DJIBeautyItem, "media_metadata::mp4::box::dbgi", " 美颜设置的一项", TAVRIN_FIELD(key),
              TAVRIN_FIELD(value));
TAVRIN_RECORD(DJIBeautyBox, "media_metadata::mp4::box::dbgi", " 美颜设置", TAVRIN_FIELD(enabled),
              TAVRIN_FIELD(items));
TAVRIN_RECORD(DJIMeta, "media_metadata::metadata", " DJI 素材元数据",
              TAVRIN_FIELD_DOC(video_type, " 录制类型"),
              TAVRIN_FIELD_DOC(speed_ratio, " 慢动作或延时的速度倍率"),
              TAVRIN_FIELD_DOC(tv_system, " 电视制式：NTSC 或 PAL"),
              TAVRIN_FIELD_DOC(beauty, " 美颜设置（仅总开关打开时）"),
              TAVRIN_FIELD_DOC(source_path, " 录制时素材在设备上的路径"));


// The per-frame record of DJI clips (the "dJI" variant of the per-frame data), built from one DVTM sample.
struct DJITimedMeta {
  // Each angle is its own optional, so a frame may carry yaw without pitch or roll. Check each one
  // before combining them into an orientation.
  std::optional<float> gimbal_yaw_degree, gimbal_pitch_degree, gimbal_roll_degree;
  // The vector does not enforce its length. Check for four elements before indexing; w comes
  // first, whereas many maths libraries expect x, y, z, w.
  std::optional<std::vector<float>> gimbal_quaternion;  // w, x, y, z in the camera's sensor frame
  std::optional<float> flight_yaw_degree, flight_pitch_degree, flight_roll_degree;
  std::optional<float> relative_altitude, absolute_altitude;
  std::optional<double> gps_latitude, gps_longitude;
  std::optional<float> speed_x, speed_y, speed_z;
  std::optional<std::uint16_t> iso;
  // The pair is kept unreduced: (1, 50) and (2, 100) both mean 0.02 s but compare unequal. Divide
  // as floating point, since 1 / 50 in integers gives 0, and rule out a zero denominator first.
  std::optional<std::tuple<std::uint32_t, std::uint32_t>> shutter_speed;  // numerator, denominator (seconds)
  std::optional<float> aperture, digital_zoom;
  std::optional<std::vector<float>> accelerometer_g;  // x, y, z
  std::optional<float> sensor_temperature_c, focal_length_mm, shutter_angle_degree;
  std::optional<std::uint32_t> white_balance_cct;
  std::optional<float> nd_density;
  std::optional<std::string> timecode, color_mode, camera_serial_no;
  std::optional<float> sharpness, noise_reduction;
  // Microseconds need the 64 bits: a 32-bit counter would wrap after 4,294,967,296 µs, which is
  // about 71.6 minutes.
  std::optional<std::uint64_t> frame_time;
  std::optional<std::uint32_t> flags;
  // A std::map iterates in key order and holds one value per key, so neither the order of the
  // entries in the sample nor a repeated key survives in it.
  std::optional<std::map<std::string, std::string>> raw_entries;
  // Index of the frame among those sharing one timecode value; kept in memory only.
  std::optional<std::uint32_t> timecode_sub_frame;
};

// Only the members listed here belong to the described record. timecode_sub_frame is left out of
// the list on purpose, which is what keeps it in memory only; a new member stays out in the same
// way until it gets its own line.
TAVRIN_RECORD(DJITimedMeta, "media_metadata::maker_formats::dji", " DJI 逐帧元数据（一个 DVTM 样本）",
              TAVRIN_FIELD_DOC(gimbal_yaw_degree, " 云台偏航角，度"),
              TAVRIN_FIELD_DOC(gimbal_pitch_degree, " 云台俯仰角，度"),
              TAVRIN_FIELD_DOC(gimbal_roll_degree, " 云台横滚角，度"),
              TAVRIN_FIELD_DOC(gimbal_quaternion,
                               " 云台或 IMU 姿态四元数 [w, x, y, z]，传感器坐标系原值，只宜比较帧间相对姿态"),
              TAVRIN_FIELD_DOC(flight_yaw_degree, " 飞行器偏航角，度"),
              TAVRIN_FIELD_DOC(flight_pitch_degree, " 飞行器俯仰角，度"),
              TAVRIN_FIELD_DOC(flight_roll_degree, " 飞行器横滚角，度"),
              TAVRIN_FIELD_DOC(relative_altitude, " 相对起飞点高度，米"),
              TAVRIN_FIELD_DOC(absolute_altitude, " 海拔高度（GPS），米"),
              TAVRIN_FIELD_DOC(gps_latitude, " 纬度，度"),
              TAVRIN_FIELD_DOC(gps_longitude, " 经度，度"),
              TAVRIN_FIELD_DOC(speed_x, " 速度分量，米/秒"),
              TAVRIN_FIELD_DOC(speed_y, " 速度分量，米/秒"),
              TAVRIN_FIELD_DOC(speed_z, " 速度分量，米/秒"),
              TAVRIN_FIELD_DOC(iso, " 感光度"),
              TAVRIN_FIELD_DOC(shutter_speed, " 曝光时间 [分子, 分母]，秒，相机原值"),
              TAVRIN_FIELD_DOC(aperture, " 光圈 F 值"),
              TAVRIN_FIELD_DOC(digital_zoom, " 数码变焦倍率，1.0 为不变焦"),
              TAVRIN_FIELD_DOC(accelerometer_g, " 加速度 [x, y, z]，g；静止时 z 约为 -1"),
              TAVRIN_FIELD_DOC(sensor_temperature_c, " 图像传感器温度，摄氏度"),
              TAVRIN_FIELD_DOC(focal_length_mm, " 焦距，毫米"),
              TAVRIN_FIELD_DOC(shutter_angle_degree, " 快门角度，度"),
              TAVRIN_FIELD_DOC(white_balance_cct, " 白平衡色温，开尔文"),
              TAVRIN_FIELD_DOC(nd_density, " ND 光学密度（1.0 为无衰减）"),
              TAVRIN_FIELD_DOC(timecode, " SMPTE 时间码文本"),
              TAVRIN_FIELD_DOC(color_mode, " 色彩模式名称"),
              TAVRIN_FIELD_DOC(camera_serial_no, " 相机核心序列号"),
              TAVRIN_FIELD_DOC(sharpness, " 机内锐度，-10 到 +10，0 为默认"),
              TAVRIN_FIELD_DOC(noise_reduction, " 机内降噪，-10 到 +10，0 为默认"),
              TAVRIN_FIELD_DOC(frame_time, " 帧时间戳，微秒"),
              TAVRIN_FIELD_DOC(flags, " 状态位"),
              TAVRIN_FIELD_DOC(raw_entries, " 全部元数据条目"));

}  // namespace media_metadata::metadata

// The video type is the variant's name as a string, or {"Unknown": code}.
template <>
struct common::Codec<media_metadata::metadata::DJIVideoType> {
  static void write(std::string& out, const media_metadata::metadata::DJIVideoType& v);
  // A reader has to accept both forms that write can produce, the bare string and the object with
  // the numeric code, so that a type code without a name survives a round trip.
  static ReadResult read(const json::Value& v, media_metadata::metadata::DJIVideoType& out);
  // The description is borrowed from the plain JSON value, so the registry sees this field as
  // arbitrary JSON and not as a list of names. Adding a video type therefore leaves the described
  // schema unchanged.
  static typedesc::TypeRef describe(typedesc::Registry& reg) { return Codec<json::Value>::describe(reg); }
};
