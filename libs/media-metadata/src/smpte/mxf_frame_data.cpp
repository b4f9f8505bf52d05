// Canon's and ARRI's data of one frame of an MXF file: Canon's metadata pack and ARRI's supplemental data in
// the frame's content package, and Canon's pairs as timed metadata.
#include <cmath>
#include <cstring>

#include "../log.hpp"
#include "common/result.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "mxf_parts.hpp"

namespace media_metadata::smpte::mxf {

namespace {
// Finds where one frame's content package starts, walks the KLV items there and decodes the camera
// maker's data. Both readers get the offset from canon_arri_package, seek to it and leave the
// reader wherever their walk stopped. The Canon path yields raw id and value pairs, which
// canon_mxf_pack_to_timed_meta turns into units in a separate step that needs no reader. The ARRI
// path hands the bytes of the element it picks to the ARRI parsers.
constexpr const char* kMxfFrameDataTarget = "media_metadata::smpte::mxf";
}  // namespace

namespace {
const std::uint8_t kCanonPackKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D,
                                        0x0E, 0x15, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

struct FramePackage {
  std::uint64_t offset;
  std::uint64_t eubc;
};

// Adds the package's stream offset to the end of the partition's pack, header metadata and index.
// Without index entries the stream offset is k times the edit unit size: frame 12 in a segment
// starting at 10 with units of 1000 bytes gives 2 * 1000 = 2000. `arri` makes a frame past a
// non-empty entry array an error, where Canon falls back to the edit unit size.
Result<FramePackage> canon_arri_package(const std::vector<PartitionInfo>& partitions,
                                        const std::vector<IndexTableEntry>& tables, std::int64_t frame, bool arri) {
  if (tables.empty()) return fail(error::Error::invalid_data("No index table entry"));
  const auto& table = tables.front();
  if (table.segments.empty()) return fail(error::Error::invalid_data("No index table segment"));
  const auto& seg = table.segments.front();
  const PartitionInfo* part = nullptr;
  for (const auto& p : partitions)
    if (pack_body_sid(p).value_or(0) == table.body_sid) {
      part = &p;
      break;
    }
  if (!part) return fail(error::Error::invalid_data(arri ? "Partition not found" : "Body partition not found"));
  std::uint64_t hbc = TAVRIN_TRY(part->pack.header_byte_count.uint64_val());
  std::uint64_t ibc = TAVRIN_TRY(part->pack.index_byte_count.uint64_val());
  std::int64_t s = TAVRIN_TRY(seg.index_start_position.position());
  // An unreadable count is treated as 0, which is an error only when no index entry gives the
  // offset.
  std::uint64_t e = seg.edit_unit_byte_count.uint32_val().value_or(0);
  std::int64_t k;
  if (__builtin_sub_overflow(frame, s, &k) || k < 0) return fail(error::Error::invalid_data("Invalid frame number"));
  std::uint64_t uk = static_cast<std::uint64_t>(k);
  std::uint64_t pkg;
  if (arri && !seg.index_entry_array.empty()) {
    if (uk >= seg.index_entry_array.size()) return fail(error::Error::invalid_data("Invalid frame number"));
    pkg = seg.index_entry_array[static_cast<std::size_t>(uk)].stream_offset;
  } else if (!arri && uk < seg.index_entry_array.size()) {
    pkg = seg.index_entry_array[static_cast<std::size_t>(uk)].stream_offset;
  } else if (e != 0) {
    if (__builtin_mul_overflow(uk, e, &pkg)) return fail(error::Error::invalid_data("Invalid frame number"));
  } else {
    return fail(error::Error::invalid_data("No index entries and edit_unit_byte_count is 0"));
  }
  std::uint64_t off = part->offset;
  for (std::uint64_t x : {part->pack_length, hbc, ibc, pkg}) {
    if (add_overflows(off, x)) return fail(error::Error::invalid_data("content package offset overflows"));
    off += x;
  }
  return FramePackage{off, e};
}
}  // namespace

// The pack may start anywhere in `b`. Anything malformed before the pairs gives an empty list, not
// an error.
CanonPairs parse_canon_mxf_pack(std::span<const std::uint8_t> b) {
  CanonPairs out;
  if (b.size() < 16) return out;
  std::size_t i = 0;
  bool found = false;
  for (; i + 16 <= b.size(); ++i)
    if (std::memcmp(b.data() + i, kCanonPackKey, 16) == 0) {
      found = true;
      break;
    }
  if (!found || b.size() - i < 20) return out;
  // The length must be in the three-byte long form with a zero top byte, so it fits 16 bits: 83 00
  // 01 2C is 300.
  if (b[i + 16] != 0x83 || b[i + 17] != 0) return out;
  std::size_t l = static_cast<std::size_t>((b[i + 18] << 8) | b[i + 19]);
  if (i + 20 >= b.size()) return out;
  if (i + 20 + l > b.size()) return out;
  if (l == 0) return out;
  std::size_t n = b[i + 20];
  for (std::size_t j = 0; j < n; ++j) {
    // The count byte is not relied on: a pair is read only if it lies wholly inside the value.
    // With a length of 11, pairs 0 and 1 fit (5 and 10 are below 11) and a third is dropped even
    // if the count says 3.
    if (!(5 * j + 5 < l)) break;
    std::size_t at = i + 21 + 5 * j;
    std::uint32_t v = (std::uint32_t{b[at + 1]} << 24) | (std::uint32_t{b[at + 2]} << 16) |
                      (std::uint32_t{b[at + 3]} << 8) | b[at + 4];
    out.emplace_back(b[at], v);
  }
  return out;
}

// Looks at five items at most. A key or length that does not read means no data, while a failed
// seek, skip or value read is an error.
Result<std::optional<CanonPairs>> read_canon_frame_data(io::Reader& r, const std::vector<PartitionInfo>& partitions,
                                                        const std::vector<IndexTableEntry>& tables,
                                                        std::int64_t frame) {
  using Out = std::optional<CanonPairs>;
  FramePackage pkg = TAVRIN_TRY(canon_arri_package(partitions, tables, frame, false));
  TAVRIN_TRY_VOID(r.seek(pkg.offset));
  for (int i = 0; i < 5; ++i) {
    auto key = klv::Ul::read(r);
    if (!key) return Out{};
    auto len = klv::BerLen::read(r);
    if (!len) return Out{};
    // One key byte selects the item and ends the walk. The full key is matched only inside the
    // value, so an item without it gives an empty list, not none.
    if (key->byte(5) == 0x43) {
      if (len->length() == 0) return Out{};
      auto bytes = TAVRIN_TRY(io::read_declared_exact(r, len->length()));
      return Out{parse_canon_mxf_pack(bytes)};
    }
    TAVRIN_TRY_VOID(io::skip(r, len->length()));
  }
  return Out{};
}

Result<std::optional<maker_formats::arri::ArriFrameMetadata>> read_arri_frame_data(
    io::Reader& r, const MxfInfo& info, std::uint32_t frame) {
  using Out = std::optional<maker_formats::arri::ArriFrameMetadata>;
  FramePackage pkg = TAVRIN_TRY(canon_arri_package(info.partitions, info.index_tables, frame, true));
  TAVRIN_TRY_VOID(r.seek(pkg.offset));
  // Without a fixed edit unit size the walk covers 10 MiB. The limit is tested where an item
  // starts, so the last one may run past it.
  std::uint64_t span = pkg.eubc != 0 ? pkg.eubc : 0xA00000;
  std::uint64_t limit = add_overflows(pkg.offset, span) ? UINT64_MAX : pkg.offset + span;
  std::optional<std::vector<std::uint8_t>> legacy;
  while (true) {
    std::uint64_t pos = r.position();
    if (pos >= limit) {
      MM_TRACE(kMxfFrameDataTarget, "ARRI frame {}: max scan limit reached at 0x{:x}", frame, pos);
      break;
    }
    auto key = klv::Ul::read(r);
    if (!key) {
      MM_TRACE(kMxfFrameDataTarget, "ARRI frame {}: UL read failed at 0x{:x}: {}", frame, pos, key.error().display());
      break;
    }
    auto len = klv::BerLen::read(r);
    if (!len) break;
    const auto& k = key->bytes();
    bool element = k[8] == 0x0D && k[9] == 0x01 && k[10] == 0x03 && k[11] == 0x01;
    // This element ends the walk at once and takes precedence over a legacy one already held.
    if (element && k[12] == 0x17) {
      auto value = TAVRIN_TRY(io::read_declared_exact(r, len->length()));
      return Out{maker_formats::arri::parse_arri_supplemental_data(value)};
    }
    // Held back until the walk ends, since a supplemental element may still follow; a later match
    // replaces an earlier one.
    if (element && k[12] == 0x04 && k[14] == 0x03 && len->length() >= 283 && len->length() <= 512) {
      auto value = TAVRIN_TRY(io::read_declared_exact(r, len->length()));
      legacy = std::move(value);
      // The read has already passed the value, so the skip below must not run.
      continue;
    }
    TAVRIN_TRY_VOID(io::skip(r, len->length()));
  }
  if (legacy) return Out{maker_formats::arri::parse_arri_legacy_mxf_frame(*legacy)};
  return Out{};
}

// Pair order matters: ids 5 and 17 overwrite, while ids 1, 10 and 12 fill only a field still
// unset.
metadata::CanonTimedMeta canon_mxf_pack_to_timed_meta(const CanonPairs& pairs) {
  metadata::CanonTimedMeta c;
  for (const auto& [id, v] : pairs) {
    if (v == 0xFFFFFFFFu) continue;
    std::uint32_t hi = v >> 16, lo = v & 0xFFFF;
    // A ratio of the two halves: 0x001C000A is 28 / 10 = 2.8.
    auto f_number = [&] {
      if (lo >= 1 && lo <= 0xFFFE && hi != 0xFFFF) return std::optional<double>(static_cast<double>(hi) / lo);
      return std::optional<double>{};
    };
    switch (id) {
      // The value holds the bits of a float: 0x3FC00000 is 1.5. Zero, negative, infinite and NaN
      // distances are dropped.
      case 0: {
        float f;
        std::memcpy(&f, &v, 4);
        if (f > 0 && std::isfinite(f)) c.focus_distance = static_cast<double>(f);
        break;
      }
      case 1:
        if (hi >= 1 && hi <= 0xFFFE && !c.focal_length_35mm) c.focal_length_35mm = hi / 10.0;
        break;
      // The numerator is the middle 16 bits and the denominator the low byte: 0x0007080A is 1800 /
      // 10 = 180. The top byte is ignored.
      case 4: {
        std::uint32_t num = (v >> 8) & 0xFFFF, den = v & 0xFF;
        if (den != 0 && num != 0xFFFF) c.shutter_angle = static_cast<double>(num) / den;
        break;
      }
      case 5:
        if (auto f = f_number()) c.f_number = f;
        break;
      case 6: {
        std::uint32_t k = (v >> 8) & 0xFFFF;
        if (k >= 1 && k <= 0xFFFE) c.color_temperature = k;
        break;
      }
      case 9: c.iso = v & 0x7FFFFFFFu; break;
      case 10:
        if (!c.f_number)
          if (auto f = f_number()) c.f_number = f;
        break;
      case 11:
        if (lo >= 2 && lo <= 0xFFFE) c.nd_filter = lo;
        break;
      // An exponent of two in thousandths, rounded to one decimal: 1500 gives 2^1.5 = 2.83, stored
      // as 2.8.
      case 12: {
        double f = std::round(std::pow(2.0, v / 1000.0) * 10.0) / 10.0;
        if (f < 100 && !c.f_number) c.f_number = f;
        break;
      }
      case 14:
      // Tenths offset by 32768 in the high half: 32893 gives 12.5. A high half of 0xFFFF clears
      // what an earlier pair set.
      case 15: {
        std::optional<double> val;
        if (hi != 0xFFFF) val = (static_cast<double>(hi) - 32768.0) / 10.0;
        (id == 14 ? c.tilt : c.roll) = val;
        break;
      }
      case 16:
        if (v != 0) c.focal_length = v / 10.0;
        break;
      case 17:
        if (v != 0) c.focal_length_35mm = v / 10.0;
        break;
      case 19: c.base_iso = v; break;
      default: break;
    }
  }
  return c;
}

}  // namespace media_metadata::smpte::mxf
