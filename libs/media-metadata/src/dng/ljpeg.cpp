/*
 * Decodes a lossless JPEG frame of one component into 16-bit samples. The decoder walks the marker
 * segments from SOI, gathering the frame size and the Huffman table, until SOS starts the scan; a
 * table must therefore come before SOS. Each sample is then a Huffman-coded size category, that
 * many extra bits giving a difference, and a prediction from neighbours already decoded. Broken
 * headers and codes are errors, but scan data that runs out is read as zero bits.
 */
#include "common/result.hpp"
#include "media_metadata/dng/ljpeg.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

namespace media_metadata::dng::ljpeg {

namespace {

error::Error fail_with(std::string_view detail) { return error::Error::invalid_data(fmt::format("LJPEG: {}", detail)); }

// Lookup has two levels: the direct tables answer codes of up to 9 bits in one step, and the long
// table is consulted only when they show length 0.
struct Huffman {
  // Codes of up to 9 bits: indexed by the next 9 bits.
  std::array<std::uint8_t, 512> direct_symbol{};
  std::array<std::uint8_t, 512> direct_length{};
  // Every symbol's code and length (0: no code).
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
  bool has_long = false;
  // Codes of 10 to 16 bits, indexed by the next 16 bits: symbol and length (0: none), filled when needed.
  std::vector<std::uint16_t> long_table;

