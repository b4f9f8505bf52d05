// FFmpeg's libraries as DaVinci Resolve installs them: found in one folder, opened at run time, their entry
// points resolved by name and their log output routed into the application log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace media_metadata::av_borrow::loader {

// The entry points this program calls, typed without FFmpeg's headers (the installed version is Resolve's).
struct FfmpegLibs {
  std::vector<void*> handles;  // in the order opened; never closed after a successful load
  unsigned (*avcodec_version)() = nullptr;
  void* (*av_frame_alloc)() = nullptr;
  void (*av_frame_free)(void**) = nullptr;
  void* (*av_malloc)(std::size_t) = nullptr;
  int (*av_get_pix_fmt)(const char*) = nullptr;
  int (*av_opt_get_int)(void*, const char*, int, std::int64_t*) = nullptr;
  const void* (*avcodec_find_decoder_by_name)(const char*) = nullptr;
  void* (*avcodec_alloc_context3)(const void*) = nullptr;
  int (*avcodec_open2)(void*, const void*, void**) = nullptr;
  void (*avcodec_free_context)(void**) = nullptr;
  int (*avcodec_send_packet)(void*, const void*) = nullptr;
  int (*avcodec_receive_frame)(void*, void*) = nullptr;
  void* (*av_packet_alloc)() = nullptr;
  void (*av_packet_free)(void**) = nullptr;
  int (*av_packet_from_data)(void*, std::uint8_t*, int) = nullptr;
  void* (*sws_getContext)(int, int, int, int, int, int, int, void*, void*, const double*) = nullptr;
  int (*sws_scale)(void*, const std::uint8_t* const[], const int[], int, int, std::uint8_t* const[], const int[]) = nullptr;
  void (*sws_freeContext)(void*) = nullptr;
  const int* (*sws_getCoefficients)(int) = nullptr;
  int (*sws_setColorspaceDetails)(void*, const int[4], int, const int[4], int, int, int, int) = nullptr;
};

// Byte offsets of the frame fields read directly (FFmpeg's frame layout).
inline constexpr std::size_t kFrameData = 0, kFrameLinesize = 64, kFrameWidth = 104, kFrameHeight = 108,
                             kFrameFormat = 116;

// "lib" + base + ".so." + digits in the folder, first in listing order; none when absent or unlistable.
std::optional<std::filesystem::path> find_library(const std::filesystem::path& dir, std::string_view base);
// Whether avutil, swscale and avcodec are each found.
bool dir_has_libraries(const std::filesystem::path& dir);
// Companions (z, zlib, swresample, avformat), then avutil, swscale and avcodec; logging; the 20 entry points.
std::optional<FfmpegLibs> load_ffmpeg_libraries(const std::filesystem::path& dir);
// The first non-null address of the symbol in the held libraries, in their order.
void* find_symbol(const std::vector<void*>& handles, const char* name);
// FFmpeg's log callback: info and more severe lines go to the application log.
void ffmpeg_log_callback(void* ctx, int level, const char* fmt, va_list args);

}  // namespace media_metadata::av_borrow::loader
