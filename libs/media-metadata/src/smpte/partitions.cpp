/*
 * Turns the random index pack at the end of a file into partition records, and those into index
 * tables. The entries of read_rip feed read_partitions_layout, whose result read_index_table walks
 * in file order to gather the segments of each table. All of them share one reader: the functions
 * that look up a place seek to it themselves, while the pack, entry and segment readers start
 * wherever the reader stands. A failed read is handed up through TAVRIN_TRY and drops what was
 * gathered so far. The MxfInfo methods then choose which partition's header metadata to use.
 */
#include "common/result.hpp"
#include "media_metadata/smpte/partitions.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "media_metadata/smpte/local_set.hpp"
#include "mxf_parts.hpp"

namespace media_metadata::smpte::mxf {

namespace {
// More partitions than this in one file is taken as a hostile random index pack.
constexpr std::size_t kMaxPartitions = 1u << 17;
}  // namespace

// The order of the reads is the layout of the pack, so none can be moved or left out. The reader
// must stand just past the key and length. The fields up to the operational pattern take 80 bytes,
// and the set of essence containers after them varies in size.
Result<PartitionPack> PartitionPack::read(io::Reader& r) {
  PartitionPack p;
  p.major_version = TAVRIN_TRY(Data::read_defined(r, DataType::UInt16));
  p.minor_version = TAVRIN_TRY(Data::read_defined(r, DataType::UInt16));
  p.kag_size = TAVRIN_TRY(Data::read_defined(r, DataType::UInt32));
  p.this_partition = TAVRIN_TRY(Data::read_defined(r, DataType::UInt64));
  p.previous_partition = TAVRIN_TRY(Data::read_defined(r, DataType::UInt64));
  p.footer_partition = TAVRIN_TRY(Data::read_defined(r, DataType::UInt64));
  p.header_byte_count = TAVRIN_TRY(Data::read_defined(r, DataType::UInt64));
  p.index_byte_count = TAVRIN_TRY(Data::read_defined(r, DataType::UInt64));
  p.index_sid = TAVRIN_TRY(Data::read_defined(r, DataType::UInt32));
  p.body_offset = TAVRIN_TRY(Data::read_defined(r, DataType::UInt64));
  p.body_sid = TAVRIN_TRY(Data::read_defined(r, DataType::UInt32));
  p.operational_pattern = TAVRIN_TRY(Data::read_defined(r, DataType::AUID));
  p.essence_containers = TAVRIN_TRY(Data::read_defined(r, DataType::AUIDSet));
  return p;
}

Result<const PartitionInfo*> MxfInfo::find_valid_partition() const {
  // This check is what allows front() below: with at least one partition,
  // header_metadata_partitions never returns an empty list. The pointer returned points into this
  // object's partitions and lasts only as long as that vector is unchanged.
  if (partitions.empty()) return fail(error::Error::invalid_data("No valid partition found"));
  return header_metadata_partitions().front();
}

// Orders the partitions that carry header metadata by preference: closed ones first, then open
// ones, each group in file order. With an open header, a closed body and a closed footer, all with
// metadata, the result is body, footer, header.
std::vector<const PartitionInfo*> MxfInfo::header_metadata_partitions() const {
  std::vector<const PartitionInfo*> closed, open;
  for (const auto& p : partitions) {
    auto hbc = p.pack.header_byte_count.uint_val();
    if (!hbc || *hbc == 0) continue;
    bool is_closed = p.status == PartitionStatus::ClosedIncomplete || p.status == PartitionStatus::ClosedComplete;
    (is_closed ? closed : open).push_back(&p);
  }
  closed.insert(closed.end(), open.begin(), open.end());
  // When no partition states a header byte count, the first one still stands in, so callers get a
  // candidate for any file with partitions.
  if (closed.empty() && !partitions.empty()) closed.push_back(&partitions.front());
  return closed;
}

// An empty optional means that the file has no such pack, which differs from a failed read. The
// pack is found backwards: its last four bytes hold its whole length, key included, so seeking
// back by that length lands on its key.
Result<std::optional<std::vector<RandomIndexEntry>>> read_rip(io::Reader& r) {
  using Out = std::optional<std::vector<RandomIndexEntry>>;
  std::uint64_t s = TAVRIN_TRY(r.size());
  if (s < 4) return fail(error::Error::fill_buffer());
  TAVRIN_TRY_VOID(r.seek(s - 4));
  std::uint32_t l = TAVRIN_TRY(io::be_u32(r));
  // A length that reaches the start of the file or beyond cannot be a pack's, and the test also
  // keeps s - l from wrapping below zero.
  if (l >= s) return Out{};
  TAVRIN_TRY_VOID(r.seek(s - l));
  klv::Ul key = TAVRIN_TRY(klv::Ul::read(r));
  if (!klv::check_klv_key_is(key, klv::KeyEnum::RandomIndexPack)) return Out{};
  klv::BerLen m = TAVRIN_TRY(klv::BerLen::read(r));
  // Each entry takes 12 bytes, a 4-byte SID and an 8-byte offset, and the closing length takes 4.
  // A value of 40 bytes gives (40 - 4) / 12 = 3 entries. Below 4 the subtraction would wrap, so
  // the count is 0.
  std::uint64_t count = m.length() < 4 ? 0 : (m.length() - 4) / 12;
  std::vector<RandomIndexEntry> entries;
  entries.reserve(4);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t sid = TAVRIN_TRY(io::be_u32(r));
    std::uint64_t off = TAVRIN_TRY(io::be_u64(r));
    entries.push_back({sid, off});
  }
  return Out{std::move(entries)};
}

