// Project summary and reload, and grades applied from DRX files.

#include <common/log.hpp>
#include "common/result.hpp"

#include <charconv>

#include "common/json.hpp"
#include "internal.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/resolve_live/timecode.hpp"

namespace tavrin_app_lib::resolve {

namespace api = resolve_client::rpc::api;
using detail::kTarget;
using detail::resolve_text;
using detail::start_call;

namespace {

// An optional sign and decimal digits within 32 bits.
std::optional<std::int32_t> read_i32(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. Without the second check
  // "+-5" would then read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number in range: "1920px" leaves characters over and "3000000000"
  // does not fit, so both give no value.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int32_t count_or_zero(const common::Expected<std::int32_t, resolve_client::error::Error>& r) {
  return r ? *r : 0;
}

// The nine reads start together, so the wait is nearer to the slowest one than to their sum. Each
// failed read falls back to a default, so the caller gets a summary and no error. The calls hold
// `tl` by reference and are all joined before this returns.
TimelineSummary summarise_timeline(const api::Timeline& tl) {
  auto name = start_call([&] { return tl.get_name(); });
  auto start = start_call([&] { return tl.get_start_frame(); });
  auto end = start_call([&] { return tl.get_end_frame(); });
  auto rate = start_call([&] { return tl.get_setting("timelineFrameRate"); });
  auto width = start_call([&] { return tl.get_setting("timelineResolutionWidth"); });
  auto height = start_call([&] { return tl.get_setting("timelineResolutionHeight"); });
  auto video = start_call([&] { return tl.get_track_count("video"); });
  auto audio = start_call([&] { return tl.get_track_count("audio"); });
  auto subtitle = start_call([&] { return tl.get_track_count("subtitle"); });

  TimelineSummary s;
  auto n = name.join();
  s.name = n ? std::move(*n) : "Unknown";
  auto sf = start.join();
  auto ef = end.join();
  auto rate_text = rate.join().value_or("24");
  // There are two fallbacks: a failed call supplies the text "24", and text that is no number
  // gives 24.0. The rate must be settled before the duration, which is worked out from it.
  s.frame_rate = read_f64(rate_text).value_or(24.0);
  s.duration_ms = duration_ms(sf.value_or(0), ef.value_or(0), s.frame_rate);
  s.duration_formatted = format_duration_ms(s.duration_ms);
  // As with the rate, the text default covers a failed call and the number default covers text
  // that does not parse, such as an empty reply.
  s.resolution_width = read_i32(width.join().value_or("1920")).value_or(1920);
  s.resolution_height = read_i32(height.join().value_or("1080")).value_or(1080);
  s.video_track_count = count_or_zero(video.join());
  s.audio_track_count = count_or_zero(audio.join());
  s.subtitle_track_count = count_or_zero(subtitle.join());
  return s;
}

// Drops the error on purpose: a colour setting that cannot be read is left unset and does not fail
// the summary.
std::optional<std::string> ok_or_none(common::Expected<std::string, resolve_client::error::Error> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// Needs the Bridge, the current project and its name; without one of them it returns an error. The
// rest is optional: an unreadable count becomes 0, and a missing timeline or colour mode leaves
// its part unset.
error::Result<ProjectSummary> get_project_summary() {
  if (!resolve_client::rpc::is_bridge_reachable())
    return std::unexpected(error::Error::resolve("DaVinci Resolve is not running"));
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), resolve_text("Failed to get current project"));
  const api::Project& p = project;

  auto name_f = start_call([&] { return p.get_name(); });
  auto count_f = start_call([&] { return p.get_timeline_count(); });
  auto science_f = start_call([&] { return p.get_setting("colorScienceMode"); });
  // All three calls are joined before the name is checked, so none of them still uses `p` when the
  // early return ends its life.
  auto name = name_f.join();
  auto count = count_f.join();
  auto science = science_f.join();
  if (!name) return std::unexpected(resolve_text("Failed to get project name", name.error()));

  ProjectSummary out;
  out.project_name = std::move(*name);
  // The count is a 32-bit field: a value that does not fit counts as unreadable.
  out.timeline_count = count && *count >= INT32_MIN && *count <= INT32_MAX ? static_cast<std::int32_t>(*count) : 0;

  // The outer test is whether the call worked, the inner one whether a timeline is open. If either
  // fails, current_timeline stays unset.
  if (auto tl = p.get_current_timeline(); tl && *tl) out.current_timeline = summarise_timeline(**tl);

