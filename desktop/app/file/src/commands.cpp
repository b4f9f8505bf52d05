// The commands of the file module: listings, single paths, copies, DRX groups, looks, the
// clipboard, FFmpeg.
#include <sys/stat.h>

#include <cerrno>

#include "common/process.hpp"
#include "common/result.hpp"
#include "media_metadata/sequence.hpp"
#include "resolve_client/paths.hpp"
#include "tavrin/file/file.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/lifecycle/opener.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin_fs/copy_ops.hpp"
#include "tavrin_fs/system_copy.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::file {

namespace fsys = std::filesystem;
using Err = error::Error;

namespace {

// Any stat failure counts as absent, including a folder on the way that may not be searched. Links
// are followed, so a dangling link does not exist here.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::vector<fsys::path> to_paths(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Inside the folder, compared component by component (the folder itself counts).
bool inside(const fsys::path& p, const fsys::path& dir) {
  // Normalising is purely textual: "/data/x/../y" becomes "/data/y" without touching the disk.
  // This allows paths that do not exist yet, but links are not resolved.
  auto a = p.lexically_normal(), b = dir.lexically_normal();
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
    // A folder written with a trailing slash ends in an empty component. Stepping ia back cancels
    // the loop's increment, so that component consumes nothing of p: for "/d/" and "/d/a", ia
    // still points at "a" afterwards.
    if (ib->empty()) {
      --ia;
      continue;
    }
    // The end test must come first, since p may have fewer components than dir. Whole components
    // are compared, so "/data2" is not inside "/data".
    if (ia == a.end() || *ia != *ib) return false;
  }
  return true;
}

// Opens a folder, creating it first only when it is missing and lies inside the user data folder.
// A missing path elsewhere is an error, so a mistyped path does not leave new folders behind.
error::Result<void> reveal_directory(shell::App& app, const std::string& path) {
  if (!exists(path)) {
    auto data = storage_paths::user_data_dir(app);
    // Failing to determine the user data folder is also answered as not found, because nothing may
    // then be created.
    if (!data || !inside(path, *data)) return std::unexpected(Err::not_found(path));
    std::error_code ec;
    // The return value is ignored: it is false when the folder appeared in the meantime, which is
    // no failure. Only ec decides.
    fsys::create_directories(path, ec);
    if (ec) return std::unexpected(Err::io(ec));
  }
  TAVRIN_TRY_VOID_MAP(opener::open_path(path), Err::io_text);
  return {};
}

// Unlike reveal_directory, this creates nothing: a missing path is reported in a toast and then
// returned as an error.
error::Result<void> show_in_folder(shell::App& app, const std::string& path) {
  if (!exists(path)) {
    // If the toast cannot be emitted, its error is returned in place of the not-found one.
    TAVRIN_TRY_VOID(emit_toast(app, "文件未找到", "文件或文件夹不存在: " + path, NotificationType::Error));
    return std::unexpected(Err::not_found(path));
  }
  TAVRIN_TRY_VOID_MAP(opener::show_item(path), Err::io_text);
  return {};
}

}  // namespace

