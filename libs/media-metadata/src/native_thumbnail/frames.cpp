/*
 * Converts a decoded FFmpeg frame to a tightly packed RGBA image of the requested size through
 * libswscale, reached by a function table loaded elsewhere. The colour matrix comes from the
 * frame, or from its dimensions when the frame names none. Failures return nullopt, and those from
 * the scaler also set the optional status to an FFmpeg error code.
 */
#include "frames.hpp"

#include <common/ffmpeg_api.hpp>
#include <common/missing.hpp>

#include <cerrno>
#include <limits>

namespace media_metadata::native_thumbnail::frames {

// A value of 2 is FFmpeg's "unspecified" and counts as no value. Then 720x576 gets 5 (BT.601),
// while 1280x720 gets 1 (BT.709).
int conversion_colorspace(std::optional<int> cs, int width, int height) {
  if (cs && *cs != 2) return *cs;
  return height < 720 && width < 1280 ? 5 : 1;
}

std::optional<thumbnail_norm::RgbaImage> to_rgba(const AVFrame* f, std::uint32_t out_w, std::uint32_t out_h,
                                                 int* status) {
  namespace ff = ::common::ffmpeg;
  if (!f || f->width < 1 || f->height < 1 || out_w == 0 || out_h == 0 || f->format < 0) return std::nullopt;
  // Keeps the row stride of out_w * 4 within an int: 2^29 * 4 would be 2^31.
  if (out_w >= (1u << 29) || out_h >= (1u << 29)) return std::nullopt;
  if (!ff::scale().complete) {
    ::common::missing::note(ff::scale().error);
    if (status) *status = AVERROR(ENOSYS);
    return std::nullopt;
  }
  const auto& sws = ff::scale();
  SwsContext* ctx = sws.sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                       static_cast<int>(out_w), static_cast<int>(out_h), AV_PIX_FMT_RGBA,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) {
    if (status) *status = AVERROR(EINVAL);
    return std::nullopt;
  }
  // The YUVJ formats imply full range even when color_range does not say so.
  bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
              f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
  std::optional<int> stream_cs;
  if (f->colorspace != AVCOL_SPC_UNSPECIFIED) stream_cs = static_cast<int>(f->colorspace);
  const int* table = sws.sws_getCoefficients(conversion_colorspace(stream_cs, f->width, f->height));
  // The output is full range; 0, 1 << 16 and 1 << 16 leave brightness, contrast and saturation
  // unchanged, in 16.16 fixed point.
  sws.sws_setColorspaceDetails(ctx, table, full ? 1 : 0, table, 1, 0, 1 << 16, 1 << 16);
  thumbnail_norm::RgbaImage out;
  out.width = out_w;
  out.height = out_h;
  out.pixels.assign(static_cast<std::size_t>(out_w) * out_h * 4, 0);
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(out_w * 4), 0, 0, 0};
  int rows = sws.sws_scale(ctx, f->data, f->linesize, 0, f->height, dst, dst_stride);
  sws.sws_freeContext(ctx);
  if (rows <= 0) {
    if (status) *status = rows < 0 ? rows : AVERROR(EINVAL);
    return std::nullopt;
  }
  return out;
}

}  // namespace media_metadata::native_thumbnail::frames
