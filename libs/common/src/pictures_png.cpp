// PNG through libpng's reader. Its errors end the decoding through the error callback's longjmp back to
// `run`: only libpng's own frames and the callbacks below lie between, and the state the jump must keep
// lives in `Job`, outside the frame that calls setjmp. The samples are taken as the file stores them
// (no gamma applied, as FFmpeg and browsers without colour management show them), brought to 8-bit RGBA.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>

#include "common/pictures.hpp"

namespace common::pictures {

namespace png_reader {

struct Job {
  std::jmp_buf jump{};
  char message[200] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::uint64_t max_pixels = 0;
  Rgba* out = nullptr;
};

[[noreturn]] void fail(Job& job, const char* text) {
  std::snprintf(job.message, sizeof job.message, "%s", text);
  std::longjmp(job.jump, 1);
}

void on_error(png_structp png, png_const_charp text) {
  fail(*static_cast<Job*>(png_get_error_ptr(png)), text ? text : "cannot decode the PNG picture");
}

// Warnings (a damaged ancillary chunk, which libpng leaves out) are kept quiet.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, std::size_t length) {
  Job& job = *static_cast<Job*>(png_get_io_ptr(png));
  if (length > job.bytes.size() - job.at) fail(job, "the picture is cut short");
  std::copy_n(job.bytes.data() + job.at, length, data);
  job.at += length;
}

bool run(Job& job) {
  if (setjmp(job.jump)) {
    if (job.png) png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
    return false;
  }
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
  if (!job.png) fail(job, "cannot make libpng's reader");
  job.info = png_create_info_struct(job.png);
  if (!job.info) fail(job, "cannot make libpng's reader");
  png_set_read_fn(job.png, &job, on_read);
  png_read_info(job.png, job.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(job.png, job.info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  const std::uint64_t w = width, h = height;
  if (w == 0 || h == 0 || w * h > job.max_pixels) fail(job, "the picture is larger than the size limit");
  // Deflate makes at most 1,032 bytes of one: data that could not hold the rows the header declares is
  // refused before their buffer is made.
  const std::uint64_t samples = colour == PNG_COLOR_TYPE_RGB ? 3 : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                : colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 1;
  const std::uint64_t row_bytes = 1 + (w * samples * static_cast<std::uint64_t>(depth) + 7) / 8;
  if (h * row_bytes / 1032 > job.bytes.size()) fail(job, "the picture's data is too short for its size");
  const bool transparency = png_get_valid(job.png, job.info, PNG_INFO_tRNS) != 0;
  png_set_expand(job.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  if (depth == 16) png_set_strip_16(job.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(job.png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !transparency) png_set_filler(job.png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(job.png);
  png_read_update_info(job.png, job.info);
  const std::size_t stride = static_cast<std::size_t>(w * 4);
  if (png_get_rowbytes(job.png, job.info) != stride) fail(job, "the decoder's output is not 8-bit RGBA");
  bool allocated = true;
  try {
    job.out->pixels.resize(stride * static_cast<std::size_t>(h));
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) fail(job, "not enough memory for the picture");
  for (int pass = 0; pass < passes; ++pass)
    for (std::size_t y = 0; y < h; ++y) png_read_row(job.png, job.out->pixels.data() + y * stride, nullptr);
  job.out->width = static_cast<std::uint32_t>(w);
  job.out->height = static_cast<std::uint32_t>(h);
  // What follows the last row (the chunks after the data, the end) is not read.
  png_destroy_read_struct(&job.png, &job.info, nullptr);
  return true;
}

}  // namespace png_reader

Expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (!is_png(bytes)) return std::unexpected(std::string("not a PNG picture"));
  Rgba out;
  auto job = std::make_unique<png_reader::Job>();
  job->bytes = bytes;
  job->max_pixels = max_pixels;
  job->out = &out;
  if (!png_reader::run(*job)) return std::unexpected(std::string(job->message[0] ? job->message : "cannot decode the PNG picture"));
  return out;
}

}  // namespace common::pictures
