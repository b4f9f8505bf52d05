// The camera HUD commands, the colour-space match and the per-frame metadata view.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tavrin/camera_hud/data.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::resolve::camera_hud {

// What the commands learn about the clip under the playhead.
struct HudClipSource {
  std::string clip_name;
  std::string file_path;
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
};

// The settings-store key of fuscript's time limit in seconds (120 when absent).
inline constexpr const char* kFuscriptTimeoutKey = "cameraHud.fuscriptTimeoutSecs";

void emit(shell::App& app, std::string_view phase, std::string_view message);
error::Result<HudClipSource> current_clip_source();
// The timeline's width over its height; 1920/1080 when it cannot be read.
double timeline_aspect();
// Files of the HUD in the private temporary folder, created new (never through a link) with mode 0600.
error::Result<std::filesystem::path> write_temp_setting(shell::App& app, std::string_view text);
// Runs the script with Resolve's fuscript; its standard output, or the failure.
error::Result<std::string> run_fuscript(shell::App& app, std::string_view script);
// The icon template as a file of the application's resources.
error::Result<std::filesystem::path> icon_template_path(shell::App& app);
std::string_view icon_template_text();

error::Result<data::CameraHudProbe> probe_camera_hud(shell::App& app);
error::Result<CameraHudResult> apply_camera_hud(shell::App& app, const data::HudView& view,
                                                                            const data::LenientHudKeys& keys);

void register_camera_hud_commands(shell::CommandTable& t);

}  // namespace tavrin_app_lib::resolve::camera_hud
