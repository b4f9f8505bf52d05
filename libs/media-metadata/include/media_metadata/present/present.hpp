// The vocabulary and the builders of the presentation model: registry, identifiers and labels, display texts,
// flattening, descriptors and the real-time metadata view of one frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/present/model.hpp"

namespace media_metadata::present::registry {
struct FieldMeta {
  const char* label;
  model::FieldKind kind;
  std::optional<model::Unit> unit;
};
FieldMeta field_meta(model::FieldKey key);
}  // namespace media_metadata::present::registry

namespace media_metadata::present::color {
std::optional<model::EnumId> focus_area_id(std::string_view t);
std::optional<model::EnumId> stabilizer_id(std::string_view t);
std::optional<model::EnumId> auto_wb_mode_id(std::string_view t);
std::optional<model::EnumId> exposure_mode_id(std::string_view t);
std::optional<model::EnumId> lighting_preset_id(std::string_view t);
std::optional<model::EnumId> gamma_id(std::string_view t);
std::optional<model::EnumId> gamut_id(std::string_view t);
std::string enum_label(const model::EnumId& id);
std::string enum_label_en(const model::EnumId& id);
}  // namespace media_metadata::present::color

namespace media_metadata::present::format {
std::string format_value(const model::FieldValue& v);
std::string format_value_en(const model::FieldValue& v);
std::string humanize_camel_case(std::string_view s);
// The shortest decimal text of a double, without exponent or trailing ".0".
std::string shortest(double v);
}  // namespace media_metadata::present::format

namespace media_metadata::present::reflect {
// Appends the flattened (key, text) pairs of a JSON value.
void push_value(std::vector<std::pair<std::string, std::string>>& out, const std::string& key,
                const common::json::Value& v);
}  // namespace media_metadata::present::reflect

namespace media_metadata::present::descriptor {
model::FieldDescriptor build_descriptor(const model::FieldValue& value, model::FieldKey key, model::Source source);
}  // namespace media_metadata::present::descriptor

namespace media_metadata::present::pipeline {
std::vector<model::FieldDescriptor> descriptors(std::vector<model::Row> rows);
}  // namespace media_metadata::present::pipeline

namespace media_metadata::present::rtmd {
std::vector<model::Section> acquisition_sections(const metadata::AcquisitionMetadata& a);
std::vector<model::Row> collect_gpmf_fields(const std::vector<metadata::GoProMetaItem>& items);
std::vector<model::Row> parse_text_fields(const std::vector<std::tuple<std::string, std::string>>& entries);
std::vector<model::Section> rtmd_view(const metadata::TimedMeta& frame);
}  // namespace media_metadata::present::rtmd

namespace media_metadata::present::combine {
FrameView present_frame(const metadata::TimedMeta& frame);
}  // namespace media_metadata::present::combine
