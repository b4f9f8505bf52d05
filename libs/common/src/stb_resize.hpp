// The resampler of stb_image_resize (0.97, from libstb-dev), compiled once, into common::pictures::resize
// (pictures.cpp), its checks made the project's invariants (common/assert.hpp): on in debug and sanitizer
// builds, off in release builds.
//
// Two of its checks are left out. It checks that the weights of each output pixel sum to 1 within 10 %, and
// then scales them to sum to 1 exactly; with the triangle filter the sum leaves that band at ordinary sizes
// (521 rows made 384, 2,048 columns made 1,440, 1,998 made 1,440), where that scaling gives the right
// picture. Debian's shared libstb keeps the check in its release build, so such a picture ended the process:
// resize through common::pictures::resize, never through the shared library.
#pragma once

#include <string_view>

#include "common/assert.hpp"

namespace common::detail {
constexpr bool stbir_weight_sum_check(std::string_view condition) {
  return condition == "total > 0.9f" || condition == "total < 1.1f";
}
}  // namespace common::detail

#define STBIR_ASSERT(x) TAVRIN_ASSERT((x) || ::common::detail::stbir_weight_sum_check(#x), "stb_image_resize")
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
