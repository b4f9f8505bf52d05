#pragma once
// BLAKE3 in its plain hashing mode (no key, 32-byte output), written here: no C or C++ package of it
// exists. Portable code without SIMD; the media index feeds it at most 128 KiB per file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace media_index::blake3 {

class Hasher {
public:
  Hasher();
  void update(std::span<const std::uint8_t> data);
  void update(const void* data, std::size_t size) {
    update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
  }
  std::array<std::uint8_t, 32> finalize() const;
  // The 64 lower-case hexadecimal characters of the digest.
  std::string finalize_hex() const;

private:
  struct Chunk {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return std::size_t{blocks_compressed} * 64 + block_len; }
  };
  void add_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  Chunk chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stack_len_ = 0;
};

std::string hex(std::span<const std::uint8_t> data);

}  // namespace media_index::blake3
