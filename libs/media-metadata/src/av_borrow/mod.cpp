/*
 * Decodes one compressed video frame with an FFmpeg loaded at run time and returns it as WebP
 * bytes. decode_frame takes the library table from ffmpeg_state, sends the input as a single
 * packet, converts the picture to RGBA, then fits, optionally orients and encodes it. ffmpeg_state
 * keeps the table in the shared KitsState under ffmpeg_m, so the load is tried once per state and
 * its outcome, good or bad, is reused. Failures are reported as nullopt, some with a debug line.
 */
#include "media_metadata/av_borrow/av_borrow.hpp"

#include <climits>
#include <cstring>
#include <optional>

#include "../kits_state.hpp"
#include "../log.hpp"
#include "../native_thumbnail/frames.hpp"
#include "common/utf8.hpp"
#include "media_metadata/av_borrow/loader.hpp"
#include "media_metadata/thumbnail_norm.hpp"

namespace media_metadata::av_borrow {

namespace {
constexpr const char* kModTarget = "media_metadata::av_borrow";
constexpr const char* kDecoderName[] = {"h264", "hevc", "prores", "dnxhd"};
constexpr int kPadding = 64;

// The frame is an opaque pointer, so a member is copied out by byte offset; memcpy avoids
// alignment and aliasing trouble. The offset must match the frame layout of the loaded FFmpeg.
template <class T>
T field(const void* frame, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(frame) + offset, sizeof v);
  return v;
}

// Frees what one decode made, on every path.
struct Objects {
  const loader::FfmpegLibs& f;
  void* ctx = nullptr;
  void* packet = nullptr;
  void* frame = nullptr;
  ~Objects() {
    // Runs in the reverse of the order decode_frame fills the members. Null means not made yet, so
    // an early return frees just what exists.
    if (frame) f.av_frame_free(&frame);
    if (packet) f.av_packet_free(&packet);
    if (ctx) f.avcodec_free_context(&ctx);
  }
};
}  // namespace

namespace {
// The owner's FFmpeg, decided at its first decode.
const loader::FfmpegLibs* ffmpeg_state(const Kits& kits) {
  const auto& dir = kits.paths().ffmpeg_lib_dir;
  // Without a directory nothing is decided and the lock is not taken.
  if (!dir) return nullptr;
  detail::KitsState& k = *kits.state();
  std::lock_guard lock(k.ffmpeg_m);
  if (k.ffmpeg_decided) return k.ffmpeg.get();
  // Set before the load, so a failed load is remembered too: later calls return the still empty
  // pointer without trying again.
  k.ffmpeg_decided = true;
  auto libs = loader::load_ffmpeg_libraries(*dir);
  if (!libs) return nullptr;
  unsigned version = libs->avcodec_version();
  // FFmpeg packs its version as major << 16 | minor << 8 | micro, so the shift leaves the major
  // number.
  MM_DEBUG("media_metadata::av_borrow::loader", "[av_borrow] 已加载 {}，avcodec {}", common::lossy_utf8(dir->native()),
           version >> 16);
  k.ffmpeg = std::make_unique<loader::FfmpegLibs>(std::move(*libs));
  return k.ffmpeg.get();
}
}  // namespace

// Runs the same one-time load as decode_frame, so calling it early moves that cost out of the
// first decode.
bool init_ffmpeg_state(const Kits& kits) { return ffmpeg_state(kits) != nullptr; }

