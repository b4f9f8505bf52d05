// asr_import_subtitle: a subtitle document placed on the open Resolve timeline as native subtitles
// through an SRT file imported into the media pool.
#include <common/log.hpp>
#include <common/utf8.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <vector>

#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/asr/result_files.hpp"
#include "tavrin/asr/subtitle.hpp"
#include "tavrin/asr/subtitle_doc.hpp"
#include "tavrin/shell/app.hpp"
#include "timeline_context.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::asr::subtitle {

namespace {
namespace fs = std::filesystem;
namespace api = resolve_client::rpc::api;
using Json = common::json::Value;
using AppError = ::tavrin_app_lib::error::Error;
constexpr const char* kImportSubtitleTarget = "tavrin_app_lib::asr::subtitle";
// Speakers are numbered from 0 and take the colour at their number modulo 16, so the seventeenth
// speaker is Orange again. The 16 in color_speakers must stay equal to the length of this list.
constexpr const char* kColors[] = {"Orange", "Blue", "Green", "Purple", "Pink", "Teal", "Yellow", "Violet",
                                   "Apricot", "Lime", "Navy", "Olive", "Tan", "Beige", "Brown", "Chocolate"};

std::int32_t count_tracks(const api::Timeline& tl, std::int32_t fallback) {
  auto n = tl.get_track_count("subtitle");
  return n ? *n : fallback;
}

// A failed call reads as 0, the same as an empty track.
std::size_t items_in(const api::Timeline& tl, std::int32_t track) {
  auto items = tl.get_item_list_in_track("subtitle", track);
  return items ? items->size() : 0;
}

// Colours the placed subtitles by speaker. It finds the first item on the track that carries the
// first segment's text and takes the items after it as the following segments, one for one and in
// order. The document must have at least one segment, since front() is read; import_subtitle
// refuses an empty one. Returns how many items took a colour.
common::Expected<std::size_t, std::string> color_speakers(const subtitle_doc::SubtitleDocument& doc, std::int32_t track) {
  std::map<std::string, std::size_t> index;
  for (const auto& s : doc.segments)
    if (s.speaker && !index.contains(*s.speaker)) {
      // The size before the insertion is the new speaker's number, so numbers follow first
      // appearance: speakers B, A, B give B 0 and A 1.
      const std::size_t next = index.size();
      index.emplace(*s.speaker, next);
    }
  std::string mapping;
  // The map is ordered by name, so the log lists speakers alphabetically and not by number.
  for (const auto& [name, i] : index) mapping += fmt::format("{}{}: {}", mapping.empty() ? "" : ", ", name, i);
  common::log::info(kImportSubtitleTarget, "Speaker color mapping: {{{}}}", mapping);
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), [&](auto&& e) { return "Failed to get project: " + e.display(); });
  auto timeline = TAVRIN_TRY_MAP(project.get_current_timeline(),
                                 [&](auto&& e) { return "Failed to get timeline: " + e.display(); });
  // The call can succeed and still give no timeline, which is a separate case from the failure
  // above.
  if (!timeline) return std::unexpected(std::string("No timeline open"));
  auto items = TAVRIN_TRY_MAP(timeline->get_item_list_in_track("subtitle", track),
                              [&](auto&& e) { return "Failed to get subtitle items: " + e.display(); });
  common::log::info(kImportSubtitleTarget, "Found {} subtitle items on track {}", items.size(), track);
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < items.size() && !start; ++i) {
    auto name = items[i].get_name();
    if (name && *name == doc.segments.front().text) start = i;
  }
  // No match is not an error: nothing is coloured and the import still succeeds.
  if (!start) {
    common::log::warn(kImportSubtitleTarget, "No matching subtitle found for text: '{}'", doc.segments.front().text);
    return 0;
  }
  common::log::info(kImportSubtitleTarget, "Found imported subtitles at index {} (text: '{}')", *start, doc.segments.front().text);
  std::size_t colored = 0;
  for (std::size_t i = 0; i < doc.segments.size(); ++i) {
    // With the first match at item 4, segment 2 belongs to item 6. A segment without a speaker is
    // skipped but still uses up its item, so the later pairs stay aligned.
    const std::size_t at = *start + i;
    if (at >= items.size() || !doc.segments[i].speaker) continue;
    const char* color = kColors[index.at(*doc.segments[i].speaker) % 16];
    auto r = resolve_client::rpc::rpc_call_async("SetClipColor", {items[at].handle_json(), Json(color)});
    // Only a literal true counts as coloured. A refused or failed call is passed over and the
    // remaining items are still tried.
    if (r && r->is_bool() && r->as_bool()) ++colored;
  }
  common::log::info(kImportSubtitleTarget, "Applied speaker colors to {} of {} items", colored, items.size());
  return colored;
}

