// Pictures made to break decoders, from a real JPEG (ffmpeg's) that the test made: each keeps the real
// picture's segments after the part that attacks.
#pragma once

#include <cstdint>
#include <vector>

namespace mm_test::hostile {

// A JPEG whose Huffman table declares 16 × 255 codes (a table holds at most 256), hidden from a check that
// searches the bytes for 0xFF 0xC4: an APP1 segment just after the start marker holds a fake DHT header
// whose length runs over the real table that follows the APP1, and whose own code counts add up to
// exactly that length, so a search that jumps by the fake length lands past the real table.
// `fill` puts one 0xFF fill byte before the start marker.
inline std::vector<std::uint8_t> jpeg_with_hidden_huffman_table(const std::vector<std::uint8_t>& jpeg, bool fill = false) {
  std::vector<std::uint8_t> out;
  if (fill) out.push_back(0xFF);
  out.insert(out.end(), {0xFF, 0xD8});
  // APP1 of 23 bytes after its marker: the fake DHT header (marker, length 40, class and index) and its
  // 16 counts, which add up to 21, the size of the real segment after the APP1.
  out.insert(out.end(), {0xFF, 0xE1, 0x00, 0x17, 0xFF, 0xC4, 0x00, 0x28, 0x00});
  for (int i = 0; i < 16; ++i) out.push_back(i == 2 ? 21 : 0);
  // The real DHT: length 19, a DC table whose 16 counts are all 255.
  out.insert(out.end(), {0xFF, 0xC4, 0x00, 0x13, 0x00});
  for (int i = 0; i < 16; ++i) out.push_back(0xFF);
  if (jpeg.size() > 2) out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace mm_test::hostile
