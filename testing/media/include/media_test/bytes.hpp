// Byte-building helpers shared by the writers of test media.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mm_test {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
// `v` as `n` big-endian bytes.
inline Bytes be(std::uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
// `v` as `n` little-endian bytes.
inline Bytes le(std::uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) put(b, p);
  return b;
}
inline Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace mm_test
