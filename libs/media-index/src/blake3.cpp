/*
 * Computes a 32-byte BLAKE3 digest from input that arrives in pieces of any length. update()
 * gathers bytes into 64-byte blocks and folds each block into the running chaining value of a
 * 1024-byte chunk; add_chunk_cv() then joins finished chunks into a binary tree, whose completed
 * left subtrees wait on a stack. The newest block stays uncompressed until more input follows,
 * because the last block needs flags that no earlier one has. finalize() works on copies of that
 * pending block and of the stack, so a hasher can take more input after it.
 */
#include "media_index/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace media_index::blake3 {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
// Each flag is its own bit, so they combine by OR: a chunk of a single block carries 1 | 2 = 3,
// and 11 when it is also the root.
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kChunkLen = 1024, kBlockLen = 64;

using Words = std::array<std::uint32_t, 16>;
using Cv = std::array<std::uint32_t, 8>;

// `n` must lie between 1 and 31, as a shift by 32 is undefined; the steps below use 16, 12, 8 and
// 7.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One column or diagonal step, on the state held in locals: with the indices known at compile time the
// whole compression stays in registers.
#define TAVRIN_BLAKE3_G(a, b, c, d, mx, my) \
  do {                                      \
    a = a + b + (mx);                       \
    d = rotr(d ^ a, 16);                    \
    c = c + d;                              \
    b = rotr(b ^ c, 12);                    \
    a = a + b + (my);                       \
    d = rotr(d ^ a, 8);                     \
    c = c + d;                              \
    b = rotr(b ^ c, 7);                     \
  } while (0)

// The message words each of the seven rounds takes, in the order of its eight steps: the permutation
// applied round after round, worked out once.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> out{};
  std::array<std::uint8_t, 16> m{};
  for (std::uint8_t i = 0; i < 16; ++i) m[i] = i;
  for (std::size_t r = 0; r < 7; ++r) {
    out[r] = m;
    std::array<std::uint8_t, 16> p{};
    // Row 0 is the identity, so row 1 equals kPermutation itself. Row 2 then starts with
    // m[kPermutation[0]] = m[2] = 3.
    for (std::size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  return out;
}();

Words compress(const Cv& cv, const Words& m, std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t s0 = cv[0], s1 = cv[1], s2 = cv[2], s3 = cv[3], s4 = cv[4], s5 = cv[5], s6 = cv[6], s7 = cv[7];
  std::uint32_t s8 = kIv[0], s9 = kIv[1], s10 = kIv[2], s11 = kIv[3];
  std::uint32_t s12 = static_cast<std::uint32_t>(counter), s13 = static_cast<std::uint32_t>(counter >> 32);
  std::uint32_t s14 = block_len, s15 = flags;
  for (const auto& k : kSchedule) {
    // The first four steps mix the columns of the 4x4 state and the last four its diagonals. The
    // diagonals read what the columns wrote, so the two groups cannot change places.
    TAVRIN_BLAKE3_G(s0, s4, s8, s12, m[k[0]], m[k[1]]);
    TAVRIN_BLAKE3_G(s1, s5, s9, s13, m[k[2]], m[k[3]]);
    TAVRIN_BLAKE3_G(s2, s6, s10, s14, m[k[4]], m[k[5]]);
    TAVRIN_BLAKE3_G(s3, s7, s11, s15, m[k[6]], m[k[7]]);
    TAVRIN_BLAKE3_G(s0, s5, s10, s15, m[k[8]], m[k[9]]);
    TAVRIN_BLAKE3_G(s1, s6, s11, s12, m[k[10]], m[k[11]]);
    TAVRIN_BLAKE3_G(s2, s7, s8, s13, m[k[12]], m[k[13]]);
    TAVRIN_BLAKE3_G(s3, s4, s9, s14, m[k[14]], m[k[15]]);
  }
  // The first eight words are the chaining value that first8() takes, and also the source of the
  // digest.
  return Words{s0 ^ s8,     s1 ^ s9,     s2 ^ s10,    s3 ^ s11,    s4 ^ s12,    s5 ^ s13,
               s6 ^ s14,    s7 ^ s15,    s8 ^ cv[0],  s9 ^ cv[1],  s10 ^ cv[2], s11 ^ cv[3],
               s12 ^ cv[4], s13 ^ cv[5], s14 ^ cv[6], s15 ^ cv[7]};
}
#undef TAVRIN_BLAKE3_G

// Reads exactly 64 bytes and builds little-endian words by shifts, so the result depends on
// neither the host's byte order nor the alignment of `bytes`.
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
  // Keeping the inputs rather than the result lets finalize() add kRoot to whichever node turns
  // out to be the last.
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

// `total_chunks` includes the chunk being added and must be at least 1, since a zero has no set
// bit to end the loop. At 4 (binary 100) the stack holds the subtree of chunks 0-1 and chunk 2:
// the new value merges with chunk 2, then with 0-1, and one entry is left.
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
    // A full chunk is closed only once another byte arrives. An input of exactly 1024 bytes
    // therefore leaves the stack empty, and finalize() makes that chunk the root.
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
      // words_of() reads the whole block whatever its length, so the bytes past the end of a short
      // last block have to be zero and not left over from the block before.
      chunk_.block.fill(0);
    }
    // With 8 bytes in the block and 100 bytes of input, this takes 56, and the next pass
    // compresses the block and takes the other 44.
    std::size_t take = std::min(kBlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

std::array<std::uint8_t, 32> Hasher::finalize() const {
  Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, chunk_.block_len,
             (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd};
  // The top of the stack is the newest and smallest subtree, so it is joined first, as the left
  // child. With four full chunks the stack is [0-1, 2] and chunk 3 is pending: 2 joins 3, then 0-1
  // joins that pair.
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
    // The high half of the byte comes first, so 0xA5 becomes "a5"; empty input gives an empty
    // string.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace media_index::blake3
