/*
 * Extracts the list of source channel numbers from a binary blob by finding a fixed marker and
 * reading a counted array of big-endian entries behind it. Any deviation from the expected layout
 * gives nullopt, never a partial list.
 */
#include <cstring>

#include "resolve_client/database/timeline.hpp"

namespace resolve_client::database {

namespace virtual_audio_track {

std::optional<std::vector<std::uint16_t>> parse_source_channels(std::string_view b) {
  static constexpr unsigned char kMarker[20] = {0x00, 0x43, 0x00, 0x68, 0x00, 0x61, 0x00, 0x6E, 0x00, 0x6E,
                                                0x00, 0x65, 0x00, 0x6C, 0x00, 0x73, 0x00, 0x42, 0x00, 0x41};
  if (b.size() < 20) return std::nullopt;
  std::size_t p = 0;
  bool found = false;
  for (; p + 20 <= b.size(); ++p)
    if (std::memcmp(b.data() + p, kMarker, 20) == 0) {
      found = true;
      break;
    }
  if (!found) return std::nullopt;
  // The count byte sits 36 bytes after the marker's start, so that offset must lie inside the
  // blob. This also keeps the subtraction below from wrapping.
  if (p + 36 >= b.size()) return std::nullopt;
  unsigned n = static_cast<unsigned char>(b[p + 36]);
  if (n == 0 || n > 64) return std::nullopt;
  // With the marker at 0 and 45 bytes in all, (45 - 37) / 4 leaves room for 2 entries.
  std::size_t entries = (b.size() - p - 37) / 4;
  if (entries < n) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (unsigned i = 0; i < n; ++i) {
    auto e = reinterpret_cast<const unsigned char*>(b.data() + p + 37 + 4 * i);
    std::uint32_t v = (std::uint32_t{e[0]} << 24) | (std::uint32_t{e[1]} << 16) | (std::uint32_t{e[2]} << 8) | e[3];
    // The channel is in the bits above the low 14, which must equal 1: 0x00008001 gives channel 2.
    std::uint32_t c = v >> 14;
    if ((v & 0x3FFF) != 1 || c < 1 || c > 64) return std::nullopt;
    out.push_back(static_cast<std::uint16_t>(c));
  }
  return out;
}

}  // namespace virtual_audio_track

}  // namespace resolve_client::database
