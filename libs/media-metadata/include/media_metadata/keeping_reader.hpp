// A reader that keeps what it read from another one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "media_metadata/io.hpp"

namespace media_metadata::io {

// Keeps what it reads from another reader, up to a limit in all, and serves a later read of the same bytes
// from memory: a parser that walks back and forth over a small file (TIFF directories and their values,
// R3D headers and frame index) reads each byte range once. Past the limit it reads through.
class KeepingReader final : public Reader {
 public:
  // What a parse of a small file with scattered structures (DNG, R3D) keeps.
  static constexpr std::size_t kDefaultLimit = std::size_t{16} << 20;

  explicit KeepingReader(Reader& inner, std::size_t limit = kDefaultLimit, std::size_t step = 8192)
      : inner_(inner), limit_(limit), step_(std::max<std::size_t>(step, 16)) {}
  Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) override;
  Result<void> seek(std::uint64_t pos) override {
    pos_ = pos;
    return {};
  }
  std::uint64_t position() const override { return pos_; }
  Result<std::uint64_t> size() override { return inner_.size(); }

 private:
  Reader& inner_;
  std::size_t limit_;
  std::size_t step_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t pos_ = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> kept_;  // disjoint ranges by offset
};

}  // namespace media_metadata::io
