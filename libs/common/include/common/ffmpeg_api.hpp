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

#include <common/shared_library.hpp>

namespace common::ffmpeg {

#define TAVRIN_AVUTIL_FUNCTIONS(X) \
  X(av_display_rotation_get) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_unref) \
  X(av_free) \
  X(av_freep) \
  X(av_get_packed_sample_fmt) \
  X(av_log_set_level) \
  X(av_malloc) \
  X(av_rescale_rnd) \
  X(av_sample_fmt_is_planar) \
  X(av_strdup) \
  X(av_strerror)
TAVRIN_LAZY_API(AvUtil, "libavutil.so." TAVRIN_LAZY_STR(LIBAVUTIL_VERSION_MAJOR), TAVRIN_AVUTIL_FUNCTIONS)

#define TAVRIN_AVCODEC_FUNCTIONS(X) \
  X(av_new_packet) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_unref) \
  X(avcodec_alloc_context3) \
  X(avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name) \
  X(avcodec_flush_buffers) \
  X(avcodec_free_context) \
  X(avcodec_get_name) \
  X(avcodec_open2) \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame) \
  X(avcodec_send_packet)
TAVRIN_LAZY_API(AvCodec, "libavcodec.so." TAVRIN_LAZY_STR(LIBAVCODEC_VERSION_MAJOR), TAVRIN_AVCODEC_FUNCTIONS)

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
TAVRIN_LAZY_API(AvFormat, "libavformat.so." TAVRIN_LAZY_STR(LIBAVFORMAT_VERSION_MAJOR), TAVRIN_AVFORMAT_FUNCTIONS)

#define TAVRIN_SWSCALE_FUNCTIONS(X) \
  X(sws_freeContext) \
  X(sws_getCoefficients) \
  X(sws_getContext) \
  X(sws_scale) \
  X(sws_setColorspaceDetails)
TAVRIN_LAZY_API(SwScale, "libswscale.so." TAVRIN_LAZY_STR(LIBSWSCALE_VERSION_MAJOR), TAVRIN_SWSCALE_FUNCTIONS)

inline const AvUtil& util() { return AvUtil::get(); }
inline const AvCodec& codec() { return AvCodec::get(); }
inline const AvFormat& format() { return AvFormat::get(); }
inline const SwScale& scale() { return SwScale::get(); }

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
