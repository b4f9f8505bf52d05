#include "media_metadata/thumbnail_norm.hpp"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "log.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_MAX_DIMENSIONS (1 << 20)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-declarations"
#pragma GCC diagnostic ignored "-Wunused-function"
#elif defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#endif
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#elif defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace media_metadata::thumbnail_norm {

namespace {
constexpr const char* kTarget = "media_metadata::thumbnail_norm";

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // packed rows, 4 bytes a pixel
};

bool is_webp(std::span<const std::uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

// stb_image trusts the code counts of a JPEG Huffman table and writes past its 257-entry size list when they
// sum above 256; such files are refused before they reach it. Walks the marker segments up to the scan.
bool jpeg_tables_sane(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return true;  // not a JPEG
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return true;  // the decoder refuses a missing marker itself
    std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    std::size_t len = static_cast<std::size_t>(b[i + 2]) << 8 | b[i + 3];
    if (marker == 0xC4) {
      // The decoder reads a cut-off table as far as the data goes (and zeros after it): check the same.
      std::size_t p = i + 4, end = std::min(i + 2 + std::max<std::size_t>(len, 2), b.size());
      while (p + 1 < end) {
        std::size_t sum = 0;
        for (std::size_t k = 1; k <= 16 && p + k < end; ++k) sum += b[p + k];
        if (sum > 256) return false;
        p += 17 + sum;
      }
    }
    if (len < 2 || i + 2 + len > b.size()) return true;
    if (marker == 0xD9) return true;
    i += 2 + len;
    if (marker == 0xDA) {
      // Entropy-coded data up to the next marker; progressive files define further tables between scans.
      while (i + 1 < b.size() && !(b[i] == 0xFF && b[i + 1] != 0x00 && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7))) ++i;
    }
  }
  return true;
}

std::optional<Picture> decode(std::span<const std::uint8_t> bytes) {
  if (!jpeg_tables_sane(bytes)) {
    MM_DEBUG(kTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", "JPEG Huffman table with more than 256 codes");
    return std::nullopt;
  }
  auto size = probe_size(bytes);
  if (!size) {
    MM_DEBUG(kTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", "unknown image format");
    return std::nullopt;
  }
  auto [w, h] = *size;
  if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h > kMaxDecodePixels) {
    MM_DEBUG(kTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: picture of {}×{} exceeds the size limit", w, h);
    return std::nullopt;
  }
  Picture p;
  if (is_webp(bytes)) {
    int iw = 0, ih = 0;
    std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &iw, &ih);
    if (!px) {
      MM_DEBUG(kTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", "invalid WebP data");
      return std::nullopt;
    }
    p.width = static_cast<std::uint32_t>(iw);
    p.height = static_cast<std::uint32_t>(ih);
    p.rgba.assign(px, px + static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih) * 4);
    WebPFree(px);
    return p;
  }
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int iw = 0, ih = 0, comp = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> px(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &iw, &ih, &comp, 4), stbi_image_free);
  if (!px) {
    MM_DEBUG(kTarget, "thumbnail_norm: 解码失败，丢弃该缩略图: {}", stbi_failure_reason() ? stbi_failure_reason() : "");
    return std::nullopt;
  }
  p.width = static_cast<std::uint32_t>(iw);
  p.height = static_cast<std::uint32_t>(ih);
  p.rgba.assign(px.get(), px.get() + static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih) * 4);
  return p;
}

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

