// asr_import_text_plus: a subtitle document placed on the open Resolve timeline as Fusion Text+ titles.
// The template title comes from a bin file shipped with the application, is appended once per cue in
// one call, and Resolve's fuscript then sets each placed title's text, font and speaker colour.
#include <common/log.hpp>
#include <common/process.hpp>
#include <common/utf8.hpp>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "resolve_client/paths.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "resolve_client/textplus.hpp"
#include "tavrin/asr/subtitle.hpp"
#include "tavrin/asr/subtitle_doc.hpp"
#include "tavrin/asr/textplus_script.hpp"
#include "tavrin/resolve/textplus.hpp"
#include "tavrin/shell/app.hpp"
#include "timeline_context.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/shell/private_temp.hpp"

namespace tavrin_app_lib::asr::subtitle {

namespace {
namespace fs = std::filesystem;
namespace api = resolve_client::rpc::api;
using Json = common::json::Value;
using AppError = ::tavrin_app_lib::error::Error;
constexpr const char* kImportTextPlusTarget = "tavrin_app_lib::asr::subtitle";
// Relative to the folder that resource_dir returns. resource_dir and import_text_plus both join it
// to that folder, so they agree on one file.
constexpr const char* kTemplateBin = "resources/subtitle-template.drb";
// Must equal the name of the folder that importing the bin creates. It is used twice: to find the
// template after the import and to choose the folder that cleanup_template deletes.
constexpr const char* kTemplateFolder = "Tavrin";
constexpr const char* kTemplateClip = "Text+";
// Linux refuses a single argument over 128 KiB; a longer script goes to fuscript as a file.
constexpr std::size_t kInlineScriptLimit = 100 * 1024;
// A fuscript that never ends would hold the command for ever; real runs of thousands of titles
// take seconds to minutes.
constexpr std::chrono::minutes kFuscriptLimit{10};

// The bin cannot be made without Resolve: the shipped file is a placeholder that names what its
// import creates (Resolve's own export replaces it in a packaged build).
constexpr std::string_view kTemplatePlaceholder =
    "Tavrin subtitle template bin (placeholder)\n"
    "folder: Tavrin\n"
    "clip: Text+\n"
    "tool: TextPlus\n";

// The application's resource folder: shipped files are materialised in the cache folder.
common::Expected<fs::path, std::string> resource_dir(shell::App& app) {
  // The returned path is the base folder and not the bin itself; the caller appends kTemplateBin.
  const fs::path dir = app.paths().cache;
  const fs::path bin = dir / kTemplateBin;
  std::error_code ec = shell::create_private_dir(bin.parent_path());
  if (ec) return std::unexpected(ec.message());
  // A regular file already in place is kept, so a real bin there is not overwritten by the
  // placeholder.
  if (!fs::is_regular_file(bin, ec)) {
    if (auto e = shell::write_file_atomic(bin, kTemplatePlaceholder, 0600)) return std::unexpected(e.message());
  }
  return dir;
}

// Reads the timeline's frame rate from its text setting and falls back to 24 when the setting
// cannot be read or is not a positive number. "25" gives 25, while "25fps" and "0" both give 24.
double timeline_rate(const api::Timeline& tl) {
  auto text = tl.get_setting("timelineFrameRate");
  const std::string s = text ? *text : "24";
  double v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up by the number. from_chars also accepts "inf" and "nan", hence
  // the isfinite test; the rate goes into frame calculations, where zero or infinity would be
  // useless.
  if (err != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v <= 0) return 24.0;
  return v;
}

// Collects the fill colour of each speaker in the style. A speaker whose fill is switched off or
// whose colour does not parse is left out of the list, and no style gives an empty list.
std::vector<SpeakerColor> speaker_colors(const std::optional<resolve::textplus::Style>& style) {
  std::vector<SpeakerColor> out;
  if (!style) return out;
  for (const auto& sp : style->speakers) {
    if (!sp.fill.enabled) continue;
    if (auto c = resolve_client::textplus::RgbColor::from_hex(sp.fill.color)) out.push_back({sp.id, *c});
  }
  return out;
}

// Deletes the first folder directly under the media pool root that bears the template folder's
// name, and stops there. Problems end as warnings, so a cleanup that fails cannot turn a finished
// import into an error.
void cleanup_template(const api::MediaPool& pool) {
  // The steps sit in a lambda that returns an Expected so that the TRY macros can leave early with
  // a message, which the void function around it could not pass on.
  auto run = [&]() -> common::Expected<void, std::string> {
    auto root = TAVRIN_TRY_MAP(pool.get_root_folder(), [&](auto&& e) { return "Failed to get root folder: " + e.display(); });
    auto subs = TAVRIN_TRY_MAP(root.get_sub_folder_list(), [&](auto&& e) { return "Failed to get subfolders: " + e.display(); });
    for (const auto& f : subs) {
      auto name = f.get_name();
      // A folder whose name cannot be read is skipped and never deleted.
      if (!name || *name != kTemplateFolder) continue;
      common::log::info(kImportTextPlusTarget, "Deleting template folder: {}", *name);
      auto deleted = TAVRIN_TRY_MAP(pool.delete_folders({f}),
                                    [&](auto&& e) { return "Failed to delete folder: " + e.display(); });
      if (deleted) common::log::info(kImportTextPlusTarget, "Template folder deleted successfully");
      else common::log::warn(kImportTextPlusTarget, "DeleteFolders returned false");
      return {};
    }
    common::log::info(kImportTextPlusTarget, "Template folder not found, nothing to clean up");
    return {};
  };
  if (auto r = run(); !r) common::log::warn(kImportTextPlusTarget, "Failed to cleanup template folder: {}", r.error());
}

::tavrin_app_lib::error::Result<types::SubtitleImportResult> import_text_plus(shell::App& app, const subtitle_doc::SubtitleDocument& doc,
                                                                      bool create_new_track,
                                                                      const std::optional<resolve::textplus::Style>& style,
                                                                      std::int64_t offset_ms) {
  auto fail = [](std::string m) { return std::unexpected(AppError::asr(std::move(m))); };
  if (!resolve_client::rpc::is_bridge_reachable()) return fail("DaVinci Resolve is not running");
  emit_progress(app, "importing", "Preparing subtitle import...", 0.0f, false);
  auto context = TAVRIN_TRY(open_timeline_context());
  const api::Timeline& timeline = context.timeline;
  const api::MediaPool* pool = &context.pool;

  // Cue positions are worked out from the timeline's own first frame, which is often not 0: a
  // timeline starting at 01:00:00:00 at 24 frames per second begins at frame 86400. An unreadable
  // start counts as 0.
  auto start_frame = timeline.get_start_frame();
  const std::int64_t timeline_start = start_frame ? *start_frame : 0;
  const double rate = timeline_rate(timeline);
  // Best effort: if the page does not open, the import still goes on.
  if (auto r = api::open_page("edit"); !r) common::log::warn(kImportTextPlusTarget, "Failed to open the edit page: {}", r.error().display());
  emit_progress(app, "importing", "Ensuring Text+ template...", 0.05f, false);

  auto resources = resource_dir(app);
  if (!resources) return fail("Failed to get resource dir: " + resources.error());
  const fs::path bin = *resources / kTemplateBin;
  std::error_code ec;
  // A status that cannot be read is treated like a missing file.
  if (fs::status(bin, ec).type() == fs::file_type::not_found || ec) return fail("Bundled template not found at: " + common::path_text(bin.native()));

  auto root = pool->get_root_folder();
  if (!root) return fail("Failed to get root folder: " + root.error().display());
  // The root is made current before the bin is imported, because the search below looks only at
  // the root's direct subfolders.
  if (auto r = pool->set_current_folder(*root); !r)
    common::log::warn(kImportTextPlusTarget, "Failed to select the root folder: {}", r.error().display());
  // A failed import shows below: the template folder is then not found.
  if (auto r = resolve_client::rpc::rpc_call_async("ImportFolderFromFile", {pool->handle_json(), Json(bin.native())}); !r)
    common::log::warn(kImportTextPlusTarget, "ImportFolderFromFile failed: {}", r.error().display());
  // Read after the import so that the folder it creates is in the list.
  auto subs = root->get_sub_folder_list();
  if (!subs) return fail("Failed to get subfolders: " + subs.error().display());
  // Stays empty until a folder with the right name also holds a clip with the right name. A
  // matching folder without that clip does not end the search; the next one is tried.
  std::optional<api::MediaPoolItem> tmpl;
  for (const auto& f : *subs) {
    auto name = f.get_name();
    if (!name || *name != kTemplateFolder) continue;
    if (auto r = pool->set_current_folder(f); !r)
      common::log::warn(kImportTextPlusTarget, "Failed to select the template folder: {}", r.error().display());
    auto clips = f.get_clip_list();
    if (!clips) return fail("Failed to get clips: " + clips.error().display());
    for (const auto& c : *clips) {
      auto clip_name = c.get_clip_name();
      if (clip_name && *clip_name == kTemplateClip) {
        tmpl = c;
        break;
      }
    }
    if (tmpl) break;
  }
  if (!tmpl) return fail(fmt::format("Template '{}' not found in folder '{}'", kTemplateClip, kTemplateFolder));
  auto fps = tmpl->get_fps();
  // place_cue takes the template's rate next to the timeline's. When the clip reports none, or one
  // that is not finite and positive, the timeline's rate stands in and the two are equal.
  const double template_rate = fps && std::isfinite(*fps) && *fps > 0 ? *fps : rate;
  emit_progress(app, "importing", "Setting up video track...", 0.1f, false);

  auto count = timeline.get_track_count("video");
  // An unreadable count is taken as one track.
  const std::int32_t tracks = count ? *count : 1;
  // Without a new track the titles go to the last existing video track. With one, they go to the
  // number after it: 3 tracks give target 4.
  std::int32_t target = tracks;
  if (create_new_track) {
    auto added = timeline.add_track("video", std::nullopt);
    if (!added) return fail("Failed to add video track: " + added.error().display());
    target = tracks + 1;
  }

  emit_progress(app, "importing", "Building subtitle clips...", 0.15f, false);
  const std::size_t n = doc.segments.size();
  // The three vectors run in parallel: index i in each belongs to cue i. Every pass of the loop
  // has to push to all of them, or texts and positions no longer match when they are handed to the
  // script.
  std::vector<Json> batch;
  std::vector<SubtitleEntry> entries;
  std::vector<std::int64_t> record_frames;
  batch.reserve(n);
  entries.reserve(n);
  record_frames.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& seg = doc.segments[i];
    // Turns the cue's milliseconds and the offset into frames: record_frame is the position on the
    // timeline, end_frame the point where the template clip is cut off.
    const ClipPlacement p = place_cue(seg.start_ms, seg.end_ms, offset_ms, timeline_start, rate, template_rate);
    Json clip = Json::object();
    clip.set("mediaPoolItem", tmpl->handle_json());
    clip.set("mediaType", 1);
    // Each title uses the template from its first frame, so end_frame alone decides how long it
    // is.
    clip.set("startFrame", 0);
    clip.set("endFrame", p.end_frame);
    clip.set("recordFrame", p.record_frame);
    clip.set("trackIndex", target);
    batch.push_back(std::move(clip));
    entries.push_back({seg.text, seg.speaker});
    record_frames.push_back(p.record_frame);
    // Reports on cues 0, 50, 100 and so on, to keep the number of events low. This stage covers
    // 0.15 up to 0.3: with 200 cues, cue 100 reports 0.225 and "Building clip 101 of 200". With no
    // cues the loop does not run, so n is never a zero divisor.
    if (i % 50 == 0) {
      const float progress = 0.15f + 0.15f * static_cast<float>(i) / static_cast<float>(n);
      emit_progress(app, "importing", fmt::format("Building clip {} of {}...", i + 1, n), progress, false);
    }
  }

