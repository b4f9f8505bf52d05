// FFmpeg discovery and its tool status, frame extraction and trimming, installs that need
// administrator rights, the clipboard, and what Resolve's installation holds of camera kits.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "media_metadata/kits.hpp"
#include "tavrin/error.hpp"

namespace common {
class Clock;
}
namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::system_tools {

enum class FfmpegSource { Custom, Path };
TAVRIN_ENUM(FfmpegSource, "tavrin_app_lib::system_tools", "", TAVRIN_VARIANT_DOC(Custom, "custom", " 用户在设置页填的路径"),
            TAVRIN_VARIANT_DOC(Path, "path", " 从系统 PATH 找到的"));

struct ToolStatus {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  FfmpegSource source = FfmpegSource::Path;
  std::optional<std::string> error;
  bool operator==(const ToolStatus&) const = default;
};
TAVRIN_RECORD(ToolStatus, "tavrin_app_lib::system_tools", "",
              TAVRIN_FIELD_DOC(available, " 工具是否可被调用"),
              TAVRIN_FIELD_DOC(version, " 解析到的版本号字符串（如 \"6.1.1\"）；不可用或解析失败为 None"),
              TAVRIN_FIELD_DOC(path, " 工具绝对路径。**不可用时也可能有值**——自定义路径失效时保留用户填的原值供 UI 回显"),
              TAVRIN_FIELD_DOC(source, " 这个结果是从哪来的，设置页据此显示「自定义 / 系统 PATH」"),
              TAVRIN_FIELD_DOC(error, " 不可用时的具体原因（文件不存在 / 不可执行 / -version 非零退出）"));

inline constexpr const char* kSettingKey = "systemTools:ffmpeg-path";
inline constexpr std::chrono::seconds kProbeLimit{10};

std::optional<std::string> parse_version(std::string_view out);
std::optional<std::string> normalize_custom(std::optional<std::string> v);
std::optional<std::filesystem::path> lookup_in(const std::string& name, const std::optional<std::string>& path_var,
                                               const std::vector<std::string>& extra);
ToolStatus probe_ffmpeg(const std::string& path, FfmpegSource source, const std::shared_ptr<common::Clock>& clock);
std::optional<std::string> read_custom_path(shell::App& app);
error::Result<void> write_custom_path(shell::App& app, std::optional<std::string> v);
ToolStatus resolve_ffmpeg(shell::App& app);
ToolStatus discover_ffmpeg(shell::App& app);
void clear_cache();
// Lets the media index's FFmpeg fallback run the discovery itself when it first needs the program and
// none has run yet (`app` must outlive the index's use; `remove_ffmpeg_discovery` before it goes).
void install_ffmpeg_discovery(shell::App& app);
void remove_ffmpeg_discovery();
// The status as the start-up line writes it: "available=true source=Path path=Some(\"/usr/bin/ffmpeg\")".
std::string startup_summary(const ToolStatus& status);

}  // namespace tavrin_app_lib::system_tools

namespace tavrin_app_lib::ffmpeg_ops {
// A frame or a cut whose run of the program makes no progress for this long (reads nothing, writes
// nothing of its output, reports no further frame) is stopped and fails with why. The environment
// variable sets it in milliseconds (1 to 3600000).
inline constexpr std::chrono::seconds kNoProgressLimit{30};
inline constexpr const char* kNoProgressVariable = "TAVRIN_FFMPEG_NO_PROGRESS_MS";
std::chrono::milliseconds no_progress_limit();
// The program the frame and the cut run: the one a discovery found working (its failure when it found
// none), else, before any discovery, the custom path or the first `ffmpeg` on the search path, not
// started here.
error::Result<std::string> ffmpeg_path(shell::App& app);
std::string seconds3(double s);
std::string shortest(double v);
std::string output_stem(const std::string& input, const char* fallback);
error::Result<std::string> extract_frame(shell::App& app, const std::string& input, double t);
error::Result<std::string> trim_video(shell::App& app, const std::string& input, double s, double e);
}  // namespace tavrin_app_lib::ffmpeg_ops

namespace tavrin_app_lib::resolve::sdk {

// The RED library found in the local Resolve installation, for the settings page.
struct ResolveR3dSdkInfo {
  std::string version;
  std::string build_name;
  std::string dir;
  bool compatible = false;
  std::string supported_generation;
};
TAVRIN_RECORD(ResolveR3dSdkInfo, "tavrin_app_lib::resolve::sdk", " 本机达芬奇自带的 R3D SDK（环境检查用）",
              TAVRIN_FIELD_DOC(version, " 从动态库读到的版本：主.次.补丁，例如 9.1.1"),
              TAVRIN_FIELD_DOC(build_name, " 动态库自报的完整构建名；未报告时为空"),
              TAVRIN_FIELD_DOC(dir, " 动态库所在目录"),
              TAVRIN_FIELD_DOC(compatible, " 本程序的 R3D loader 能否驱动它：主版本 9 且次版本 1 时为真"),
              TAVRIN_FIELD_DOC(supported_generation, " 本程序支持的世代，恒为 \"9.1\""));

// Where the kits that DaVinci Resolve installs were found (paths as text, invalid UTF-8 replaced).
struct SdkProbe {
  std::optional<ResolveR3dSdkInfo> r3d;
  std::optional<std::string> sony_raw_lib;
  std::optional<std::string> braw_dir;
  std::optional<std::string> ffmpeg_lib_dir;
  std::optional<std::string> arri_dir;
};
using ResolveSdkProbe = SdkProbe;

// Looks at the installations afresh; nothing is cached.
SdkProbe probe();
// The first compatible RED library of the candidate folders, else the first incompatible one.
std::optional<ResolveR3dSdkInfo> detect_r3d_sdk();
// The folders of the kits found, for the metadata readers' kits; logs one line per kit.
media_metadata::SdkPaths init_sdk_paths();

}  // namespace tavrin_app_lib::resolve::sdk

namespace tavrin_app_lib::elevated_fs {
std::filesystem::path ofx_plugins_dir();
std::filesystem::path normalize_path(const std::filesystem::path& p);
std::string shell_quote(const std::filesystem::path& p);
bool needs_elevation(const std::filesystem::path& target);
error::Result<void> ensure_allowed_target(const std::filesystem::path& target);
error::Result<void> install_dir(const std::filesystem::path& staging, const std::filesystem::path& target);
error::Result<void> install_dir_elevated(const std::filesystem::path& staging,
                                                                   const std::filesystem::path& target);
error::Result<void> remove_dir_elevated(const std::filesystem::path& target);
error::Result<void> run_elevated(const std::string& command_line);
}  // namespace tavrin_app_lib::elevated_fs

namespace tavrin_app_lib::clipboard {
// The clipboard: an in-memory one without a display; wl-copy/wl-paste (Wayland) or xclip (X11) with
// text/uri-list when a display is there.
common::Expected<void, std::string> set_text(const std::string& text);
common::Expected<void, std::string> set_files(const std::vector<std::string>& paths);
std::vector<std::string> get_files();
// For a process that runs one command and ends (`tavrin invoke` without a running instance): there the
// in-memory clipboard would end with the process, so writing to it fails instead of answering done.
void for_one_command();
}  // namespace tavrin_app_lib::clipboard
