#include "tavrin/grade/image.hpp"
#include "common/result.hpp"
#include "common/stb_resize.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>
#include <vector>

namespace tavrin_app_lib::grade::image {

common::Expected<void, std::string> downscale_jpg(const std::filesystem::path& source,
                                               const std::filesystem::path& destination, std::uint32_t bound) {
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load(source.c_str(), &w, &h, &channels, 3),
                                                         stbi_image_free);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return std::unexpected(std::string(why ? why : "cannot decode image"));
  }
  const unsigned char* out = pixels.get();
  int ow = w, oh = h;
  std::vector<unsigned char> resized;
  if (bound > 0 && static_cast<std::uint32_t>(std::max(w, h)) > bound) {
    double scale = static_cast<double>(bound) / std::max(w, h);
    ow = std::max(1, static_cast<int>(std::lround(w * scale)));
    oh = std::max(1, static_cast<int>(std::lround(h * scale)));
    ow = std::min<int>(ow, static_cast<int>(bound));
    oh = std::min<int>(oh, static_cast<int>(bound));
    resized.resize(static_cast<std::size_t>(ow) * oh * 3);
    if (!stbir_resize_uint8_generic(pixels.get(), w, h, 0, resized.data(), ow, oh, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                                    STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr))
      return std::unexpected(std::string("resize failed"));
    out = resized.data();
  }
  if (destination.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (!stbi_write_jpg(destination.c_str(), ow, oh, 3, out, 75))
    return std::unexpected(std::string("cannot write JPEG ") + destination.string());
  return {};
}

}  // namespace tavrin_app_lib::grade::image
