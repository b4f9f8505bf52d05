// Timeline audio rendered to a WAV file through Resolve's render queue.

#include <common/log.hpp>
#include "common/result.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "common/json.hpp"
#include "internal.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/resolve_live/render_event.hpp"

namespace tavrin_app_lib::resolve {

namespace api = resolve_client::rpc::api;
using detail::kTarget;
using detail::resolve_text;
using Json = common::json::Value;

namespace {

// Produces one WAV from the open timeline by steering Resolve itself: it checks for clips, narrows
// the enabled tracks to the selection, loads a preset, applies settings, queues a single job and
// polls it to its end. Track switches change the user's timeline, so the old states are saved
// first, and failures after that point put them back before returning. Progress events go out
// along the way. The helpers build the default file name and read failure out of status texts.
std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// A timeline name as part of a file name: "/" and NUL would lead elsewhere.
std::string file_safe(std::string s) {
  // Only these two bytes are replaced, so "A/B mix" becomes "A_B mix". UTF-8 names keep their
  // other characters, because neither byte occurs inside a multi-byte sequence.
  for (auto& c : s)
    if (c == '/' || c == '\0') c = '_';
  return s;
}

// A status text that says the render ended without its file, in English or Chinese.
bool render_failed(const std::string& status) {
  std::string s = status;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which the
  // bytes of Chinese text would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Word stems are searched anywhere in the text, so "Render Failed" becomes "render failed" and
  // matches "fail", and "Cancelled" matches "cancel".
  for (const char* word : {"cancel", "fail", "error", "取消", "失败", "错误"})
    if (s.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

error::Result<AudioExportResult> export_timeline_audio(shell::App& app, const AudioExportSettings& settings) {
  if (!resolve_client::rpc::is_bridge_reachable())
    return std::unexpected(error::Error::resolve("DaVinci Resolve is not running"));
  emit_audio_export_progress(app, "preparing", "Preparing audio export...", false, 0.0f);
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), resolve_text("Failed to get current project"));
  auto tl = TAVRIN_TRY_MAP(project.get_current_timeline(), resolve_text("Failed to get current timeline"));
  // The query can succeed and still hold no timeline, which is answered apart from a failed call.
  if (!tl) return std::unexpected(error::Error::resolve("No timeline is currently open"));
  const api::Timeline& t = *tl;
  auto name = TAVRIN_TRY_MAP(t.get_name(), resolve_text("Failed to get timeline name"));

  std::string out_dir;
  if (settings.output_dir) {
    out_dir = *settings.output_dir;
  } else {
    out_dir = TAVRIN_TRY_MAP(app.paths().private_temp(), error::Error::io).string();
  }
  // A timeline called "Reel/1" gives "Reel_1_audio_" followed by the local time stamp.
  const std::string file_name =
      settings.filename ? *settings.filename : fmt::format("{}_audio_{}", file_safe(name), local_stamp());
  // The extension is added only here. Resolve gets the bare name below, so folder and name must
  // stay the same in both places for the returned path to fit the rendered file.
  const std::string audio_path = (std::filesystem::path(out_dir) / (file_name + ".wav")).string();

  const std::int32_t count = t.get_track_count("audio").value_or(0);
  // A missing list and an empty one mean the same: export whatever is enabled now and leave the
  // track states alone.
  const bool selection = settings.track_indices && !settings.track_indices->empty();
  bool has_content = false;
  if (selection) {
    // Content is checked before a track is switched, so returning here needs no restore. Disabled
    // tracks count too, since the selection will enable them; a track that cannot be read counts
    // as empty.
    for (auto n : *settings.track_indices) {
      auto items = t.get_item_list_in_track("audio", n);
      if (items && !items->empty()) {
        has_content = true;
        break;
      }
    }
    if (!has_content) return std::unexpected(error::Error::resolve("所选音频轨道没有内容，无法导出"));
  } else {
    for (std::int32_t n = 1; n <= count && !has_content; ++n) {
      auto enabled = t.get_is_track_enabled("audio", n);
      // Only a track known to be disabled is skipped. If its state cannot be read, its items still
      // decide.
      if (enabled && !*enabled) continue;
      auto items = t.get_item_list_in_track("audio", n);
      has_content = items && !items->empty();
    }
    if (!has_content) return std::unexpected(error::Error::resolve("当前启用的音频轨道没有内容，无法导出"));
  }

  // Stays empty without a selection, which turns restore into a no-op on the shared failure paths.
  std::vector<std::pair<std::int32_t, bool>> saved;
  if (selection) {
    const auto& wanted = *settings.track_indices;
    for (std::int32_t n = 1; n <= count; ++n) {
      // The old state has to be read before the next call overwrites it. One that cannot be read
      // is saved as enabled.
      saved.emplace_back(n, t.get_is_track_enabled("audio", n).value_or(true));
      // Each track is set, not just the chosen ones: with three tracks and a selection of 2, track
      // 1 goes off, 2 on and 3 off.
      if (auto r = t.set_track_enable("audio", n, std::find(wanted.begin(), wanted.end(), n) != wanted.end()); !r)
        common::log::warn(kTarget, "[AudioExport] Failed to set audio track {}: {}", n, r.error().display());
    }
    common::log::info(kTarget, "Track selection: exporting tracks [{}] of {}", fmt::join(wanted, ", "), count);
  }
  auto restore = [&] {
    for (auto [n, on] : saved)
      if (auto r = t.set_track_enable("audio", n, on); !r)
        common::log::warn(kTarget, "[AudioExport] Failed to restore audio track {}: {}", n, r.error().display());
  };
  // Error exit for the steps after the track switch; a plain return there would leave the user's
  // tracks changed.
  auto fail = [&](error::Error e) -> error::Result<AudioExportResult> {
    restore();
    return std::unexpected(std::move(e));
  };

  auto preset = resolve_client::rpc::rpc_call_async("LoadRenderPreset", {project.handle_json(), Json("Audio Only")});
  if (!preset) return fail(resolve_text("Failed to load Audio Only preset", preset.error()));
  // An answer other than true is only logged, because the settings the export needs are set
  // explicitly below. A failed call has already ended the export.
  if (!(preset->is_bool() && preset->as_bool()))
    common::log::warn(kTarget, "Failed to load 'Audio Only' preset, trying to configure manually");

  api::RenderSettings rs;
  if (std::holds_alternative<ExportEntireTimeline>(settings.export_range)) {
    rs.select_all_frames = true;
  } else if (std::holds_alternative<ExportInOutMarks>(settings.export_range)) {
    rs.select_all_frames = false;
    common::log::info(kTarget, "Using timeline in/out marks (select_all_frames=false)");
  } else {
    // std::get relies on the custom range being the one alternative left. A new range type without
    // its own branch would throw std::bad_variant_access here, after tracks may have been
    // switched.
    const auto& c = std::get<ExportCustomRange>(settings.export_range);
    rs.select_all_frames = false;
    rs.mark_in = c.mark_in;
    rs.mark_out = c.mark_out;
    common::log::info(kTarget, "Using custom range: {} - {}", c.mark_in, c.mark_out);
  }
  rs.target_dir = out_dir;
  rs.custom_name = file_name;
  rs.render_mode = "Single clip";
  rs.audio_sample_rate = 48000;
  rs.audio_bit_depth = 16;
  rs.is_export_video = false;
  rs.is_export_audio = true;
  common::log::info(kTarget, "Setting render settings: {}", common::json::dump(api::render_settings_payload(rs)));
  // Only a failed call ends the export; the boolean answer is just logged.
  auto applied = project.set_render_settings(rs);
  if (!applied) return fail(resolve_text("Failed to set render settings", applied.error()));
  common::log::info(kTarget, "Render settings applied: {}", *applied);

  auto added = resolve_client::rpc::rpc_call_async("AddRenderJob", {project.handle_json()});
  // An answer that is not text becomes an error, so as_string below only meets a string.
  if (added && !added->is_string()) added = std::unexpected(resolve_client::error::Error::invalid_response());
  if (!added) return fail(resolve_text("Failed to add render job", added.error()));
  const std::string job_id = added->as_string();
  emit_audio_export_progress(app, "rendering", "Starting render...", true, 0.3f);

  auto events = app.state<render_event::state::RenderEventState>();
  // The empty batch is begun before the render, so it is in place by the time Resolve reports the
  // start or stop. Both paths where no render starts take it out again.
  if (events) events->start({});
  auto started = project.start_rendering(std::vector<std::string>{job_id}, false);
  if (!started) {
    if (events) (void)events->take();  // clears the batch begun above: no render started
    return fail(resolve_text("Failed to start rendering", started.error()));
  }
  // Here the call worked but Resolve declined to start. The queued job is removed as well, which
  // fail does not do.
  if (!*started) {
    common::log::error(kTarget, "[AudioExport] Render failed to start");
    if (auto r = project.delete_render_job(job_id); !r)
      common::log::warn(kTarget, "[AudioExport] Failed to delete render job {}: {}", job_id, r.error().display());
    restore();
    if (events) (void)events->take();  // clears the batch begun above: no render started
    return std::unexpected(error::Error::resolve("渲染启动失败，请检查时间线设置"));
  }

  // Holds a failure from the loop so that the tracks and the page are put back before it is
  // returned.
  std::optional<error::Error> outcome;
  for (;;) {
    app.clock().sleep_for(std::chrono::milliseconds(500));
    auto st = project.get_render_job_status(job_id);
    if (!st) {
      outcome = resolve_text("Failed to get render status", st.error());
      break;
    }
    const double pct = st->completion_percentage;
    const float pct_f = static_cast<float>(pct);
    // Render progress fills the span from 0.3 to 0.9: 50 percent gives 0.3 + 0.6 * 50 / 100 = 0.6.
    // The text drops decimals, 42.7 showing as 42, and shows 0 for values whose cast to an integer
    // would be undefined.
    emit_audio_export_progress(app, "rendering",
                               fmt::format("Rendering audio... {}%", std::isfinite(pct) && std::fabs(pct) < 9e18 ? static_cast<long long>(pct) : 0),
                               true, 0.3f + 0.6f * pct_f / 100.0f);
    // Tested before the status text, so a job at 100 percent ends the loop as a success whatever
    // its text says.
    if (pct >= 100.0) break;
    if (render_failed(st->job_status)) {
      outcome = error::Error::resolve(fmt::format("Render failed: {}", st->job_status));
      break;
    }
  }
  if (selection) {
    emit_audio_export_progress(app, "restoring", "Restoring track states...", false, 0.95f);
    restore();
  }
  // Runs after a failed render too. Its own failure leaves the result unchanged.
  if (auto r = api::open_page("edit"); !r)
    common::log::warn(kTarget, "[AudioExport] Failed to open the edit page: {}", r.error().display());
  if (outcome) return std::unexpected(std::move(*outcome));
  emit_audio_export_progress(app, "complete", "Audio export complete!", false, 1.0f);
  // The audio is already rendered, so a job that cannot be deleted costs only a warning.
  if (auto r = project.delete_render_job(job_id); !r)
    common::log::warn(kTarget, "[AudioExport] Failed to delete render job {}: {}", job_id, r.error().display());
  return AudioExportResult{audio_path, job_id};
}

}  // namespace tavrin_app_lib::resolve