  emit_progress(app, "importing", "Adding clips to timeline (batch)...", 0.3f, false);
  auto appended = pool->append_to_timeline(std::move(batch));
  if (!appended) return fail("Failed to append clips to timeline: " + appended.error().display());
  // Taken before the list is cleared in the next step; it is the number reported when the script
  // succeeds.
  const auto appended_count = static_cast<std::int32_t>(appended->size());
  appended->clear();  // the item handles are not needed any more

  emit_progress(app, "importing", "Setting subtitle text via fuscript...", 0.5f, false);
  std::string font = "Arial";
  if (style && style->font) {
    font = resolve_client::textplus::resolve_font_for_resolve(*style->font);
    // A font name that resolves to nothing gets the same default as a style without a font.
    if (font.empty()) font = "Arial";
  }
  const std::string font_style = style && style->style ? *style->style : "Regular";
  // Stays 0 unless the script succeeds. A failed script is logged and does not end the command:
  // the template is still cleaned up and the caller gets a result with 0 inserted.
  std::int32_t inserted = 0;
  if (auto r = execute_fuscript_set_text(app, target, entries, font, font_style, speaker_colors(style), record_frames)) {
    common::log::info(kImportTextPlusTarget, "fuscript set text completed successfully");
    inserted = appended_count;
  } else {
    common::log::error(kImportTextPlusTarget, "fuscript set text failed: {}", r.error().message());
  }

