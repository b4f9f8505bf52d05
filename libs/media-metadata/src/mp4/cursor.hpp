// A bounds-checked big-endian cursor over bytes in memory.
#pragma once

#include <cstdint>
#include <span>

#include "common/assert.hpp"
#include "media_metadata/error.hpp"

namespace media_metadata::detail {

// Hands out big-endian integers and byte spans from the front of a buffer it does not own, so that
// buffer must outlive both the cursor and the spans. The position moves only after a read
// succeeds, so a failed read leaves the cursor where it was.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  // Every read checks what remains first.
  std::size_t remaining() const {
    TAVRIN_ASSERT(pos_ <= b_.size(), "the cursor never moves past its bytes");
    return b_.size() - pos_;
  }
  std::size_t position() const { return pos_; }
  Result<void> skip(std::size_t n) {
    // Comparing with what remains, not adding n to the position, keeps a huge n from wrapping
    // round.
    if (n > remaining()) return fail(error::Error::fill_buffer());
    pos_ += n;
    return {};
  }
  Result<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (n > remaining()) return fail(error::Error::fill_buffer());
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Result<std::uint8_t> u8() { return be<std::uint8_t>(); }
  Result<std::uint16_t> u16() { return be<std::uint16_t>(); }
  Result<std::uint32_t> u32() { return be<std::uint32_t>(); }
  Result<std::uint64_t> u64() { return be<std::uint64_t>(); }

 private:
  // Shifts bytes in most significant first, whatever the host order: 01 02 gives 0x0102, or 258.
  template <class T>
  Result<T> be() {
    if (sizeof(T) > remaining()) return fail(error::Error::fill_buffer());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += sizeof(T);
    return static_cast<T>(v);
  }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace media_metadata::detail
