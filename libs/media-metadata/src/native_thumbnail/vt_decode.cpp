#include "media_metadata/native_thumbnail/vt_decode.hpp"

namespace media_metadata::native_thumbnail::vt_decode {

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> b) {
  std::vector<std::span<const std::uint8_t>> out;
  if (b.size() < 3) return out;
  std::vector<std::size_t> starts;
  for (std::size_t j = 0; j + 2 < b.size();) {
    if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1) {
      starts.push_back(j + 3);
      j += 3;
    } else {
      ++j;
    }
  }
  out.reserve(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t s = starts[k];
    std::size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    std::size_t p = e;
    while (p > s && b[p - 1] == 0) --p;
    if (p > s) out.push_back(b.subspan(s, p - s));
  }
  return out;
}

}  // namespace media_metadata::native_thumbnail::vt_decode