Result<std::pair<PartitionKind, PartitionStatus>> get_partition_kind_status(const klv::Ul& key) {
  if (!klv::check_klv_key_is(key, klv::KeyEnum::PartitionPack))
    return fail(error::Error::invalid_data("not a partition pack key: " + key.to_string()));
  // The last two bytes of the key carry kind and status. They are range-checked before the casts,
  // so that no value outside 2 to 4 or 1 to 4 becomes an enum.
  std::uint8_t k = key.byte(14), st = key.byte(15);
  if (k < 2 || k > 4) return fail(error::Error::invalid_data("not supported partition kind"));
  if (st < 1 || st > 4) return fail(error::Error::invalid_data("not supported partition status"));
  return std::pair{static_cast<PartitionKind>(k), static_cast<PartitionStatus>(st)};
}

Result<PartitionRead> read_partition_info(io::Reader& r) {
  std::uint64_t p = r.position();
  klv::Ul key = TAVRIN_TRY(klv::Ul::read(r));
  TAVRIN_TRY_VOID(klv::BerLen::read(r));
  auto ks = TAVRIN_TRY(get_partition_kind_status(key));
  PartitionPack pack = TAVRIN_TRY(PartitionPack::read(r));
  // A fill item after the pack is counted in the pack length, because read_index_table_segments
  // adds that length to the partition's offset to find where the header metadata begins.
  klv::maybe_klv_fill_item(r);
  return PartitionRead{std::move(pack), ks.first, ks.second, r.position() - p};
}

// Keeps the order of the random index pack, and one entry that does not lead to a readable
// partition pack fails the whole list. The count is checked before the first seek.
Result<std::vector<PartitionInfo>> read_partitions_layout(io::Reader& r, const std::vector<RandomIndexEntry>& rip) {
  if (rip.size() > kMaxPartitions)
    return fail(error::Error::invalid_data(fmt::format("random index pack lists {} partitions", rip.size())));
  std::vector<PartitionInfo> out;
  for (const auto& e : rip) {
    TAVRIN_TRY_VOID(r.seek(e.byte_offset));
    PartitionRead pr = TAVRIN_TRY(read_partition_info(r));
    std::uint64_t sid = TAVRIN_TRY(pr.pack.body_sid.uint_val());
    PartitionInfo info;
    info.pack = std::move(pr.pack);
    info.offset = e.byte_offset;
    info.pack_length = pr.pack_length;
    info.body_sid = static_cast<std::uint32_t>(sid);
    info.status = pr.status;
    info.kind = pr.kind;
    out.push_back(std::move(info));
  }
  return out;
}

namespace {
// An entry takes 11 bytes plus 4 per slice and 8 per position table: with two slices and one
// position table, 11 + 8 + 8 = 27 bytes. Wrong counts would shift every entry after the first.
Result<IndexEntry> read_index_entry(io::Reader& r, std::uint8_t nsl, std::uint8_t npe) {
  IndexEntry e;
  e.temporal_offset = TAVRIN_TRY(io::be_i8(r));
  e.key_frame_offset = TAVRIN_TRY(io::be_i8(r));
  e.flags = TAVRIN_TRY(io::be_u8(r));
  e.stream_offset = TAVRIN_TRY(io::be_u64(r));
  for (std::uint8_t i = 0; i < nsl; ++i) {
    std::uint32_t so = TAVRIN_TRY(io::be_u32(r));
    e.slice_offsets.push_back(so);
  }
  // The position table is part of the format but nothing reads it.
  std::uint8_t skip[8];
  for (std::uint8_t i = 0; i < npe; ++i) TAVRIN_TRY_VOID(io::read_exact(r, skip, 8));
  return e;
}

std::uint8_t small_count(const std::optional<Data>& d) {
  if (!d) return 0;
  auto v = d->uint8_val();
  return v ? *v : 0;
}
}  // namespace

