/*
 * Turns cover pictures in JPEG, PNG, GIF, BMP or WebP form into lossy WebP thumbnails.
 * normalize_with runs the whole path: the size is probed from the header bytes, the picture
 * decoded to packed RGBA, cropped, turned, shrunk and encoded. The probed size is held against
 * kMaxDecodePixels before a decoder runs, so an oversized picture is refused by its header alone.
 * WebP input that needs no transform skips all this and is copied out as it came. Callers that
 * already hold pixels enter at fit_rgba, orient_rgba or the encoders, which share the same sizing
 * and turning code. A picture that cannot be handled gives nullopt.
 */
#include "media_metadata/thumbnail_norm.hpp"

#include <dlfcn.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include <common/ffmpeg_api.hpp>
#include <common/pictures.hpp>
#include <common/missing.hpp>

#include "log.hpp"

namespace media_metadata::thumbnail_norm {

namespace {
constexpr const char* kThumbnailNormTarget = "media_metadata::thumbnail_norm";

// The working picture handed from step to step. rgba holds exactly width * height * 4 bytes, and
// cut and apply_orientation compute their offsets from that without checking it again.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // packed rows, 4 bytes a pixel
};

// Bytes 4 to 7 hold the RIFF length and are not compared. The size test comes first so that
// neither memcmp reads past the end.
bool is_webp(std::span<const std::uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> b) { return common::pictures::is_jpeg(b); }
// 26 bytes are the file header (14) and the smallest info header (12). bmp_size reads as far as
// byte 25 and relies on this test for its bounds.
bool is_bmp(std::span<const std::uint8_t> b) { return b.size() >= 26 && b[0] == 'B' && b[1] == 'M'; }
// Six signature bytes plus four for the sides: gif_size indexes b[6] to b[9] unchecked because of
// this minimum.
bool is_gif(std::span<const std::uint8_t> b) {
  return b.size() >= 10 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0);
}

// The frame header of a JPEG: walks the marker segments up to the first start-of-frame and reads its size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::span<const std::uint8_t> b) {
  // The walk starts behind the two-byte start-of-image marker, and each round needs a marker and
  // its length field, four bytes.
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    std::uint8_t marker = b[i + 1];
    // Extra 0xFF bytes may pad the space before a marker. Moving on by one byte pairs the last of
    // them with the marker code.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone, with no length field; taking the next two bytes for a length
    // would throw the walk off the segment borders.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the scan
    // The length is big-endian and counts its own two bytes but not the marker, so a value below 2
    // is malformed. With a segment at 2 and a length of 16, the next marker is at 2 + 2 + 16 = 20.
    std::size_t len = static_cast<std::size_t>(b[i + 2]) << 8 | b[i + 3];
    if (len < 2 || i + 2 + len > b.size()) return std::nullopt;
    // C4, C8 and CC lie within the start-of-frame range but mean Huffman tables, a reserved
    // extension and arithmetic coding conditions, so they carry no picture size.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Eight bytes cover the length, the sample precision, both sides and the component count,
      // which keeps b[i + 8] inside the segment. The height is stored before the width.
      if (len < 8) return std::nullopt;
      std::uint32_t h = static_cast<std::uint32_t>(b[i + 5]) << 8 | b[i + 6];
      std::uint32_t w = static_cast<std::uint32_t>(b[i + 7]) << 8 | b[i + 8];
      if (w == 0 || h == 0) return std::nullopt;
      return std::pair{w, h};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

