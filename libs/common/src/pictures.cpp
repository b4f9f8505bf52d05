// The dispatch by content, a PNG's header, and stb's resampler (PNG itself: pictures_png.cpp).
#include <cstring>

#include "common/pictures.hpp"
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
#include "stb_resize.hpp"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#elif defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace common::pictures {

namespace pictures_common {
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Reads a big-endian number from four bytes the caller has checked are there: 00 00 01 00 gives
// 256. The casts come before the shifts because a first byte of 0x80 or more would not fit a
// signed int.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
}  // namespace pictures_common

using namespace pictures_common;

bool is_png(std::span<const std::uint8_t> b) { return b.size() >= 8 && std::memcmp(b.data(), kPngSignature, 8) == 0; }

// Nothing is decoded, so the size is only what the header declares: zero or huge values come back
// as they are.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> b) {
  // The signature, then IHDR: its length (13), its type, the width and the height.
  if (!is_png(b) || b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return std::pair{be32(b.data() + 16), be32(b.data() + 20)};
}

// The leading bytes choose the decoder; empty input matches neither and gets the error. For a
// JPEG, at_least lets the result be smaller than the file's picture: 4000 x 3000 with at_least 900
// is decoded at a quarter, its longer side being 1000.
Expected<Rgba, std::string> decode(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, std::uint32_t at_least) {
  if (is_jpeg(bytes)) return decode_jpeg(bytes, max_pixels, at_least);
  if (is_png(bytes)) return decode_png(bytes, max_pixels, at_least);
  return std::unexpected(std::string("not a JPEG or PNG picture"));
}

bool resize(const std::uint8_t* in, int width, int height, int in_stride, std::uint8_t* out, int out_width,
            int out_height, int out_stride, int channels, int alpha, Filter filter) {
  // A negative alpha means no alpha channel; otherwise it is a channel's index, 0 to 3 for four
  // channels. Buffer sizes and strides are not checked.
  if (!in || !out || width <= 0 || height <= 0 || out_width <= 0 || out_height <= 0 || channels < 1 || channels > 4 ||
      alpha >= channels)
    return false;
  // With no flags set, stb weights colours by alpha, so transparent pixels do not bleed into their
  // neighbours. The linear setting filters values as stored, without sRGB conversion.
  return stbir_resize_uint8_generic(in, width, height, in_stride, out, out_width, out_height, out_stride, channels,
                                    alpha < 0 ? STBIR_ALPHA_CHANNEL_NONE : alpha, 0, STBIR_EDGE_CLAMP,
                                    filter == Filter::Triangle ? STBIR_FILTER_TRIANGLE : STBIR_FILTER_DEFAULT,
                                    STBIR_COLORSPACE_LINEAR, nullptr) != 0;
}

}  // namespace common::pictures