  // Every 16-bit word that starts with a code gets that code's entry. The 10-bit code 0x3FE covers
  // 0xFF80 to 0xFFBF, 64 words, each holding the symbol in its low byte and 10 in its high byte.
  void build_long() {
    long_table.assign(65536, 0);
    for (int len = 10; len <= 16; ++len)
      for (int s = 0; s < 256; ++s) {
        if (length[static_cast<std::size_t>(s)] != len) continue;
        std::uint32_t first = std::uint32_t{code[static_cast<std::size_t>(s)]} << (16 - len);
        std::uint32_t last = (std::uint32_t{code[static_cast<std::size_t>(s)]} + 1) << (16 - len);
        for (std::uint32_t w = first; w < last && w < 65536; ++w)
          if (long_table[w] == 0) long_table[w] = static_cast<std::uint16_t>(s | (len << 8));
      }
  }
};

// One segment may hold several tables. Each one replaces the table before it, so the last one read
// is used for the scan.
Result<void> read_dht(std::span<const std::uint8_t> p, Huffman& h) {
  if (p.size() < 17) return {};
  std::size_t off = 0;
  while (off + 17 <= p.size()) {
    const std::uint8_t* bits = p.data() + off + 1;
    std::size_t k = 0;
    for (int i = 0; i < 16; ++i) k += bits[i];
    // The symbol count is checked before any symbol is read, which keeps the index into p within
    // the segment.
    if (off + 17 + k > p.size()) return fail(fail_with("DHT 符号数越界"));
    Huffman t;
    std::uint32_t c = 0;
    std::size_t si = 0;
    // Codes are handed out in counting order and doubled at each new length. One code of 2 bits
    // and two of 3 bits become 00, 010 and 011.
    for (int len = 1; len <= 16; ++len) {
      for (int i = 0; i < bits[len - 1]; ++i) {
        // A code that no longer fits its length (a table listing more codes than the length holds).
        if (c == 0xFFFF || c >= (1u << len)) return fail(fail_with("Huffman 码字溢出"));
        std::uint8_t sym = p[off + 17 + si++];
        t.code[sym] = static_cast<std::uint16_t>(c);
        t.length[sym] = static_cast<std::uint8_t>(len);
        if (len <= 9) {
          // A short code fills every 9-bit index it begins: 010 takes entries 128 to 191.
          std::uint32_t from = c << (9 - len), to = (c + 1) << (9 - len);
          for (std::uint32_t j = from; j < to; ++j) {
            t.direct_symbol[j] = sym;
            t.direct_length[j] = static_cast<std::uint8_t>(len);
          }
        } else {
          t.has_long = true;
        }
        ++c;
      }
      c <<= 1;
    }
    h = std::move(t);
    off += 17 + k;
  }
  return {};
}

// Scan bytes with stuffing removed; a marker or the end supplies zero bits from then on.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> d) : d_(d) {}
  // Tops the accumulator up to at least 57 bits, kept at its high end, which covers a 16-bit code
  // and its extra bits. It must run before peek and skip, as neither checks how many bits are
  // left.
  void fill() {
    while (count_ < 57) {
      std::uint8_t b = 0;
      if (pos_ < d_.size()) {
        b = d_[pos_];
        if (b == 0xFF) {
          // FF 00 stands for one data byte FF. Before anything else the position stays put, so
          // later calls keep supplying zeros.
          if (pos_ + 1 < d_.size() && d_[pos_ + 1] == 0x00) pos_ += 2;
          else b = 0;  // a marker or the last byte: stay here
        } else {
          ++pos_;
        }
      }
      acc_ |= std::uint64_t{b} << (56 - count_);
      count_ += 8;
    }
  }
  // n must be from 1 to 32: a shift by 64 is undefined, and the result holds 32 bits.
  std::uint32_t peek(int n) const { return static_cast<std::uint32_t>(acc_ >> (64 - n)); }
  void skip(int n) {
    acc_ <<= n;
    count_ -= n;
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

}  // namespace

Result<LjpegImage> decode(std::span<const std::uint8_t> data, std::uint64_t max_samples) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return fail(fail_with("缺少 SOI"));
  // Six bytes hold SOI and the first marker with its length, which the loop reads without a
  // further check.
  if (data.size() < 6) return fail(fail_with("码流在 SOS 之前就结束了"));
  std::uint16_t P = 0, X = 0, Y = 0, Nf = 0;
  std::optional<Huffman> huff;
  std::size_t pos = 2;
  while (true) {
    if (data[pos] != 0xFF) return fail(fail_with("marker 对齐丢失"));
    std::uint8_t marker = data[pos + 1];
    std::size_t L = std::size_t{data[pos + 2]} << 8 | data[pos + 3];
    // The length counts its own two bytes, so a value below 2 would make the payload size wrap
    // around.
    if (L < 2 || pos + 2 + L > data.size()) return fail(fail_with("段长越界"));
    auto payload = data.subspan(pos + 4, L - 2);
    std::size_t next = pos + 2 + L;
    if (marker == 0xC3) {
      if (payload.size() < 6) return fail(fail_with("SOF3 段过短"));
      P = payload[0];
      if (P < 2 || P > 16) return fail(fail_with("精度必须在 2..=16"));
      Nf = payload[5];
      if (Nf != 1) return fail(fail_with("暂只支持单分量"));
      X = static_cast<std::uint16_t>(payload[3] << 8 | payload[4]);
      Y = static_cast<std::uint16_t>(payload[1] << 8 | payload[2]);
      if (X == 0 || Y == 0) return fail(fail_with("尺寸为 0"));
    } else if (marker == 0xC4) {
      Huffman h;
      bool had = huff.has_value();
      if (had) h = *huff;
      if (payload.size() >= 17) {
        TAVRIN_TRY_VOID(read_dht(payload, h));
        huff = std::move(h);
      }
    } else if (marker == 0xDD) {
      if (payload.size() >= 2 && (payload[0] != 0 || payload[1] != 0))
        return fail(fail_with("暂不支持 restart interval（DRI）"));
    } else if (marker == 0xDA) {
      if (payload.size() < 4) return fail(fail_with("SOS 段过短"));
      std::size_t ns = payload[0];
      if (payload.size() < 2 * ns + 4) return fail(fail_with("SOS 参数不全"));
      int ss = payload[2 * ns + 1];
      if (ss < 1 || ss > 7) return fail(fail_with("预测器必须在 1..=7"));
      if (!huff) return fail(fail_with("SOS 之前没有 DHT"));
      int pt = payload[2 * ns + 3] & 0x0F;
      LjpegImage img;
      img.width = X;
      img.height = Y;
      img.components = Nf;
      img.precision = P;
      std::uint64_t total = std::uint64_t{X} * Y;
      // The size comes from the stream, so it is held to the caller's limit before the samples are
      // allocated.
      if (total > max_samples)
        return fail(fail_with(fmt::format("帧尺寸 {}×{} 超出分块容量（至多 {} 个采样）", X, Y, max_samples)));
      if (total == 0) return img;
      // Building waits until the scan starts, so a table that was replaced never costs its 65536
      // entries.
      if (huff->has_long) huff->build_long();
      img.samples.assign(static_cast<std::size_t>(total), 0);
      Bits bits(data.subspan(next));
      // These rows hold samples before the shift by pt, since prediction works on the unshifted
      // values.
      std::vector<std::int32_t> cur(X), prev(X);
      const std::int32_t mask = static_cast<std::int32_t>((1u << P) - 1);
      // The first sample is predicted as half the range: precision 14 with pt 0 gives 8192.
      const std::int32_t first = pt < P ? static_cast<std::int32_t>(1u << (P - pt - 1)) : 0;
      const Huffman& h = *huff;
      for (std::size_t y = 0; y < Y; ++y) {
        for (std::size_t x = 0; x < X; ++x) {
          bits.fill();
          int t, len;
          std::uint32_t w9 = bits.peek(9);
          if (h.direct_length[w9]) {
            t = h.direct_symbol[w9];
            len = h.direct_length[w9];
          } else {
            std::uint16_t e = h.has_long ? h.long_table[bits.peek(16)] : 0;
            if ((e >> 8) == 0) return fail(fail_with("非法 Huffman 码字"));
            t = e & 0xFF;
            len = e >> 8;
          }
          bits.skip(len);
          std::int32_t diff = 0;
          // Category 16 has no extra bits; it stands for this one difference.
          if (t == 16) {
            diff = -32768;
          } else if (t > 16) {
            return fail(fail_with("非法的 magnitude category"));
          } else if (t > 0) {
            bits.fill();
            std::int32_t v = static_cast<std::int32_t>(bits.peek(t));
            bits.skip(t);
            // A leading 0 bit marks a negative difference. In category 3, bits 101 give 5, and
            // bits 010 give 2 - 8 + 1 = -5.
            diff = v >= (1 << (t - 1)) ? v : v - (1 << t) + 1;
          }
          std::int32_t pred;
          // The scan's predictor needs neighbours on the left and above, so the first row uses
          // only the left one and the first column only the one above.
          if (y == 0 && x == 0) pred = first;
          else if (y == 0) pred = cur[x - 1];
          else if (x == 0) pred = prev[0];
          else {
            std::int32_t ra = cur[x - 1], rb = prev[x], rc = prev[x - 1];
            switch (ss) {
              case 1: pred = ra; break;
              case 2: pred = rb; break;
              case 3: pred = rc; break;
              case 4: pred = ra + rb - rc; break;
              case 5: pred = ra + ((rb - rc) >> 1); break;
              case 6: pred = rb + ((ra - rc) >> 1); break;
              default: pred = (ra + rb) >> 1; break;
            }
          }
          // The sum wraps within the precision: at 14 bits, 16383 + 2 becomes 1.
          std::int32_t s = (pred + diff) & mask;
          cur[x] = s;
          img.samples[y * X + x] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(s) << pt);
        }
        // The finished row becomes the one above. The old values left in cur are overwritten
        // before they are read.
        std::swap(cur, prev);
      }
      return img;
    }
    pos = next;
    if (pos + 4 > data.size()) return fail(fail_with("码流在 SOS 之前就结束了"));
  }
}

}  // namespace media_metadata::dng::ljpeg