// The logical screen of a GIF, which every frame is drawn into.
std::optional<std::pair<std::uint32_t, std::uint32_t>> gif_size(std::span<const std::uint8_t> b) {
  // The sides are little-endian: bytes 40 01 (hex) read as 0x0140, which is 320.
  std::uint32_t w = static_cast<std::uint32_t>(b[6]) | static_cast<std::uint32_t>(b[7]) << 8;
  std::uint32_t h = static_cast<std::uint32_t>(b[8]) | static_cast<std::uint32_t>(b[9]) << 8;
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

// A BMP's header: the core header's 16-bit sides, or the later headers' 32-bit ones (a negative height
// stores the rows top down).
std::optional<std::pair<std::uint32_t, std::uint32_t>> bmp_size(std::span<const std::uint8_t> b) {
  // Reads n little-endian bytes, starting with the highest so that each shift makes room for the
  // next lower one.
  auto le = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = v << 8 | b[at + static_cast<std::size_t>(k)];
    return v;
  };
  // The header's own size tells its layout. Sizes other than 12 that are below 40 leave both sides
  // at 0 and end in nullopt.
  const std::uint32_t header = le(14, 4);
  std::uint32_t w = 0, h = 0;
  if (header == 12) {
    w = le(18, 2);
    h = le(20, 2);
  } else if (header >= 40) {
    const auto sw = static_cast<std::int32_t>(le(18, 4)), sh = static_cast<std::int32_t>(le(22, 4));
    // INT32_MIN has no positive counterpart in 32 bits, so it must be turned away before the
    // negation below.
    if (sw <= 0 || sh == INT32_MIN) return std::nullopt;
    w = static_cast<std::uint32_t>(sw);
    h = static_cast<std::uint32_t>(sh < 0 ? -sh : sh);
  }
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

// Resizes packed RGBA to `out`'s size (its buffer made already) with the triangle filter.
bool resize_into(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h, RgbaImage& out) {
  // The row stride w * 4 is passed on as an int, hence the limit of INT32_MAX / 4 on the width.
  // The buffer must hold every source row in full.
  if (w > static_cast<std::uint32_t>(INT32_MAX / 4) || h > static_cast<std::uint32_t>(INT32_MAX) ||
      rgba.size() < static_cast<std::size_t>(w) * h * 4)
    return false;
  return common::pictures::resize(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4),
                                  out.pixels.data(), static_cast<int>(out.width), static_cast<int>(out.height),
                                  static_cast<int>(out.width * 4), 4, 3, common::pictures::Filter::Triangle);
}