::tavrin_app_lib::error::Result<types::SubtitleImportResult> import_subtitle(shell::App& app, const subtitle_doc::SubtitleDocument& doc,
                                                                     bool create_new_track, bool apply_speaker_colors, std::int64_t offset_ms) {
  auto fail = [](std::string m) { return std::unexpected(AppError::asr(std::move(m))); };
  // These two checks come before anything is changed in Resolve or on disk.
  if (!resolve_client::rpc::is_bridge_reachable()) return fail("DaVinci Resolve is not running");
  if (doc.segments.empty()) return fail("No subtitles to import");
  emit_progress(app, "preparing", "Preparing subtitle import...", 0.0f, false);
  auto context = TAVRIN_TRY(open_timeline_context());
  // Both the timeline and the pool refer into context, which therefore has to live to the end of
  // the function.
  const api::Timeline& timeline = context.timeline;
  const api::MediaPool* pool = &context.pool;

  // A count that cannot be read is taken as 0, which leads to a track being added just as on a
  // timeline without subtitle tracks.
  const std::int32_t before = count_tracks(timeline, 0);
  if (create_new_track || before == 0) {
    emit_progress(app, "creating", "Creating subtitle track...", 0.15f, false);
    auto added = timeline.add_track("subtitle", std::nullopt);
    if (!added) return fail("Failed to create subtitle track: " + added.error().display());
    // The call can go through and still answer false, so both outcomes are tested.
    if (!*added) return fail("Failed to create subtitle track");
  }
  // Counted again so that a track added above is part of the snapshot below.
  const std::int32_t n1 = count_tracks(timeline, before);
  // Items per track before the append: counts[t - 1] belongs to track t, as tracks are numbered
  // from 1. The append does not say which track it used, so this snapshot is compared with the
  // state afterwards.
  std::vector<std::size_t> counts;
  for (std::int32_t t = 1; t <= n1; ++t) counts.push_back(items_in(timeline, t));

  emit_progress(app, "writing", "Writing SRT...", 0.3f, false);
  // The import folder sits in the per-user private temporary folder (0700), not in the shared one.
  auto tmp = app.paths().private_temp();
  const fs::path dir = (tmp ? *tmp : app.paths().temp_root) / "tavrin-subtitle-import";
  std::error_code ec = shell::create_private_dir(dir);
  if (ec) return fail("Failed to create temp subtitles dir: " + common::os_error_text(ec));
  auto name = timeline.get_name();
  // A timeline whose name cannot be read gives a file name starting with "timeline".
  const fs::path srt = dir / fmt::format("{}_{}.srt", sanitize_filename(name ? *name : "timeline"), unix_timestamp());
  if (auto w = result_files::write_atomically(srt, doc.to_srt_with_offset(offset_ms, false)); !w)
    return fail("Failed to write SRT file: " + w.error().text);
  // The file's own bytes (the Bridge's JSON can carry only UTF-8: a name that is not reaches Resolve with
  // its stray bytes replaced).
  std::string srt_text = srt.native();
  for (char& c : srt_text)
    if (c == '\\') c = '/';
  common::log::info(kImportSubtitleTarget, "Subtitle SRT (temp) written to: {}", srt_text);

  emit_progress(app, "importing", "Importing SRT into Resolve...", 0.5f, false);
  auto imported = pool->import_media({srt_text});
  if (!imported) return fail("Failed to import SRT: " + imported.error().display());
  if (imported->empty()) return fail("ImportMedia returned no item for SRT");
  const Json clip = imported->front();
  // Best effort: a failed move is logged and the import goes on, and an unreadable start timecode
  // skips the move.
  if (auto tc = timeline.get_start_timecode())
    if (auto r = timeline.set_current_timecode(*tc); !r)
      common::log::warn(kImportSubtitleTarget, "Failed to move the playhead to the timeline start: {}", r.error().display());

  emit_progress(app, "appending", "Placing subtitles on track...", 0.7f, false);
  auto appended = resolve_client::rpc::rpc_call_async("AppendToTimeline", {pool->handle_json(), Json(common::json::Array{clip})});
  if (!appended) return fail("Failed to append SRT to timeline: " + appended.error().display());
  // Two kinds of answer mean success: a non-empty array, or a plain true. An empty array, false or
  // null means that nothing was placed.
  const bool placed = (appended->is_array() && !appended->as_array().empty()) || (appended->is_bool() && appended->as_bool());
  if (!placed) {
    // The pool clip and the SRT file are taken away again before the failure is reported.
    if (auto r = pool->delete_clips({clip}); !r)
      common::log::warn(kImportSubtitleTarget, "Failed to delete the imported SRT clip: {}", r.error().display());
    fs::remove(srt, ec);
    return fail("AppendToTimeline did not place any subtitles");
  }
  const std::int32_t n2 = count_tracks(timeline, n1);
  // These values stand when no track is seen to have grown: the last subtitle track and the number
  // of segments in the document.
  std::int32_t track_index = n2;
  auto inserted = static_cast<std::int32_t>(doc.segments.size());
  // The first track that holds more items than before is the one that received the subtitles. With
  // 3 and 0 items before and 3 and 12 after, the result is track 2 with 12 inserted. A track
  // beyond the snapshot counts as empty before.
  for (std::int32_t t = 1; t <= n2; ++t) {
    const std::size_t now = items_in(timeline, t);
    const std::size_t was = t <= n1 ? counts[static_cast<std::size_t>(t - 1)] : 0;
    if (now > was) {
      track_index = t;
      inserted = static_cast<std::int32_t>(now - was);
      break;
    }
  }
  if (auto r = pool->delete_clips({clip}); !r)
    common::log::warn(kImportSubtitleTarget, "Failed to delete the imported SRT clip: {}", r.error().display());
  // The error code is not looked at: a leftover temporary file does not fail an import that is
  // already placed.
  fs::remove(srt, ec);

  // With fewer than two speakers there is nobody to tell apart. A failure here is only logged,
  // because the subtitles are already on the track.
  if (apply_speaker_colors && doc.speaker_count >= 2) {
    emit_progress(app, "coloring", "Applying speaker colors...", 0.9f, false);
    if (auto c = color_speakers(doc, track_index); !c) common::log::warn(kImportSubtitleTarget, "Failed to apply speaker colors: {}", c.error());
  }
  emit_progress(app, "complete", fmt::format("Imported {} subtitles successfully!", inserted), 1.0f, false);
  return types::SubtitleImportResult{inserted, track_index, false};
}
}  // namespace

void register_import_commands(shell::CommandTable& t) {
  // The argument names stand in the same order as the handler's parameters after app; keep the two
  // lists in step.
  t.add(
      "asr_import_subtitle", shell::Mode::Blocking, {"subtitles", "create_new_track", "apply_speaker_colors", "offset_ms"},
      [](shell::App& app, subtitle_doc::SubtitleDocument subtitles, bool create_new_track, bool apply_speaker_colors,
         std::int64_t offset_ms) { return import_subtitle(app, subtitles, create_new_track, apply_speaker_colors, offset_ms); },
      " 把字幕文档作为原生字幕导入达芬奇当前时间线");
}

}  // namespace tavrin_app_lib::asr::subtitle
