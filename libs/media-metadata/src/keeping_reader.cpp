#include "common/result.hpp"
#include "media_metadata/keeping_reader.hpp"

#include <cstring>
#include <vector>

namespace media_metadata::io {

Result<std::size_t> KeepingReader::read_some(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  auto next = kept_.upper_bound(pos_);
  if (next != kept_.begin()) {
    auto at = std::prev(next);
    if (pos_ - at->first < at->second.size()) {
      std::size_t off = static_cast<std::size_t>(pos_ - at->first);
      std::size_t k = std::min(n, at->second.size() - off);
      std::memcpy(dst, at->second.data() + off, k);
      pos_ += k;
      return k;
    }
  }
  TAVRIN_TRY_VOID(inner_.seek(pos_));
  if (kept_bytes_ >= limit_) {
    std::size_t got = TAVRIN_TRY(inner_.read_some(dst, n));
    pos_ += got;
    return got;
  }
  // A new range from the position: at least a step (or what the read asks for), never into the next kept
  // range, never past what may still be kept.
  std::uint64_t want = std::max<std::uint64_t>(n, step_);
  if (next != kept_.end()) want = std::min<std::uint64_t>(want, next->first - pos_);
  want = std::min<std::uint64_t>(want, limit_ - kept_bytes_);
  // Fetched without the inner reader's read-ahead, which would fetch again what is kept next to the range.
  std::vector<std::uint8_t> range(static_cast<std::size_t>(want));
  std::size_t have = 0;
  while (have < range.size()) {
    std::size_t got = TAVRIN_TRY(inner_.fetch_some(range.data() + have, range.size() - have));
    if (got == 0) break;
    have += got;
  }
  range.resize(have);
  if (range.empty()) return std::size_t{0};
  std::size_t k = std::min(n, range.size());
  std::memcpy(dst, range.data(), k);
  kept_bytes_ += range.size();
  kept_.emplace(pos_, std::move(range));
  pos_ += k;
  return k;
}

}  // namespace media_metadata::io