// GIF and BMP pictures go through FFmpeg's decoders (loaded on first use), which check their tables and
// sizes; the first frame of the picture is converted to packed RGBA. With `fit`, the conversion also brings the
// picture to its stored size with the bilinear (triangle) filter, so that it is converted and resized once.
std::optional<Picture> decode_with_ffmpeg(std::span<const std::uint8_t> bytes, AVCodecID id, bool fit) {
  namespace ff = common::ffmpeg;
  std::string why;
  if (!ff::pictures_available(&why)) {
    common::missing::note(why);
    MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: FFmpeg not available: {}", why);
    return std::nullopt;
  }
  // The log level belongs to the whole process, so it is set once, however many threads decode
  // pictures.
  static std::once_flag quiet;
  std::call_once(quiet, [] { ff::util().av_log_set_level(AV_LOG_QUIET); });
  // av_new_packet takes an int and adds the padding to it; the sum has to stay within that range.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return std::nullopt;
  const auto& c = ff::codec();
  const AVCodec* codec = c.avcodec_find_decoder(id);
  if (!codec) return std::nullopt;
  // Releases the FFmpeg objects on every return path. Members not yet allocated are null and are
  // passed over, so an early return needs no clean-up of its own.
  struct Owned {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    ~Owned() {
      if (sws) ff::scale().sws_freeContext(sws);
      if (frame) ff::util().av_frame_free(&frame);
      if (packet) ff::codec().av_packet_free(&packet);
      if (ctx) ff::codec().avcodec_free_context(&ctx);
    }
  } o;
  o.ctx = c.avcodec_alloc_context3(codec);
  o.packet = c.av_packet_alloc();
  o.frame = ff::util().av_frame_alloc();
  if (!o.ctx || !o.packet || !o.frame) return std::nullopt;
  o.ctx->thread_count = 1;
  // Has to be set before avcodec_open2. It also holds for a frame size met inside the data that
  // differs from the one probed in the header.
  o.ctx->max_pixels = static_cast<std::int64_t>(kMaxDecodePixels);
  if (c.avcodec_open2(o.ctx, codec, nullptr) < 0) return std::nullopt;
  // The packet's own buffer carries the padding the decoders read past the data.
  if (c.av_new_packet(o.packet, static_cast<int>(bytes.size())) < 0) return std::nullopt;
  std::memcpy(o.packet->data, bytes.data(), bytes.size());
  int sent = c.avcodec_send_packet(o.ctx, o.packet);
  // A null packet marks the end of the stream, so that a decoder holding a frame back gives it out
  // instead of asking for more input.
  c.avcodec_send_packet(o.ctx, nullptr);
  // A failed send keeps its own error code, and the message below then names that first failure.
  int got = sent < 0 ? sent : c.avcodec_receive_frame(o.ctx, o.frame);
  if (got < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ff::util().av_strerror(got, text, sizeof text);
    MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", text);
    return std::nullopt;
  }
  const AVFrame* f = o.frame;
  // The frame's own size counts from here on, not the probed one, so it is checked again before
  // buffers are sized from it.
  if (f->width <= 0 || f->height <= 0 ||
      static_cast<std::uint64_t>(f->width) * static_cast<std::uint64_t>(f->height) > kMaxDecodePixels)
    return std::nullopt;
  auto fmt = static_cast<AVPixelFormat>(f->format);
  auto out_w = static_cast<std::uint32_t>(f->width), out_h = static_cast<std::uint32_t>(f->height);
  if (fit && std::max(out_w, out_h) > MAX_THUMBNAIL_SIZE) std::tie(out_w, out_h) = fit_size(out_w, out_h);
  o.sws = ff::scale().sws_getContext(f->width, f->height, fmt, static_cast<int>(out_w), static_cast<int>(out_h),
                                     AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!o.sws) {
    MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: pixel format {} not convertible", static_cast<int>(fmt));
    return std::nullopt;
  }
  // A JPEG is full-range BT.601 whatever size it has (the video rule of a larger picture being BT.709 does
  // not apply).
  const int* bt601 = ff::scale().sws_getCoefficients(SWS_CS_ITU601);
  // Both sides are set to full range; brightness 0 and contrast and saturation of 1 << 16 (1.0 in
  // 16.16 fixed point) leave the colours unchanged.
  ff::scale().sws_setColorspaceDetails(o.sws, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
  Picture p;
  p.width = out_w;
  p.height = out_h;
  p.rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  // Packed RGBA uses one plane, so the other three pointers and strides stay empty.
  std::uint8_t* dst[4] = {p.rgba.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(out_w * 4), 0, 0, 0};
  // The answer is the number of rows written, those of the output picture.
  if (ff::scale().sws_scale(o.sws, f->data, f->linesize, 0, f->height, dst, dst_stride) != static_cast<int>(out_h))
    return std::nullopt;
  return p;
}

// `fit`: the decoder may bring the picture to its stored size itself (no crop or turn comes after; FFmpeg's
// decoders only).
std::optional<Picture> decode(std::span<const std::uint8_t> bytes, bool fit) {
  auto size = probe_size(bytes);
  if (!size) {
    MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", "unknown image format");
    return std::nullopt;
  }
  auto [w, h] = *size;
  // The product is taken in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and pass the limit.
  if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h > kMaxDecodePixels) {
    MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: picture of {}×{} exceeds the size limit", w, h);
    return std::nullopt;
  }
  if (is_gif(bytes)) return decode_with_ffmpeg(bytes, AV_CODEC_ID_GIF, fit);
  if (is_bmp(bytes)) return decode_with_ffmpeg(bytes, AV_CODEC_ID_BMP, fit);
  Picture p;
  if (is_webp(bytes)) {
    int iw = 0, ih = 0;
    // libwebp allocates this buffer, so it is copied and then given back with WebPFree. `fit` has
    // no effect here: the picture stays at full size and normalize_with shrinks it.
    std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &iw, &ih);
    if (!px) {
      MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", "invalid WebP data");
      return std::nullopt;
    }
    p.width = static_cast<std::uint32_t>(iw);
    p.height = static_cast<std::uint32_t>(ih);
    p.rgba.assign(px, px + static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih) * 4);
    WebPFree(px);
    return p;
  }
  // JPEG by libjpeg-turbo, PNG by libpng: Debian's decoders made for pictures from outside. A JPEG that is
  // to be fitted is shrunk in its transform (by 2, 4 or 8, its longer side still at least the stored
  // size), then brought to the size the whole picture fits.
  auto decoded = common::pictures::decode(bytes, kMaxDecodePixels, fit ? MAX_THUMBNAIL_SIZE : 0);
  if (!decoded) {
    MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", decoded.error());
    return std::nullopt;
  }
  // A size other than the header's means the decoder has shrunk the picture. The target still
  // comes from the header's size, because rounding twice can miss by a pixel. Were the limit 400,
  // 3000×1001 would fit to 400×133, but its quarter, 750×251, to 400×134. When the sizes agree,
  // the picture goes back as it is and normalize_with does the fitting.
  if (fit && (decoded->width != w || decoded->height != h)) {
    auto [tw, th] = fit_size(w, h);
    RgbaImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4), tw, th};
    if (!resize_into(decoded->pixels, decoded->width, decoded->height, out)) return std::nullopt;
    return Picture{out.width, out.height, std::move(out.pixels)};
  }
  p.width = decoded->width;
  p.height = decoded->height;
  p.rgba = std::move(decoded->pixels);
  return p;
}

