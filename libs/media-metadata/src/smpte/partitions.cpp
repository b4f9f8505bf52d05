#include "media_metadata/smpte/partitions.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "media_metadata/smpte/local_set.hpp"

namespace media_metadata::smpte::mxf {

namespace {
// More partitions than this in one file is taken as a hostile random index pack.
constexpr std::size_t kMaxPartitions = 1u << 17;

bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > std::numeric_limits<std::uint64_t>::max() - b; }
}  // namespace

[[nodiscard]] Result<PartitionPack> PartitionPack::read(io::Reader& r) {
  PartitionPack p;
  MM_TRY(p.major_version, Data::read_defined(r, DataType::UInt16));
  MM_TRY(p.minor_version, Data::read_defined(r, DataType::UInt16));
  MM_TRY(p.kag_size, Data::read_defined(r, DataType::UInt32));
  MM_TRY(p.this_partition, Data::read_defined(r, DataType::UInt64));
  MM_TRY(p.previous_partition, Data::read_defined(r, DataType::UInt64));
  MM_TRY(p.footer_partition, Data::read_defined(r, DataType::UInt64));
  MM_TRY(p.header_byte_count, Data::read_defined(r, DataType::UInt64));
  MM_TRY(p.index_byte_count, Data::read_defined(r, DataType::UInt64));
  MM_TRY(p.index_sid, Data::read_defined(r, DataType::UInt32));
  MM_TRY(p.body_offset, Data::read_defined(r, DataType::UInt64));
  MM_TRY(p.body_sid, Data::read_defined(r, DataType::UInt32));
  MM_TRY(p.operational_pattern, Data::read_defined(r, DataType::AUID));
  MM_TRY(p.essence_containers, Data::read_defined(r, DataType::AUIDSet));
  return p;
}

[[nodiscard]] Result<const PartitionInfo*> MxfInfo::find_valid_partition() const {
  if (partitions.empty()) return fail(error::Error::invalid_data("No valid partition found"));
  for (const auto& p : partitions) {
    auto hbc = p.pack.header_byte_count.uint_val();
    bool closed = p.status == PartitionStatus::ClosedIncomplete || p.status == PartitionStatus::ClosedComplete;
    if (hbc && *hbc != 0 && closed) return &p;
  }
  return &partitions.front();
}

[[nodiscard]] Result<std::optional<std::vector<RandomIndexEntry>>> read_rip(io::Reader& r) {
  using Out = std::optional<std::vector<RandomIndexEntry>>;
  MM_TRY(std::uint64_t s, r.size());
  if (s < 4) return fail(error::Error::fill_buffer());
  MM_CHECK(r.seek(s - 4));
  MM_TRY(std::uint32_t l, io::be_u32(r));
  if (l >= s) return Out{};
  MM_CHECK(r.seek(s - l));
  MM_TRY(klv::Ul key, klv::Ul::read(r));
  if (!klv::check_klv_key_is(key, klv::KeyEnum::RandomIndexPack)) return Out{};
  MM_TRY(klv::BerLen m, klv::BerLen::read(r));
  std::uint64_t count = m.length() < 4 ? 0 : (m.length() - 4) / 12;
  std::vector<RandomIndexEntry> entries;
  entries.reserve(4);
  for (std::uint64_t i = 0; i < count; ++i) {
    MM_TRY(std::uint32_t sid, io::be_u32(r));
    MM_TRY(std::uint64_t off, io::be_u64(r));
    entries.push_back({sid, off});
  }
  return Out{std::move(entries)};
}

[[nodiscard]] Result<std::pair<PartitionKind, PartitionStatus>> get_partition_kind_status(const klv::Ul& key) {
  if (!klv::check_klv_key_is(key, klv::KeyEnum::PartitionPack))
    return fail(error::Error::invalid_data("not a partition pack key: " + key.to_string()));
  std::uint8_t k = key.byte(14), st = key.byte(15);
  if (k < 2 || k > 4) return fail(error::Error::invalid_data("not supported partition kind"));
  if (st < 1 || st > 4) return fail(error::Error::invalid_data("not supported partition status"));
  return std::pair{static_cast<PartitionKind>(k), static_cast<PartitionStatus>(st)};
}

