// Nikon's clip record: the tag list (NCTG) of Nikon video files, and its conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/error.hpp"

namespace media_metadata::metadata {

// vr_mode and vr_mode_code are two stages of one value: the code is parked first and becomes text
// once the camera model is known. Code that reads vr_mode before that step finds it empty although
// the tag was present.
struct VRInfo {
  std::optional<std::string> vr_info_version, vibration_reduction, vr_mode, vr_type;
  // The raw VR mode code, until the camera model says which value table applies; never serialised.
  std::optional<std::uint8_t> vr_mode_code;
};
// The adjustments are text and not numbers, in line with decode_picture_control_value, which turns
// one byte into an optional string. Sorting or comparing them as numbers needs a parse first.
struct PictureControlData {
  std::optional<std::string> picture_control_version, picture_control_name, picture_control_base,
      picture_control_adjust, picture_control_quick_adjust, sharpness, mid_range_sharpness, clarity, contrast,
      brightness, saturation, hue, filter_effect, toning_effect, toning_saturation;
};
// Two pairs: iso goes with iso_expansion and iso2 with iso_expansion2. The expansion members hold
// texts such as "Hi 0.3" from decode_iso_expansion, so an extended sensitivity shows up there as a
// label and not as a number.
struct ISOInfo {
  std::optional<std::string> iso, iso_expansion, iso2, iso_expansion2;
};
struct LensData {
  std::optional<std::string> lens_data_version, focus_distance, max_aperture, lens_firmware_version;
  // Signed and numeric, unlike the rest of the lens data, so a position below zero can be held and
  // zero is a value of its own.
  std::optional<std::int32_t> lens_position_absolute;
  std::optional<std::string> lens_mount_type;
};
struct AFInfo2 {
  std::optional<std::string> af_info2_version, af_detection_method, af_area_mode, phase_detect_af, primary_af_point,
      af_points_used, af_coordinates_available;
  // The position is the centre of the area, so its edges lie half a size away: x 3000 with width
  // 200 spans 2900 to 3100. Widen to a signed type before subtracting, because a centre near the
  // left or top border can give a negative edge.
  std::optional<std::uint16_t> af_image_width, af_image_height, af_area_x_position, af_area_y_position, af_area_width,
      af_area_height;
  std::optional<std::string> focus_result;
};

// The nested groups are optional as a whole and so are their members. A reader therefore needs two
// checks, first that the group exists and then that the field inside it was filled.
struct NikonMeta {
  std::optional<std::uint16_t> frame_width, frame_height;
  std::optional<std::string> exposure_time, f_number, exposure_program;
  std::optional<std::uint32_t> recommended_exposure_index;
  // These are display texts, not raw codes. Once a value is stored here the number it came from is
  // gone, so logic that needs the code has to run during conversion.
  std::optional<std::string> exposure_compensation, metering_mode, focal_length, maker_note_version, white_balance,
      focus_mode, crop_hi_speed, original_filename, electronic_vr;
  std::optional<VRInfo> vr_info;
  std::optional<std::string> active_d_lighting;
  std::optional<PictureControlData> picture_control_data;
  std::optional<ISOInfo> iso_info;
  std::optional<std::string> vignette_control, white_balance_fine_tune, lens_info, lens_type, lens, flash_mode;
  std::optional<LensData> lens_data;
  std::optional<std::uint32_t> shutter_count;
  std::optional<std::string> high_iso_noise_reduction;
  std::optional<AFInfo2> af_info2;
};

// One value of the tag list: its TIFF type, count and bytes.
struct NctgValue {
  // The type fixes the size of one element, following TIFF: 3 is an unsigned short of 2 bytes, 5
  // an unsigned rational of 8 bytes. It must be known before the bytes can be split into values.
  std::uint16_t type = 0;
  // Counts elements, not bytes. The four unsigned rationals that format_lens_spec works on have
  // count 4 but occupy 4 * 8 = 32 bytes. It is 16 bits wide here, while an ordinary TIFF directory
  // entry has a 32-bit count.
  std::uint16_t count = 0;
  // The vector owns its bytes, so a value stays valid after the payload span passed to read_nctg
  // has gone.
  std::vector<std::uint8_t> bytes;
};

// ISO expansion codes: "Off", "Hi 0.3" ... "Hi 5.0", "Lo 0.3" ... "Lo 1.0", else "Unknown (0x…)".
std::string decode_iso_expansion(std::uint16_t code);
// Picture Control adjustment bytes; 0x80 answers the default.
std::optional<std::string> decode_picture_control_value(std::uint8_t b, std::optional<std::string> fallback);
// Lens specification from four unsigned rationals: "24-70mm f/2.8-4".
Result<std::string> format_lens_spec(const NctgValue& v);
// Stores one tag value of the list into the record (only the tags that have a conversion).
void set_tag_val(NikonMeta& m, std::uint32_t tag, const NctgValue& v);
// Reads the NCTG payload: big-endian tag (u32), TIFF type (u16), count (u16), then the values.
NikonMeta read_nctg(std::span<const std::uint8_t> payload);

// Shared by the five nested records; NikonMeta below names the metadata module instead. All six
// structs sit in the same C++ namespace, so this label cannot be derived from where a type is
// declared.
constexpr const char* kNcdt = "media_metadata::mp4::box::ncdt";
// vr_mode_code is listed but marked kSkip: the description knows the field while the serialised
// form does not show it. Dropping the mark would expose a raw code whose meaning depends on the
// camera model.
TAVRIN_RECORD(VRInfo, kNcdt, " 机身/镜头防抖信息（MakerNote tag `0x001f`，明文，大端）。", TAVRIN_FIELD(vr_info_version),
              TAVRIN_FIELD(vibration_reduction), TAVRIN_FIELD(vr_mode), TAVRIN_FIELD(vr_type),
              TAVRIN_FIELD_EX(vr_mode_code,
                              " `VRMode` 的原始码点，等机型到手后翻译成 `vr_mode`——两套值表同码点语义相反，\n"
                              " 详见 [`vr_mode`]。翻译完即清空，不出现在序列化结果里。",
                              common::kSkip));
TAVRIN_RECORD(PictureControlData, kNcdt, "", TAVRIN_FIELD(picture_control_version),
              TAVRIN_FIELD(picture_control_name),
              TAVRIN_FIELD(picture_control_base),
              TAVRIN_FIELD(picture_control_adjust),
              TAVRIN_FIELD(picture_control_quick_adjust),
              TAVRIN_FIELD(sharpness), TAVRIN_FIELD(mid_range_sharpness),
              TAVRIN_FIELD(clarity), TAVRIN_FIELD(contrast),
              TAVRIN_FIELD(brightness), TAVRIN_FIELD(saturation), TAVRIN_FIELD(hue),
              TAVRIN_FIELD(filter_effect), TAVRIN_FIELD(toning_effect),
              TAVRIN_FIELD(toning_saturation));
TAVRIN_RECORD(ISOInfo, kNcdt, "", TAVRIN_FIELD(iso), TAVRIN_FIELD(iso_expansion),
              TAVRIN_FIELD(iso2), TAVRIN_FIELD(iso_expansion2));
// The members go from raw text to one signed number, and each can be missing alone, so a record
// with just the version filled in is a valid result.
TAVRIN_RECORD(LensData, kNcdt,
              " 镜头数据（MakerNote tag `0x0098`）。Z 系列（版本 `080x`）的数据体是加密的，\n"
              " 解密方式与各字段偏移见 `ncdt::lens_data` 模块。",
              TAVRIN_FIELD(lens_data_version),
              TAVRIN_FIELD_DOC(focus_distance,
                               " 对焦距离（如 `9.22 m`）。这是整块 LensData 里**别处拿不到**的字段——\n"
                               " 镜头型号/光圈/焦距在 NCTG 的 EXIF 段就有明文。"),
              TAVRIN_FIELD(max_aperture), TAVRIN_FIELD(lens_firmware_version),
              TAVRIN_FIELD(lens_position_absolute), TAVRIN_FIELD(lens_mount_type));
TAVRIN_RECORD(AFInfo2, kNcdt, "", TAVRIN_FIELD(af_info2_version),
              TAVRIN_FIELD(af_detection_method), TAVRIN_FIELD(af_area_mode),
              TAVRIN_FIELD(phase_detect_af), TAVRIN_FIELD(primary_af_point),
              TAVRIN_FIELD(af_points_used),
              TAVRIN_FIELD_DOC(af_coordinates_available,
                               " 对焦坐标是否可用。为 `No` 时相机没写坐标，`af_area_x_position` 等坐标字段一律留空——\n"
                               " 报 0 会被读成图像左上角的对焦点。"),
              TAVRIN_FIELD_DOC(af_image_width, " AF 坐标系下的图像尺寸（相机未写时为 0，此时不产出）"),
              TAVRIN_FIELD_DOC(af_image_height, " AF 坐标系下的图像尺寸（相机未写时为 0，此时不产出）"),
              TAVRIN_FIELD_DOC(af_area_x_position,
                               " AF 区域中心坐标，原点在图像左上角。**0 是合法值**，不当缺失处理。"),
              TAVRIN_FIELD_DOC(af_area_y_position,
                               " AF 区域中心坐标，原点在图像左上角。**0 是合法值**，不当缺失处理。"),
              TAVRIN_FIELD_DOC(af_area_width, " AF 区域尺寸（同图像尺寸，0 时不产出）"),
              TAVRIN_FIELD_DOC(af_area_height, " AF 区域尺寸（同图像尺寸，0 时不产出）"),
              TAVRIN_FIELD_DOC(focus_result,
                               " 对焦结果：手动对焦时反映取景器合焦指示，AF-C/AF-S 时反映最近一次 AF 的结果"));
// The entries follow the declaration order of the struct and name each of its members. Keep the
// two lists in step when adding a tag: a member that is declared but not listed here is filled in
// memory and left out of the described record.
TAVRIN_RECORD(NikonMeta, "media_metadata::metadata", " Nikon 素材元数据", TAVRIN_FIELD(frame_width),
              TAVRIN_FIELD(frame_height), TAVRIN_FIELD(exposure_time),
              TAVRIN_FIELD(f_number), TAVRIN_FIELD(exposure_program),
              TAVRIN_FIELD(recommended_exposure_index),
              TAVRIN_FIELD(exposure_compensation),
              TAVRIN_FIELD(metering_mode), TAVRIN_FIELD(focal_length),
              TAVRIN_FIELD(maker_note_version), TAVRIN_FIELD(white_balance),
              TAVRIN_FIELD(focus_mode), TAVRIN_FIELD(crop_hi_speed),
              TAVRIN_FIELD_DOC(original_filename, " 相机给素材起的文件名（仅 R3D NE 录制）"),
              TAVRIN_FIELD(electronic_vr), TAVRIN_FIELD(vr_info),
              TAVRIN_FIELD(active_d_lighting),
              TAVRIN_FIELD(picture_control_data), TAVRIN_FIELD(iso_info),
              TAVRIN_FIELD(vignette_control),
              TAVRIN_FIELD(white_balance_fine_tune), TAVRIN_FIELD(lens_info),
              TAVRIN_FIELD(lens_type), TAVRIN_FIELD(lens), TAVRIN_FIELD(flash_mode),
              TAVRIN_FIELD(lens_data), TAVRIN_FIELD(shutter_count),
              TAVRIN_FIELD(high_iso_noise_reduction), TAVRIN_FIELD(af_info2));

}  // namespace media_metadata::metadata