// Copies the rectangle row by row. It checks nothing: callers must make sure that x + w and y + h
// stay within the picture.
Picture cut(const Picture& p, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  Picture out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t row = 0; row < h; ++row)
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(row) * w * 4,
                p.rgba.data() + (static_cast<std::size_t>(y + row) * p.width + x) * 4, static_cast<std::size_t>(w) * 4);
  return out;
}

// Crops to a rectangle or, centred, to an aspect ratio. A crop that cannot be applied leaves the
// picture whole, so it does not cost the thumbnail. Coordinates refer to the decoded picture
// before any turn.
void apply_crop(Picture& p, const Crop& crop) {
  if (const auto* r = std::get_if<ThumbnailCrop>(&crop)) {
    // The sums are 64-bit: x = 4294967295 with a width of 2 would wrap to 1 in 32 bits and look
    // usable.
    std::uint64_t right = static_cast<std::uint64_t>(r->x) + r->width;
    std::uint64_t bottom = static_cast<std::uint64_t>(r->y) + r->height;
    bool usable = r->width > 0 && r->height > 0 && right <= p.width && bottom <= p.height;
    if (!usable) {
      MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 裁切矩形 ThumbnailCrop {{ x: {}, y: {}, width: {}, height: {} }} 不适用于 {}×{}，保留原图",
               r->x, r->y, r->width, r->height, p.width, p.height);
      return;
    }
    // A rectangle covering the whole picture changes nothing, so the copy is saved.
    if (r->x == 0 && r->y == 0 && r->width == p.width && r->height == p.height) return;
    p = cut(p, r->x, r->y, r->width, r->height);
    return;
  }
  double ratio = std::get<AspectRatio>(crop).ratio;
  if (!std::isfinite(ratio) || !std::isnormal(ratio) || ratio <= 0 || p.width == 0 || p.height == 0) return;
  double a = static_cast<double>(p.width) / p.height;
  // Within half a percent the picture counts as having the wanted shape: 1920×1080 (1.7778)
  // against 1.78 is off by about 0.12 percent and stays whole.
  if (std::fabs(a - ratio) / ratio < 0.005) return;
  std::uint32_t nw = p.width, nh = p.height;
  // Only one side shrinks. For 1920×1080, ratio 1 keeps the height and gives a width of 1080 from
  // x = 420; ratio 2 keeps the width and gives a height of 960 from y = 60.
  if (ratio < a) {
    double v = std::round(ratio * p.height);
    // The result is held between 1 and the present side, which gives cut a rectangle that is
    // neither empty nor past the edge.
    nw = v < 1 ? 1 : (v >= p.width ? p.width : static_cast<std::uint32_t>(v));
  } else {
    double v = std::round(p.width / ratio);
    nh = v < 1 ? 1 : (v >= p.height ? p.height : static_cast<std::uint32_t>(v));
  }
  p = cut(p, (p.width - nw) / 2, (p.height - nh) / 2, nw, nh);
}

