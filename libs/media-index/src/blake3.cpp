#include "media_index/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace media_index::blake3 {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kChunkLen = 1024, kBlockLen = 64;

using Words = std::array<std::uint32_t, 16>;
using Cv = std::array<std::uint32_t, 8>;

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(Words& s, const Words& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words compress(const Cv& cv, const Words& block, std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  Words s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
             kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
             static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  Words m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r == 6) break;
    Words p;
    for (std::size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words words_of(const std::uint8_t* bytes) {
  Words w;
  for (std::size_t i = 0; i < 16; ++i)
    w[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 | std::uint32_t{bytes[4 * i + 2]} << 16 |
           std::uint32_t{bytes[4 * i + 3]} << 24;
  return w;
}

Cv first8(const Words& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

// The input of a compression that has not run yet: the last block of a chunk, or a parent node.
struct Output {
  Cv cv;
  Words block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;
  Cv chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
};

Output parent_output(const Cv& left, const Cv& right) {
  Words block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{kIv, block, 0, kBlockLen, kParent};
}

}  // namespace

Hasher::Hasher() { chunk_.cv = kIv; }

void Hasher::add_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Merge completed subtrees: one per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (chunk_.len() == kChunkLen) {
      Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, chunk_.block_len,
                 (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd};
      const std::uint64_t total = chunk_.counter + 1;
      add_chunk_cv(out.chaining_value(), total);
      chunk_ = Chunk{};
      chunk_.cv = kIv;
      chunk_.counter = total;
    }
    // Fill the chunk's current block; compress a full block only when more input follows it.
    if (chunk_.block_len == kBlockLen) {
      chunk_.cv = first8(compress(chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, kBlockLen,
                                  chunk_.blocks_compressed == 0 ? kChunkStart : 0));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    std::size_t take = std::min(kBlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

std::array<std::uint8_t, 32> Hasher::finalize() const {
  Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, chunk_.block_len,
             (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd};
  for (std::size_t i = stack_len_; i > 0; --i) out = parent_output(stack_[i - 1], out.chaining_value());
  Words root = compress(out.cv, out.block, 0, out.block_len, out.flags | kRoot);
  std::array<std::uint8_t, 32> digest;
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(root[i] >> (8 * b));
  return digest;
}

std::string Hasher::finalize_hex() const {
  auto d = finalize();
  return hex(d);
}

std::string hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace media_index::blake3