  emit_progress(app, "complete", fmt::format("Imported {} subtitles!", inserted), 1.0f, false);
  common::log::info(kImportTextPlusTarget, "Imported {} of {} subtitles to track {} (batch mode)", inserted, n, target);
  emit_progress(app, "cleanup", "Cleaning up template...", 0.98f, false);
  // Has to come after the append, which refers to the template's media pool item for every cue.
  cleanup_template(*pool);
  return types::SubtitleImportResult{inserted, target, false};
}
}  // namespace

::tavrin_app_lib::error::Result<void> execute_fuscript_set_text(shell::App& app, std::int32_t track_index, const std::vector<SubtitleEntry>& entries,
                                                        const std::string& font, const std::string& font_style,
                                                        const std::vector<SpeakerColor>& colors,
                                                        const std::vector<std::int64_t>& record_frames) {
  // Generates the Lua script, runs fuscript on it and waits for the end or the time limit. A short
  // script travels on the command line and a long one through a temporary file. The call fails
  // when the file cannot be written, when the process cannot be run, or when the run does not
  // succeed.
  const std::string script = generate_set_text_lua(track_index, entries, font, font_style, colors, record_frames);
  common::log::info(kImportTextPlusTarget, "Executing fuscript with inline script ({} chars)", script.size());
  common::process::Options o;
  std::optional<fs::path> file;
  // The size is in bytes: a script of exactly 102400 is still passed inline, one byte more goes to
  // a file. The margin below the system's limit leaves room for later changes.
  if (script.size() > kInlineScriptLimit) {
    auto written = TAVRIN_TRY_MAP(shell::write_private_temp_file(app.paths(), "tavrin-textplus", ".lua", script),
                                  [&](auto&& e) { return AppError::asr("Failed to execute fuscript: " + e.message()); });
    // Remembered so that the file can be removed after the run; it stays empty for an inline
    // script.
    file = written;
    o.argv = {resolve_client::paths::fuscript_path().native(), "-q", file->native()};
  } else {
    o.argv = {resolve_client::paths::fuscript_path().native(), "-q", "-x", script};
  }
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFuscriptLimit);
  o.clock = app.clock_ptr();
  auto r = common::process::run(o);
  // Removed before the result is examined, so the script file goes whether the run succeeded,
  // failed or could not start.
  if (file) {
    std::error_code ec;
    fs::remove(*file, ec);
  }
  if (!r) return std::unexpected(AppError::asr("Failed to execute fuscript: " + r.error().message()));
  // The process may print bytes that are not UTF-8. They are converted before the text reaches the
  // log and the error message.
  const std::string out = common::lossy_utf8(r->out), err = common::lossy_utf8(r->err);
  if (!r->success()) {
    common::log::error(kImportTextPlusTarget, "fuscript failed: stdout={}, stderr={}", out, err);
    std::string why = err;
    // The time limit is tested before the signal, so a run that has both is reported as timed out.
    // The limit reads "timed out after 600 s", followed by the error output if there is any.
    if (r->timed_out) why = fmt::format("timed out after {} s{}{}", std::chrono::seconds(kFuscriptLimit).count(), err.empty() ? "" : ": ", err);
    else if (r->signal) why = fmt::format("killed by signal {}{}{}", common::process::signal_name(*r->signal), err.empty() ? "" : ": ", err);
    return std::unexpected(AppError::asr("fuscript failed: " + why));
  }
  // A view into out, which must stay alive until the log call below. The cast to unsigned char is
  // needed because isspace is undefined for negative values, and bytes of non-ASCII text can be
  // negative as plain char.
  std::string_view trimmed(out);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  // The output is only logged; success was decided above by how the process ended.
  common::log::info(kImportTextPlusTarget, "fuscript output: {}", trimmed);
  return {};
}

void register_text_plus_command(shell::CommandTable& t) {
  // The style is optional: without one the titles get Arial, Regular and no speaker colours.
  t.add(
      "asr_import_text_plus", shell::Mode::Blocking, {"subtitles", "create_new_track", "style", "offset_ms"},
      [](shell::App& app, subtitle_doc::SubtitleDocument subtitles, bool create_new_track, std::optional<resolve::textplus::Style> style,
         std::int64_t offset_ms) { return import_text_plus(app, subtitles, create_new_track, style, offset_ms); },
      " 把字幕文档作为 Fusion Text+ 标题导入达芬奇当前时间线（每条字幕一个标题）");
}

}  // namespace tavrin_app_lib::asr::subtitle