// EXIF orientation: 2 mirror, 3 turn 180, 4 flip, 5 transpose, 6 turn 90 clockwise, 7 transverse, 8 turn 270.
void apply_orientation(Picture& p, std::uint8_t o) {
  // 0, 1 and values above 8 ask for no change.
  if (o < 2 || o > 8) return;
  // Orientations 5 to 8 exchange rows and columns, so the new picture takes the old height as its
  // width.
  bool swap = o >= 5;
  std::uint32_t w = p.width, h = p.height;
  Picture out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgba.resize(p.rgba.size());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // (nx, ny) is where the source pixel (x, y) lands. With orientation 6 on a 3×2 picture, the
      // top left pixel (0, 0) goes to (1, 0), the top right of the 2×3 result, and the bottom left
      // (0, 1) goes to (0, 0).
      std::uint32_t nx = 0, ny = 0;
      switch (o) {
        case 2: nx = w - 1 - x; ny = y; break;
        case 3: nx = w - 1 - x; ny = h - 1 - y; break;
        case 4: nx = x; ny = h - 1 - y; break;
        case 5: nx = y; ny = x; break;
        case 6: nx = h - 1 - y; ny = x; break;
        case 7: nx = h - 1 - y; ny = w - 1 - x; break;
        case 8: nx = y; ny = w - 1 - x; break;
        default: break;
      }
      std::memcpy(out.rgba.data() + (static_cast<std::size_t>(ny) * out.width + nx) * 4,
                  p.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4, 4);
    }
  p = std::move(out);
}
}  // namespace

// The one rule for thumbnail sizes, used by every shrinking path so that they agree to the pixel.
// The longer side sets the factor, smaller pictures are not enlarged, and a zero side gives {0,
// 0}, which fit_rgba takes as failure.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return {0, 0};
  std::uint32_t longer = w > h ? w : h;
  if (longer <= MAX_THUMBNAIL_SIZE) return {w, h};
  double f = static_cast<double>(MAX_THUMBNAIL_SIZE) / longer;
  auto side = [f](std::uint32_t s) {
    // Very long, thin pictures keep at least one pixel. Were the limit 400, 3000×2 would scale its
    // short side to 0.27, which rounds to 0 and is raised to 1.
    double v = std::round(s * f);
    return v < 1 ? 1u : static_cast<std::uint32_t>(v);
  };
  return {side(w), side(h)};
}