  if (science) {
    const std::string& mode = *science;
    // True only when the text begins with "aces", because rfind with position 0 looks at no later
    // place: "acescct" matches, "myaces" does not.
    const bool aces = mode.rfind("aces", 0) == 0;
    auto preset_f = start_call([&] { return p.get_setting("rcmPresetMode"); });
    auto input_f = start_call([&] { return p.get_setting("colorSpaceInput"); });
    auto timeline_f = start_call([&] { return p.get_setting("colorSpaceTimeline"); });
    auto output_f = start_call([&] { return p.get_setting("colorSpaceOutput"); });
    ColorManagementInfo cm;
    // The managed name may stand anywhere in the text, so a variant with a suffix, such as
    // "davinciYRGBColorManagedv2", counts too.
    cm.rcm_enabled = mode.find("davinciYRGBColorManaged") != std::string::npos || aces;
    cm.color_science_mode = mode;
    cm.rcm_preset_mode = ok_or_none(preset_f.join());
    // The preset is requested in every mode because the four reads start together. In an ACES mode
    // its answer is discarded, even if Resolve gave one.
    if (aces) cm.rcm_preset_mode.reset();
    cm.input_color_space = ok_or_none(input_f.join());
    cm.timeline_color_space = ok_or_none(timeline_f.join());
    cm.output_color_space = ok_or_none(output_f.join());
    out.color_management = std::move(cm);
  }
  return out;
}

// Saves, closes and loads again by name. The name is read first, while the project is still open,
// since loading needs it afterwards. True means a project was loaded, false that Resolve answered
// without one, and an error that a required step failed.
error::Result<bool> reload_project() {
  if (!resolve_client::rpc::is_bridge_reachable())
    return std::unexpected(error::Error::resolve("DaVinci Resolve is not running"));
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), resolve_text("Failed to get current project"));
  auto name = TAVRIN_TRY_MAP(project.get_name(), resolve_text("Failed to get project name"));
  auto pm = TAVRIN_TRY_MAP(api::get_project_manager(), resolve_text("Failed to get project manager"));

  // Closing a project whose save failed would drop its unsaved edits: reload only after a save
  // that Resolve confirmed.
  auto saved = resolve_client::rpc::rpc_call_async("SaveProject", {pm.handle_json()});
  if (!saved) {
    common::log::error(kTarget, "Project reload failed: {}", saved.error().display());
    return std::unexpected(resolve_text("Failed to reload project", saved.error()));
  }
  // A reply that is not the JSON value true counts as a failed save, and the project is left open.
  if (!(saved->is_bool() && saved->as_bool())) {
    common::log::error(kTarget, "Project reload failed: SaveProject returned false");
    return std::unexpected(error::Error::resolve("Failed to reload project: SaveProject returned false"));
  }
  common::log::info(kTarget, "Project saved before reload");
  // A failed close is logged and the load is still tried; the load alone decides the result.
  if (auto r = pm.close_project(project); !r)
    common::log::warn(kTarget, "Closing the project before its reload failed: {}", r.error().display());
  auto loaded = pm.load_project(name);
  if (!loaded) {
    common::log::error(kTarget, "Project reload failed: {}", loaded.error().display());
    return std::unexpected(resolve_text("Failed to reload project", loaded.error()));
  }
  if (*loaded) {
    common::log::info(kTarget, "Project reloaded successfully");
    return true;
  }
  common::log::warn(kTarget, "Project reload returned None");
  return false;
}

// Works on the video clip under the playhead of the current timeline. No timeline and no clip each
// have their own message, apart from those for failed calls.
error::Result<bool> apply_grade_from_drx(const std::string& drx_path, std::int32_t grade_mode) {
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(error::Error::resolve("DaVinci Resolve 未运行"));
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), resolve_text("获取当前项目失败"));
  auto tl = TAVRIN_TRY_MAP(project.get_current_timeline(), resolve_text("获取时间线失败"));
  if (!tl) return std::unexpected(error::Error::resolve("没有打开的时间线"));
  auto item = TAVRIN_TRY_MAP(tl->get_current_video_item(), resolve_text("获取当前片段失败"));
  if (!item) return std::unexpected(error::Error::resolve("播放头位置没有视频片段"));
  // Modes 1 and 2 pass through and other values become 0: 2 stays 2, while 5 and -1 give 0.
  const std::int32_t mode = grade_mode == 1 || grade_mode == 2 ? grade_mode : 0;
  auto graph = TAVRIN_TRY_MAP(item->get_node_graph(), resolve_text("应用调色失败"));
  auto r = TAVRIN_TRY_MAP(resolve_client::rpc::rpc_call_async(
                              "ApplyGradeFromDRX", {graph.handle_json(), common::json::Value(drx_path), common::json::Value(mode)}),
                          resolve_text("应用调色失败"));
  // A refusal, or a reply that is no boolean, comes back as false; an error is kept for calls that
  // failed.
  return r.is_bool() && r.as_bool();
}

}  // namespace tavrin_app_lib::resolve
