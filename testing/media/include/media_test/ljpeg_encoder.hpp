// A lossless JPEG (SOF3) encoder for tests: one component, predictors 1 to 7, a point transform, and
// one or more Huffman tables (the decoder uses the last one written).
#pragma once

#include <cstdint>
#include <vector>

#include "media_test/bytes.hpp"

namespace mm_test::ljpeg {

// Code lengths of the 17 magnitude categories, as BITS counts and symbols in code order.
struct Table {
  std::uint8_t bits[16] = {};
  std::vector<std::uint8_t> symbols;
};
// Every category 5 bits long: all codes fit the decoder's 9-bit table.
inline Table short_table() {
  Table t;
  t.bits[4] = 17;
  for (int s = 0; s <= 16; ++s) t.symbols.push_back(static_cast<std::uint8_t>(s));
  return t;
}
// Categories 0 to 6 in 3 bits, 7 to 16 in 12 bits: the long codes take the slow path.
inline Table long_table() {
  Table t;
  t.bits[2] = 7;
  t.bits[11] = 10;
  for (int s = 0; s <= 16; ++s) t.symbols.push_back(static_cast<std::uint8_t>(s));
  return t;
}

struct Options {
  int precision = 16;
  int predictor = 1;
  int point_transform = 0;
  std::vector<Table> tables = {short_table()};  // written in one DHT segment each; the last one codes
  bool restart_zero = false;                     // a DRI segment with interval 0
};

class BitWriter {
 public:
  void put(std::uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
      cur_ = static_cast<std::uint8_t>(cur_ << 1 | ((bits >> i) & 1));
      if (++count_ == 8) flush_byte();
    }
  }
  Bytes finish() {
    if (count_) {
      while (count_) put(1, 1);  // pad with ones
    }
    return std::move(out_);
  }

 private:
  void flush_byte() {
    out_.push_back(cur_);
    if (cur_ == 0xFF) out_.push_back(0x00);
    cur_ = 0;
    count_ = 0;
  }
  Bytes out_;
  std::uint8_t cur_ = 0;
  int count_ = 0;
};

// `samples` are width x height values that fit `precision` bits after the point transform.
inline Bytes encode(const std::vector<std::uint16_t>& samples, std::uint16_t width, std::uint16_t height,
                    const Options& o = {}) {
  Bytes out{0xFF, 0xD8};
  put(out, cat({Bytes{0xFF, 0xC3}, be(11, 2), Bytes{static_cast<std::uint8_t>(o.precision)}, be(height, 2),
                be(width, 2), Bytes{1, 1, 0x11, 0}}));
  for (const auto& t : o.tables) {
    Bytes p{0x00};
    p.insert(p.end(), t.bits, t.bits + 16);
    put(p, t.symbols);
    put(out, cat({Bytes{0xFF, 0xC4}, be(p.size() + 2, 2), p}));
  }
  if (o.restart_zero) put(out, Bytes{0xFF, 0xDD, 0, 4, 0, 0});
  put(out, cat({Bytes{0xFF, 0xDA}, be(8, 2), Bytes{1, 1, 0x00, static_cast<std::uint8_t>(o.predictor), 0,
                                                   static_cast<std::uint8_t>(o.point_transform)}}));
  // Canonical codes of the coding table.
  const Table& t = o.tables.back();
  std::uint32_t code[17] = {}, len[17] = {};
  std::uint32_t c = 0;
  std::size_t k = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < t.bits[l - 1]; ++i) {
      code[t.symbols[k]] = c++;
      len[t.symbols[k]] = static_cast<std::uint32_t>(l);
      ++k;
    }
    c <<= 1;
  }
  const int P = o.precision, pt = o.point_transform;
  const std::int32_t mask = (1 << P) - 1;
  std::vector<std::int32_t> prev(width), cur(width);
  BitWriter w;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      std::int32_t v = samples[y * width + x] >> pt;
      std::int32_t pred;
      if (y == 0 && x == 0) pred = pt < P ? (1 << (P - pt - 1)) : 0;
      else if (y == 0) pred = cur[x - 1];
      else if (x == 0) pred = prev[0];
      else {
        std::int32_t ra = cur[x - 1], rb = prev[x], rc = prev[x - 1];
        switch (o.predictor) {
          case 1: pred = ra; break;
          case 2: pred = rb; break;
          case 3: pred = rc; break;
          case 4: pred = ra + rb - rc; break;
          case 5: pred = ra + ((rb - rc) >> 1); break;
          case 6: pred = rb + ((ra - rc) >> 1); break;
          default: pred = (ra + rb) >> 1; break;
        }
      }
      // The difference modulo 2^16, in -32767..32768.
      std::int32_t d = (v - pred) & 0xFFFF;
      if (d > 32768) d -= 65536;
      int cat_ = 0;
      if (d == 32768) cat_ = 16;
      else
        for (std::int32_t a = d < 0 ? -d : d; a; a >>= 1) ++cat_;
      w.put(code[cat_], static_cast<int>(len[cat_]));
      if (cat_ > 0 && cat_ < 16) w.put(static_cast<std::uint32_t>(d >= 0 ? d : d + (1 << cat_) - 1), cat_);
      cur[x] = v & mask;
    }
    std::swap(cur, prev);
  }
  put(out, w.finish());
  put(out, Bytes{0xFF, 0xD9});
  return out;
}

}  // namespace mm_test::ljpeg