void apply_crop(Picture& p, const Crop& crop) {
  if (const auto* r = std::get_if<ThumbnailCrop>(&crop)) {
    std::uint64_t right = static_cast<std::uint64_t>(r->x) + r->width;
    std::uint64_t bottom = static_cast<std::uint64_t>(r->y) + r->height;
    bool usable = r->width > 0 && r->height > 0 && right <= p.width && bottom <= p.height;
    if (!usable) {
      MM_DEBUG(kTarget, "thumbnail_norm: 裁切矩形 ThumbnailCrop {{ x: {}, y: {}, width: {}, height: {} }} 不适用于 {}×{}，保留原图",
               r->x, r->y, r->width, r->height, p.width, p.height);
      return;
    }
    if (r->x == 0 && r->y == 0 && r->width == p.width && r->height == p.height) return;
    p = cut(p, r->x, r->y, r->width, r->height);
    return;
  }
  double ratio = std::get<AspectRatio>(crop).ratio;
  if (!std::isfinite(ratio) || !std::isnormal(ratio) || ratio <= 0 || p.width == 0 || p.height == 0) return;
  double a = static_cast<double>(p.width) / p.height;
  if (std::fabs(a - ratio) / ratio < 0.005) return;
  std::uint32_t nw = p.width, nh = p.height;
  if (ratio < a) {
    double v = std::round(ratio * p.height);
    nw = v < 1 ? 1 : (v >= p.width ? p.width : static_cast<std::uint32_t>(v));
  } else {
    double v = std::round(p.width / ratio);
    nh = v < 1 ? 1 : (v >= p.height ? p.height : static_cast<std::uint32_t>(v));
  }
  p = cut(p, (p.width - nw) / 2, (p.height - nh) / 2, nw, nh);
}

// EXIF orientation: 2 mirror, 3 turn 180, 4 flip, 5 transpose, 6 turn 90 clockwise, 7 transverse, 8 turn 270.
void apply_orientation(Picture& p, std::uint8_t o) {
  if (o < 2 || o > 8) return;
  bool swap = o >= 5;
  std::uint32_t w = p.width, h = p.height;
  Picture out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgba.resize(p.rgba.size());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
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

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return {0, 0};
  std::uint32_t longer = w > h ? w : h;
  if (longer <= MAX_THUMBNAIL_SIZE) return {w, h};
  double f = static_cast<double>(MAX_THUMBNAIL_SIZE) / longer;
  auto side = [f](std::uint32_t s) {
    double v = std::round(s * f);
    return v < 1 ? 1u : static_cast<std::uint32_t>(v);
  };
  return {side(w), side(h)};
}

std::optional<std::vector<std::uint8_t>> encode_rgba_to_webp(std::span<const std::uint8_t> rgba, std::uint32_t w,
                                                             std::uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  std::uint64_t expected = static_cast<std::uint64_t>(w) * h * 4;
  if (rgba.size() != expected) {
    MM_DEBUG(kTarget, "thumbnail_norm: RGBA buffer size mismatch (got {}, expected {})", rgba.size(), expected);
    return std::nullopt;
  }
  if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION) return std::nullopt;
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), 80.0f,
                                 &out);
  if (n == 0 || !out) {
    if (out) WebPFree(out);
    return std::nullopt;
  }
  std::vector<std::uint8_t> result(out, out + n);
  WebPFree(out);
  return result;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_size(std::span<const std::uint8_t> bytes) {
  if (is_webp(bytes)) {
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // Reading the header builds the Huffman tables too.
  if (!jpeg_tables_sane(bytes)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp)) return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::optional<std::vector<std::uint8_t>> normalize_with(std::span<const std::uint8_t> bytes,
                                                        const ThumbnailTransform& t) {
  if (is_webp(bytes) && t.empty()) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  auto pic = decode(bytes);
  if (!pic) return std::nullopt;
  if (t.crop) apply_crop(*pic, *t.crop);
  if (t.orientation) apply_orientation(*pic, *t.orientation);
  std::uint32_t longer = pic->width > pic->height ? pic->width : pic->height;
  if (longer >= MAX_THUMBNAIL_SIZE + 1) {
    auto [tw, th] = fit_size(pic->width, pic->height);
    std::vector<std::uint8_t> resized(static_cast<std::size_t>(tw) * th * 4);
    if (!stbir_resize_uint8_generic(pic->rgba.data(), static_cast<int>(pic->width), static_cast<int>(pic->height),
                                    static_cast<int>(pic->width * 4), resized.data(), static_cast<int>(tw),
                                    static_cast<int>(th), static_cast<int>(tw * 4), 4, 3, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr))
      return std::nullopt;
    pic->rgba = std::move(resized);
    pic->width = tw;
    pic->height = th;
  }
  return encode_rgba_to_webp(pic->rgba, pic->width, pic->height);
}

}  // namespace media_metadata::thumbnail_norm
