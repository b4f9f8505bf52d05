// PNG through libpng's reader. Its errors end the decoding through the error callback's longjmp back to
// `run`: only libpng's own frames and the callbacks below lie between, and the state the jump must keep
// lives in `Job`, outside the frame that calls setjmp. The samples are taken as the file stores them
// (no gamma applied, as FFmpeg and browsers without colour management show them), brought to 8-bit RGBA.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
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
  std::uint32_t at_least = 0;
  Rgba* out = nullptr;
  std::vector<std::uint8_t>* row = nullptr;
  std::vector<std::uint64_t>* sums = nullptr;
};

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(Job& job, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(job.message, sizeof job.message, format, args);
  va_end(args);
  std::longjmp(job.jump, 1);
}

void on_error(png_structp png, png_const_charp text) {
  fail(*static_cast<Job*>(png_get_error_ptr(png)), "%s", text ? text : "cannot decode the PNG picture");
}

// Warnings (a damaged ancillary chunk, which libpng leaves out) are kept quiet.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, std::size_t length) {
  Job& job = *static_cast<Job*>(png_get_io_ptr(png));
  if (length > job.bytes.size() - job.at) fail(job, "the picture is cut short");
  std::copy_n(job.bytes.data() + job.at, length, data);
  job.at += length;
}

// The bytes of rows a picture may inflate: a base any picture may take (a 40-megapixel RGBA picture's
// rows, half a second of work) and so much more for each byte of the file. A photograph inflates to
// two or three times its file, a drawing's flat areas to tens of times.
constexpr std::uint64_t kBaseInflated = 160ull << 20;
constexpr std::uint64_t kInflatedPerByte = 64;

