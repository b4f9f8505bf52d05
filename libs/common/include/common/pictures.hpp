// Pictures that come from outside (camera previews, embedded thumbnails, stills, icons), decoded by
// Debian's libjpeg-turbo and libpng, which are made for hostile input, and resized by stb's resampler.
// Every decoder reads the picture's size first and refuses one above `max_pixels` before it allocates
// any pixel; a picture cut short, or whose tables or chunks run past the data, is refused with the
// decoder's reason. Nothing here ends the process or throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace common::pictures {

// 8-bit RGBA, 4 bytes a pixel, rows top to bottom without gaps.
struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// By the first bytes: a JPEG's start marker and the next marker's 0xFF; PNG's signature.
bool is_jpeg(std::span<const std::uint8_t> bytes);
bool is_png(std::span<const std::uint8_t> bytes);

// The width and height a PNG's header declares (none when the bytes are no PNG or its header is cut short).
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> bytes);

// Decodes a JPEG (baseline, progressive, arithmetic; grey, YCbCr, RGB, CMYK and YCCK) with libjpeg-turbo,
// or a PNG with libpng (its samples as stored, no gamma applied), into RGBA. The error is the decoder's
// text. With `at_least`, the picture may come shrunk as long as its longer side stays at least that
// long: a JPEG by 2, 4 or 8 in its transform (far quicker than decoding every pixel), a PNG by a whole
// factor as its rows are read (each pixel the mean of its block), so that its full size is never held.
// What decoding holds and does follows the file's data, not only the size it declares, each refusal
// with its reason: a JPEG of several scans (progressive, or one scan a component), which libjpeg holds
// whole whatever the scale, where that would take more than 64 MiB and 256 bytes a byte of the file; one
// whose scans would pass over more blocks than 16 Mi and 64 a byte of the file; a PNG whose rows
// inflate to more than 160 MiB and 64 bytes a byte of the file.
Expected<Rgba, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                        std::uint32_t at_least = 0);
Expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                       std::uint32_t at_least = 0);
// A JPEG or a PNG, known by its content; anything else is refused as such.
Expected<Rgba, std::string> decode(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                   std::uint32_t at_least = 0);

// Resizes 8-bit pixels of `channels` bytes (1 to 4; `alpha` the index of the alpha channel, or -1) with
// stb's resampler, edges clamped, in the pixels' own (not linearised) values. Strides of 0 are packed rows.
// `Triangle` is the bilinear filter; `Default` stb's choice (Catmull-Rom up, Mitchell down). False when
// the sizes are unusable.
enum class Filter { Triangle, Default };
bool resize(const std::uint8_t* in, int width, int height, int in_stride, std::uint8_t* out, int out_width,
            int out_height, int out_stride, int channels, int alpha, Filter filter);

}  // namespace common::pictures