// Each entry gives the command's name, how it runs, its argument names, the handler and a
// description. The names stand in the order of the handler's parameters, leaving out the App
// reference, so a parameter added or moved needs the same change in its list. The handlers stay
// thin: they convert arguments and errors and leave the work to the functions they call.
void register_file_commands(shell::CommandTable& t) {
  using tavrin_fs::FileMetadata;
  using Paths = std::vector<std::string>;
  using Metas = std::vector<FileMetadata>;

  t.add("list_directory_items", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("p")},
        [](std::string p) -> error::Result<Paths> { return list_directory_items(p); }, " 列出文件夹中的子文件夹与文件");
  t.add("list_directory_items_with_metadata", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("p")},
        [](std::string p) -> error::Result<Metas> { return list_directory_items_with_metadata(p); },
        " 列出文件夹内容（含大小、时间与图标；图像序列合并为一项）");
  t.add("list_video_files", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("p")},
        [](std::string p) -> error::Result<Paths> { return list_video_files(p); }, " 列出文件夹中的视频文件");
  t.add("list_video_files_with_metadata", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("p")},
        [](std::string p) -> error::Result<Metas> { return list_video_files_with_metadata(p); },
        " 列出文件夹中的视频文件与图像序列（含元数据）");
  t.add("list_folders", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("p")},
        [](std::string p) -> error::Result<Paths> { return list_folders(p); }, " 列出子文件夹");
  t.add("list_folders_with_metadata", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("p")},
        [](std::string p) -> error::Result<Metas> { return list_folders_with_metadata(p); }, " 列出子文件夹（含元数据）");
  t.add("is_video_file_check", shell::without_settings(shell::Mode::Async), {shell::path_arg("file_path")},
        [](std::string file_path) -> error::Result<bool> { return media_metadata::video_type::is_video_file(file_path); },
        " 按扩展名判断是否为视频文件");

  t.add("fs_stat", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("path")}, [](std::string path) -> error::Result<FsStat> { return fs_stat(path); },
        " 文件或目录的类型与大小");
  t.add("fs_read_text_file", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("path")},
        [](std::string path) -> error::Result<std::string> { return fs_read_text_file(path); }, " 读取整个 UTF-8 文本文件");
  t.add("fs_filter_missing_paths", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("paths")},
        [](Paths paths) -> error::Result<Paths> { return fs_filter_missing_paths(paths); }, " 找出已不存在的路径");
  t.add("reveal_directory", shell::Mode::Blocking, {shell::path_arg("path")},
        [](shell::App& app, std::string path) -> error::Result<void> { return reveal_directory(app, path); },
        " 在文件管理器中打开文件夹");
  t.add("show_in_folder", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("path")},
        [](shell::App& app, std::string path) -> error::Result<void> { return show_in_folder(app, path); },
        " 在文件管理器中显示并选中文件");
  // The path is declared with changed_path_arg, as are the destinations of the exports and copies
  // below, while paths that are merely read use path_arg.
  t.add("delete_file_or_folder", shell::without_settings(shell::Mode::Blocking), {shell::changed_path_arg("path")},
        [](std::string path) -> error::Result<void> { return delete_file_or_folder(path); }, " 永久删除文件或文件夹");

  t.add("probe_embedded_look", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("file_path")},
        [](std::string file_path) -> error::Result<Paths> {
          // A finder failure reaches the caller as a metadata error, whereas a clip without looks
          // is a success with an empty list.
          auto looks = TAVRIN_TRY_MAP(find_embedded_looks(file_path), Err::metadata);
          Paths names;
          // Names keep the finder's order and duplicates are not removed.
          for (const auto& l : looks) names.push_back(l.name);
          return names;
        },
        " 列出素材内嵌 LUT/CDL 的名称");
  t.add("export_embedded_look", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("file_path"), shell::changed_path_arg("out_dir")},
        [](std::string file_path, std::string out_dir) -> error::Result<Paths> { return export_looks_to_dir(file_path, out_dir); },
        " 导出素材内嵌 LUT/CDL 为 .cube 文件");
  t.add("get_default_look_export_dir", shell::without_settings(shell::Mode::Async), {}, []() -> error::Result<std::optional<std::string>> {
        auto dir = resolve_client::paths::resolve_lut_dir();
        struct stat st {};
        // The path is answered only for an existing directory. A missing folder, or a file in its
        // place, gives no value rather than an error.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return common::path_text(dir.native());
        return std::nullopt;
      },
        " 达芬奇的 LUT 目录（存在时）");

  // Detection and copying are separate calls, so the destination can change between them; an empty
  // answer here does not reserve the names.
  t.add("detect_copy_conflicts", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("source_paths"), shell::path_arg("destination")},
        [](Paths source_paths, std::string destination) -> error::Result<std::vector<tavrin_fs::copy_ops::ConflictItem>> {
          return tavrin_fs::copy_ops::detect_conflicts(to_paths(source_paths), destination);
        },
        " 检测目标目录中的同名项");
  // One resolution applies to the whole call; there is no choice per file.
  t.add("copy_files_resolved", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("source_paths"), shell::changed_path_arg("destination"), "resolution"},
        [](Paths source_paths, std::string destination,
           tavrin_fs::copy_ops::FileConflictResolution resolution) -> error::Result<tavrin_fs::copy_ops::CopyReport> {
          struct stat st {};
          // The destination must already be a directory. The mode is looked at only after stat
          // succeeded, as st holds nothing useful before that.
          if (::stat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected(Err::not_found("目标目录不存在: " + common::lossy_utf8(destination)));
          return tavrin_fs::copy_ops::copy_with_resolution(to_paths(source_paths), destination, resolution);
        },
        " 按所选冲突策略复制文件");
  t.add("copy_files_with_system_ui", shell::Mode::Blocking, {shell::path_arg("source_paths"), shell::changed_path_arg("destination")},
        [](shell::App& app, Paths source_paths, std::string destination) -> error::Result<void> {
          // All sources are checked before the copy begins, so one missing source fails the
          // command with nothing copied. A source can still vanish after this check.
          for (const auto& s : source_paths)
            if (!exists(s)) return std::unexpected(Err::not_found("源文件或文件夹不存在: " + common::lossy_utf8(s)));
          TAVRIN_TRY_VOID_MAP(tavrin_fs::copy_with_system_ui(to_paths(source_paths), destination), to_app_error);
          // Reached only after the copy succeeded. The toast's own result is the command's result,
          // so an error here does not mean that the files were not copied.
          return emit_toast(app, "复制完成", "文件已成功复制到目标位置", NotificationType::Success);
        },
        " 通过系统文件管理器复制");
  t.add("list_drx_files_grouped", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("p")},
        [](std::string p) -> error::Result<std::vector<DrxFileGroup>> { return list_drx_files_grouped(p); },
        " 按文件夹分组列出 DRX 调色文件");

  t.add("write_clipboard_text", shell::without_settings(shell::Mode::Blocking), {"text"}, [](std::string text) -> error::Result<void> {
        // The clipboard's reason is kept behind the prefix, so the user reads, for example, which
        // program has to be installed.
        TAVRIN_TRY_VOID_MAP(clipboard::set_text(text), [&](auto&& e) { return Err::other("写入剪贴板文本失败: " + e); });
        return {};
      },
        " 写入剪贴板文本");
  t.add("write_clipboard_files", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("paths")}, [](Paths paths) -> error::Result<void> {
        // Paths that do not exist are left out without an error as long as at least one remains;
        // the command fails when none does.
        TAVRIN_TRY_VOID_MAP(clipboard::set_files(paths), [&](auto&& e) { return Err::other("写入剪贴板失败: " + e); });
        return {};
      },
        " 把文件写入剪贴板");
  // An empty answer can also mean that the clipboard could not be read, since get_files reports no
  // errors.
  t.add("read_clipboard_files", shell::without_settings(shell::Mode::Blocking), {}, []() -> error::Result<Paths> { return clipboard::get_files(); },
        " 读取剪贴板中的文件路径");

  t.add("get_ffmpeg_custom_path", shell::Mode::Async, {},
        [](shell::App& app) -> error::Result<std::optional<std::string>> { return system_tools::read_custom_path(app); },
        " 读取自定义 ffmpeg 路径");
  t.add("set_ffmpeg_custom_path", shell::Mode::Blocking, {shell::path_arg("path")},
        [](shell::App& app, std::optional<std::string> path) -> error::Result<system_tools::ToolStatus> {
          // The order matters: the new path is stored first, then the cached status is dropped,
          // then the program is looked for again. Resolving before storing could report on the old
          // path. When storing fails, the command ends here and the cached status stays.
          TAVRIN_TRY_VOID(system_tools::write_custom_path(app, std::move(path)));
          system_tools::clear_cache();
          return system_tools::resolve_ffmpeg(app);
        },
        " 设置自定义 ffmpeg 路径并重新检测");
  t.add("recheck_ffmpeg", shell::Mode::Blocking, {}, [](shell::App& app) -> error::Result<system_tools::ToolStatus> {
        // The same last two steps as after a changed path, for when the setting stayed the same
        // but the installed program may have changed.
        system_tools::clear_cache();
        return system_tools::resolve_ffmpeg(app);
      },
        " 重新检测 ffmpeg");
  // Clears nothing first, so it may answer with an earlier result; recheck_ffmpeg is the one that
  // forces a new look.
  t.add("check_ffmpeg", shell::Mode::Blocking, {},
        [](shell::App& app) -> error::Result<system_tools::ToolStatus> { return system_tools::discover_ffmpeg(app); },
        " ffmpeg 状态（缓存）");
  t.add("ffmpeg_extract_frame", shell::Mode::Blocking, {shell::path_arg("input_path"), "timestamp_sec"},
        [](shell::App& app, std::string input_path, double timestamp_sec) -> error::Result<std::string> {
          // The time is passed on as given; this handler checks neither its sign nor whether it
          // lies within the clip.
          return ffmpeg_ops::extract_frame(app, input_path, timestamp_sec);
        },
        " 用 ffmpeg 抽取一帧为 JPEG");
  t.add("ffmpeg_trim_video", shell::Mode::Blocking, {shell::path_arg("input_path"), "start_sec", "end_sec"},
        [](shell::App& app, std::string input_path, double start_sec, double end_sec) -> error::Result<std::string> {
          // Start and end are both positions in seconds and are not compared here, so any rule
          // about their order belongs to trim_video.
          return ffmpeg_ops::trim_video(app, input_path, start_sec, end_sec);
        },
        " 用 ffmpeg 截取片段为 MP4");
  // Runs the whole kit probe on every call and uses just one of its answers. True means that a
  // library folder was found, not that its libraries were loaded.
  t.add("borrowed_ffmpeg_available", shell::without_settings(shell::Mode::Sync), {},
        []() -> error::Result<bool> { return resolve::sdk::probe().ffmpeg_lib_dir.has_value(); },
        " 是否找到达芬奇自带的 FFmpeg 库");
  // No value means that no RED library was found. An incompatible one is still returned, with
  // compatible set to false, so callers must check that field and not mere presence.
  t.add("get_resolve_r3d_sdk_info", shell::without_settings(shell::Mode::Sync), {},
        []() -> error::Result<std::optional<resolve::sdk::ResolveR3dSdkInfo>> { return resolve::sdk::detect_r3d_sdk(); },
        " 本机达芬奇自带的 R3D SDK 版本与兼容性。只报 R3D：只有它有世代门槛（动态库次版本须与本程序的 loader 一致），\n"
        " 从磁盘读到的版本能告诉用户 R3D 文件为何不走 SDK；Sony RAW、BRAW、FFmpeg 的可用性只记在启动日志里。");
}

}  // namespace tavrin_app_lib::file
