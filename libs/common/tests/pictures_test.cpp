// The picture decoders against files whose header declares more than their data holds (refused with
// why, before the memory is taken), and real pictures, progressive, arithmetic-coded and interlaced,
// which still decode, whole and shrunk for a thumbnail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/pictures.hpp"
#include "support/picture_fixtures.hpp"

namespace pictures_test {

namespace {

namespace pictures = common::pictures;
namespace fx = picture_fixtures;

constexpr std::uint64_t kMaxPixels = 250'000'000;

TEST(PictureBounds, AFileDeclaringMoreThanItsDataHoldsIsRefusedWithWhy) {
  struct Case {
    const char* what;
    fx::Bytes bytes;
    const char* why;
  };
  const Case cases[] = {
      {"progressive JPEG of 8000 x 8000 in 20 KB", fx::declaring_jpeg(0xC2, 8000, 8000, false, 20'000),
       "the progressive JPEG declares 8000 x 8000 pixels, more than its 20 KB of data can hold: decoding it would "
       "hold 192 MB, the bound for its size being 73 MB"},
      {"arithmetic-coded progressive JPEG of 15000 x 15000 in 56 KB", fx::declaring_jpeg(0xCA, 15000, 15000, false, 56'000),
       "the progressive JPEG declares 15000 x 15000 pixels, more than its 56 KB of data can hold"},
      {"arithmetic-coded JPEG of a scan a component", fx::declaring_jpeg(0xC9, 8000, 8000, true, 20'000),
       "the multi-scan JPEG declares 8000 x 8000 pixels"},
      // 262,144 blocks a scan: within the bound of memory, but 300 scans pass over more blocks than
      // 11 KB of data may ask.
      {"progressive JPEG of 300 scans of end-of-band runs", fx::end_of_band_jpeg(4096, 300, 32767),
       "the JPEG's scans over 4096 x 4096 pixels take more work than its 11 KB of data can hold"},
      {"PNG of zeros of 8000 x 8000", fx::zeros_png(8000, 8000, 2, false),
       "the PNG declares 8000 x 8000 pixels, more than its 190 KB of data can hold: its rows inflate to 193 MB, the bound for its size being 180 MB"},
      {"interlaced PNG of zeros of 8000 x 8000", fx::zeros_png(8000, 8000, 2, true),
       "the PNG declares 8000 x 8000 pixels, more than its"},
      {"PNG of 15000 x 15000 in a few hundred bytes", fx::resized_png(fx::zeros_png(64, 64, 2, false), 15000, 15000),
       "the picture's data is too short for its size"},
  };
  for (const auto& c : cases) {
    for (std::uint32_t at_least : {0u, 384u}) {
      SCOPED_TRACE(std::string(c.what) + (at_least ? ", shrunk" : ", whole"));
      const auto decoded = pictures::decode(c.bytes, kMaxPixels, at_least);
      ASSERT_FALSE(decoded) << decoded->width << " x " << decoded->height;
      EXPECT_NE(decoded.error().find(c.why), std::string::npos) << decoded.error();
    }
  }
}

// The mean of a block of the whole picture, its colours weighted by alpha, as the shrunk picture holds it.
std::array<int, 4> block_mean(const pictures::Rgba& whole, std::uint32_t x0, std::uint32_t y0, std::uint32_t factor) {
  std::uint64_t sums[4] = {}, n = 0;
  for (std::uint32_t y = y0; y < std::min(whole.height, y0 + factor); ++y)
    for (std::uint32_t x = x0; x < std::min(whole.width, x0 + factor); ++x, ++n) {
      const std::uint8_t* p = whole.pixels.data() + (static_cast<std::size_t>(y) * whole.width + x) * 4;
      for (int c = 0; c < 3; ++c) sums[c] += std::uint64_t{p[c]} * p[3];
      sums[3] += p[3];
    }
  auto mean = [](std::uint64_t sum, std::uint64_t count) { return count ? static_cast<int>((sum + count / 2) / count) : 0; };
  return {mean(sums[0], sums[3]), mean(sums[1], sums[3]), mean(sums[2], sums[3]), mean(sums[3], n)};
}

// Real JPEGs of several scans, one larger than a camera's 20 megapixels takes in coefficients, still
// decode, whole and in the transform's shrink.
TEST(PictureBounds, RealProgressiveAndArithmeticJpegsDecode) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    fx::JpegOptions options;
    std::uint32_t shrunk_width;
  };
  const Case cases[] = {
      {"progressive of 6 megapixels", 3000, 2000, {.progressive = true}, 750},
      {"arithmetic-coded progressive", 1600, 1200, {.progressive = true, .arithmetic = true}, 400},
      {"arithmetic-coded grey", 1024, 768, {.components = 1, .arithmetic = true}, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = fx::encode_jpeg(c.width, c.height, c.options);
    const auto whole = pictures::decode(bytes, kMaxPixels);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->width, c.width);
    EXPECT_EQ(whole->height, c.height);
    const auto shrunk = pictures::decode(bytes, kMaxPixels, 384);
    ASSERT_TRUE(shrunk) << shrunk.error();
    EXPECT_EQ(shrunk->width, c.shrunk_width);
    // The shrunk picture is the whole one's: a block's mean within what the transforms round.
    const std::uint32_t factor = c.width / c.shrunk_width;
    for (std::uint32_t y : {0u, shrunk->height / 2, shrunk->height - 1})
      for (std::uint32_t x : {0u, shrunk->width / 3, shrunk->width - 1}) {
        const auto want = block_mean(*whole, x * factor, y * factor, factor);
        const std::uint8_t* got = shrunk->pixels.data() + (static_cast<std::size_t>(y) * shrunk->width + x) * 4;
        for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], want[static_cast<std::size_t>(ch)], 12) << x << "," << y << " " << ch;
      }
  }
}

// A PNG shrunk for a thumbnail as its rows come is the mean of the whole picture's blocks, its colours
// weighted by alpha, for each kind of pixel, interlaced (whose passes' pixels land each in its block)
// or not; a large PNG of zeros comes shrunk, black.
TEST(PictureBounds, PngsShrinkAsTheirRowsComeInterlacedOrNot) {
  for (int colour : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA}) {
    std::vector<std::uint8_t> shrunk_pixels[2];
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE("colour type " + std::to_string(colour) + (interlaced ? ", interlaced" : ""));
      // 1003 x 701: blocks of 10 (the longer side over 100) cut short at the right and bottom edges.
      const auto bytes = fx::encode_png(1003, 701, colour, interlaced);
      const auto whole = pictures::decode(bytes, kMaxPixels);
      ASSERT_TRUE(whole) << whole.error();
      ASSERT_EQ(whole->width, 1003u);
      const auto shrunk = pictures::decode(bytes, kMaxPixels, 100);
      ASSERT_TRUE(shrunk) << shrunk.error();
      ASSERT_EQ(shrunk->width, 101u);
      ASSERT_EQ(shrunk->height, 71u);
      int wrong = 0;
      for (std::uint32_t y = 0; y < shrunk->height; ++y)
        for (std::uint32_t x = 0; x < shrunk->width; ++x) {
          const auto want = block_mean(*whole, x * 10, y * 10, 10);
          const std::uint8_t* got = shrunk->pixels.data() + (static_cast<std::size_t>(y) * shrunk->width + x) * 4;
          for (int ch = 0; ch < 4; ++ch) wrong += got[ch] != want[static_cast<std::size_t>(ch)];
        }
      EXPECT_EQ(wrong, 0);
      shrunk_pixels[interlaced] = shrunk->pixels;
    }
    EXPECT_TRUE(shrunk_pixels[0] == shrunk_pixels[1]) << "colour type " << colour;
  }
  const auto zeros = pictures::decode(fx::zeros_png(6000, 4000, 2, false), kMaxPixels, 384);
  ASSERT_TRUE(zeros) << zeros.error();
  EXPECT_EQ(zeros->width, 400u);
  EXPECT_EQ(zeros->height, 267u);
  for (std::size_t i = 0; i < zeros->pixels.size(); i += 4)
    ASSERT_TRUE(zeros->pixels[i] == 0 && zeros->pixels[i + 1] == 0 && zeros->pixels[i + 2] == 0 && zeros->pixels[i + 3] == 255) << i;
}

}  // namespace

}  // namespace pictures_test
