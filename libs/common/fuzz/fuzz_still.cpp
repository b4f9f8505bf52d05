// A still from outside (a grade's still, a theme's icon, a camera's preview) through the picture decoders
// the program reads it with, libjpeg-turbo and libpng, and the resampler after them, as the grade's
// previews shrink it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/pictures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pictures = common::pictures;
  // Decoding takes time in proportion to the pixels a header declares: the size limit itself is what a
  // picture above a quarter megapixel meets here.
  // Inputs of an odd length let the JPEG decoder shrink the picture in its transform, as thumbnails do.
  auto picture = pictures::decode(std::span<const std::uint8_t>(data, size), 1u << 18, size % 2 ? 64 : 0);
  if (!picture) return 0;
  if (picture->pixels.size() != static_cast<std::size_t>(picture->width) * picture->height * 4) __builtin_trap();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(picture->width) * picture->height * 3);
  for (std::size_t i = 0, o = 0; o < rgb.size(); i += 4, o += 3)
    for (std::size_t c = 0; c < 3; ++c) rgb[o + c] = picture->pixels[i + c];
  const int w = static_cast<int>(picture->width), h = static_cast<int>(picture->height);
  const int ow = w > 1 ? w / 2 : 1, oh = h > 1 ? h / 2 : 1;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(ow) * oh * 3);
  (void)pictures::resize(rgb.data(), w, h, 0, out.data(), ow, oh, 0, 3, -1, pictures::Filter::Triangle);
  return 0;
}