namespace {
// Lossy WebP at quality 80 of packed 8-bit rows of `channels` samples a pixel (3: RGB, 4: RGBA).
std::optional<std::vector<std::uint8_t>> encode_to_webp(std::span<const std::uint8_t> pixels, std::uint32_t w,
                                                        std::uint32_t h, std::uint32_t channels) {
  if (w == 0 || h == 0) return std::nullopt;
  std::uint64_t expected = static_cast<std::uint64_t>(w) * h * channels;
  // The size must match exactly, since the import below trusts the stride and the height and would
  // read past a shorter buffer.
  if (pixels.size() != expected) {
    MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: pixel buffer size mismatch (got {}, expected {})", pixels.size(), expected);
    return std::nullopt;
  }
  // The WebP format cannot hold longer sides; the limit also keeps the stride computed below well
  // within an int.
  if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION) return std::nullopt;
  // Lossy at quality 80 with the encoder's fastest method: for a 384-pixel picture it takes a quarter of the
  // default method's time and its PSNR stays within a few tenths of a dB (the file is somewhat larger).
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::nullopt;
  config.quality = 80.0f;
  config.method = 0;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::nullopt;
  picture.width = static_cast<int>(w);
  picture.height = static_cast<int>(h);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const int stride = static_cast<int>(w * channels);
  const bool imported = channels == 4 ? WebPPictureImportRGBA(&picture, pixels.data(), stride)
                                      : WebPPictureImportRGB(&picture, pixels.data(), stride);
  // WebPEncode runs only after a successful import. Both outcomes pass through the same release
  // calls below.
  bool ok = imported && WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  std::optional<std::vector<std::uint8_t>> result;
  // The bytes are copied out before the writer's memory is cleared; the writer owns that memory
  // apart from the picture freed above.
  if (ok && writer.size > 0) result.emplace(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return result;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> encode_rgba_to_webp(std::span<const std::uint8_t> rgba, std::uint32_t w,
                                                             std::uint32_t h) {
  return encode_to_webp(rgba, w, h, 4);
}

std::optional<std::vector<std::uint8_t>> encode_rgb_to_webp(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                                            std::uint32_t h) {
  return encode_to_webp(rgb, w, h, 3);
}

// Encodes a small grey block and drops the result, so that the encoder's first-use work is done
// before a real picture comes. Further calls do nothing, and a call made during the first one
// waits for it.
void prepare_webp_encoder() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only a library that loads: a first call into one that cannot would end the process here, ahead
    // of the failure that says which picture misses it (the loader hands the same library to that call).
    if (!::dlopen("libwebp.so.7", RTLD_LAZY | RTLD_LOCAL)) return;
    const std::vector<std::uint8_t> block(16 * 16 * 3, 128);
    (void)encode_rgb_to_webp(block, 16, 16);
  });
}


// Brings raw pixels to thumbnail size. Bytes beyond w * h * 4 are tolerated and left out of the
// result, so the output has the exact length the encoder asks for.
std::optional<RgbaImage> fit_rgba(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
  auto [tw, th] = fit_size(w, h);
  if (tw == 0 || th == 0) return std::nullopt;
  std::uint64_t need = static_cast<std::uint64_t>(w) * h * 4;
  if (rgba.size() < need) return std::nullopt;
  RgbaImage out;
  out.width = tw;
  out.height = th;
  if (tw == w && th == h) {
    out.pixels.assign(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(need));
    return out;
  }
  if (w > static_cast<std::uint32_t>(INT32_MAX / 4) || h > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  out.pixels.resize(static_cast<std::size_t>(tw) * th * 4);
  if (!common::pictures::resize(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4),
                                out.pixels.data(), static_cast<int>(tw), static_cast<int>(th), static_cast<int>(tw * 4), 4,
                                3, common::pictures::Filter::Triangle))
    return std::nullopt;
  return out;
}

// Turns an image in place by moving its buffer into a Picture and back. The length test must
// precede the move: a mismatched image is then left untouched, and apply_orientation stays within
// its buffer.
void orient_rgba(RgbaImage& image, std::uint8_t orientation) {
  if (orientation < 2 || orientation > 8) return;
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) return;
  Picture p{image.width, image.height, std::move(image.pixels)};
  apply_orientation(p, orientation);
  image = RgbaImage{std::move(p.rgba), p.width, p.height};
}

