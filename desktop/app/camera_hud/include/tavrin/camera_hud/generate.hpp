// The texts the HUD is written with: the Fusion setting of the text view and the two Lua scripts that
// Resolve's fuscript runs.
#pragma once

#include <string>
#include <vector>

#include "tavrin/camera_hud/data.hpp"

namespace tavrin_app_lib::resolve::camera_hud::setting {
// The macro "TavrinCameraHud": one Text+ tool per shown element (in `order`), the timecode tools, and
// the MultiMerge over them; `aspect` is the timeline's width over its height.
std::string generate_setting(const data::CameraHudData& data, const std::vector<data::HudElementKey>& order,
                             double aspect);
}  // namespace tavrin_app_lib::resolve::camera_hud::setting

namespace tavrin_app_lib::resolve::camera_hud::lua {
// Pastes the setting at `setting_path` over the clip under the playhead and keyframes its fields.
std::string generate_hud_lua(const std::string& setting_path, const data::CameraHudData& data);
// Pastes the icon template at `template_path` and drives its named tools.
std::string generate_icon_hud_lua(const std::string& template_path, const data::CameraHudData& data);
// A number as the scripts write it: integers in decimal, other values in their shortest form, never
// with an exponent.
std::string number(double v);
}  // namespace tavrin_app_lib::resolve::camera_hud::lua
