// The camera HUD commands, the colour-space match and the per-frame metadata view.
#include "common/result.hpp"
#include "tavrin/camera_hud/commands.hpp"
#include "tavrin/shell/private_temp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "media_metadata/present/present.hpp"
#include "media_metadata/session.hpp"
#include "resolve_client/paths.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/camera_hud/build.hpp"
#include "tavrin/camera_hud/color_space.hpp"
#include "tavrin/camera_hud/generate.hpp"
#include "tavrin/events.hpp"
#include "tavrin/media.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin/shell/settings.hpp"

namespace tavrin_app_lib::resolve::camera_hud {

namespace api = resolve_client::rpc::api;
using data::CameraHudData;

namespace {

constexpr const char* kCommandsTarget = "tavrin_app_lib::resolve::camera_hud";
// Applies to each metadata parse on its own: the probe and the apply command both wait at most
// this long.
constexpr std::chrono::seconds kParseLimit{30};
constexpr std::int64_t kDefaultFuscriptSecs = 120;

error::Error resolve_error(std::string text) { return error::Error::resolve(std::move(text)); }
error::Error resolve_error(std::string_view what, const resolve_client::error::Error& e) {
  return error::Error::resolve(fmt::format("{}: {}", what, e.display()));
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Negative frame numbers become 0, while a value beyond 32 bits keeps only its low bits.
std::uint32_t low32_clamped(std::int64_t v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

// A timeline setting read as an unsigned 32-bit decimal, an optional leading "+".
std::optional<std::uint32_t> read_u32(const std::string& text) {
  std::string t = trim(text);
  std::string_view s = t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // After one leading plus, a second sign is refused, so "+1920" reads as 1920 and "+-5" gives
  // none.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must use up the whole text: "1920.0" and "1920px" give none, as does a number too
  // large for 32 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "tavrin-camera-hud-{pid}-{nanoseconds}{suffix}" in the private temporary folder, created new.
common::Expected<std::filesystem::path, std::string> write_temp(shell::App& app, std::string_view suffix,
                                                             std::string_view text) {
  auto path = shell::write_private_temp_file(app.paths(), "tavrin-camera-hud", suffix, text);
  if (!path) return std::unexpected(path.error().message());
  return *path;
}

std::chrono::seconds fuscript_limit(shell::App& app) {
  std::int64_t secs = kDefaultFuscriptSecs;
  if (auto v = app.settings().get(kFuscriptTimeoutKey); v && v->is_number()) {
    double d = v->as_double();
    // Outside this range, or for NaN, which fails both comparisons, the default stays. The
    // fraction is cut off, so 90.7 becomes 90 seconds.
    if (d >= 1 && d <= 86400) secs = static_cast<std::int64_t>(d);
  }
  return std::chrono::seconds(secs);
}

std::string signal_text(int sig) {
  switch (sig) {
    // By name: the numbers are this system's (SIGBUS is 7 on Linux, 10 on macOS).
    case SIGABRT: return "SIGABRT（断言失败）";
    case SIGKILL: return "SIGKILL（被强杀，多为内存不足 OOM）";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV（段错误/崩溃）";
    default: return common::process::signal_name(sig);
  }
}

}  // namespace

void emit(shell::App& app, std::string_view phase, std::string_view message) {
  try {
    app.emit(events::kCameraHudProgressEvent, HudProgress{std::string(phase), std::string(message)});
  } catch (...) {
    // A progress event that cannot be sent changes nothing.
  }
}

// Walks from the project to the timeline, the item under the playhead and its media pool item, and
// stops at the first gap with a message of its own. Both HUD commands begin here, so they agree on
// which clip and which source frames are meant.
error::Result<HudClipSource> current_clip_source() {
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(resolve_error("达芬奇 Resolve Bridge 未连接。"));
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), [&](auto&& e) { return resolve_error("获取当前项目失败", e); });
  auto timeline = TAVRIN_TRY_MAP(project.get_current_timeline(),
                                 [&](auto&& e) { return resolve_error("获取当前时间线失败", e); });
  // The call itself succeeded here but there is no timeline, which gets a different message from a
  // failed call. The item and the media pool item below follow the same pattern.
  if (!timeline) return std::unexpected(resolve_error("没有打开的时间线"));
  auto item = TAVRIN_TRY_MAP(timeline->get_current_video_item(),
                             [&](auto&& e) { return resolve_error("获取播放头视频片段失败", e); });
  if (!item) return std::unexpected(resolve_error("播放头下没有视频片段"));
  HudClipSource src;
  // The name is only shown to the user, so failing to read it does not stop the command.
  src.clip_name = item->get_name().value_or("");
  auto mpi = TAVRIN_TRY_MAP(item->get_media_pool_item(), [&](auto&& e) { return resolve_error("获取片段媒体池项失败", e); });
  if (!mpi)
    return std::unexpected(resolve_error(
        "当前片段不是相机素材（可能是标题、生成器、调整片段或转场）。请把播放头移到要加 HUD 的视频素材上再试。"));
  auto path = TAVRIN_TRY_MAP(mpi->get_clip_property(std::string("File Path")),
                             [&](auto&& e) { return resolve_error("获取片段文件路径失败", e); });
  // An answer that is not a text leaves the path empty, and the next line turns that into an
  // error.
  if (path.is_string()) src.file_path = path.as_string();
  if (src.file_path.empty()) return std::unexpected(resolve_error("无法获取片段文件路径"));
  auto start = TAVRIN_TRY_MAP(item->get_source_start_frame(), [&](auto&& e) { return resolve_error("获取源起始帧失败", e); });
  src.source_start = low32_clamped(start);
  auto end = TAVRIN_TRY_MAP(item->get_source_end_frame(), [&](auto&& e) { return resolve_error("获取源结束帧失败", e); });
  // build_from treats this frame as part of the range, so the last source frame is read as well.
  src.source_end = low32_clamped(end);
  return src;
}

// Reports no errors: each failure falls back to 1920 by 1080, so the HUD can still be generated. A
// timeline of 3840 by 2160 gives about 1.78, and an upright one of 1080 by 1920 gives 0.5625.
double timeline_aspect() {
  constexpr double kDefault = 1920.0 / 1080.0;
  if (!resolve_client::rpc::is_bridge_reachable()) return kDefault;
  auto project = api::get_current_project();
  if (!project) return kDefault;
  auto timeline = project->get_current_timeline();
  if (!timeline || !*timeline) return kDefault;
  // Each dimension falls back on its own, so one unreadable setting does not discard the other.
  auto read = [&](const char* name, std::uint32_t fallback) {
    auto v = (*timeline)->get_setting(name);
    if (!v) return fallback;
    return read_u32(*v).value_or(fallback);
  };
  std::uint32_t w = read("timelineResolutionWidth", 1920);
  std::uint32_t h = read("timelineResolutionHeight", 1080);
  // "0" is a number that read_u32 accepts, so a zero height has to be caught before the division.
  if (h == 0) return 16.0 / 9.0;
  return static_cast<double>(w) / static_cast<double>(h);
}

error::Result<std::filesystem::path> write_temp_setting(shell::App& app, std::string_view text) {
  auto p = write_temp(app, ".setting", text);
  if (!p) return std::unexpected(resolve_error("写入临时 .setting 失败: " + p.error()));
  return *p;
}

// Writes the script to a temporary file, runs fuscript on it and returns its standard output. A
// failure carries the status and both output streams, so the cause can be seen in the message as
// well as in the log.
error::Result<std::string> run_fuscript(shell::App& app, std::string_view script) {
  auto file = TAVRIN_TRY_MAP(write_temp(app, ".lua", script), [&](auto&& e) { return resolve_error("写入临时脚本失败: " + e); });
  const auto limit = fuscript_limit(app);
  common::process::Options o;
  o.argv = {resolve_client::paths::fuscript_path().native(), "-q", file.native()};
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  o.clock = app.clock_ptr();
  auto r = common::process::run(o);
  std::error_code ec;
  // Removed before the result is looked at, so the file goes away on each outcome. An error in
  // removing it is ignored and does not hide the result of the run.
  std::filesystem::remove(file, ec);
  if (!r) return std::unexpected(resolve_error("Failed to spawn fuscript: " + r.error().message()));
  std::string out = common::lossy_utf8(r->out), err = common::lossy_utf8(r->err);
  // Success needs all of these at once: no timeout, exit code 0, and no "ERROR:" in the standard
  // output. A script that prints this marker therefore fails even when fuscript itself exits with
  // 0, and the message then shows exit code 0.
  if (!r->timed_out && r->exit_code && *r->exit_code == 0 && out.find("ERROR:") == std::string::npos) return out;
  std::string status;
  // Tested first, so that a run that timed out is reported as such whatever exit code or signal it
  // also has.
  if (r->timed_out) status = fmt::format("超时（{} 秒）", limit.count());
  else if (r->exit_code) status = fmt::format("退出码 {}", *r->exit_code);
  else if (r->signal) status = fmt::format("被信号 {} {} 杀死", *r->signal, signal_text(*r->signal));
  else status = "异常终止";
  common::log::error(kCommandsTarget, "[camera-hud] fuscript failed: {}; stdout={} stderr={}", status, trim(out), trim(err));
  return std::unexpected(resolve_error(fmt::format("fuscript {}。stdout={} stderr={}", status, out, err)));
}

// Keeps a copy of the built-in template in the cache folder and returns its path, because the
// script needs a file to load. The copy is checked at each call, so a changed or damaged one is
// replaced before use.
error::Result<std::filesystem::path> icon_template_path(shell::App& app) {
  const auto dir = app.paths().cache / "resources" / "camera-hud";
  const auto path = dir / "sony-icon-osd.setting";
  std::error_code ec = shell::create_private_dir(dir);
  if (ec) return std::unexpected(resolve_error("定位图标 HUD 模板资源失败: " + ec.message()));
  const std::string_view text = icon_template_text();
  // The copy on disk is compared with ours (a FIFO or device there is not waited on) and replaced when it differs.
  std::string current;
  if (auto fd = common::open_regular_file(path)) {
    char buf[8192];
    ssize_t n;
    // Reading stops once the file proves longer than the built-in text, since it must then differ;
    // a huge file costs at most one extra buffer. A read interrupted by a signal is repeated,
    // while another read error ends the loop and leaves a partial text that is compared as it is.
    while (current.size() <= text.size() && ((n = ::read(*fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
      if (n > 0) current.append(buf, static_cast<std::size_t>(n));
    ::close(*fd);
  }
  if (current != text) {
    // The returned value is an error code, so true here means that the write failed.
    if (auto e = shell::write_file_atomic(path, text, 0600))
      return std::unexpected(resolve_error("定位图标 HUD 模板资源失败: " + e.message()));
  }
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(resolve_error("图标 HUD 模板缺失: " + common::path_text(path.native())));
  return path;
}

// Reads only the clip's first source frame and writes nothing to Resolve. A clip whose metadata
// cannot be used still counts as a successful call; the probe it returns says whether the clip is
// supported.
error::Result<data::CameraHudProbe> probe_camera_hud(shell::App& app) {
  emit(app, "querying", "读取当前片段…");
  auto src = TAVRIN_TRY(current_clip_source());
  emit(app, "parsing", "解析相机元数据…");
  common::log::info(kCommandsTarget, "[camera-hud] probe 解析素材: {} (src_start={})", src.file_path, src.source_start);
  // The lambda holds its own copies of the path, frame, name and kits, so the work does not refer
  // to locals of this function.
  auto probe = app.run_blocking_for(kParseLimit, [path = src.file_path, start = src.source_start, name = src.clip_name,
                                                  kits = media::camera_kits(app)] {
    return data::build_camera_hud_probe(path, start, name, kits);
  });
  if (!probe) return std::unexpected(resolve_error("解析相机元数据超时（素材可能过大、在慢速/网络盘上或不可访问）"));
  emit(app, "done", "");
  return std::move(*probe);
}

// Reads every source frame of the clip, drops the elements that are not enabled, generates the
// script for the chosen view and runs it. `applied` is set only after fuscript has succeeded.
error::Result<CameraHudResult> apply_camera_hud(shell::App& app, const data::HudView& view,
                                                              const data::LenientHudKeys& keys) {
  emit(app, "querying", "读取当前片段…");
  auto src = TAVRIN_TRY(current_clip_source());
  CameraHudResult result;
  result.clip_name = src.clip_name;
  emit(app, "parsing", "解析相机元数据…");
  auto built = app.run_blocking_for(kParseLimit, [path = src.file_path, a = src.source_start, b = src.source_end,
                                                  kits = media::camera_kits(app)] {
    return data::build_camera_hud_data(path, a, b, kits);
  });
  if (!built) return std::unexpected(resolve_error("解析相机元数据超时（素材可能过大、在慢速/网络盘上或不可访问）"));
  // There are two layers here: the outer one tells whether the work ended in time, the inner one
  // carries the error of reading the metadata.
  if (!*built) return std::unexpected(built->error());
  CameraHudData hud = std::move(**built);
  if (!hud.supported) {
    // An unsupported clip is not an error. The result goes back with the clip name but without
    // `applied` being set.
    emit(app, "done", "该片段不支持");
    return result;
  }
  // The set serves only for filtering. The order the user chose stays in `keys.keys`, which
  // generate_setting receives further down.
  std::set<data::HudElementKey> enabled(keys.keys.begin(), keys.keys.end());
  data::filter_by_enabled(hud, enabled);
  result.field_count = hud.fields.size();
  const bool clock = hud.recording_time && std::holds_alternative<data::RecordingClock>(*hud.recording_time);
  // A recording time run by a clock needs no keyframes of its own, so its field is not counted.
  // With 3 keyframes for Iso and 40 for RecordingTime the count is 3 with a clock and 43 without.
  for (const auto& f : hud.fields)
    if (!(f.key == data::HudFieldKey::RecordingTime && clock)) result.keyframe_count += f.keyframes.size();
  emit(app, "writing", "写入 HUD 关键帧…");

  std::string script;
  std::optional<std::filesystem::path> setting_file;
  if (std::holds_alternative<data::HudViewText>(view)) {
    std::string text = setting::generate_setting(hud, keys.keys, timeline_aspect());
    auto written = TAVRIN_TRY(write_temp_setting(app, text));
    // Remembered so that it can be deleted after the run. The icon view leaves this empty because
    // its template is the cached copy, which has to stay.
    setting_file = written;
    // The script names the files by their own bytes, which a Lua string holds as they are.
    script = lua::generate_hud_lua(written.native(), hud);
  } else {
    auto tpl = TAVRIN_TRY(icon_template_path(app));
    script = lua::generate_icon_hud_lua(tpl.native(), hud);
  }
  // The error is held back until the setting file has been removed. The removal has to wait for
  // the run to end, since the script pastes from that file.
  auto ran = run_fuscript(app, script);
  if (setting_file) {
    std::error_code ec;
    std::filesystem::remove(*setting_file, ec);
  }
  if (!ran) return std::unexpected(ran.error());
  common::log::info(kCommandsTarget, "[camera-hud] fuscript: {}", trim(*ran));
  emit(app, "done", "完成");
  result.applied = true;
  return result;
}

void register_camera_hud_commands(shell::CommandTable& t) {
  using shell::Mode;
  t.add("probe_camera_hud", Mode::Blocking, {}, [](shell::App& app) { return probe_camera_hud(app); },
        " 首帧探测：返回当前片段可用元素 + 首帧值预览，供前端设计器勾选。不生成不切页。");
  t.add("apply_camera_hud", Mode::Blocking, {"view", "enabled_keys"},
        [](shell::App& app, data::HudView view, data::LenientHudKeys enabled_keys) {
          return apply_camera_hud(app, view, enabled_keys);
        },
        " 编排：查询当前片段 → 解析 → 按 enabled 过滤 → 生成 .setting → fuscript 写入 HUD。");
  // Takes neither arguments nor the app: the colour-space match works on whatever project Resolve
  // has open.
  t.add("rcm_color_space_match", Mode::Blocking, {}, [] { return color_space::rcm_color_space_match(); },
        " RCM 色彩空间自动匹配\n 遍历当前项目媒体池的全部素材，按文件记录的 gamma/gamut 设置匹配的输入色彩空间；\n"
        " 前提：DaVinci Resolve 正在运行，且当前项目启用了 Resolve 色彩管理（色彩科学含 davinciYRGBColorManaged；\n"
        " ACES 不算）；返回匹配的数量与跳过、失败的明细");
  t.add("get_media_metadata_frame_view", Mode::Blocking, {shell::path_arg("file_path"), "frame"},
        [](shell::App& app, std::string file_path, std::uint32_t frame) {
          // Each call opens the session anew, so a request for one frame does not depend on
          // earlier ones.
          auto session = media_metadata::session::open_timed_meta_session(file_path, media::camera_kits(app));
          media_metadata::present::combine::FrameView view;
          if (auto tm = session->frame(frame)) view = media_metadata::present::combine::present_frame(*tm);
          // Set after the frame is presented, because that assignment replaces the whole view. The
          // sampling is therefore filled in even when the frame has no data.
          view.sampling = session->sampling();
          return view;
        },
        " 逐帧元数据视图：每个来源一节；没有逐帧数据或读帧失败时为空，前端据此不显示实时页");
}

}  // namespace tavrin_app_lib::resolve::camera_hud
