// Sony's clip record: what the NonRealTimeMeta clip XML of a Sony clip says beyond the common sections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/datetime.hpp"

namespace media_metadata::metadata {

// Plain value types hold what a Sony clip's XML says beyond the common sections, and sony_value
// declares the rules that turn raw XML text into their field values. SonyMeta is the root and
// holds the user, F65, camera and lens groups as nested optionals, so a missing group and a
// missing item inside a present group stay distinct. Readers are meant to pass raw text through
// sony_value, where unusable input becomes none, and store the result. The TAVRIN_RECORD lists at
// the end name the members of each struct a second time, so a member added to a struct has to be
// added there by hand too.
struct SonyUserDescriptive {
  std::optional<std::string> circle, project, director_name, director_of_photography_name, production, camera_index,
      reel, scene, cut, take, shot, mark_in, mark_out;
  // Tests presence, not content: an optional holding "" still counts as filled. This fits
  // sony_value::text, which gives none for blank input, so a group of blank items stays empty.
  bool empty() const {
    // Each of the thirteen members must appear in this chain. One left out would let a record that
    // carries just that item report itself empty.
    return !circle && !project && !director_name && !director_of_photography_name && !production && !camera_index &&
           !reel && !scene && !cut && !take && !shot && !mark_in && !mark_out;
  }
};

// Has no empty() of its own, so code that wants to drop a blank group must test the members
// itself.
struct SonyF65Meta {
  std::optional<std::string> effective_marker_coverage, effective_marker_aspect_ratio, active_area_aspect_ratio,
      pixel_aspect_ratio, camera_process_discrimination_code;
  // Zero is a real code value, distinct from none, so test has_value() rather than comparing with
  // 0.
  std::optional<std::uint32_t> raw_black_code_value, raw_gray_code_value, raw_white_code_value;
  std::optional<std::string> monitoring_base_curve, gamma_for_look, color_for_look, pre_cdl_transform,
      post_cdl_transform;
  // Three states: none, false and true. Used directly as a condition, the optional tells only
  // whether the item was present, so a present false also passes; dereference it for the answer.
  std::optional<bool> look_process_baked;
  std::optional<std::string> monitoring_characteristics, monitoring_color_primaries, monitoring_coding_equations,
      monitoring_descriptions;
};

struct SonyCameraUnitMeta {
  std::optional<std::uint32_t> exposure_index_of_photo_meter, iso_sensitivity;
  // The white balance and shutter angle are display text with units, not numbers: a raw 5500
  // becomes "5500 K", and a raw 17280 becomes 17280 / 60 = "288.00 deg". Strip the unit before any
  // arithmetic.
  std::optional<std::string> white_balance, shutter_speed_angle, image_sensor_readout_mode, capture_gamma_equation,
      capture_color_primaries, coding_equations, camera_attributes;
};

struct SonyLensUnitMeta {
  std::optional<std::string> lens_attributes;
};

struct SonyMeta {
  std::optional<std::string> capture_fps, recording_mode;
  std::optional<bool> cache_rec;
  std::optional<std::string> lut_file, gamma, gamut;
  std::optional<bool> is_proxy;
  std::optional<Datetime> last_update;
  // Left unset when SonyUserDescriptive::empty() is true, so a present group has at least one
  // item.
  std::optional<SonyUserDescriptive> user_descriptive;
  std::optional<SonyF65Meta> f65;
  std::optional<std::string> image_orientation, pixel_aspect;
  // The type allows both none and an empty list; none is the form that means no tables were found.
  std::optional<std::vector<std::string>> change_tables;
  std::optional<SonyCameraUnitMeta> camera_unit;
  std::optional<SonyLensUnitMeta> lens_unit;
};

// Value rules of the Sony records, for the readers of the clip XML.
namespace sony_value {
// Trimmed; empty after trimming gives none.
std::optional<std::string> text(std::string_view raw);
// An unsigned 32-bit decimal, an optional leading plus; anything else none.
std::optional<std::uint32_t> u32(std::string_view raw);
// The white balance: the number followed by " K".
std::optional<std::string> white_balance(std::string_view raw);
// The shutter angle item (in sixtieths of a degree) with two decimals, as "180.00 deg".
std::optional<std::string> shutter_angle(std::string_view raw);
// Exactly "true" or "false" after trimming.
std::optional<bool> flag(std::string_view raw);
}  // namespace sony_value

// Spells the enclosing namespace as a plain string, so renaming the namespace does not update it.
// Being constexpr at namespace scope, it has internal linkage, and several sources can include
// this header without a clash.
constexpr const char* kSonyModule = "media_metadata::metadata";
TAVRIN_RECORD(SonyUserDescriptive, kSonyModule, " Sony 场记信息（UserDescriptiveMetadata 的 Meta 项）",
              TAVRIN_FIELD(circle), TAVRIN_FIELD(project), TAVRIN_FIELD(director_name),
              TAVRIN_FIELD(director_of_photography_name), TAVRIN_FIELD(production), TAVRIN_FIELD(camera_index),
              TAVRIN_FIELD(reel), TAVRIN_FIELD(scene), TAVRIN_FIELD(cut), TAVRIN_FIELD(take), TAVRIN_FIELD(shot),
              TAVRIN_FIELD(mark_in), TAVRIN_FIELD(mark_out));
TAVRIN_RECORD(SonyF65Meta, kSonyModule,
              " SonyF65CameraMetadataSet 分组：RAW 码值与监看链参数（FX5、VENICE 等机型也沿用此分组名）",
              TAVRIN_FIELD(effective_marker_coverage), TAVRIN_FIELD(effective_marker_aspect_ratio),
              TAVRIN_FIELD(active_area_aspect_ratio), TAVRIN_FIELD(pixel_aspect_ratio),
              TAVRIN_FIELD(camera_process_discrimination_code), TAVRIN_FIELD(raw_black_code_value),
              TAVRIN_FIELD(raw_gray_code_value), TAVRIN_FIELD(raw_white_code_value),
              TAVRIN_FIELD(monitoring_base_curve), TAVRIN_FIELD(gamma_for_look), TAVRIN_FIELD(color_for_look),
              TAVRIN_FIELD(pre_cdl_transform),
              TAVRIN_FIELD_DOC(post_cdl_transform,
                               " CDL 之后的变换；仅 VENICE 2 的 RAW/X-OCN XML 写出（例如 \"none\"），其它机型为空"),
              TAVRIN_FIELD(look_process_baked), TAVRIN_FIELD(monitoring_characteristics),
              TAVRIN_FIELD(monitoring_color_primaries), TAVRIN_FIELD(monitoring_coding_equations),
              TAVRIN_FIELD(monitoring_descriptions));
TAVRIN_RECORD(SonyCameraUnitMeta, kSonyModule, " CameraUnitMetadataSet 分组：机身曝光、快门与白平衡参数",
              TAVRIN_FIELD(exposure_index_of_photo_meter), TAVRIN_FIELD(iso_sensitivity),
              TAVRIN_FIELD_DOC(white_balance, " 色温：整数加 \" K\""),
              TAVRIN_FIELD_DOC(shutter_speed_angle,
                               " 快门角度：原值除以 60，保留两位小数加 \" deg\"（10800 为 180.00 deg）"),
              TAVRIN_FIELD(image_sensor_readout_mode), TAVRIN_FIELD(capture_gamma_equation),
              TAVRIN_FIELD_DOC(capture_color_primaries, " 拍摄色域；XAVC 机型写出，X-OCN 录制没有"),
              TAVRIN_FIELD_DOC(coding_equations, " 编码方程；仅 XAVC 机型写出"),
              TAVRIN_FIELD(camera_attributes));
TAVRIN_RECORD(SonyLensUnitMeta, kSonyModule, " LensUnitMetadataSet 分组：镜头参数（仅有 LensAttributes 时存在）",
              TAVRIN_FIELD(lens_attributes));
TAVRIN_RECORD(SonyMeta, kSonyModule, " Sony 素材元数据（来自 NonRealTimeMeta 素材 XML）", TAVRIN_FIELD(capture_fps),
              TAVRIN_FIELD(recording_mode), TAVRIN_FIELD(cache_rec), TAVRIN_FIELD(lut_file), TAVRIN_FIELD(gamma),
              TAVRIN_FIELD(gamut), TAVRIN_FIELD(is_proxy),
              TAVRIN_FIELD_DOC(last_update, " XML 的修改时间（根元素的 lastUpdate，带时区偏移）"),
              TAVRIN_FIELD_DOC(user_descriptive, " 场记信息；十三项都为空时为 null"),
              TAVRIN_FIELD_DOC(f65, " RAW 码值与监看链参数（SonyF65CameraMetadataSet 分组）"),
              TAVRIN_FIELD_DOC(image_orientation, " 画面方向（VideoLayout 的 flip）"),
              TAVRIN_FIELD_DOC(pixel_aspect, " 像素宽高比（VideoLayout 的 pixelAspect）"),
              TAVRIN_FIELD_DOC(change_tables,
                               " 逐帧实时元数据中含有的 UDAM 分区种类（ChangeTable 的 name，原样保留）；没有时为 null"),
              TAVRIN_FIELD_DOC(camera_unit, " 机身曝光、快门与白平衡参数"),
              TAVRIN_FIELD_DOC(lens_unit, " 镜头参数"));

}  // namespace media_metadata::metadata
