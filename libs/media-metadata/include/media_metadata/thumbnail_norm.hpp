// Thumbnails in the one stored form: a lossy WebP whose longer side is at most 384 pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace media_metadata::thumbnail_norm {

inline constexpr std::uint32_t MAX_THUMBNAIL_SIZE = 384;
// Pictures declaring more pixels than this are not decoded (a crafted header could ask for gigabytes).
inline constexpr std::uint64_t kMaxDecodePixels = 250'000'000;

struct ThumbnailCrop {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ThumbnailCrop&) const = default;
};
struct AspectRatio {
  double ratio = 0;
  bool operator==(const AspectRatio&) const = default;
};
using Crop = std::variant<ThumbnailCrop, AspectRatio>;

struct ThumbnailTransform {
  std::optional<Crop> crop;
  std::optional<std::uint8_t> orientation;  // EXIF orientation 1..8; other values are ignored
  bool empty() const { return !crop && !orientation; }
  bool operator==(const ThumbnailTransform&) const = default;
};

// The target size of a picture: (0, 0) when a side is 0; unchanged up to 384; else scaled to 384, sides at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height);
// Lossy WebP at quality 80 from packed 8-bit RGBA rows; none when a side is 0 or the length is not w*h*4.
std::optional<std::vector<std::uint8_t>> encode_rgba_to_webp(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                             std::uint32_t height);
// The same from packed 8-bit RGB rows (length w*h*3), as a program hands its pictures over.
std::optional<std::vector<std::uint8_t>> encode_rgb_to_webp(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                            std::uint32_t height);
// Loads the WebP encoder and sets up its tables (a picture of one block encoded and dropped), so that
// a thread that waits on a picture made elsewhere can take that cost off the encode that follows. Does
// nothing where the library cannot be loaded.
void prepare_webp_encoder();
// Decodes, crops, turns, fits and encodes; a WebP with the empty transform passes unchanged.
std::optional<std::vector<std::uint8_t>> normalize_with(std::span<const std::uint8_t> bytes,
                                                        const ThumbnailTransform& transform);
inline std::optional<std::vector<std::uint8_t>> normalize(std::span<const std::uint8_t> bytes) {
  return normalize_with(bytes, {});
}
// The same for a JPEG that the FFmpeg program wrote (its frame): decoded by libjpeg-turbo, as every JPEG
// is, without FFmpeg's libraries; none for anything that is not a JPEG.
std::optional<std::vector<std::uint8_t>> normalize_written_jpeg(std::span<const std::uint8_t> bytes);
// Packed 8-bit RGBA rows.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
};
// The picture fitted with `fit_size`, resized with a triangle filter when the size changes; none when a side is 0
// or the buffer holds fewer than width × height × 4 bytes (extra bytes are ignored).
std::optional<RgbaImage> fit_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
// Turns the picture by an EXIF orientation (2 to 8; other values change nothing).
void orient_rgba(RgbaImage& image, std::uint8_t orientation);
// Width and height of an encoded picture without decoding its pixels; none when the format is not recognised.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_size(std::span<const std::uint8_t> bytes);

}  // namespace media_metadata::thumbnail_norm
