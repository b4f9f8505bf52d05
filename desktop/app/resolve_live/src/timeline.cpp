// Timeline information, the clip under the playhead and the metadata window.

#include <common/log.hpp>
#include "common/result.hpp"

#include <charconv>
#include <cmath>

#include "common/json.hpp"
#include "internal.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/resolve_live/timecode.hpp"

namespace tavrin_app_lib::resolve {

namespace api = resolve_client::rpc::api;
using detail::kTarget;
using detail::resolve_text;
using Json = common::json::Value;

namespace {

// A timeline item's start or end: a whole number within 64 bits, else 0.
std::int64_t item_frame(const common::Expected<double, resolve_client::error::Error>& r) {
  // The range is tested before the cast, which is undefined outside it. The lower bound is itself
  // a valid value and the upper one is not, hence < and >=. A start of 86400.5 reads as 0.
  if (!r || !std::isfinite(*r) || std::trunc(*r) != *r || *r < -9223372036854775808.0 || *r >= 9223372036854775808.0)
    return 0;
  return static_cast<std::int64_t>(*r);
}

std::optional<std::uint32_t> read_u32_trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  // find_last_not_of cannot fail here, because a character that is not blank was found just
  // before.
  s = s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // After one optional plus a digit must follow, so "+-5" and "-5" are refused before from_chars,
  // which itself takes no plus.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The clip's properties when it has a media-pool item; none without one.
std::optional<Json> clip_properties(const api::TimelineItem& item, std::optional<api::MediaPoolItem>* mpi_out = nullptr) {
  // Separates two cases: nullopt means no media-pool item or a failed lookup, while a default Json
  // means the item exists but its properties could not be read. mpi_out is filled in the second
  // case as well.
  auto mpi = item.get_media_pool_item();
  if (!mpi || !*mpi) return std::nullopt;
  auto props = (*mpi)->get_clip_property(std::nullopt);
  if (mpi_out) *mpi_out = **mpi;
  return props ? *props : Json();
}

// A missing member and one that is not text both read as empty, which suits callers that just test
// for content.
std::string text_member(const Json& props, const char* key) {
  const Json* member = props.find(key);
  if (!member || !member->is_string()) return {};
  return member->as_string();
}

// Keeps the difference text_member drops: a member that is present but blank stays a string, an
// absent one is nullopt.
std::optional<std::string> optional_text_member(const Json& props, const char* key) {
  const Json* member = props.find(key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// The "Video Codec" property decides, not the track or the name. An item without a media-pool
// entry, such as a title, is therefore not a video file. Each call asks the Bridge again, so it is
// best kept out of needless loops.
bool is_video_file(const api::TimelineItem& item) {
  auto props = clip_properties(item);
  return props && !text_member(*props, "Video Codec").empty();
}

// Returns the first item whose span holds the playhead. The end is exclusive: an item from 87000
// to 88000 covers 87999, and 88000 belongs to whatever follows. An end that cannot be read counts
// as 0, so such an item does not match a playhead of 0 or later.
std::optional<api::TimelineItem> item_at(const std::vector<api::TimelineItem>& items, std::int64_t playhead,
                                         std::int32_t track, bool log_items) {
  for (const auto& it : items) {
    auto start = item_frame(it.get_start(false));
    auto end = item_frame(it.get_end(false));
    if (log_items)
      common::log::trace(kTarget, "[TimelineItem] Item: start={}, end={}, playhead_abs={}", start, end, playhead);
    if (start <= playhead && playhead < end) return it;
  }
  (void)track;
  return std::nullopt;
}

}  // namespace

error::Result<TimelineInfo> get_timeline_info() {
  // Asked first so that a missing Bridge is reported as Resolve not running rather than as a
  // failed project call.
  if (!resolve_client::rpc::is_bridge_reachable())
    return std::unexpected(error::Error::resolve("DaVinci Resolve is not running"));
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), resolve_text("Failed to get current project"));
  auto tl = TAVRIN_TRY_MAP(project.get_current_timeline(), resolve_text("Failed to get current timeline"));
  if (!tl) return std::unexpected(error::Error::resolve("No timeline is currently open"));
  const api::Timeline& t = *tl;
  auto name = TAVRIN_TRY_MAP(t.get_name(), resolve_text("Failed to get timeline name"));

