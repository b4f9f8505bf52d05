// Pictures for the decoders' tests and benchmark, made in code: JPEGs and PNGs whose header declares far
// more pixels than their data holds (written byte by byte), and real pictures encoded by Debian's
// libjpeg-turbo and libpng from a pattern of smooth shapes and fine grain, as a photograph has.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

// (libjpeg's header needs size_t and FILE declared before it.)
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace picture_fixtures {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Comment segments of zeros after the start marker, so that the file is `size` bytes long.
inline void pad_to(Bytes& b, std::size_t size) {
  if (b.size() + 4 > size) return;
  Bytes pad;
  std::size_t left = size - b.size();
  while (left >= 4) {
    const std::size_t n = std::min<std::size_t>(65533, left - 4);
    pad.insert(pad.end(), {0xFF, 0xFE});
    put16(pad, static_cast<unsigned>(n + 2));
    pad.insert(pad.end(), n, 0);
    left -= n + 4;
  }
  b.insert(b.begin() + 2, pad.begin(), pad.end());
}

// A YCbCr 4:2:0 JPEG of `width` x `height` whose frame (`sof`: 0xC2 progressive Huffman, 0xC9 sequential
// arithmetic, 0xCA progressive arithmetic) is followed by a first scan of all three components (or of
// luma alone) and a few bytes of data, padded to `size` bytes with comments.
inline Bytes declaring_jpeg(std::uint8_t sof, unsigned width, unsigned height, bool luma_scan, std::size_t size) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 64, 1);
  b.insert(b.end(), {0xFF, sof, 0x00, 0x11, 0x08});
  put16(b, height);
  put16(b, width);
  b.insert(b.end(), {0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00});
  if (sof == 0xC2) {  // a DC table of one code
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
    b.insert(b.end(), 15, 0);
    b.push_back(0);
  }
  const bool progressive = sof == 0xC2 || sof == 0xCA;
  if (luma_scan) {
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(progressive ? 0 : 63), 0x00});
  } else {
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00,
                       static_cast<std::uint8_t>(progressive ? 0 : 63), 0x00});
  }
  b.insert(b.end(), 16, 0);
  b.insert(b.end(), {0xFF, 0xD9});
  pad_to(b, size);
  return b;
}

// A progressive grey JPEG of `side` x `side` made of `scans` scans of its AC coefficients, each one
// end-of-band run after another over every block (`run` blocks each, 16,384 to 32,767), without a DC
// scan: a few hundred bytes a scan however many blocks it passes over.
inline Bytes end_of_band_jpeg(unsigned side, int scans, unsigned run) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 64, 1);
  b.insert(b.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08});
  put16(b, side);
  put16(b, side);
  b.insert(b.end(), {0x01, 0x01, 0x11, 0x00});
  // AC table 0: the one symbol 0xE0 (a run of 2^14 blocks and 14 more bits) as the code 0.
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01});
  b.insert(b.end(), 15, 0);
  b.push_back(0xE0);
  const std::uint64_t blocks = std::uint64_t{(side + 7) / 8} * ((side + 7) / 8);
  for (int s = 0; s < scans; ++s) {
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00});
    std::uint32_t bits = 0;
    int count = 0;
    auto put = [&](std::uint32_t v, int n) {
      bits = bits << n | v;
      count += n;
      while (count >= 8) {
        const auto byte = static_cast<std::uint8_t>(bits >> (count - 8));
        b.push_back(byte);
        if (byte == 0xFF) b.push_back(0);
        count -= 8;
        bits &= (1u << count) - 1;
      }
    };
    for (std::uint64_t left = blocks; left > 0;) {
      const std::uint64_t r = std::max<std::uint64_t>(16384, std::min<std::uint64_t>(run, left));
      put(0, 1);
      put(static_cast<std::uint32_t>(r - 16384), 14);
      left -= std::min(left, r);
    }
    if (count) put((1u << (8 - count)) - 1, 8 - count);
  }
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

inline void png_chunk(Bytes& b, const char* type, const Bytes& data) {
  put32(b, static_cast<std::uint32_t>(data.size()));
  const std::size_t at = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  put32(b, static_cast<std::uint32_t>(crc32(0, b.data() + at, static_cast<uInt>(b.size() - at))));
}

// Raw deflate of `n` zeros (at most a mebibyte), flushed to a byte boundary (`last`: ending the stream).
inline Bytes deflate_zeros(std::uint32_t n, bool last) {
  constexpr std::uint32_t kMost = 1 << 20;
  z_stream z{};
  if (n > kMost || deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2");
  static const Bytes zeros(kMost, 0);
  Bytes out(n / 64 + 1024);
  z.next_in = const_cast<Bytef*>(zeros.data());
  z.avail_in = n;
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  if (status != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw std::runtime_error("deflate");
  deflateEnd(&z);
  return Bytes(out.begin(), out.end() - static_cast<std::ptrdiff_t>(z.avail_out));
}

// An 8-bit PNG of `width` x `height` (colour type `colour`: 0 grey, 2 RGB, 6 RGBA) of zeros, compressed
// as far as deflate goes: one block of a mebibyte of zeros, which needs no earlier data, again and
// again, then the rest, so that even a picture of gigabytes is made at once.
inline Bytes zeros_png(std::uint32_t width, std::uint32_t height, int colour, bool interlaced) {
  const std::uint64_t channels = colour == 2 ? 3 : colour == 6 ? 4 : 1;
  Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, static_cast<std::uint8_t>(colour), 0, 0, static_cast<std::uint8_t>(interlaced)});
  png_chunk(b, "IHDR", header);
  std::uint64_t raw = 0;
  const std::uint64_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  const std::uint64_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const std::uint64_t sx = interlaced ? x0[pass] : 0, sy = interlaced ? y0[pass] : 0;
    const std::uint64_t stx = interlaced ? dx[pass] : 1, sty = interlaced ? dy[pass] : 1;
    const std::uint64_t columns = width > sx ? (width - sx + stx - 1) / stx : 0;
    const std::uint64_t rows = height > sy ? (height - sy + sty - 1) / sty : 0;
    if (columns && rows) raw += rows * (1 + columns * channels);
  }
  constexpr std::uint64_t kBlock = 1 << 20;
  const Bytes block = deflate_zeros(kBlock, false), rest = deflate_zeros(static_cast<std::uint32_t>(raw % kBlock), true);
  Bytes data{0x78, 0xDA};
  for (std::uint64_t i = 0; i < raw / kBlock; ++i) data.insert(data.end(), block.begin(), block.end());
  data.insert(data.end(), rest.begin(), rest.end());
  // Adler-32 of zeros: its sum of bytes stays 1, its sum of sums grows by 1 a byte.
  put32(data, static_cast<std::uint32_t>(raw % 65521) << 16 | 1);
  for (std::size_t at = 0; at < data.size(); at += 1 << 20)
    png_chunk(b, "IDAT", Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + (1 << 20)))));
  png_chunk(b, "IEND", {});
  return b;
}

