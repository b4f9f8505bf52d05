// The layer over Sony's RAW development library: loads it by path (its owner, the kits, keeps it), develops one X-OCN frame at half size and
// encodes it as JPEG.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sony_raw {

// The library loaded from one path, closed when its last holder lets it go.
class Library;
// Null when the library does not load.
std::shared_ptr<const Library> load_library(const std::string& path);

// JPEG bytes of the developed frame; empty on any failure (a library that does not load or lacks entry points,
// odd or zero sides, a plane size beyond 32 bits, a failing step, no memory). `library` is asked for the library
// only once the sides are found acceptable: a frame it cannot take never loads it.
std::vector<std::uint8_t> decode_xocn_thumbnail(const std::function<std::shared_ptr<const Library>()>& library,
                                                std::span<const std::uint8_t> frame, std::uint32_t width,
                                                std::uint32_t height);

// The developed planes as BGRA at (width/2) × (height/2): red and blue one sample a pixel, green two side by side.
std::vector<std::uint8_t> planes_to_bgra(const std::uint16_t* red, const std::uint16_t* green,
                                         const std::uint16_t* blue, std::uint32_t width, std::uint32_t height);
// One 16-bit sample as 8 bits: 512 and below black, 6080 and above white, gamma 1/2.2 between.
std::uint8_t sample_to_8bit(double value);

}  // namespace sony_raw
