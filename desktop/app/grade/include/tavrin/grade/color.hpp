// The colour-management settings of a DaVinci Resolve project, captured raw with every grade.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/record_decl.hpp"
#include "common/result.hpp"

namespace resolve_client::rpc::api {
struct Project;
}

namespace tavrin_app_lib::grade::color {

struct GradeColorSettings {
  bool rcm_enabled = false;
  std::string color_science_mode;
  std::optional<std::string> rcm_preset_mode;
  std::optional<std::string> input_color_space;
  std::optional<std::string> timeline_color_space;
  std::optional<std::string> output_color_space;
  std::optional<bool> separate_color_space_and_gamma;
  std::optional<std::string> input_gamma;
  std::optional<std::string> timeline_gamma;
  std::optional<std::string> output_gamma;
  std::optional<std::string> timeline_working_luminance_mode;
  std::optional<std::string> timeline_working_luminance;
  std::optional<std::string> input_drt;
  std::optional<std::string> output_drt;
  std::optional<bool> is_auto_color_manage;
  std::optional<std::string> aces_idt;
  std::optional<std::string> aces_odt;

  // One setting read: its text, or none when the read failed.
  using Reader = std::function<std::optional<std::string>(std::string_view setting)>;
  // The sixteen reads in their order, through `read`; never fails.
  static GradeColorSettings from_settings(const Reader& read);
  // The same over the project's GetSetting through the Bridge.
  static GradeColorSettings from_project(const resolve_client::rpc::api::Project& project);
  // Compact JSON; "{}" should writing fail.
  std::string to_json() const;
  // The record, or why the text does not read as one; "{}" (what to_json falls back to) is the default
  // record.
  static common::Expected<GradeColorSettings, std::string> from_json(std::string_view text);

  friend bool operator==(const GradeColorSettings&, const GradeColorSettings&) = default;
};
TAVRIN_RECORD(GradeColorSettings, "tavrin_app_lib::grade::color", " 项目的色彩管理设置（原样捕获）",
    TAVRIN_FIELD(rcm_enabled), TAVRIN_FIELD(color_science_mode), TAVRIN_FIELD(rcm_preset_mode),
    TAVRIN_FIELD(input_color_space), TAVRIN_FIELD(timeline_color_space), TAVRIN_FIELD(output_color_space),
    TAVRIN_FIELD(separate_color_space_and_gamma), TAVRIN_FIELD(input_gamma), TAVRIN_FIELD(timeline_gamma),
    TAVRIN_FIELD(output_gamma), TAVRIN_FIELD(timeline_working_luminance_mode),
    TAVRIN_FIELD(timeline_working_luminance), TAVRIN_FIELD(input_drt), TAVRIN_FIELD(output_drt),
    TAVRIN_FIELD(is_auto_color_manage), TAVRIN_FIELD(aces_idt), TAVRIN_FIELD(aces_odt));

}  // namespace tavrin_app_lib::grade::color