[[nodiscard]] Result<PartitionRead> read_partition_info(io::Reader& r) {
  std::uint64_t p = r.position();
  MM_TRY(klv::Ul key, klv::Ul::read(r));
  MM_CHECK(klv::BerLen::read(r));
  MM_TRY(auto ks, get_partition_kind_status(key));
  MM_TRY(PartitionPack pack, PartitionPack::read(r));
  klv::maybe_klv_fill_item(r);
  return PartitionRead{std::move(pack), ks.first, ks.second, r.position() - p};
}

[[nodiscard]] Result<std::vector<PartitionInfo>> read_partitions_layout(io::Reader& r, const std::vector<RandomIndexEntry>& rip) {
  if (rip.size() > kMaxPartitions)
    return fail(error::Error::invalid_data(fmt::format("random index pack lists {} partitions", rip.size())));
  std::vector<PartitionInfo> out;
  for (const auto& e : rip) {
    MM_CHECK(r.seek(e.byte_offset));
    MM_TRY(PartitionRead pr, read_partition_info(r));
    MM_TRY(std::uint64_t sid, pr.pack.body_sid.uint_val());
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
[[nodiscard]] Result<IndexEntry> read_index_entry(io::Reader& r, std::uint8_t nsl, std::uint8_t npe) {
  IndexEntry e;
  MM_TRY(e.temporal_offset, io::be_i8(r));
  MM_TRY(e.key_frame_offset, io::be_i8(r));
  MM_TRY(e.flags, io::be_u8(r));
  MM_TRY(e.stream_offset, io::be_u64(r));
  for (std::uint8_t i = 0; i < nsl; ++i) {
    MM_TRY(std::uint32_t so, io::be_u32(r));
    e.slice_offsets.push_back(so);
  }
  // The position table is part of the format but nothing reads it.
  std::uint8_t skip[8];
  for (std::uint8_t i = 0; i < npe; ++i) MM_CHECK(io::read_exact(r, skip, 8));
  return e;
}

std::uint8_t small_count(const std::optional<Data>& d) {
  if (!d) return 0;
  auto v = d->uint8_val();
  return v ? *v : 0;
}
}  // namespace

[[nodiscard]] Result<IndexTableSegment> IndexTableSegment::read(io::Reader& r, std::uint64_t length, klv::LengthReader len_reader) {
  std::optional<Data> instance_uid, edit_rate, start, duration, eubc, index_sid, body_sid;
  IndexTableSegment seg;
  std::uint64_t p = r.position();
  std::uint64_t end = add_overflows(p, length) ? std::numeric_limits<std::uint64_t>::max() : p + length;
  while (r.position() < end) {
    MM_TRY(std::uint16_t tag, io::be_u16(r));
    MM_TRY(std::uint64_t len, len_reader(r));
    switch (tag) {
      case 0x3C0A: { MM_TRY(instance_uid, Data::read_defined(r, DataType::UUID)); break; }
      case 0x3F0B: { MM_TRY(edit_rate, Data::read_defined(r, DataType::Rational)); break; }
      case 0x3F0C: { MM_TRY(start, Data::read_defined(r, DataType::PositionType)); break; }
      case 0x3F0D: { MM_TRY(duration, Data::read_defined(r, DataType::LengthType)); break; }
      case 0x3F05: { MM_TRY(eubc, Data::read_defined(r, DataType::UInt32)); break; }
      case 0x3F06: { MM_TRY(index_sid, Data::read_defined(r, DataType::UInt32)); break; }
      case 0x3F07: { MM_TRY(body_sid, Data::read_defined(r, DataType::UInt32)); break; }
      case 0x3F08: { MM_TRY(seg.slice_count, Data::read_defined(r, DataType::UInt8)); break; }
      case 0x3F0E: { MM_TRY(seg.pos_table_count, Data::read_defined(r, DataType::UInt8)); break; }
      case 0x3F09: {
        MM_TRY(std::uint32_t count, io::be_u32(r));
        MM_CHECK(io::be_u32(r));
        std::vector<DeltaEntry> list;
        for (std::uint32_t i = 0; i < count; ++i) {
          DeltaEntry d;
          MM_TRY(d.pos_table_index, io::be_i8(r));
          MM_TRY(d.slice, io::be_u8(r));
          MM_TRY(d.element_delta, io::be_u32(r));
          list.push_back(d);
        }
        seg.delta_entry_array = std::move(list);
        break;
      }
      case 0x3F0A: {
        MM_TRY(std::uint32_t count, io::be_u32(r));
        MM_CHECK(io::be_u32(r));
        std::uint8_t nsl = small_count(seg.slice_count), npe = small_count(seg.pos_table_count);
        std::vector<IndexEntry> list;
        for (std::uint32_t i = 0; i < count; ++i) {
          MM_TRY(IndexEntry e, read_index_entry(r, nsl, npe));
          list.push_back(std::move(e));
        }
        seg.index_entry_array = std::move(list);
        break;
      }
      default: MM_CHECK(io::skip(r, len)); break;
    }
  }
  auto missing = [](const char* name) {
    return error::Error::invalid_format(fmt::format("index table segment build failed: `{}` must be initialized", name));
  };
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

[[nodiscard]] Result<std::vector<IndexTableSegment>> read_index_table_segments(io::Reader& r, const PartitionInfo& p) {
  MM_TRY(std::uint64_t hbc, p.pack.header_byte_count.uint_val());
  if (add_overflows(p.offset, p.pack_length) || add_overflows(p.offset + p.pack_length, hbc))
    return fail(error::Error::invalid_data("index region offset overflows"));
  std::uint64_t s = p.offset + p.pack_length + hbc;
  MM_CHECK(r.seek(s));
  std::vector<IndexTableSegment> out;
  for (;;) {
    MM_TRY(std::uint64_t ibc, p.pack.index_byte_count.uint64_val());
    std::uint64_t end = add_overflows(s, ibc) ? std::numeric_limits<std::uint64_t>::max() : s + ibc;
    if (r.position() >= end) break;
    MM_TRY(klv::Ul key, klv::Ul::read(r));
    MM_TRY(klv::BerLen len, klv::BerLen::read(r));
    if (klv::check_klv_key_is(key, klv::KeyEnum::IndexSegment)) {
      MM_TRY(klv::LengthReader lr, klv::tag_len_read_fn(key));
      MM_TRY(IndexTableSegment seg, IndexTableSegment::read(r, len.length(), lr));
      out.push_back(std::move(seg));
    } else {
      MM_CHECK(io::skip(r, len.length()));
    }
  }
  return out;
}

[[nodiscard]] Result<std::vector<IndexTableEntry>> read_index_table(io::Reader& r, const std::vector<PartitionInfo>& partitions) {
  std::vector<IndexTableEntry> tables;
  // The first table of each body SID, so that continuing a table costs no search.
  std::unordered_map<std::uint32_t, std::size_t> first_of_sid;
  std::uint32_t prev_index_sid = 0;
  std::uint32_t current_body_sid = 0;
  for (const auto& p : partitions) {
    MM_TRY(std::uint64_t ibc, p.pack.index_byte_count.uint_val());
    if (ibc == 0) continue;
    MM_TRY(auto segments, read_index_table_segments(r, p));
    MM_TRY(std::uint32_t index_sid, p.pack.index_sid.uint32_val());
    if (index_sid == prev_index_sid) {
      IndexTableEntry* entry = nullptr;
      if (auto it = first_of_sid.find(current_body_sid); it != first_of_sid.end()) entry = &tables[it->second];
      if (!entry || entry->segments.empty()) continue;
      const auto& last = entry->segments.back();
      auto ls = last.index_start_position.position();
      auto ld = last.index_duration.length();
      if (!ls || !ld) continue;
      std::int64_t covered_end;
      if (__builtin_add_overflow(*ls, *ld, &covered_end)) continue;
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
    if (!segments.empty() && segments.front().body_sid.uint32_val()) body_sid = *segments.front().body_sid.uint32_val();
    else if (auto b = p.pack.body_sid.uint32_val()) body_sid = *b;
    first_of_sid.emplace(body_sid, tables.size());
    tables.push_back(IndexTableEntry{std::move(segments), body_sid});
    current_body_sid = body_sid;
    prev_index_sid = index_sid;
  }
  return tables;
}

}  // namespace media_metadata::smpte::mxf