// The PNG with the size in its header replaced (its checksum made again).
inline Bytes resized_png(Bytes png, std::uint32_t width, std::uint32_t height) {
  Bytes size;
  put32(size, width);
  put32(size, height);
  std::copy(size.begin(), size.end(), png.begin() + 16);
  const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17));
  Bytes sum;
  put32(sum, crc);
  std::copy(sum.begin(), sum.end(), png.begin() + 29);
  return png;
}

// A pixel of the pattern: soft gradients and rings, a little grain; `channels` samples (1 grey, 2 grey
// and alpha, 3 RGB, 4 RGBA, the alpha a ramp across the picture).
inline void pattern_row(std::uint32_t y, std::uint32_t width, std::uint32_t height, int channels, std::uint8_t* row) {
  std::uint32_t seed = y * 2654435761u + 12345u;
  for (std::uint32_t x = 0; x < width; ++x) {
    seed = seed * 1664525u + 1013904223u;
    const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
    const double ring = 0.5 + 0.5 * std::sin(30.0 * std::hypot(u - 0.4, v - 0.6));
    const int grain = static_cast<int>(seed >> 28) - 8;
    auto sample = [&](double value) {
      return static_cast<std::uint8_t>(std::clamp(static_cast<int>(value * 235.0) + 10 + grain, 0, 255));
    };
    std::uint8_t* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
    if (channels <= 2) {
      p[0] = sample(0.6 * ring + 0.4 * u);
      if (channels == 2) p[1] = static_cast<std::uint8_t>(255 * x / std::max(1u, width - 1));
      continue;
    }
    p[0] = sample(0.7 * ring + 0.3 * u);
    p[1] = sample(0.5 * (1 - ring) + 0.5 * v);
    p[2] = sample(0.3 + 0.4 * u * v);
    if (channels == 4) p[3] = static_cast<std::uint8_t>(255 * x / std::max(1u, width - 1));
  }
}

struct JpegOptions {
  int components = 3;  // 1 grey, 3 YCbCr (4:2:0)
  bool progressive = false, arithmetic = false;
  int quality = 90;
  bool flat = false;  // one colour instead of the pattern
};

// A JPEG encoded by libjpeg-turbo (its standard progression where progressive; with arithmetic coding,
// the DC scan and one scan of each component's AC coefficients, without refinement).
inline Bytes encode_jpeg(std::uint32_t width, std::uint32_t height, const JpegOptions& o) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = o.components;
  c.in_color_space = o.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  c.arith_code = o.arithmetic ? TRUE : FALSE;
  jpeg_scan_info script[4];
  if (o.progressive && o.arithmetic) {
    script[0] = {c.num_components, {0, 1, 2, 0}, 0, 0, 0, 0};
    for (int i = 0; i < c.num_components; ++i) script[i + 1] = {1, {i, 0, 0, 0}, 1, 63, 0, 0};
    c.scan_info = script;
    c.num_scans = 1 + c.num_components;
  } else if (o.progressive) {
    jpeg_simple_progression(&c);
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(o.components), 128);
  for (std::uint32_t x = 0; o.flat && o.components == 3 && x < width; ++x) row[x * 3] = 90;
  while (c.next_scanline < height) {
    if (!o.flat) pattern_row(c.next_scanline, width, height, o.components, row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// A PNG encoded by libpng of the pattern (colour type `colour`: PNG_COLOR_TYPE_GRAY, _GRAY_ALPHA, _RGB,
// _RGB_ALPHA), Adam7-interlaced or not, at zlib's `level`.
inline Bytes encode_png(std::uint32_t width, std::uint32_t height, int colour, bool interlaced, int level = 6) {
  const int channels = colour == PNG_COLOR_TYPE_GRAY ? 1 : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : colour == PNG_COLOR_TYPE_RGB ? 3 : 4;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, colour, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels));
  if (interlaced) {
    // libpng takes every row in each pass.
    std::vector<std::uint8_t> picture(row.size() * height);
    for (std::uint32_t y = 0; y < height; ++y) pattern_row(y, width, height, channels, picture.data() + y * row.size());
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = picture.data() + y * row.size();
    png_write_image(png, rows.data());
  } else {
    for (std::uint32_t y = 0; y < height; ++y) {
      pattern_row(y, width, height, channels, row.data());
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace picture_fixtures