// Picks the format by signature and reads only the header, so the size is known without decoding
// any pixels. decode relies on this for its limit check and as its test for a known format.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_size(std::span<const std::uint8_t> bytes) {
  if (is_webp(bytes)) {
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  if (is_jpeg(bytes)) return jpeg_size(bytes);
  if (is_gif(bytes)) return gif_size(bytes);
  if (common::pictures::is_png(bytes)) {
    auto size = common::pictures::png_size(bytes);
    if (!size || size->first == 0 || size->second == 0) return std::nullopt;
    return size;
  }
  // The BMP signature is only two letters, the weakest of the tests, so it comes last.
  if (is_bmp(bytes)) return bmp_size(bytes);
  return std::nullopt;
}

// Takes the direct way for a JPEG without crop or turn: the decoder may shrink it, and the result
// is fitted and encoded.
std::optional<std::vector<std::uint8_t>> normalize_written_jpeg(std::span<const std::uint8_t> bytes) {
  // Without a readable frame header the size stays empty, and the fitting below works from the
  // decoded size alone.
  auto size = is_jpeg(bytes) ? jpeg_size(bytes) : std::nullopt;
  auto decoded = common::pictures::decode_jpeg(bytes, kMaxDecodePixels, MAX_THUMBNAIL_SIZE);
  if (!decoded) {
    MM_DEBUG(kThumbnailNormTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", decoded.error());
    return std::nullopt;
  }
  // Shrunk in its transform: brought to the size the whole picture fits.
  if (size && (decoded->width != size->first || decoded->height != size->second)) {
    auto [tw, th] = fit_size(size->first, size->second);
    RgbaImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4), tw, th};
    if (!resize_into(decoded->pixels, decoded->width, decoded->height, out)) return std::nullopt;
    return encode_rgba_to_webp(out.pixels, out.width, out.height);
  }
  auto fitted = fit_rgba(decoded->pixels, decoded->width, decoded->height);
  if (!fitted) return std::nullopt;
  return encode_rgba_to_webp(fitted->pixels, fitted->width, fitted->height);
}

// Crop comes before orientation, so crop rectangles are given in the stored, unturned pixels.
// Swapping the two steps would cut out another area.
std::optional<std::vector<std::uint8_t>> normalize_with(std::span<const std::uint8_t> bytes,
                                                        const ThumbnailTransform& t) {
  // WebP without a transform is returned byte for byte, whatever its size and without being
  // decoded.
  if (is_webp(bytes) && t.empty()) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  bool turns = t.orientation && *t.orientation >= 2 && *t.orientation <= 8;
  // The decoder may shrink the picture only if no crop or turn follows; a crop rectangle measured
  // in full-size pixels would not fit a picture already reduced.
  auto pic = decode(bytes, !t.crop && !turns);
  if (!pic) return std::nullopt;
  if (t.crop) apply_crop(*pic, *t.crop);
  if (t.orientation) apply_orientation(*pic, *t.orientation);
  std::uint32_t longer = pic->width > pic->height ? pic->width : pic->height;
  // Pictures fitted while decoding no longer pass this test. It catches the others: cropped or
  // turned ones, WebP, and those the decoder left at full size.
  if (longer >= MAX_THUMBNAIL_SIZE + 1) {
    auto [tw, th] = fit_size(pic->width, pic->height);
    std::vector<std::uint8_t> resized(static_cast<std::size_t>(tw) * th * 4);
    if (!common::pictures::resize(pic->rgba.data(), static_cast<int>(pic->width), static_cast<int>(pic->height),
                                  static_cast<int>(pic->width * 4), resized.data(), static_cast<int>(tw),
                                  static_cast<int>(th), static_cast<int>(tw * 4), 4, 3, common::pictures::Filter::Triangle))
      return std::nullopt;
    pic->rgba = std::move(resized);
    pic->width = tw;
    pic->height = th;
  }
  return encode_rgba_to_webp(pic->rgba, pic->width, pic->height);
}

}  // namespace media_metadata::thumbnail_norm
