#include "media_metadata/av_borrow/loader.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include "../log.hpp"
#include "common/utf8.hpp"

namespace media_metadata::av_borrow::loader {

namespace {
constexpr const char* kLoaderTarget = "media_metadata::av_borrow::loader";

using FormatLine = int (*)(void*, int, const char*, va_list, char*, int, int*);
using SetCallback = void (*)(void (*)(void*, int, const char*, va_list));
using SetLevel = void (*)(int);

// The formatter of FFmpeg's log lines, written once when the callback is installed.
std::atomic<FormatLine> g_format_line{nullptr};

std::string display(const std::filesystem::path& p) { return common::lossy_utf8(p.native()); }

// File names in listing order, UTF-8 ones only; empty when the folder cannot be listed.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().native();
    if (common::valid_utf8(n)) out.push_back(std::move(n));
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void close_all(const std::vector<void*>& handles) {
  for (void* h : handles) ::dlclose(h);
}
}  // namespace

std::optional<std::filesystem::path> find_library(const std::filesystem::path& dir, std::string_view base) {
  std::string prefix = "lib" + std::string(base) + ".so.";
  for (const auto& n : names_in(dir))
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
        all_digits(std::string_view(n).substr(prefix.size())))
      return dir / n;
  return std::nullopt;
}

bool dir_has_libraries(const std::filesystem::path& dir) {
  return find_library(dir, "avutil") && find_library(dir, "swscale") && find_library(dir, "avcodec");
}

void* find_symbol(const std::vector<void*>& handles, const char* name) {
  for (void* h : handles)
    if (void* s = ::dlsym(h, name)) return s;
  return nullptr;
}

void ffmpeg_log_callback(void* ctx, int level, const char* fmt, va_list args) {
  if (level > 32) return;
  FormatLine format = g_format_line.load(std::memory_order_acquire);
  if (!format || !fmt) return;
  char line[1024] = {};
  int prefix = 1;
  va_list copy;
  va_copy(copy, args);
  format(ctx, level, fmt, copy, line, sizeof line, &prefix);
  va_end(copy);
  std::size_t n = ::strnlen(line, sizeof line);
  if (n == 0) return;
  std::string text = common::lossy_utf8(std::string_view(line, n));
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.pop_back();
  if (level <= 16) detail::log_at(common::log::Level::Error, kLoaderTarget, "[av_borrow][ffmpeg] {}", text);
  else if (level <= 24) MM_WARN(kLoaderTarget, "[av_borrow][ffmpeg] {}", text);
  else MM_DEBUG(kLoaderTarget, "[av_borrow][ffmpeg] {}", text);
}

std::optional<FfmpegLibs> load_ffmpeg_libraries(const std::filesystem::path& dir) {
  FfmpegLibs libs;
  for (const char* name : {"z", "zlib", "swresample", "avformat"}) {
    std::string prefix = "lib" + std::string(name) + ".so";
    std::vector<std::filesystem::path> paths;
    for (const auto& n : names_in(dir))
      if (n.compare(0, prefix.size(), prefix) == 0) paths.push_back(dir / n);
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths)
      if (void* h = ::dlopen(p.c_str(), RTLD_LAZY | RTLD_LOCAL)) libs.handles.push_back(h);
  }
  auto fail = [&libs] {
    close_all(libs.handles);
    return std::nullopt;
  };
  for (const char* base : {"avutil", "swscale", "avcodec"}) {
    auto path = find_library(dir, base);
    if (!path) {
      MM_WARN(kLoaderTarget, "[av_borrow] 目录 {} 里缺 {}，本臂不可用", display(dir), base);
      return fail();
    }
    void* h = ::dlopen(path->c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      MM_WARN(kLoaderTarget, "[av_borrow] 加载 {} 失败: {}", display(*path), why ? why : "");
      return fail();
    }
    libs.handles.push_back(h);
  }
  auto set_callback = reinterpret_cast<SetCallback>(find_symbol(libs.handles, "av_log_set_callback"));
  auto format_line = reinterpret_cast<FormatLine>(find_symbol(libs.handles, "av_log_format_line2"));
  if (set_callback && format_line) {
    g_format_line.store(format_line, std::memory_order_release);
    set_callback(&ffmpeg_log_callback);
  } else if (auto set_level = reinterpret_cast<SetLevel>(find_symbol(libs.handles, "av_log_set_level"))) {
    MM_DEBUG(kLoaderTarget, "[av_borrow] 缺 av_log_set_callback/av_log_format_line2，改用 AV_LOG_QUIET 静音");
    set_level(-8);
  } else {
    MM_DEBUG(kLoaderTarget, "[av_borrow] libavutil 没有日志控制符号，它的输出仍会直接进 stderr");
  }
  bool complete = true;
  auto bind = [&](auto& slot, const char* name) {
    if (!complete) return;
    void* s = find_symbol(libs.handles, name);
    if (!s) {
      MM_WARN(kLoaderTarget, "[av_borrow] 缺符号 {}，本臂不可用", name);
      complete = false;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(s);
  };
  bind(libs.avcodec_version, "avcodec_version");
  bind(libs.av_frame_alloc, "av_frame_alloc");
  bind(libs.av_frame_free, "av_frame_free");
  bind(libs.av_malloc, "av_malloc");
  bind(libs.av_get_pix_fmt, "av_get_pix_fmt");
  bind(libs.av_opt_get_int, "av_opt_get_int");
  bind(libs.avcodec_find_decoder_by_name, "avcodec_find_decoder_by_name");
  bind(libs.avcodec_alloc_context3, "avcodec_alloc_context3");
  bind(libs.avcodec_open2, "avcodec_open2");
  bind(libs.avcodec_free_context, "avcodec_free_context");
  bind(libs.avcodec_send_packet, "avcodec_send_packet");
  bind(libs.avcodec_receive_frame, "avcodec_receive_frame");
  bind(libs.av_packet_alloc, "av_packet_alloc");
  bind(libs.av_packet_free, "av_packet_free");
  bind(libs.av_packet_from_data, "av_packet_from_data");
  bind(libs.sws_getContext, "sws_getContext");
  bind(libs.sws_scale, "sws_scale");
  bind(libs.sws_freeContext, "sws_freeContext");
  bind(libs.sws_getCoefficients, "sws_getCoefficients");
  bind(libs.sws_setColorspaceDetails, "sws_setColorspaceDetails");
  if (!complete) return fail();
  return libs;
}

}  // namespace media_metadata::av_borrow::loader
