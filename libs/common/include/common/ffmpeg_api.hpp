#pragma once
// Debian's FFmpeg libraries, loaded when first needed rather than at process start: they bring about a
// hundred further libraries, and most runs of the program never decode sound or pictures. The one table of
// each library for the whole program; add the functions a feature needs to its list.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/version.h>
#include <libswscale/swscale.h>
#include <libswscale/version.h>
}

#include <common/log.hpp>
#include <common/shared_library.hpp>
#include <common/utf8.hpp>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string_view>

namespace common::ffmpeg {

#define TAVRIN_AVUTIL_FUNCTIONS(X) \
  X(av_display_rotation_get) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_unref) \
  X(av_free) \
  X(av_freep) \
  X(av_get_packed_sample_fmt) \
  X(av_log_format_line2) \
  X(av_log_set_callback) \
  X(av_log_set_level) \
  X(av_malloc) \
  X(av_rescale_rnd) \
  X(av_sample_fmt_is_planar) \
  X(av_strdup) \
  X(av_strerror)
TAVRIN_LAZY_API(AvUtil, "libavutil.so." TAVRIN_LAZY_STR(LIBAVUTIL_VERSION_MAJOR),
                "libavutil" TAVRIN_LAZY_STR(LIBAVUTIL_VERSION_MAJOR), TAVRIN_AVUTIL_FUNCTIONS)

#define TAVRIN_AVCODEC_FUNCTIONS(X) \
  X(av_new_packet) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_unref) \
  X(avcodec_alloc_context3) \
  X(avcodec_descriptor_get) \
  X(avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name) \
  X(avcodec_flush_buffers) \
  X(avcodec_free_context) \
  X(avcodec_get_name) \
  X(avcodec_open2) \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame) \
  X(avcodec_send_packet)
TAVRIN_LAZY_API(AvCodec, "libavcodec.so." TAVRIN_LAZY_STR(LIBAVCODEC_VERSION_MAJOR),
                "libavcodec" TAVRIN_LAZY_STR(LIBAVCODEC_VERSION_MAJOR), TAVRIN_AVCODEC_FUNCTIONS)

#define TAVRIN_AVFORMAT_FUNCTIONS(X) \
  X(av_find_best_stream) \
  X(av_read_frame) \
  X(av_seek_frame) \
  X(av_stream_get_side_data) \
  X(avformat_alloc_context) \
  X(avformat_close_input) \
  X(avformat_find_stream_info) \
  X(avformat_open_input) \
  X(avio_alloc_context) \
  X(avio_context_free) \
  X(avio_seek)
TAVRIN_LAZY_API(AvFormat, "libavformat.so." TAVRIN_LAZY_STR(LIBAVFORMAT_VERSION_MAJOR),
                "libavformat" TAVRIN_LAZY_STR(LIBAVFORMAT_VERSION_MAJOR), TAVRIN_AVFORMAT_FUNCTIONS)

#define TAVRIN_SWSCALE_FUNCTIONS(X) \
  X(sws_freeContext) \
  X(sws_getCoefficients) \
  X(sws_getContext) \
  X(sws_scale) \
  X(sws_setColorspaceDetails)
TAVRIN_LAZY_API(SwScale, "libswscale.so." TAVRIN_LAZY_STR(LIBSWSCALE_VERSION_MAJOR),
                "libswscale" TAVRIN_LAZY_STR(LIBSWSCALE_VERSION_MAJOR), TAVRIN_SWSCALE_FUNCTIONS)

namespace detail {
inline constexpr const char* kLogTarget = "common::ffmpeg";
inline std::atomic<decltype(&::av_log_format_line2)> g_format_line{nullptr};

// FFmpeg's messages go to the application log at debug level, never to the terminal: what FFmpeg reports
// (a format it was told not to open, a damaged packet) is an expected outcome of a thumbnail attempt.
// Verbose, debug and trace messages are dropped.
inline void log_callback(void* ctx, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_INFO || !fmt || !::common::log::enabled(::common::log::Level::Debug)) return;
  auto format_line = g_format_line.load(std::memory_order_acquire);
  if (!format_line) return;
  char line[1024] = {};
  int prefix = 1;
  va_list copy;
  va_copy(copy, args);
  format_line(ctx, level, fmt, copy, line, static_cast<int>(sizeof line), &prefix);
  va_end(copy);
  std::string_view text(line, ::strnlen(line, sizeof line));
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  if (!text.empty()) ::common::log::write(::common::log::Level::Debug, kLogTarget, ::common::lossy_utf8(text));
}
}  // namespace detail

// avutil, with FFmpeg's log routed into the application log before any other FFmpeg call can write.
inline const AvUtil& util() {
  static const AvUtil& routed = []() -> const AvUtil& {
    const AvUtil& api = AvUtil::get();
    if (api.av_log_set_callback && api.av_log_format_line2) {
      detail::g_format_line.store(api.av_log_format_line2, std::memory_order_release);
      api.av_log_set_callback(&detail::log_callback);
    } else if (api.av_log_set_level) {
      api.av_log_set_level(AV_LOG_QUIET);
    }
    return api;
  }();
  return routed;
}
// Each of the others loads avutil with it: the log is routed first.
inline const AvCodec& codec() {
  (void)util();
  return AvCodec::get();
}
inline const AvFormat& format() {
  (void)util();
  return AvFormat::get();
}
inline const SwScale& scale() {
  (void)util();
  return SwScale::get();
}

// Whether avutil, avcodec and avformat loaded; the text says which did not.
inline bool available(std::string* why = nullptr) {
  for (const std::string* e : {&util().error, &codec().error, &format().error})
    if (!e->empty()) {
      if (why) *why = *e;
      return false;
    }
  return true;
}

// Whether avutil, avcodec and swscale loaded, for decoding pictures.
inline bool pictures_available(std::string* why = nullptr) {
  for (const std::string* e : {&util().error, &codec().error, &scale().error})
    if (!e->empty()) {
      if (why) *why = *e;
      return false;
    }
  return true;
}

}  // namespace common::ffmpeg