  TimelineInfo info;
  info.name = std::move(name);
  // From here on a failed read falls back to a default instead of failing the command; only
  // project, timeline and name are required.
  info.start_frame = t.get_start_frame().value_or(0);
  info.end_frame = t.get_end_frame().value_or(0);
  // 24 is used twice: once when the setting cannot be fetched and once when its text is not a
  // number. duration_ms needs a rate in both cases.
  info.frame_rate = read_f64(t.get_setting("timelineFrameRate").value_or("24")).value_or(24.0);
  info.duration_ms = duration_ms(info.start_frame, info.end_frame, info.frame_rate);
  const std::int32_t count = t.get_track_count("audio").value_or(0);
  // Resolve numbers tracks from 1, and that number is also the index handed to the caller. A
  // failed count leaves the list empty.
  for (std::int32_t n = 1; n <= count; ++n) {
    auto track_name = t.get_track_name("audio", n);
    auto enabled = t.get_is_track_enabled("audio", n);
    // A track whose name cannot be read as text is called "Audio 2" after its number, and one
    // whose state is unknown counts as enabled.
    info.audio_tracks.push_back(
        {n, track_name ? std::move(*track_name) : fmt::format("Audio {}", n), enabled.value_or(true)});
  }
  if (auto marks = t.get_mark_in_out()) {
    info.mark_in = marks->in;
    info.mark_out = marks->out;
  }
  return info;
}

// Having no open timeline is a valid state here and answers 0, whereas get_timeline_info treats it
// as an error.
error::Result<std::int32_t> get_video_track_count() {
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(error::Error::other("达芬奇 Resolve Bridge 未连接。"));
  auto project = api::get_current_project();
  if (!project) {
    common::log::error(kTarget, "[TimelineItem] Failed to get current project: {}", project.error().display());
    return std::unexpected(current_project_error(project.error()));
  }
  auto tl = project->get_current_timeline();
  // The call has two layers: the outer one says whether it worked, the inner one whether a
  // timeline is open.
  if (!tl) {
    common::log::error(kTarget, "[TimelineItem] Failed to get current timeline: {}", tl.error().display());
    return std::unexpected(error::Error::other("无法获取当前时间线。"));
  }
  if (!*tl) {
    common::log::trace(kTarget, "[TimelineItem] No timeline is currently open");
    return 0;
  }
  auto n = (*tl)->get_track_count("video");
  if (!n) {
    common::log::error(kTarget, "[TimelineItem] Failed to get video track count: {}", n.error().display());
    return std::unexpected(error::Error::other("无法获取视频轨道数量。"));
  }
  return *n;
}

error::Result<camera_hud::TimelineResolution> get_timeline_resolution() {
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(error::Error::resolve("达芬奇 Resolve Bridge 未连接。"));
  // Keeps the client's own wording and only changes the error type, unlike the fixed messages in
  // get_video_track_count.
  auto as_resolve = [](const resolve_client::error::Error& e) { return error::Error::resolve(e.display()); };
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), as_resolve);
  auto tl = TAVRIN_TRY_MAP(project.get_current_timeline(), as_resolve);
  if (!tl) return std::unexpected(error::Error::resolve("没有打开的时间线"));
  camera_hud::TimelineResolution r;
  auto w = tl->get_setting("timelineResolutionWidth");
  auto h = tl->get_setting("timelineResolutionHeight");
  // The settings arrive as text, and each side falls back alone: " 3840 " with "tall" gives 3840 ×
  // 1080.
  r.width = w ? read_u32_trimmed(*w).value_or(1920) : 1920;
  r.height = h ? read_u32_trimmed(*h).value_or(1080) : 1080;
  return r;
}

