// Preview pictures of captured grades.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include "common/result.hpp"

namespace tavrin_app_lib::grade::image {

// Decodes `source` (a JPEG or a PNG, by its content: libjpeg-turbo and libpng), shrinks it to fit a
// bound × bound square (never enlarges; triangle filter), and writes it as an 8-bit RGB JPEG at
// `destination` (parent folders created; through a temporary file and a rename). The error is the
// codec's or the system's text.
common::Expected<void, std::string> downscale_jpg(const std::filesystem::path& source,
                                               const std::filesystem::path& destination, std::uint32_t bound);

}  // namespace tavrin_app_lib::grade::image
