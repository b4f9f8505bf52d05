#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/ffmpeg_input.hpp"
#include "common/file.hpp"
#include "common/home.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"
#include "media_metadata/av_borrow/loader.hpp"
#include "media_metadata/library.hpp"
#include "media_metadata/r3d/sdk/clip.hpp"
#include "media_metadata/sequence.hpp"
#include "resolve_client/paths.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin/shell/app.hpp"
#include "common/utf8.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::system_tools {

namespace fsys = std::filesystem;

namespace {
std::shared_mutex ffmpeg_m;       // FFMPEG: the cached status
std::optional<ToolStatus> FFMPEG;
std::mutex RESOLVE_GATE;          // one fresh discovery at a time

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

using common::os_error_text;
}  // namespace

std::optional<std::string> parse_version(std::string_view out) {
  if (out.empty()) return std::nullopt;
  std::string_view line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  int piece = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (++piece == 3) return std::string(line.substr(i, j - i));
    i = j;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_custom(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<fsys::path> lookup_in(const std::string& name, const std::optional<std::string>& path_var,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> dirs;
  if (path_var) {
    std::string_view list(*path_var);
    for (;;) {
      auto c = list.find(':');
      dirs.emplace_back(list.substr(0, c));
      if (c == std::string_view::npos) break;
      list.remove_prefix(c + 1);
    }
  }
  for (const auto& e : extra)
    if (std::find_if(dirs.begin(), dirs.end(), [&](const std::string& d) { return fsys::path(d) == fsys::path(e); }) == dirs.end())
      dirs.push_back(e);
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    fsys::path dir = d;
    if (d.front() == '~') {
      auto home = common::home_dir();
      if (!home) continue;
      dir = *home / d.substr(d.size() > 1 && d[1] == '/' ? 2 : 1);
    }
    fsys::path candidate = dir / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

ToolStatus probe_ffmpeg(const std::string& program, FfmpegSource source, const std::shared_ptr<common::Clock>& clock) {
  ToolStatus s;
  const std::string path = common::path_text(program);
  s.path = path;
  s.source = source;
  common::process::Options o;
  o.argv = {program, "-version"};
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit);
  o.clock = clock;
  o.output_limit = 1 << 20;
  auto r = common::process::run(o);
  if (!r) {
    s.error = "无法执行 " + path + "：" + os_error_text(r.error());
    return s;
  }
  if (r->timed_out) {
    s.error = fmt::format("`{} -version` 超时（>{}s），已终止", path, kProbeLimit.count());
    return s;
  }
  if (!r->success()) {
    std::string err = common::lossy_utf8(r->err);
    s.error = fmt::format("`{} -version` 执行失败：{}", path, trim(std::string_view(err).substr(0, err.find('\n'))));
    return s;
  }
  s.available = true;
  s.version = parse_version(common::lossy_utf8(r->out));
  return s;
}

std::optional<std::string> read_custom_path(shell::App& app) {
  auto v = app.settings().get(kSettingKey);
  if (!v || !v->is_string()) return std::nullopt;
  return normalize_custom(v->as_string());
}

namespace {
// The program a status names, by its bytes.
std::optional<std::string> program_of(const ToolStatus& status) {
  if (!status.available || !status.path) return std::nullopt;
  return common::path_bytes(*status.path);
}
}  // namespace

error::Result<void> write_custom_path(shell::App& app, std::optional<std::string> v) {
  auto n = normalize_custom(std::move(v));
  if (n) n = common::path_text(*n);  // the setting keeps the path's text, which leads back to its bytes
  std::error_code failed;
  if (n) {
    if (auto w = app.settings().set(kSettingKey, common::json::Value(*n)); !w) failed = w.error();
  } else if (auto w = app.settings().remove(kSettingKey); !w) {
    failed = w.error();
  }
  if (failed) return std::unexpected(error::Error::other("写入 store 失败: " + failed.message()));
  return {};
}

namespace {
// A fresh discovery; the caller holds RESOLVE_GATE.
ToolStatus resolve_ffmpeg_gated(shell::App& app) {
  ToolStatus status;
  if (auto custom = read_custom_path(app)) {
    status = probe_ffmpeg(common::path_bytes(*custom), FfmpegSource::Custom, app.clock_ptr());
  } else {
    const char* path = std::getenv("PATH");
    auto found = lookup_in("ffmpeg", path ? std::optional<std::string>(path) : std::nullopt,
                           {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"});
    if (found) status = probe_ffmpeg(found->native(), FfmpegSource::Path, app.clock_ptr());
  }
  media_index::thumbnail_ffmpeg::INJECTED_FFMPEG().set(program_of(status), status.error);
  {
    std::unique_lock lock(ffmpeg_m);
    FFMPEG = status;
  }
  return status;
}
}  // namespace

ToolStatus resolve_ffmpeg(shell::App& app) {
  std::lock_guard gate(RESOLVE_GATE);
  return resolve_ffmpeg_gated(app);
}

ToolStatus discover_ffmpeg(shell::App& app) {
  {
    std::shared_lock lock(ffmpeg_m);
    if (FFMPEG) return *FFMPEG;
  }
  std::lock_guard gate(RESOLVE_GATE);
  // A discovery that ran while this one waited at the gate is the answer: the program starts once.
  {
    std::shared_lock lock(ffmpeg_m);
    if (FFMPEG) return *FFMPEG;
  }
  return resolve_ffmpeg_gated(app);
}

void clear_cache() {
  std::unique_lock lock(ffmpeg_m);
  FFMPEG.reset();
}

namespace {
// The program a discovery would probe, found without running it: the custom path when it is set (and is
// an executable file), else the first `ffmpeg` on the search path.
std::optional<std::string> locate_ffmpeg(shell::App& app) {
  if (auto custom = read_custom_path(app)) {
    const std::string program = common::path_bytes(*custom);
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  auto found = lookup_in("ffmpeg", path ? std::optional<std::string>(path) : std::nullopt,
                         {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"});
  if (!found) return std::nullopt;
  return found->native();
}
}  // namespace

void install_ffmpeg_discovery(shell::App& app) {
  // A picture that needs the program before any discovery has run takes the program where it lies: its
  // own run tells whether it works, and the version probe would start it once more for nothing. The
  // status (the settings page, check_ffmpeg) still probes, and its answer replaces this one.
  media_index::thumbnail_ffmpeg::INJECTED_FFMPEG().set_discovery([&app] {
    {
      std::shared_lock lock(ffmpeg_m);
      if (FFMPEG) return media_index::thumbnail_ffmpeg::INJECTED_FFMPEG().set(program_of(*FFMPEG), FFMPEG->error);
    }
    media_index::thumbnail_ffmpeg::INJECTED_FFMPEG().set(locate_ffmpeg(app));
  });
}

void remove_ffmpeg_discovery() { media_index::thumbnail_ffmpeg::INJECTED_FFMPEG().set_discovery(nullptr); }

std::string startup_summary(const ToolStatus& status) {
  std::string path = "None";
  if (status.path) {
    path = "Some(\"";
    for (char c : *status.path) {
      if (c == '"' || c == '\\') path += '\\';
      path += c;
    }
    path += "\")";
  }
  return fmt::format("available={} source={} path={}", status.available,
                     status.source == FfmpegSource::Custom ? "Custom" : "Path", path);
}

}  // namespace tavrin_app_lib::system_tools

namespace tavrin_app_lib::resolve::sdk {

namespace {
constexpr const char* kSdkTarget = "tavrin_app_lib::resolve::sdk";
bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !ec;
}
}  // namespace

std::optional<ResolveR3dSdkInfo> detect_r3d_sdk() {
  std::optional<ResolveR3dSdkInfo> fallback;
  for (const auto& dir : resolve_client::paths::r3d_sdk_dirs()) {
    auto p = media_metadata::r3d::locate::probe_r3d_sdk_at(dir);
    if (!p) continue;
    ResolveR3dSdkInfo info;
    info.version = fmt::format("{}.{}.{}", p->major, p->minor, p->patch);
    info.build_name = p->build_name;
    info.dir = common::path_text(dir.native());
    info.compatible = p->major == media_metadata::r3d::locate::kRequiredMajor &&
                      p->minor == media_metadata::r3d::locate::kRequiredMinor;
    info.supported_generation = fmt::format("{}.{}", media_metadata::r3d::locate::kRequiredMajor,
                                            media_metadata::r3d::locate::kRequiredMinor);
    if (info.compatible) return info;
    if (!fallback) fallback = std::move(info);
  }
  return fallback;
}

SdkProbe probe() {
  SdkProbe p;
  p.r3d = detect_r3d_sdk();
  for (const auto& f : resolve_client::paths::sony_raw_lib_paths())
    if (is_regular(f)) {
      p.sony_raw_lib = common::path_text(f.native());
      break;
    }
  for (const auto& d : resolve_client::paths::braw_sdk_dirs())
    if (entry_exists(d / "libBlackmagicRawAPI.so")) {
      p.braw_dir = common::path_text(d.native());
      break;
    }
  for (const auto& d : resolve_client::paths::ffmpeg_lib_dirs())
    if (media_metadata::av_borrow::loader::dir_has_libraries(d)) {
      p.ffmpeg_lib_dir = common::path_text(d.native());
      break;
    }
  for (const auto& d : resolve_client::paths::arri_image_sdk_dirs())
    if (is_regular(d / "libArriImageSdk.so.9")) {
      p.arri_dir = common::path_text(d.native());
      break;
    }
  return p;
}

media_metadata::SdkPaths init_sdk_paths() {
  SdkProbe p = probe();
  media_metadata::SdkPaths paths;
  // The probe answers each folder's text; the readers are given its bytes.
  const auto path_of = [](const std::string& text) { return std::filesystem::path(common::path_bytes(text)); };
  if (p.r3d && p.r3d->compatible) paths.r3d_sdk_dir = path_of(p.r3d->dir);
  if (p.sony_raw_lib) paths.sony_raw_lib = path_of(*p.sony_raw_lib);
  if (p.braw_dir) paths.braw_sdk_dir = path_of(*p.braw_dir);
  if (p.ffmpeg_lib_dir) paths.ffmpeg_lib_dir = path_of(*p.ffmpeg_lib_dir);
  if (p.arri_dir) paths.arri_image_sdk_dir = path_of(*p.arri_dir);
  if (!p.r3d) {
    common::log::warn(kSdkTarget, "[R3D] 未找到 DaVinci Resolve 自带的 R3D SDK，R3D/NEV 将退到自研解析");
  } else if (p.r3d->compatible) {
    common::log::info(kSdkTarget, "[R3D] 使用 DaVinci Resolve 自带的 SDK：{} @ {}", p.r3d->build_name, p.r3d->dir);
  } else {
    common::log::warn(kSdkTarget, "[R3D] DaVinci Resolve 自带的 R3D SDK 是 {}，本版仅支持 {} 世代，R3D/NEV 将跳过 SDK 解析（{}）",
                      p.r3d->version, p.r3d->supported_generation, p.r3d->build_name);
  }
  if (p.sony_raw_lib) common::log::info(kSdkTarget, "[SonyRaw] 使用 DaVinci Resolve 自带的 SonyRawDev：{}", *p.sony_raw_lib);
  else common::log::warn(kSdkTarget, "[SonyRaw] 未找到 DaVinci Resolve 自带的 SonyRawDev，X-OCN 将没有缩略图（元数据不受影响）");
  if (p.braw_dir) common::log::info(kSdkTarget, "[BRAW] 使用 DaVinci Resolve 自带的 BlackmagicRawAPI：{}", *p.braw_dir);
  else common::log::warn(kSdkTarget, "[BRAW] 未找到 DaVinci Resolve 自带的 BlackmagicRawAPI，.braw 将无法解析（该格式没有自研兜底）");
  if (p.ffmpeg_lib_dir) common::log::info(kSdkTarget, "[ffmpeg] 使用 DaVinci Resolve 自带的 ffmpeg：{}", *p.ffmpeg_lib_dir);
  else
    common::log::warn(kSdkTarget,
                      "[ffmpeg] 未找到 DaVinci Resolve 自带的 ffmpeg，借用臂（Fallback 3）将跳过，退到系统 ffmpeg CLI（若已安装）");
  if (p.arri_dir) common::log::info(kSdkTarget, "[ARRI] 使用 DaVinci Resolve 自带的 ARRI Image SDK：{}", *p.arri_dir);
  else
    common::log::warn(kSdkTarget, "[ARRI] 未找到 DaVinci Resolve 自带的 ARRI Image SDK（或世代不是 9.x），ARRIRAW "
                                  "将没有缩略图（自研解码器那条已撤下，不是兜底）");
  return paths;
}

}  // namespace tavrin_app_lib::resolve::sdk

namespace tavrin_app_lib::ffmpeg_ops {

namespace fsys = std::filesystem;

error::Result<std::string> ffmpeg_path(shell::App& app) {
  // The status a discovery left, when one has run; else the program where it lies, not run here: the run
  // of the frame or the cut tells whether it starts, and a version probe first would start it twice.
  std::optional<system_tools::ToolStatus> cached;
  {
    std::shared_lock lock(system_tools::ffmpeg_m);
    cached = system_tools::FFMPEG;
  }
  if (!cached) {
    if (auto custom = system_tools::read_custom_path(app)) return common::path_bytes(*custom);
    if (auto found = system_tools::locate_ffmpeg(app)) return *found;
    return std::unexpected(error::Error::not_found("未检测到 FFmpeg，请到「设置 → 通用 → 系统依赖」安装或指定路径"
                                                   "（Debian 软件包 \"ffmpeg\"）"));
  }
  const auto& s = *cached;
  if (s.available && s.path) return common::path_bytes(*s.path);
  if (s.available) return std::unexpected(error::Error::not_found("FFmpeg 可用但路径为空"));
  // A program that is there but cannot start or fails its version probe is not a missing one: the
  // probe's reason, as another failure.
  if (s.path && s.error) {
    struct stat st {};
    if (::stat(common::path_bytes(*s.path).c_str(), &st) == 0) return std::unexpected(error::Error::other(*s.error));
  }
  return std::unexpected(error::Error::not_found(s.error ? *s.error
                                                         : "未检测到 FFmpeg，请到「设置 → 通用 → 系统依赖」安装或指定路径"
                                                           "（Debian 软件包 \"ffmpeg\"）"));
}

std::chrono::milliseconds no_progress_limit() {
  // Read once for the process; a value that is not a number of milliseconds in range is told once, in the
  // log, and the default is used.
  static const std::chrono::milliseconds limit = [] {
    const char* v = std::getenv(kNoProgressVariable);
    if (!v || !*v) return std::chrono::milliseconds(kNoProgressLimit);
    std::string_view text(v);
    unsigned long ms = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (err == std::errc() && end == text.data() + text.size() && ms > 0 && ms <= 3'600'000)
      return std::chrono::milliseconds(ms);
    common::log::warn("tavrin_app_lib::ffmpeg_ops", "{} must be a number of milliseconds from 1 to 3600000, not '{}'; the default is used",
                      kNoProgressVariable, text);
    return std::chrono::milliseconds(kNoProgressLimit);
  }();
  return limit;
}

std::string seconds3(double s) { return fmt::format("{:.3f}", s); }

std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string t = fmt::format("{}", v);
  if (t.find_first_of("eE") != std::string::npos) {
    // Without exponent: the digits in fixed form.
    t = fmt::format("{:f}", v);
    for (int prec = 0; prec <= 340; ++prec) {
      std::string c = fmt::format("{:.{}f}", v, prec);
      if (std::strtod(c.c_str(), nullptr) == v) return c;
    }
  }
  return t;
}

std::string output_stem(const std::string& input, const char* fallback) {
  fsys::path p(input);
  std::string name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return fallback;
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  if (!common::valid_utf8(stem)) return fallback;
  return stem;
}

namespace {
long long ms_of(double s) { return std::llround(s * 1000.0); }

// The latest time FFmpeg takes (its times are 64-bit counts of microseconds); one past it, such as 2^64,
// is no time of any clip.
constexpr double kLastSecond = 9'223'372'036'854.0;

// The start of a part's name (part_of).
constexpr const char* kPartHead = ".part-";

error::Result<fsys::path> out_dir(shell::App& app) {
  auto d = app.paths().private_temp();
  if (!d) {
    std::error_code ec;
    fsys::create_directories(app.paths().temp_root, ec);
    d = app.paths().private_temp();
  }
  auto dir = TAVRIN_TRY_MAP(d, error::Error::io);
  // What a process that ended during its run left (killed before it could remove it): a part whose
  // maker is gone.
  if (DIR* listing = ::opendir(dir.c_str())) {
    const std::string_view head = kPartHead;
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with(head)) continue;
      long pid = 0;
      const auto [end, err] = std::from_chars(name.data() + head.size(), name.data() + name.size(), pid);
      if (err != std::errc() || *end != '-' || pid <= 0) continue;
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(listing), e->d_name, 0);
    }
    ::closedir(listing);
  }
  return dir;
}

// The name the program writes `out` under while it runs: in the same folder, marked with this process's
// id, and given the name `out` only once it is whole. A stop, a failure or an end of this process during
// the run never leaves a file under the name the answer gives.
fsys::path part_of(const fsys::path& out) {
  return out.parent_path() / fmt::format("{}{}-{}", kPartHead, ::getpid(), out.filename().string());
}

// What the FFmpeg program wrote into the private folder, as the program's own files there are: the
// user's only (it makes its files with the umask's mode), under the name it is answered with.
error::Result<std::string> made_private(const fsys::path& part, const fsys::path& out) {
  ::chmod(part.c_str(), 0600);
  if (::rename(part.c_str(), out.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return std::unexpected(error::Error::fs_error("无法保存输出文件 " + common::path_text(out.native()) + ": " + common::os_error_text(err)));
  }
  return common::path_text(out.native());
}

long long now_ms(shell::App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().system_now().time_since_epoch()).count();
}

// The user's file as FFmpeg's input, opened once and checked: only a regular file is handed on, and it is
// handed as the descriptor opened here, the program's standard input, which it opens as its own
// /proc/self/fd/0. FFmpeg waits for ever on a FIFO (and reads a device without end), and a clip
// exchanged for a FIFO after the check (in a folder another user can write) is never what it opens.
class Input {
public:
  static error::Result<Input> open(const std::string& input) {
    // Opened without waiting (a FIFO in the path's place opens at once) and kept only when fstat says
    // it is a regular file: a folder, a FIFO or a device is refused.
    auto fd = common::open_regular_file(input);
    if (!fd) {
      const int err = fd.error().value();
      if (err == EISDIR || err == EINVAL) return not_regular(input);
      return cannot_open(input, err);
    }
    Input in;
    in.fd_.reset(*fd);
    in.input_ = input;
    return in;
  }
  // The descriptor the program is given as its standard input.
  int fd() const { return fd_.get(); }
  // The arguments that give FFmpeg the file as its input (common::ffmpeg_input: only as a local media
  // file, so a clip that is really a concat list or a playlist fails instead of reading what it names).
  std::vector<std::string> args() const { return common::ffmpeg_input::file_input(kName); }

  // FFmpeg's words with the user's name for the file in place of the descriptor's.
  std::string told(std::string said) const {
    const std::string_view name = kName;
    for (std::size_t at = said.find(name); at != std::string::npos; at = said.find(name, at + input_.size())) {
      said.replace(at, name.size(), input_);
    }
    return said;
  }

private:
  static constexpr const char* kName = "/proc/self/fd/0";
  Input() = default;
  static error::Result<Input> not_regular(const std::string& input) {
    return std::unexpected(error::Error::invalid_parameters("输入不是普通文件: " + common::lossy_utf8(input)));
  }
  static error::Result<Input> cannot_open(const std::string& input, int err) {
    std::string text = "无法打开输入文件 " + common::lossy_utf8(input) + ": " + common::os_error_text(err);
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(error::Error::not_found(std::move(text)));
    if (err == EACCES || err == EPERM) return std::unexpected(error::Error::permission_denied(std::move(text)));
    return std::unexpected(error::Error::fs_error(std::move(text)));
  }
  common::Fd fd_;
  std::string input_;
};

// The last `n` characters of what the program said, from the start of a line where one starts in them:
// FFmpeg describes its input first and tells why it failed last (an output it could not write, a
// format it refused).
std::string last_chars(const std::string& text, std::size_t n) {
  std::string s = common::lossy_utf8(text);
  std::size_t count = 0, i = s.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  if (i > 0) {
    const auto nl = s.find('\n', i);
    if (nl != std::string::npos && nl + 1 < s.size()) i = nl + 1;
  }
  return s.substr(i);
}

// What `-progress` last reported: the frames made (absent for an output without video) and the time
// of the output reached, from the block that ends at the last "progress=" line.
struct Report {
  bool seen = false;
  std::optional<long long> frame, out_time_us;
};
Report last_report(std::string_view out) {
  Report report;
  const auto end = out.rfind("\nprogress=");
  if (end == std::string_view::npos) return report;
  const auto before = out.rfind("\nprogress=", end == 0 ? 0 : end - 1);
  std::string_view block = out.substr(0, end + 1);
  if (before != std::string_view::npos && before < end) block.remove_prefix(before + 1);
  report.seen = true;
  while (!block.empty()) {
    const auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    long long n = 0;
    const bool number = std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc();
    if (key == "frame") report.frame = number ? std::optional(n) : std::nullopt;
    if (key == "out_time_us" && number) report.out_time_us = n;
  }
  return report;
}

// Whether a run that ended with success made its output: a file that is not empty and, where FFmpeg
// reported what it made, a frame (a frame is all a still is; a cut without a video stream is its sound).
bool made_something(const common::process::Result& r, const fsys::path& out, bool still) {
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  const Report report = last_report(r.out);
  if (!report.seen) return true;
  if (report.frame) return *report.frame > 0;
  return !still && report.out_time_us && *report.out_time_us > 0;
}

// What is left of an output that is not one (an empty MP4, a part written before a stop).
void remove_output(const fsys::path& out) { ::unlink(out.c_str()); }

// The clip's duration as FFmpeg's description of its input gives it ("Duration: 00:00:02.00"), for a
// failure that says why nothing was made.
std::string duration_text(std::string_view err) {
  const auto at = err.find("Duration: ");
  if (at != std::string_view::npos) {
    const std::string text(err.substr(at + 10, 24));
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(text.c_str(), "%d:%d:%lf", &h, &m, &sec) == 3 && h >= 0 && m >= 0 && sec >= 0)
      return "片段时长 " + shortest(std::round((h * 3600.0 + m * 60.0 + sec) * 100) / 100) + " s";
  }
  return "片段时长未知";
}

// The bytes the process has read (its `rchar` in /proc), empty where that cannot be read.
std::string bytes_read(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/io", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return {};
  std::string_view text(buf, static_cast<std::size_t>(got));
  return std::string(text.substr(0, text.find('\n')));
}

// Runs the program on the checked input, told what it made as it goes (`-progress`). A run that reads
// nothing, writes nothing of its output and reports no further frame for the no-progress limit is
// stopped and told as such; one whose caller has gone (a page closed, a terminal's call ended) is
// stopped and answered as cancelled. A program that cannot start is told with why.
error::Result<common::process::Result> run_program(const std::string& program, std::vector<std::string> args,
                                                   const Input& source, const fsys::path& out, const char* what) {
  common::process::Options o;
  // No banner, no keyboard, no stats lines: the last 500 characters of standard error kept on failure
  // then hold the cause. The report of what was made goes to standard output.
  o.argv = {program, "-hide_banner", "-nostdin", "-nostats", "-progress", "pipe:1", "-y"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.input_fd = source.fd();
  std::string reported;
  o.on_output = [&reported](std::string_view all) {
    const Report r = last_report(all.substr(all.size() > 4096 ? all.size() - 4096 : 0));
    reported = fmt::format("{} {}", r.frame.value_or(-1), r.out_time_us.value_or(-1));
  };
  const auto limit = no_progress_limit();
  o.stall_limit = limit;
  o.progress = [&](pid_t pid) {
    struct stat st {};
    const long long made = ::stat(out.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    return fmt::format("{} {} {}", bytes_read(pid), made, reported);
  };
  o.stop_if = [] { return shell::caller_gone(); };
  auto r = common::process::run(o);
  if (!r) {
    struct stat st {};
    std::string text = "ffmpeg 启动失败: 无法执行 " + common::path_text(program) + "：" + common::os_error_text(r.error());
    if (::stat(program.c_str(), &st) != 0) return std::unexpected(error::Error::not_found(std::move(text)));
    return std::unexpected(error::Error::other(std::move(text)));
  }
  if (r->stalled) {
    remove_output(out);
    return std::unexpected(error::Error::other(fmt::format("ffmpeg {}未完成：{} 秒内没有进展（没有读入，也没有写出），已终止",
                                                           what, shortest(static_cast<double>(limit.count()) / 1000.0))));
  }
  if (r->stopped) {
    remove_output(out);
    common::log::info("tavrin_app_lib::ffmpeg_ops", "ffmpeg {}已停止：调用方已离开", what);
    return std::unexpected(error::Error::cancelled());
  }
  if (!r->success()) {
    if (auto reason = media_index::thumbnail_ffmpeg::unloadable_reason(common::lossy_utf8(r->err)))
      return std::unexpected(error::Error::other("ffmpeg 启动失败: " + *reason));
  }
  return std::move(*r);
}
}  // namespace

error::Result<std::string> extract_frame(shell::App& app, const std::string& input, double t) {
  if (!(t >= 0) || !(t <= kLastSecond)) return std::unexpected(error::Error::invalid_parameters("时间戳无效: " + shortest(t)));
  auto source = TAVRIN_TRY(Input::open(input));
  auto program = TAVRIN_TRY(ffmpeg_path(app));
  auto dir = TAVRIN_TRY(out_dir(app));
  fsys::path out = dir / fmt::format("{}_frame_{}ms_{}.jpg", output_stem(input, "frame"), ms_of(t), now_ms(app));
  const fsys::path part = part_of(out);
  std::vector<std::string> argv = {"-ss", seconds3(t)};
  for (auto& a : source.args()) argv.push_back(std::move(a));
  for (const char* a : {"-frames:v", "1", "-update", "1", "-q:v", "2"}) argv.emplace_back(a);
  argv.push_back(part.string());
  auto r = TAVRIN_TRY(run_program(program, std::move(argv), source, part, "抽帧"));
  if (!r.success()) {
    remove_output(part);
    return std::unexpected(error::Error::other("ffmpeg 抽帧失败: " + last_chars(source.told(r.err), 500)));
  }
  // FFmpeg ends with success also when the time lies past the clip's end and no frame was written.
  if (!made_something(r, part, true)) {
    remove_output(part);
    return std::unexpected(error::Error::other(
        fmt::format("ffmpeg 抽帧失败: {} 秒处没有帧（{}）", shortest(t), duration_text(r.err))));
  }
  return made_private(part, out);
}

error::Result<std::string> trim_video(shell::App& app, const std::string& input, double s, double e) {
  if (!(s >= 0) || !(e > s) || !(e <= kLastSecond))
    return std::unexpected(error::Error::invalid_parameters("切片范围无效：start=" + shortest(s) + ", end=" + shortest(e)));
  auto source = TAVRIN_TRY(Input::open(input));
  auto program = TAVRIN_TRY(ffmpeg_path(app));
  auto dir = TAVRIN_TRY(out_dir(app));
  fsys::path out = dir / fmt::format("{}_{}ms-{}ms_{}.mp4", output_stem(input, "trim"), ms_of(s), ms_of(e), now_ms(app));
  const fsys::path part = part_of(out);
  const std::vector<std::pair<std::string, std::vector<std::string>>> profiles = {
      {"h264_videotoolbox", {"-b:v", "5M", "-profile:v", "high"}},
      {"libx264", {"-preset", "ultrafast", "-crf", "23"}},
  };
  std::string last_encoder, last_error;
  for (const auto& [encoder, extra] : profiles) {
    std::vector<std::string> argv = source.args();
    for (const auto& a : {std::string("-ss"), seconds3(s), std::string("-t"), seconds3(e - s), std::string("-c:v"), encoder})
      argv.push_back(a);
    for (const auto& a : extra) argv.push_back(a);
    for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}) argv.emplace_back(a);
    argv.push_back(part.string());
    auto r = TAVRIN_TRY(run_program(program, std::move(argv), source, part, "切片"));
    if (r.success()) {
      // FFmpeg ends with success also when the range lies past the clip's end: an MP4 without a frame
      // ("Output file is empty, nothing was encoded").
      if (made_something(r, part, false)) return made_private(part, out);
      remove_output(part);
      return std::unexpected(error::Error::other(fmt::format("ffmpeg 切片失败: {} 到 {} 秒之间没有帧（{}）", shortest(s),
                                                             shortest(e), duration_text(r.err))));
    }
    last_encoder = encoder;
    last_error = last_chars(source.told(r.err), 500);
  }
  remove_output(part);
  return std::unexpected(error::Error::other("ffmpeg 切片失败（最后尝试编码器 " + last_encoder + "）: " + last_error));
}

}  // namespace tavrin_app_lib::ffmpeg_ops
