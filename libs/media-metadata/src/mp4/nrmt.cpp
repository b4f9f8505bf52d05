/*
 * Reads camera settings from the start of a video sample whose box type is NRAW.
 * `read_nikon_raw_sample` loads the bytes, `find_frame_header` walks the inner boxes to NRFH, and
 * `parse_records` walks that payload for NRMT records. Sizes are big-endian and count their own
 * 8-byte header. A sample without such data gives an empty optional, a failed seek or read an
 * error.
 */
#include "common/result.hpp"
#include "media_metadata/mp4/nrmt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace media_metadata::mp4::box::nrmt {

namespace {
// Unchecked: the caller must ensure that four bytes exist from `at`.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}
bool is_type(std::span<const std::uint8_t> b, std::size_t at, const char* t) {
  return b[at] == t[0] && b[at + 1] == t[1] && b[at + 2] == t[2] && b[at + 3] == t[3];
}
// Zero, negative, infinite and NaN values count as absent; 0x40000000 gives 2.0.
std::optional<float> positive_float(std::uint32_t bits) {
  float f = std::bit_cast<float>(bits);
  if (!std::isfinite(f) || !(f > 0.0f)) return std::nullopt;
  return f;
}
}  // namespace

std::optional<std::span<const std::uint8_t>> find_frame_header(std::span<const std::uint8_t> frame) {
  std::size_t pos = 8;
  // `pos` may have jumped past the end, so it is compared first to keep the unsigned subtraction
  // from wrapping.
  while (pos <= frame.size() && frame.size() - pos >= 8) {
    std::uint32_t size = be32(frame, pos);
    // A size of 0 would otherwise loop here forever.
    if (size < 8) return std::nullopt;
    if (is_type(frame, pos + 4, "NRFH")) {
      // The box may run past the capped read, so its payload ends where the buffer does.
      std::size_t end = std::min<std::size_t>(frame.size(), pos + static_cast<std::size_t>(size));
      return frame.subspan(pos + 8, end - pos - 8);
    }
    pos += size;
  }
  return std::nullopt;
}

metadata::NikonRawTimedMeta parse_records(std::span<const std::uint8_t> h) {
  metadata::NikonRawTimedMeta m;
  std::size_t pos = 0;
  while (h.size() - pos >= 8) {
    std::uint32_t size = be32(h, pos);
    // A bad size ends the walk but keeps the fields already read.
    if (size < 8 || size > h.size() - pos) break;
    if (is_type(h, pos + 4, "NRMT") && size >= 13) {
      auto rec = h.subspan(pos, size);
      std::uint32_t tag = be32(rec, 8);
      // The value starts at byte 13, after header, 4-byte tag and one skipped byte, so 32 bits
      // need 17 bytes.
      bool has32 = size >= 17;
      std::uint32_t v32 = has32 ? be32(rec, 13) : 0;
      switch (tag) {
        case 0x0110829A: m.exposure_time_secs = has32 ? positive_float(v32) : std::nullopt; break;
        case 0x0110829D: {
          auto f = has32 ? positive_float(v32) : std::nullopt;
          m.f_number = f ? std::optional<double>(*f) : std::nullopt;
          break;
        }
        case 0x01108832: m.iso = has32 ? std::optional<std::uint32_t>(v32) : std::nullopt; break;
        case 0x0110920A: {
          auto f = has32 ? positive_float(v32) : std::nullopt;
          m.focal_length_mm = f ? std::optional<double>(*f) : std::nullopt;
          break;
        }
        case 0x01900010:
          // A 16-bit value: bytes 0x15 0x7C give 5500.
          m.white_balance_kelvin =
              size >= 15 ? std::optional<std::uint32_t>((static_cast<std::uint32_t>(rec[13]) << 8) | rec[14])
                         : std::nullopt;
          break;
        default: break;
      }
    }
    pos += size;
  }
  return m;
}

Result<std::optional<metadata::NikonRawTimedMeta>> read_nikon_raw_sample(io::Reader& r, std::uint64_t offset,
                                                                         std::uint32_t size) {
  if (size < 16) return std::optional<metadata::NikonRawTimedMeta>{};
  TAVRIN_TRY_VOID(r.seek(offset));
  auto buf = TAVRIN_TRY(io::read_declared(r, std::min(size, kMaxSampleRead)));
  if (buf.size() < 16 || !is_type(buf, 4, "NRAW")) return std::optional<metadata::NikonRawTimedMeta>{};
  auto header = find_frame_header(buf);
  if (!header) return std::optional<metadata::NikonRawTimedMeta>{};
  auto rec = parse_records(*header);
  if (rec.empty()) return std::optional<metadata::NikonRawTimedMeta>{};
  return std::optional<metadata::NikonRawTimedMeta>(rec);
}

}  // namespace media_metadata::mp4::box::nrmt
