/*
 * Reads a project's colour settings through a caller-supplied reader and converts them to and from
 * JSON. Reading tolerates failure: a setting that is missing or blank becomes an empty optional,
 * or an empty string for the science mode, so a capture is not stopped by it.
 */
#include "tavrin/grade/color.hpp"

#include "resolve_client/rpc/api.hpp"
#include "tavrin/storage/storage_paths.hpp"
#include "common/record.hpp"

namespace tavrin_app_lib::grade::color {

namespace {

// Trimming only decides whether the text is blank; the value is returned with its spaces, keeping
// the capture raw.
std::optional<std::string> text_field(const std::optional<std::string>& v) {
  if (!v || storage_paths::trim_unicode(*v).empty()) return std::nullopt;
  return v;
}

// Three outcomes: " 1 " is true, other text such as "0" is false, and missing or blank text is
// none.
std::optional<bool> flag_field(const std::optional<std::string>& v) {
  if (!text_field(v)) return std::nullopt;
  return storage_paths::trim_unicode(*v) == "1";
}

}  // namespace

GradeColorSettings GradeColorSettings::from_settings(const Reader& read) {
  GradeColorSettings s;
  s.color_science_mode = read("colorScienceMode").value_or("");
  // Derived from the line above, so it must follow it. The prefix test also accepts longer modes
  // such as "davinciYRGBColorManagedv2", while plain "davinciYRGB" or a failed read gives false.
  s.rcm_enabled = s.color_science_mode.starts_with("davinciYRGBColorManaged");
  s.rcm_preset_mode = text_field(read("rcmPresetMode"));
  s.input_color_space = text_field(read("colorSpaceInput"));
  s.timeline_color_space = text_field(read("colorSpaceTimeline"));
  s.output_color_space = text_field(read("colorSpaceOutput"));
  s.separate_color_space_and_gamma = flag_field(read("separateColorSpaceAndGamma"));
  s.input_gamma = text_field(read("colorSpaceInputGamma"));
  s.timeline_gamma = text_field(read("colorSpaceTimelineGamma"));
  s.output_gamma = text_field(read("colorSpaceOutputGamma"));
  s.timeline_working_luminance_mode = text_field(read("timelineWorkingLuminanceMode"));
  s.timeline_working_luminance = text_field(read("timelineWorkingLuminance"));
  s.input_drt = text_field(read("inputDRT"));
  s.output_drt = text_field(read("outputDRT"));
  s.is_auto_color_manage = flag_field(read("isAutoColorManage"));
  s.aces_idt = text_field(read("colorAcesIDT"));
  s.aces_odt = text_field(read("colorAcesODT"));
  return s;
}

GradeColorSettings GradeColorSettings::from_project(const resolve_client::rpc::api::Project& project) {
  return from_settings([&](std::string_view name) -> std::optional<std::string> {
    auto v = project.get_setting(std::string(name));
    // The Bridge's error is dropped here, as the reader can only say that there is no value.
    if (!v) return std::nullopt;
    return std::move(*v);
  });
}

std::string GradeColorSettings::to_json() const { return common::to_json_string(*this); }

common::Expected<GradeColorSettings, std::string> GradeColorSettings::from_json(std::string_view text) {
  // Compared byte for byte: "{ }" with a space goes to the parser instead.
  if (text == "{}") return GradeColorSettings{};
  return common::from_json_string<GradeColorSettings>(text);
}

}  // namespace tavrin_app_lib::grade::color