// Reads a local set of tag, length and value until the segment's length is used up. Items may come
// in any order, except that the slice and position table counts must precede the entry array.
Result<IndexTableSegment> IndexTableSegment::read(io::Reader& r, std::uint64_t length, klv::LengthReader len_reader) {
  std::optional<Data> instance_uid, edit_rate, start, duration, eubc, index_sid, body_sid;
  IndexTableSegment seg;
  std::uint64_t p = r.position();
  // An end past the 64-bit range is held at the maximum, so the sum cannot wrap to a small value
  // and end the loop at once.
  std::uint64_t end = add_overflows(p, length) ? std::numeric_limits<std::uint64_t>::max() : p + length;
  while (r.position() < end) {
    std::uint16_t tag = TAVRIN_TRY(io::be_u16(r));
    std::uint64_t len = TAVRIN_TRY(len_reader(r));
    switch (tag) {
      case 0x3C0A: { instance_uid = TAVRIN_TRY(Data::read_defined(r, DataType::UUID)); break; }
      case 0x3F0B: { edit_rate = TAVRIN_TRY(Data::read_defined(r, DataType::Rational)); break; }
      case 0x3F0C: { start = TAVRIN_TRY(Data::read_defined(r, DataType::PositionType)); break; }
      case 0x3F0D: { duration = TAVRIN_TRY(Data::read_defined(r, DataType::LengthType)); break; }
      case 0x3F05: { eubc = TAVRIN_TRY(Data::read_defined(r, DataType::UInt32)); break; }
      case 0x3F06: { index_sid = TAVRIN_TRY(Data::read_defined(r, DataType::UInt32)); break; }
      case 0x3F07: { body_sid = TAVRIN_TRY(Data::read_defined(r, DataType::UInt32)); break; }
      case 0x3F08: { seg.slice_count = TAVRIN_TRY(Data::read_defined(r, DataType::UInt8)); break; }
      case 0x3F0E: { seg.pos_table_count = TAVRIN_TRY(Data::read_defined(r, DataType::UInt8)); break; }
      case 0x3F09: {
        std::uint32_t count = TAVRIN_TRY(io::be_u32(r));
        // The second word of the array's header is read only to step over it; each delta entry is
        // taken as 6 bytes.
        TAVRIN_TRY_VOID(io::be_u32(r));
        std::vector<DeltaEntry> list;
        for (std::uint32_t i = 0; i < count; ++i) {
          DeltaEntry d;
          d.pos_table_index = TAVRIN_TRY(io::be_i8(r));
          d.slice = TAVRIN_TRY(io::be_u8(r));
          d.element_delta = TAVRIN_TRY(io::be_u32(r));
          list.push_back(d);
        }
        seg.delta_entry_array = std::move(list);
        break;
      }
      case 0x3F0A: {
        std::uint32_t count = TAVRIN_TRY(io::be_u32(r));
        TAVRIN_TRY_VOID(io::be_u32(r));
        // These counts set the size of each entry read below, and a count that was not given is
        // taken as 0.
        std::uint8_t nsl = small_count(seg.slice_count), npe = small_count(seg.pos_table_count);
        std::vector<IndexEntry> list;
        for (std::uint32_t i = 0; i < count; ++i) {
          IndexEntry e = TAVRIN_TRY(read_index_entry(r, nsl, npe));
          list.push_back(std::move(e));
        }
        seg.index_entry_array = std::move(list);
        break;
      }
      // Unknown tags are stepped over by their stated length, which keeps the reader on the next
      // tag.
      default: TAVRIN_TRY_VOID(io::skip(r, len)); break;
    }
  }
  auto missing = [](const char* name) {
    return error::Error::invalid_format(fmt::format("index table segment build failed: `{}` must be initialized", name));
  };
  // These seven items are required. The two counts and the two arrays may be absent and then keep
  // the defaults of the segment.
  if (!instance_uid) return fail(missing("instance_uid"));
  if (!edit_rate) return fail(missing("index_edit_rate"));
  if (!start) return fail(missing("index_start_position"));
  if (!duration) return fail(missing("index_duration"));
  if (!eubc) return fail(missing("edit_unit_byte_count"));
  if (!index_sid) return fail(missing("index_sid"));
  if (!body_sid) return fail(missing("body_sid"));
  seg.instance_uid = std::move(*instance_uid);
  seg.index_edit_rate = std::move(*edit_rate);
  seg.index_start_position = std::move(*start);
  seg.index_duration = std::move(*duration);
  seg.edit_unit_byte_count = std::move(*eubc);
  seg.index_sid = std::move(*index_sid);
  seg.body_sid = std::move(*body_sid);
  return seg;
}

