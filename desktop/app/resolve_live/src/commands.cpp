// The live Resolve commands.

#include "resolve_client/paths.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "resolve_client/rpc/connection_manager.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/resolve_live/media_pool_import.hpp"
#include "tavrin/resolve_live/render_event.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/commands.hpp"
#include "common/result.hpp"

namespace tavrin_app_lib::resolve {

namespace api = resolve_client::rpc::api;
using shell::Mode;

// Binds command names to the live Resolve functions and holds almost no logic of its own: each
// entry gives a mode, argument names, a callable and a help text. The names stand in the order of
// the callable's parameters, while the app and state parameters are supplied by the shell and are
// not listed. Bridge errors from the connection calls are turned into application errors here; the
// project, render and grade functions return their own results. A second function exports two of
// the types that commands answer with.
void register_live_commands(shell::CommandTable& t) {
  // ---- Bridge connection and Resolve's callbacks
  t.add("get_bridge_status", Mode::Async, {},
        [](shell::State<BridgeStatusState> st) -> error::Result<BridgeConnectionStatus> {
          // Returns the status last stored by the heartbeat handler, so it can lag behind the real
          // connection; check_resolve_bridge asks anew.
          return st->read();
        },
        " 获取 Bridge 连接状态（读取共享状态，不做网络访问）");
  t.add("check_resolve_bridge", Mode::Blocking, {}, [] { return resolve_client::rpc::is_bridge_reachable(); },
        " 检测 Bridge 是否可连接");
  t.add("check_tavrin_bridge_installed", Mode::Blocking, {},
        [] { return resolve_client::check_tavrin_bridge_installed(); }, " 检查 Bridge 插件是否已安装");
  t.add("register_resolve_callback", Mode::Async, {"event"},
        [](shell::App& app, std::string event) -> error::Result<void> {
          // The event name is captured by value because the callback runs after this command has
          // returned and its argument is gone. The app is captured by reference and must outlive
          // the registration.
          connection_manager(app).register_callback(event, [&app, event] { emit_resolve_callback(app, event); });
          return {};
        },
        " Register a callback for a Resolve event\n"
        " Supported events: \"RenderStart\" (once per batch), \"RenderStop\" (once per batch, after all jobs,\n"
        " also when cancelled), \"ResolveQuit\"; when it fires the interface receives \"resolve-callback\"\n"
        " with {\"event\": name}.");
  t.add("unregister_resolve_callback", Mode::Blocking, {"event"},
        [](shell::App& app, std::string event) -> error::Result<void> {
          // Unlike registration, removal can fail, and the manager's error is passed on to the
          // caller in the application's form.
          TAVRIN_TRY_VOID_MAP(connection_manager(app).unregister_callback(event), to_app_error);
          return {};
        },
        " Unregister a callback for a specific Resolve event");
  t.add("start_resolve_event_listener", Mode::Async, {},
        [](shell::App& app) -> error::Result<void> {
          // The same call that the connection handler makes once the Bridge is connected, here on
          // request.
          connection_manager(app).start();
          return {};
        },
        " 启动 Resolve 事件监听");
  t.add("stop_resolve_event_listener", Mode::Async, {},
        [](shell::App& app) -> error::Result<void> {
          // Stops the listener alone. The heartbeat has its own stop, so a later reconnection
          // starts the listener again.
          connection_manager(app).stop();
          return {};
        },
        " 停止 Resolve 事件监听（保留已注册的回调）");
  t.add("cleanup_resolve_on_app_exit", Mode::Blocking, {},
        [](shell::App& app) -> error::Result<void> {
          // Cleans up on the application's side through the manager, whereas
          // shutdown_resolve_bridge asks the Bridge itself to quit.
          TAVRIN_TRY_VOID_MAP(connection_manager(app).cleanup(), to_app_error);
          return {};
        },
        " 应用退出前清理 Bridge");
  t.add("shutdown_resolve_bridge", shell::without_settings(Mode::Blocking), {},
        []() -> error::Result<void> {
          // Goes straight to the API and not through the connection manager, so this command
          // changes no listener or heartbeat state itself.
          TAVRIN_TRY_VOID_MAP(api::quit_bridge(), to_app_error);
          return {};
        },
        " 让 Bridge 插件退出");

  // ---- project, timeline and media pool
  t.add("get_project_summary", Mode::Blocking, {}, [] { return get_project_summary(); },
        " 获取项目信息摘要\n 一次调用获取项目、时间线、轨道与色彩管理信息，前端只需一次调用");
  t.add("reload_project", Mode::Blocking, {}, [] { return reload_project(); }, " 保存、关闭并重新打开当前项目");
  t.add("get_timeline_info", Mode::Blocking, {}, [] { return get_timeline_info(); },
        " Get current timeline information");
  t.add("get_video_track_count", Mode::Blocking, {}, [] { return get_video_track_count(); },
        " 获取当前时间线的视频轨道数量");
  t.add("get_timeline_resolution", Mode::Blocking, {}, [] { return get_timeline_resolution(); },
        " 当前时间线的有效分辨率（预览只用其比例；时间线可覆盖项目设置，故读 Timeline 而非 Project）。");
  // Takes the app, unlike the timeline queries around it, because it opens a window.
  t.add("open_timeline_item_metadata_window", Mode::Async, {},
        [](shell::App& app) { return open_timeline_item_metadata_window(app); }, " 打开时间线元数据置顶窗口");
  // The optional index is handed on unchanged. An omitted index and track 1 are different
  // requests: the first asks for the current video item, the second for that track alone.
  t.add("get_current_timeline_item_info", shell::without_settings(Mode::Blocking), {"track_index"},
        [](std::optional<std::int32_t> track_index) { return get_current_timeline_item_info(track_index); },
        " 获取当前时间线上播放头所在的视频项目信息\n 包含源素材帧位置等详细信息\n"
        " track_index: 视频轨道索引（1-based），None 表示使用 GetCurrentVideoItem（返回最上层项目）");
  // Wrapped in a lambda without parameters, so the whole tree is returned in one answer and the
  // dialog needs no call per folder.
  t.add("media_pool_get_folder_tree", shell::without_settings(Mode::Blocking), {}, [] { return media_pool_import::media_pool_get_folder_tree(); },
        " 当前项目媒体池的目录树，供导入对话框选目标目录用。");

  // ---- render
  t.add("set_render_settings", shell::without_settings(Mode::Blocking), {"settings"},
        [](api::RenderSettings settings) { return set_render_settings(settings); },
        " 设置渲染配置\n true: 全部应用；false: 部分设置未生效（请查看 DaVinci Resolve 日志）；\n"
        " 错误: Bridge 未连接或没有打开的项目");
  // Reads one job by its id; get_render_job_list returns the whole queue when the id is not known.
  t.add("get_render_job_status", shell::without_settings(Mode::Blocking), {"job_id"},
        [](std::string job_id) { return get_render_job_status(job_id); }, " Get the status of a specific render job");
  t.add("is_rendering_in_progress", Mode::Blocking, {}, [] { return is_rendering_in_progress(); },
        " Check if rendering is in progress");
  t.add("start_rendering", Mode::Blocking, {"job_ids", "interactive"},
        [](shell::App& app, std::vector<std::string> job_ids, bool interactive) {
          // The app is passed along with the ids, since what follows a render, such as history
          // rows and notifications, needs more than the Bridge. An empty list means all jobs, so a
          // caller with nothing selected must not send one by accident.
          return start_rendering(app, job_ids, interactive);
        },
        " 开始渲染并返回更新后的任务列表\n job_ids 为空时渲染全部任务，否则只渲染所列任务；interactive 表示显示\n"
        " Resolve 的交互对话框；渲染结束时按 Store 中的通知设置（renderNotifyFeishu、renderNotifyWebhook）发送通知");
  t.add("get_render_job_list", Mode::Blocking, {}, [] { return get_render_job_list(); },
        " 获取当前项目的渲染任务列表（含状态等信息）");

  // ---- timeline audio and grades
  t.add("export_timeline_audio", Mode::Blocking, {shell::changed_path_arg("settings")},
        [](shell::App& app, AudioExportSettings settings) { return export_timeline_audio(app, settings); },
        " Export timeline audio to WAV file");
  // The path is declared with path_arg and not as a plain name, which marks it as a path for the
  // shell. The mode number is passed on as given, without a range check here.
  t.add("apply_grade_from_drx", shell::without_settings(Mode::Blocking), {shell::path_arg("drx_path"), "grade_mode"},
        [](std::string drx_path, std::int32_t grade_mode) { return apply_grade_from_drx(drx_path, grade_mode); },
        " 从 DRX 文件应用调色到当前 clip\n 将 DRX 文件中的调色应用到当前播放头位置的 clip。\n"
        " drx_path: DRX 文件的绝对路径\n grade_mode: 调色应用模式 (0=无关键帧, 1=源时间码对齐, 2=起始帧对齐)");
}

// Covers only the connection status and the folder node. A folder node holds children of its own
// type, so this single export describes a tree of any depth.
void export_live_types(shell::Builder& b) {
  b.export_type<BridgeConnectionStatus>();
  b.export_type<media_pool_import::MediaPoolFolderNode>();
}

}  // namespace tavrin_app_lib::resolve
