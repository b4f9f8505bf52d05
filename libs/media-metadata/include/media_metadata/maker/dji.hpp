// DJI's clip record: the boxes DJI cameras write into their MP4 and MOV files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "media_metadata/mp4/box.hpp"

namespace media_metadata::metadata {

using mp4::box::dbgi::DJIVideoType;
using mp4::box::dbgi::DJIVideoTypeKind;

struct DJIBeautyItem {
  std::string key;
  std::string value;
};

// A default box is switched off and has no items. The items are a list of pairs, not a map, so
// their order and any repeated key are kept.
struct DJIBeautyBox {
  bool enabled = false;
  std::vector<DJIBeautyItem> items;
};

// A default record has every field absent, which tells a clip without a given box from one whose
// box held zero or an empty text.
struct DJIMeta {
  std::optional<DJIVideoType> video_type;
  std::optional<std::uint8_t> speed_ratio;
  std::optional<std::string> tv_system;
  std::optional<DJIBeautyBox> beauty;
  std::optional<std::string> source_path;
};

// Both beauty types are registered under the mp4 box module, although they are declared in the
// metadata namespace here.
TAVRIN_RECORD(DJIBeautyItem, "media_metadata::mp4::box::dbgi", " 美颜设置的一项", TAVRIN_FIELD(key),
              TAVRIN_FIELD(value));
TAVRIN_RECORD(DJIBeautyBox, "media_metadata::mp4::box::dbgi", " 美颜设置", TAVRIN_FIELD(enabled),
              TAVRIN_FIELD(items));
// The JSON names are given in camel case by hand, so renaming a member leaves the JSON key as it
// is.
TAVRIN_RECORD(DJIMeta, "media_metadata::metadata", " DJI 素材元数据",
              TAVRIN_FIELD_DOC(video_type, "videoType", " 录制类型"),
              TAVRIN_FIELD_DOC(speed_ratio, "speedRatio", " 慢动作或延时的速度倍率"),
              TAVRIN_FIELD_DOC(tv_system, "tvSystem", " 电视制式：NTSC 或 PAL"),
              TAVRIN_FIELD_DOC(beauty, "beauty", " 美颜设置（仅总开关打开时）"),
              TAVRIN_FIELD_DOC(source_path, "sourcePath", " 录制时素材在设备上的路径"));

}  // namespace media_metadata::metadata

// The video type is the variant's name as a string, or {"Unknown": code}.
template <>
struct common::Codec<media_metadata::metadata::DJIVideoType> {
  static void write(std::string& out, const media_metadata::metadata::DJIVideoType& v);
  [[nodiscard]] static ReadResult read(const json::Value& v, media_metadata::metadata::DJIVideoType& out);
  // Described as a free JSON value because the written form is either a string or an object, which
  // no single plain type covers.
  static typedesc::TypeRef describe(typedesc::Registry& reg) { return Codec<json::Value>::describe(reg); }
};