// The index follows the pack and the header metadata: a partition at 1000 with a pack length of
// 512 and 4096 bytes of metadata has its index at 5608. Items there that are not index segments
// are skipped.
Result<std::vector<IndexTableSegment>> read_index_table_segments(io::Reader& r, const PartitionInfo& p) {
  std::uint64_t hbc = TAVRIN_TRY(p.pack.header_byte_count.uint_val());
  if (add_overflows(p.offset, p.pack_length) || add_overflows(p.offset + p.pack_length, hbc))
    return fail(error::Error::invalid_data("index region offset overflows"));
  std::uint64_t s = p.offset + p.pack_length + hbc;
  TAVRIN_TRY_VOID(r.seek(s));
  std::vector<IndexTableSegment> out;
  for (;;) {
    std::uint64_t ibc = TAVRIN_TRY(p.pack.index_byte_count.uint64_val());
    std::uint64_t end = add_overflows(s, ibc) ? std::numeric_limits<std::uint64_t>::max() : s + ibc;
    if (r.position() >= end) break;
    klv::Ul key = TAVRIN_TRY(klv::Ul::read(r));
    klv::BerLen len = TAVRIN_TRY(klv::BerLen::read(r));
    if (klv::check_klv_key_is(key, klv::KeyEnum::IndexSegment)) {
      klv::LengthReader lr = TAVRIN_TRY(klv::tag_len_read_fn(key));
      IndexTableSegment seg = TAVRIN_TRY(IndexTableSegment::read(r, len.length(), lr));
      out.push_back(std::move(seg));
    } else {
      TAVRIN_TRY_VOID(io::skip(r, len.length()));
    }
  }
  return out;
}

// Consecutive indexed partitions with the same index SID continue one table; a change of index SID
// starts a new one. The map holds positions instead of pointers because push_back may move the
// tables.
Result<std::vector<IndexTableEntry>> read_index_table(io::Reader& r, const std::vector<PartitionInfo>& partitions) {
  std::vector<IndexTableEntry> tables;
  // The first table of each body SID, so that continuing a table costs no search.
  std::unordered_map<std::uint32_t, std::size_t> first_of_sid;
  std::uint32_t prev_index_sid = 0;
  std::uint32_t current_body_sid = 0;
  for (const auto& p : partitions) {
    std::uint64_t ibc = TAVRIN_TRY(p.pack.index_byte_count.uint_val());
    if (ibc == 0) continue;
    auto segments = TAVRIN_TRY(read_index_table_segments(r, p));
    std::uint32_t index_sid = TAVRIN_TRY(p.pack.index_sid.uint32_val());
    if (index_sid == prev_index_sid) {
      IndexTableEntry* entry = nullptr;
      if (auto it = first_of_sid.find(current_body_sid); it != first_of_sid.end()) entry = &tables[it->second];
      if (!entry || entry->segments.empty()) continue;
      const auto& last = entry->segments.back();
      auto ls = last.index_start_position.position();
      auto ld = last.index_duration.length();
      if (!ls || !ld) continue;
      std::int64_t covered_end;
      // Without a start, a duration and a sum that fits, the end of the covered range is unknown,
      // so the partition's segments are left out.
      if (__builtin_add_overflow(*ls, *ld, &covered_end)) continue;
      // A later partition may repeat segments already held. If the last one held starts at 0 and
      // lasts 250, and this partition brings starts of 0, 250 and 500, the first is dropped and
      // the other two are appended. Starting from size() means that nothing is appended when no
      // segment reaches the covered end.
      std::size_t first = segments.size();
      for (std::size_t i = 0; i < segments.size(); ++i) {
        auto st = segments[i].index_start_position.position();
        if (st && *st >= covered_end) {
          first = i;
          break;
        }
      }
      for (std::size_t i = first; i < segments.size(); ++i) entry->segments.push_back(std::move(segments[i]));
      continue;
    }
    std::uint32_t body_sid = 0;
    // The first segment names the essence it indexes; the SID in the partition pack is the
    // fallback.
    if (!segments.empty() && segments.front().body_sid.uint32_val()) body_sid = *segments.front().body_sid.uint32_val();
    else if (auto b = p.pack.body_sid.uint32_val()) body_sid = *b;
    // emplace leaves an existing key alone, so the SID stays tied to its first table. The position
    // is taken before push_back, when size() is still the index of the new table.
    first_of_sid.emplace(body_sid, tables.size());
    tables.push_back(IndexTableEntry{std::move(segments), body_sid});
    current_body_sid = body_sid;
    prev_index_sid = index_sid;
  }
  return tables;
}

}  // namespace media_metadata::smpte::mxf