// The label identifies the window, so a second call brings the existing one back instead of
// opening another. The window manager and the monitor are both looked up as app state, and either
// may be missing.
error::Result<void> open_timeline_item_metadata_window(shell::App& app) {
  constexpr const char* kLabel = "timeline-item-metadata";
  auto windows = app.state<window::Windows>();
  if (windows && windows->exists(kLabel)) {
    common::log::debug(kTarget, "[TimelineItemMetadata] Window already exists, focusing");
    // Minimized and hidden have to be undone as well as focusing. presents changes on each
    // repeated call, even when the three flags already had these values.
    windows->update(kLabel, [](window::WindowChrome& w) {
      w.minimized = false;
      w.visible = true;
      w.focused = true;
      ++w.presents;
    });
    return {};
  }
  auto monitor = app.state<PrimaryMonitor>();
  // These values hold when no monitor is known or its scale is not positive; the test on scale
  // also keeps the division below from dividing by zero.
  double height = 780, x = 100, y = 100;
  if (monitor && monitor->scale > 0) {
    // Monitor sizes are divided by the scale to get the units the window uses: 5120 × 2880 at
    // scale 2 becomes 2560 × 1440.
    double lw = monitor->width / monitor->scale, lh = monitor->height / monitor->scale;
    // Four fifths of the screen height, held between 600 and 1200: 1440 gives 1152, while 700
    // would give 560 and is raised to 600.
    height = std::max(std::min(lh * 0.8, 1200.0), 600.0);
    // 360 is the window width set below and 40 the gap to the right edge, so both places must
    // change together. A width of 2560 puts x at 2160.
    x = std::trunc(lw - 360 - 40);
    // Centres the window vertically: (1440 - 1152) × 0.5 = 144.
    y = std::trunc((lh - height) * 0.5);
  }
  if (!windows) {
    common::log::error(kTarget, "[TimelineItemMetadata] Failed to create window: {}", "no window manager");
    return std::unexpected(error::Error::other("创建窗口失败: no window manager"));
  }
  config::WindowConfig c;
  c.label = kLabel;
  c.url = "/resolve/timeline-item";
  c.title = "元数据";
  c.width = 360;
  c.height = height;
  c.center = false;
  c.position = std::make_pair(x, y);
  c.visible = true;
  c.always_on_top = true;
  windows->create(c);
  common::log::info(kTarget, "[TimelineItemMetadata] Window created successfully (at {}, {})", x, y);
  return {};
}