std::optional<std::vector<std::uint8_t>> decode_frame(const Kits& kits, std::span<const std::uint8_t> bytes,
                                                      std::uint32_t kind, std::uint32_t, bool apply,
                                                      std::uint8_t orientation) {
  const loader::FfmpegLibs* state = ffmpeg_state(kits);
  // kind indexes the four entries of kDecoderName, so anything above 3 must be refused before the
  // lookup.
  if (!state || kind > 3) return std::nullopt;
  const loader::FfmpegLibs& f = *state;
  const char* name = kDecoderName[kind];
  const void* decoder = f.avcodec_find_decoder_by_name(name);
  if (!decoder) {
    MM_DEBUG(kModTarget, "[av_borrow] 本机 ffmpeg 没有 {} 解码器", name);
    return std::nullopt;
  }
  Objects o{f};
  o.ctx = f.avcodec_alloc_context3(decoder);
  if (!o.ctx) return std::nullopt;
  if (int r = f.avcodec_open2(o.ctx, decoder, nullptr); r < 0) {
    MM_DEBUG(kModTarget, "[av_borrow] avcodec_open2 失败: {}", r);
    return std::nullopt;
  }
  o.packet = f.av_packet_alloc();
  if (!o.packet) return std::nullopt;
  // The packet size is an int, and the limit leaves room for the padding: the largest accepted
  // input is 2147483583 bytes, which with 64 more is exactly INT_MAX.
  if (bytes.size() >= (1ull << 31) - kPadding) return std::nullopt;
  auto* buffer = static_cast<std::uint8_t*>(f.av_malloc(bytes.size() + kPadding));
  if (!buffer) return std::nullopt;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  // FFmpeg's bitstream readers may read past the end of the data, so the tail has to exist and be
  // zero.
  std::memset(buffer + bytes.size(), 0, kPadding);
  // The packet owns the buffer from here; FFmpeg refuses it only when out of memory, and the buffer is then lost.
  if (int r = f.av_packet_from_data(o.packet, buffer, static_cast<int>(bytes.size())); r < 0) {
    MM_DEBUG(kModTarget, "[av_borrow] av_packet_from_data 失败: {}", r);
    return std::nullopt;
  }
  if (int r = f.avcodec_send_packet(o.ctx, o.packet); r < 0) {
    MM_DEBUG(kModTarget, "[av_borrow] avcodec_send_packet 失败: {}", r);
    return std::nullopt;
  }
  o.frame = f.av_frame_alloc();
  if (!o.frame) return std::nullopt;
  // A decoder may hold its picture back until the stream ends, so a first failure is not final: a
  // null packet signals the end and the receive is tried once more.
  if (f.avcodec_receive_frame(o.ctx, o.frame) < 0) {
    (void)f.avcodec_send_packet(o.ctx, nullptr);  // drain: the receive below tells
    if (int r = f.avcodec_receive_frame(o.ctx, o.frame); r < 0) {
      MM_DEBUG(kModTarget, "[av_borrow] avcodec_receive_frame 失败（含 drain 后重试）: {}", r);
      return std::nullopt;
    }
  }
  int width = field<int>(o.frame, loader::kFrameWidth);
  int height = field<int>(o.frame, loader::kFrameHeight);
  int format = field<int>(o.frame, loader::kFrameFormat);
  int rgba_format = f.av_get_pix_fmt("rgba");
  if (width < 1 || height < 1 || rgba_format < 0) return std::nullopt;
  void* scaler = f.sws_getContext(width, height, format, width, height, rgba_format, 2, nullptr, nullptr, nullptr);
  if (!scaler) return std::nullopt;
  std::int64_t range = 0, space = 0;
  bool full = f.av_opt_get_int(o.ctx, "color_range", 0, &range) >= 0 && range == 2;
  std::optional<int> stream_space;
  if (f.av_opt_get_int(o.ctx, "colorspace", 0, &space) >= 0 && space >= INT_MIN && space <= INT_MAX)
    stream_space = static_cast<int>(space);
  const int* table = f.sws_getCoefficients(native_thumbnail::frames::conversion_colorspace(stream_space, width, height));
  // Source and destination share one coefficient table; the RGB side is full range. Brightness 0
  // with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point, leaves the picture
  // unadjusted.
  f.sws_setColorspaceDetails(scaler, table, full ? 1 : 0, table, 1, 0, 1 << 16, 1 << 16);
  // The stride is width * 4 in an int: 536870911 gives 2147483644, while 1 << 29 would overflow.
  // The scaler is not held by Objects, so exits from here on free it by hand.
  if (width >= (1 << 29)) {
    f.sws_freeContext(scaler);
    return std::nullopt;
  }
  std::vector<std::uint8_t> rgba;
  try {
    rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    f.sws_freeContext(scaler);
    return std::nullopt;
  }
  std::uint8_t* planes[8];
  int strides[8];
  std::memcpy(planes, static_cast<const std::uint8_t*>(o.frame) + loader::kFrameData, sizeof planes);
  std::memcpy(strides, static_cast<const std::uint8_t*>(o.frame) + loader::kFrameLinesize, sizeof strides);
  std::uint8_t* dst[1] = {rgba.data()};
  int dst_stride[1] = {width * 4};
  int rows = f.sws_scale(scaler, planes, strides, 0, height, dst, dst_stride);
  f.sws_freeContext(scaler);
  if (rows <= 0) return std::nullopt;
  auto image = thumbnail_norm::fit_rgba(rgba, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!image) return std::nullopt;
  // The fit above uses the decoded width and height, so turning comes after it and works on the
  // fitted image.
  if (apply) thumbnail_norm::orient_rgba(*image, orientation);
  return thumbnail_norm::encode_rgba_to_webp(image->pixels, image->width, image->height);
}

}  // namespace media_metadata::av_borrow