// Adam7's seven passes: the first column and row of each and the steps between its pixels.
constexpr std::uint64_t kPassX[7] = {0, 4, 0, 2, 0, 1, 0}, kPassY[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr std::uint64_t kPassDx[7] = {8, 8, 4, 4, 2, 2, 1}, kPassDy[7] = {8, 8, 8, 4, 4, 2, 2};

std::uint64_t pass_span(std::uint64_t size, std::uint64_t start, std::uint64_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// A picture shrunk by `factor` on both sides while its rows are read: each pixel of the result is the
// mean of a block of factor x factor (fewer at the right and bottom edges), its colours weighted by
// their alpha, so that only the sums of the result's pixels are held, never the picture's rows.
struct Shrink {
  std::uint64_t factor = 1, width = 0, height = 0;  // the picture's
  std::uint64_t out_width = 0, out_height = 0;
  std::uint64_t* sums = nullptr;  // 4 a pixel of the result: red, green, blue (times alpha), alpha

  void add(int channels, const std::uint8_t* p, std::uint64_t y, std::uint64_t x, std::uint64_t dx, std::uint64_t n) const {
    switch (channels) {
      case 1: return add<1>(p, y, x, dx, n);
      case 2: return add<2>(p, y, x, dx, n);
      case 3: return add<3>(p, y, x, dx, n);
      default: return add<4>(p, y, x, dx, n);
    }
  }

  // `n` pixels side by side in `p` of `C` samples (grey, grey and alpha, RGB, RGBA) of row `y`, the first
  // at column `x` of the picture and the next each `dx` further (the pixels of one of Adam7's passes).
  template <int C>
  void add(const std::uint8_t* p, std::uint64_t y, std::uint64_t x, std::uint64_t dx, std::uint64_t n) const {
    std::uint64_t* line = sums + y / factor * out_width * 4;
    while (n > 0) {
      const std::uint64_t block = x / factor;
      const std::uint64_t count = std::min(n, ((block + 1) * factor - x + dx - 1) / dx);
      std::uint64_t r = 0, g = 0, b = 0, a = 0;
      for (std::uint64_t i = 0; i < count; ++i, p += C) {
        if constexpr (C == 1) {
          r += p[0];
        } else if constexpr (C == 2) {
          r += std::uint64_t{p[0]} * p[1], a += p[1];
        } else if constexpr (C == 3) {
          r += p[0], g += p[1], b += p[2];
        } else {
          r += std::uint64_t{p[0]} * p[3], g += std::uint64_t{p[1]} * p[3], b += std::uint64_t{p[2]} * p[3], a += p[3];
        }
      }
      std::uint64_t* s = line + block * 4;
      s[0] += r, s[1] += g, s[2] += b, s[3] += a;
      x += count * dx;
      n -= count;
    }
  }

  // The means into 8-bit RGBA; `channels` says which sums were weighted by alpha.
  void finish(int channels, std::uint8_t* out) const {
    for (std::uint64_t oy = 0; oy < out_height; ++oy) {
      const std::uint64_t rows = std::min(factor, height - oy * factor);
      for (std::uint64_t ox = 0; ox < out_width; ++ox, out += 4) {
        const std::uint64_t n = rows * std::min(factor, width - ox * factor);
        const std::uint64_t* s = sums + (oy * out_width + ox) * 4;
        auto mean = [](std::uint64_t sum, std::uint64_t count) {
          return count ? static_cast<std::uint8_t>((sum + count / 2) / count) : std::uint8_t{0};
        };
        const bool alpha = channels == 2 || channels == 4;
        const std::uint64_t weight = alpha ? s[3] : n;
        const std::uint8_t r = mean(s[0], weight);
        out[0] = r;
        out[1] = channels <= 2 ? r : mean(s[1], weight);
        out[2] = channels <= 2 ? r : mean(s[2], weight);
        out[3] = alpha ? mean(s[3], n) : 255;
      }
    }
  }
};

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
  // Inflating is most of the work, a few milliseconds a megabyte, whatever is kept of the rows: the
  // rows' bytes (each pass's where interlaced) are bounded by what the file's data may ask.
  const bool interlaced = png_get_interlace_type(job.png, job.info) == PNG_INTERLACE_ADAM7;
  std::uint64_t inflated = 0;
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const std::uint64_t columns = interlaced ? pass_span(w, kPassX[pass], kPassDx[pass]) : w;
    const std::uint64_t rows = interlaced ? pass_span(h, kPassY[pass], kPassDy[pass]) : h;
    if (columns > 0) inflated += rows * (1 + (columns * samples * static_cast<std::uint64_t>(depth) + 7) / 8);
  }
  const std::uint64_t size = job.bytes.size(), bound = kBaseInflated + kInflatedPerByte * size;
  if (inflated > bound)
    fail(job,
         "the PNG declares %llu x %llu pixels, more than its %llu KB of data can hold: its rows inflate to %llu MB, "
         "the bound for its size being %llu MB",
         static_cast<unsigned long long>(w), static_cast<unsigned long long>(h), static_cast<unsigned long long>((size + 999) / 1000),
         static_cast<unsigned long long>((inflated + 999'999) / 1'000'000),
         static_cast<unsigned long long>((bound + 999'999) / 1'000'000));
  const bool transparency = png_get_valid(job.png, job.info, PNG_INFO_tRNS) != 0;
  png_set_expand(job.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  if (depth == 16) png_set_strip_16(job.png);
  // A thumbnail's picture is shrunk by a whole factor as its rows come (its longer side still at least
  // `at_least`) where the sums of the result take less memory than the picture would: the pixels, grey
  // or colour, with alpha or without, as the file stores them, each row into the sums, so that the cost
  // is the sums' and one row's, an interlaced picture's included (its passes' pixels go each to its block).
  const std::uint64_t longer = std::max(w, h);
  Shrink shrink;
  if (job.at_least > 0 && longer / job.at_least >= 2) {
    shrink.factor = longer / job.at_least;
    shrink.width = w, shrink.height = h;
    shrink.out_width = (w + shrink.factor - 1) / shrink.factor;
    shrink.out_height = (h + shrink.factor - 1) / shrink.factor;
    if (shrink.out_width * shrink.out_height * 4 * sizeof(std::uint64_t) >= w * h * 4) shrink.factor = 1;
  }
  if (shrink.factor > 1) {
    png_read_update_info(job.png, job.info);
    const int channels = png_get_channels(job.png, job.info);
    const std::size_t row_bytes = png_get_rowbytes(job.png, job.info);
    if (channels < 1 || channels > 4 || row_bytes != w * static_cast<std::uint64_t>(channels))
      fail(job, "the decoder's output is not 8-bit samples");
    bool allocated = true;
    try {
      job.row->resize(row_bytes);
      job.sums->assign(static_cast<std::size_t>(shrink.out_width * shrink.out_height * 4), 0);
      job.out->pixels.resize(static_cast<std::size_t>(shrink.out_width * shrink.out_height * 4));
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
    if (!allocated) fail(job, "not enough memory for the picture");
    shrink.sums = job.sums->data();
    // Without libpng's interlace handling, each pass comes as rows of its own pixels, the passes
    // without a pixel left out.
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
      const std::uint64_t x0 = interlaced ? kPassX[pass] : 0, dx = interlaced ? kPassDx[pass] : 1;
      const std::uint64_t y0 = interlaced ? kPassY[pass] : 0, dy = interlaced ? kPassDy[pass] : 1;
      const std::uint64_t columns = pass_span(w, x0, dx), rows = pass_span(h, y0, dy);
      if (columns == 0 || rows == 0) continue;
      for (std::uint64_t r = 0; r < rows; ++r) {
        png_read_row(job.png, job.row->data(), nullptr);
        shrink.add(channels, job.row->data(), y0 + r * dy, x0, dx, columns);
      }
    }
    shrink.finish(channels, job.out->pixels.data());
    job.out->width = static_cast<std::uint32_t>(shrink.out_width);
    job.out->height = static_cast<std::uint32_t>(shrink.out_height);
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    return true;
  }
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

Expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                       std::uint32_t at_least) {
  if (!is_png(bytes)) return std::unexpected(std::string("not a PNG picture"));
  Rgba out;
  std::vector<std::uint8_t> row;
  std::vector<std::uint64_t> sums;
  auto job = std::make_unique<png_reader::Job>();
  job->bytes = bytes;
  job->max_pixels = max_pixels;
  job->at_least = at_least;
  job->out = &out;
  job->row = &row;
  job->sums = &sums;
  if (!png_reader::run(*job)) return std::unexpected(std::string(job->message[0] ? job->message : "cannot decode the PNG picture"));
  return out;
}

}  // namespace common::pictures