// An error means a call failed; nullopt means there is nothing to show, as on another page,
// without a timeline or a readable timecode, or with no item at the playhead. Without track_index
// the topmost item is preferred only if it is a video file; otherwise lower tracks are searched.
error::Result<std::optional<CurrentTimelineItemInfo>> get_current_timeline_item_info(
    std::optional<std::int32_t> track_index) {
  if (!resolve_client::rpc::is_bridge_reachable()) {
    common::log::error(kTarget, "[TimelineItem] Bridge not connected");
    return std::unexpected(error::Error::other("达芬奇 Resolve Bridge 未连接。"));
  }
  auto project = api::get_current_project();
  if (!project) {
    common::log::error(kTarget, "[TimelineItem] Failed to get current project: {}", project.error().display());
    return std::unexpected(current_project_error(project.error()));
  }
  const std::string page = api::get_current_page().value_or("");
  // Other pages leave with nullopt before the timeline is queried, so this is a quiet result and
  // not a failure.
  if (page != "edit" && page != "cut" && page != "color" && page != "fairlight" && page != "deliver") {
    common::log::trace(kTarget, "[TimelineItem] Current page '{}' doesn't support timecode queries", page);
    return std::nullopt;
  }
  auto tl = project->get_current_timeline();
  if (!tl) {
    common::log::error(kTarget, "[TimelineItem] Failed to get current timeline: {}", tl.error().display());
    return std::unexpected(error::Error::other("无法获取当前时间线。"));
  }
  if (!*tl) {
    common::log::trace(kTarget, "[TimelineItem] No timeline is currently open");
    return std::nullopt;
  }
  const api::Timeline& t = **tl;
  const std::string fps = t.get_setting("timelineFrameRate").value_or("");
  const std::string current_tc = t.get_current_timecode().value_or("");
  const std::string start_tc = t.get_start_timecode().value_or("");
  common::log::trace(kTarget, "[TimelineItem] fps={}, current_tc={}, start_tc={}", fps, current_tc, start_tc);
  // The playhead stays absolute, counted from timecode zero, because item starts are compared on
  // the same scale. The start timecode is read for the trace below and not subtracted.
  const auto playhead = parse_timecode_to_frame(current_tc, fps);
  common::log::trace(kTarget, "[TimelineItem] current_frame={}, start_frame={}",
                     playhead ? fmt::format("Some({})", *playhead) : "None",
                     [&] {
                       auto s = parse_timecode_to_frame(start_tc, fps);
                       return s ? fmt::format("Some({})", *s) : std::string("None");
                     }());

  // Each path that gets past the selection has set chosen, and the code after it dereferences
  // chosen without a test. A new branch must set it or return.
  std::optional<api::TimelineItem> chosen;
  std::int32_t chosen_track = 0;
  // With an explicit track the item found there is taken as it is, even a title; no other track is
  // tried.
  if (track_index) {
    const std::int32_t tn = *track_index;
    auto items = t.get_item_list_in_track("video", tn);
    if (!items) {
      common::log::error(kTarget, "[TimelineItem] Failed to get items in track {}: {}", tn, items.error().display());
      return std::unexpected(error::Error::other(fmt::format("无法获取轨道 V{} 的项目。", tn)));
    }
    // Tested after the track was fetched, so a bad track number is still reported as an error when
    // the timecode is unreadable too.
    if (!playhead) {
      common::log::warn(kTarget, "[TimelineItem] Failed to parse current timecode: \"{}\"", current_tc);
      return std::nullopt;
    }
    common::log::trace(kTarget, "[TimelineItem] Track V{}: playhead_abs={}, items_count={}", tn, *playhead,
                       items->size());
    chosen = item_at(*items, *playhead, tn, true);
    if (!chosen) {
      common::log::trace(kTarget, "[TimelineItem] No item at playhead_abs {} on track V{}", *playhead, tn);
      return std::nullopt;
    }
    chosen_track = tn;
  } else {
    if (!playhead) {
      common::log::warn(kTarget, "[TimelineItem] Failed to parse current timecode: \"{}\"", current_tc);
      return std::nullopt;
    }
    auto top = t.get_current_video_item();
    if (!top) {
      common::log::error(kTarget, "[TimelineItem] Failed to get current video item: {}", top.error().display());
      return std::unexpected(error::Error::other("无法获取当前视频项目。"));
    }
    if (!*top) {
      common::log::trace(kTarget, "[TimelineItem] No video item at current playhead position");
      return std::nullopt;
    }
    auto where = (*top)->get_track_type_and_index();
    // If the track is unknown, 1 is assumed; the search below then has nothing to visit and the
    // topmost item itself is returned.
    const std::int32_t top_track = where ? where->index : 1;
    if (is_video_file(**top)) {
      common::log::trace(kTarget, "[TimelineItem] Topmost item on track V{} is a video file", top_track);
      chosen = **top;
      chosen_track = top_track;
    } else {
      common::log::trace(kTarget, "[TimelineItem] Topmost item on track V{} is not a video file, searching lower tracks",
                         top_track);
      // Goes down one track at a time and stops at the first video file. With a title on V3, an
      // empty V2 and a clip on V1, it visits 2, then 1. A track that cannot be read is skipped,
      // since a lower one may still answer.
      for (std::int32_t tn = top_track - 1; tn >= 1 && !chosen; --tn) {
        auto items = t.get_item_list_in_track("video", tn);
        if (!items) {
          common::log::trace(kTarget, "[TimelineItem] Failed to get items in track V{}: {}", tn, items.error().display());
          continue;
        }
        auto under = item_at(*items, *playhead, tn, false);
        if (!under) continue;
        if (is_video_file(*under)) {
          common::log::trace(kTarget, "[TimelineItem] Found video file on track V{}", tn);
          chosen = std::move(*under);
          chosen_track = tn;
        } else {
          common::log::trace(kTarget, "[TimelineItem] Item on track V{} is not a video file, continue searching", tn);
        }
      }
      // Nothing below qualified, so the title or generator on top is better than no answer.
      if (!chosen) {
        common::log::trace(kTarget, "[TimelineItem] No video file found in lower tracks, returning topmost item");
        chosen = **top;
        chosen_track = top_track;
      }
    }
  }

  CurrentTimelineItemInfo info;
  info.track_index = chosen_track;
  info.file_name = chosen->get_name().value_or("");
  auto mpi = chosen->get_media_pool_item();
  // Without a media-pool item just the track and name are known; the remaining fields keep their
  // defaults, including the source frame.
  if (!mpi || !*mpi) return info;
  auto props = (*mpi)->get_clip_property(std::nullopt);
  const Json all = props ? *props : Json();
  const std::string codec = text_member(all, "Video Codec");
  info.is_video = !codec.empty();
  common::log::trace(kTarget, "[TimelineItem] Video Codec: \"{}\", is_video: {}", codec, info.is_video);
  info.file_path = optional_text_member(all, "File Path");
  auto src_fps = (*mpi)->get_fps();
  common::log::trace(kTarget, "[TimelineItem] Source FPS: {}",
                     src_fps ? fmt::format("Some({})", *src_fps) : std::string("None"));
  info.source_resolution = optional_text_member(all, "Resolution");
  common::log::trace(kTarget, "[TimelineItem] Source resolution: {}", info.source_resolution.value_or("None"));

  // The position inside the clip is counted in timeline frames, while source_start is in source
  // frames, so the offset must be converted before the two are added.
  const std::int64_t item_start = item_frame(chosen->get_start(false));
  const std::int64_t source_start = chosen->get_source_start_frame().value_or(0);
  const std::int64_t head = playhead.value_or(item_start);
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(head, item_start, &offset)) offset = 0;
  common::log::info(kTarget, "[TimelineItem] item_start={}, source_start={}, playhead={}, tl_offset={}", item_start,
                    source_start, head, offset);
  // The exact rate is needed here. The playhead was counted with the nominal 24, but real time at
  // 23.976 runs slower.
  auto tl_fps = parse_fps(fps);
  if (tl_fps && src_fps) {
    common::log::info(kTarget, "[TimelineItem] FPS: timeline={}, source={}", *tl_fps, *src_fps);
    // The tolerance treats 23.976 and 23.98 as one rate, while 23.976 and 24 differ by 0.024 and
    // are converted.
    if (std::fabs(*tl_fps - *src_fps) > 0.01) {
      // Goes through seconds: 48 frames at 24 fps are 2 s, which is frame 120 of a 60 fps source.
      const double seconds = static_cast<double>(offset) / *tl_fps;
      const double converted = std::round(*src_fps * seconds);
      // A rate of 0 or a product beyond 64 bits leaves the timeline offset as it is.
      if (std::isfinite(converted) && converted >= -9223372036854775808.0 && converted < 9223372036854775808.0) {
        const auto old = offset;
        offset = static_cast<std::int64_t>(converted);
        common::log::debug(kTarget, "[TimelineItem] Frame rate conversion: {} frames @ {}fps -> {:.3}s -> {} frames @ {}fps",
                           old, *tl_fps, seconds, offset, *src_fps);
      }
    }
  } else {
    common::log::info(kTarget, "[TimelineItem] Cannot determine FPS, using timeline offset directly");
  }
  std::int64_t frame = 0;
  // An overflowing sum is reported as frame 0 rather than wrapping.
  if (__builtin_add_overflow(source_start, offset, &frame)) frame = 0;
  common::log::debug(kTarget, "[TimelineItem] Final source frame: {} + {} = {}", source_start, offset, frame);
  info.current_source_frame = frame;
  return info;
}

}  // namespace tavrin_app_lib::resolve
