// A reader over bytes in memory that counts how often each byte is read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "media_metadata/io.hpp"

namespace mm_test {

class CountingReader final : public media_metadata::io::Reader {
 public:
  explicit CountingReader(std::span<const std::uint8_t> data) : inner_(data), reads_(data.size(), 0) {}
  media_metadata::Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) override {
    std::uint64_t at = inner_.position();
    auto got = inner_.read_some(dst, n);
    if (got)
      for (std::size_t i = 0; i < *got; ++i) ++reads_[static_cast<std::size_t>(at) + i];
    return got;
  }
  media_metadata::Result<void> seek(std::uint64_t pos) override { return inner_.seek(pos); }
  std::uint64_t position() const override { return inner_.position(); }
  media_metadata::Result<std::uint64_t> size() override { return inner_.size(); }

  // The most reads of any one byte, and the bytes read at least once.
  std::uint32_t most() const { return reads_.empty() ? 0 : *std::max_element(reads_.begin(), reads_.end()); }
  std::size_t touched() const {
    return static_cast<std::size_t>(std::count_if(reads_.begin(), reads_.end(), [](std::uint32_t c) { return c > 0; }));
  }

 private:
  media_metadata::io::MemReader inner_;
  std::vector<std::uint32_t> reads_;
};

}  // namespace mm_test
