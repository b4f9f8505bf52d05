#include "thumbnail.hpp"

#include <cstddef>
#include <new>

// stb's JPEG writer: Debian's shared libstb, as everywhere in the program.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#elif defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#elif defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace thumbnail {

namespace {
void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  if (size > 0) out->insert(out->end(), bytes, bytes + size);
}
}  // namespace

std::vector<std::uint8_t> encode_bgra_to_jpeg(const std::uint8_t* bgra, int width, int height, int quality) {
  if (!bgra || width < 1 || height < 1) return {};
  // A JPEG side holds at most 65535 pixels; a kit's preview picture is far smaller than the pixel bound, so
  // a size past either is a kit's fault, refused before its pixels are read.
  if (width > kMaxJpegSide || height > kMaxJpegSide) return {};
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (pixels > kMaxJpegPixels) return {};
  std::vector<std::uint8_t> rgb;
  try {
    rgb.resize(pixels * 3);
  } catch (const std::bad_alloc&) {
    return {};
  }
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = bgra[i * 4 + 2];
    rgb[i * 3 + 1] = bgra[i * 4 + 1];
    rgb[i * 3 + 2] = bgra[i * 4];
  }
  std::vector<std::uint8_t> jpeg;
  if (!stbi_write_jpg_to_func(append, &jpeg, width, height, 3, rgb.data(), quality) || jpeg.empty()) return {};
  return jpeg;
}

}  // namespace thumbnail
