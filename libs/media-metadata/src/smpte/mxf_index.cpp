// The partitions and the index of an MXF file: the partitions by the random index pack, or from the header
// and the footer of a file without one; where a content package is; frame counts and durations the index gives.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "../log.hpp"
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "mxf_parts.hpp"

namespace media_metadata::smpte::mxf {

namespace {
constexpr const char* kMxfIndexTarget = "media_metadata::smpte::mxf";
}  // namespace

// offset + pack_length + header_byte_count + index_byte_count, or none when a count is unreadable or it overflows.
std::optional<std::uint64_t> essence_start(const PartitionInfo& p) {
  auto hbc = p.pack.header_byte_count.uint64_val();
  auto ibc = p.pack.index_byte_count.uint64_val();
  if (!hbc || !ibc) return std::nullopt;
  std::uint64_t s = p.offset;
  for (std::uint64_t x : {p.pack_length, *hbc, *ibc}) {
    if (add_overflows(s, x)) return std::nullopt;
    s += x;
  }
  return s;
}

std::optional<std::uint32_t> pack_body_sid(const PartitionInfo& p) {
  auto v = p.pack.body_sid.uint32_val();
  if (!v) return std::nullopt;
  return *v;
}

namespace {
// How far back from the end of a file without a random index pack the footer partition is looked for.
constexpr std::uint64_t kFooterScanBytes = 1u << 20;
constexpr std::size_t kFooterScanChunk = 64 * 1024;
// More partitions than this linked from a footer is taken as a hostile file.
constexpr std::size_t kMaxLinkedPartitions = 1u << 17;

std::optional<PartitionInfo> partition_at(io::Reader& r, std::uint64_t offset) {
  if (!r.seek(offset)) return std::nullopt;
  auto pr = read_partition_info(r);
  if (!pr) return std::nullopt;
  auto sid = pr->pack.body_sid.uint_val();
  if (!sid) return std::nullopt;
  PartitionInfo info;
  info.pack = std::move(pr->pack);
  info.offset = offset;
  info.pack_length = pr->pack_length;
  info.body_sid = static_cast<std::uint32_t>(*sid);
  info.status = pr->status;
  info.kind = pr->kind;
  return info;
}

// The footer partition found by its key in the last bytes of the file, nearest the end first; a candidate
// counts only when its pack says it sits where it was found.
std::optional<PartitionInfo> scan_back_for_footer(io::Reader& r, std::uint64_t size, std::uint64_t not_before) {
  static constexpr std::uint8_t footer_key[] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                                0x0D, 0x01, 0x02, 0x01, 0x01, 0x04};
  std::uint64_t floor = size > kFooterScanBytes ? size - kFooterScanBytes : 0;
  floor = std::max(floor, not_before);
  std::vector<std::uint8_t> chunk;
  std::uint64_t end = size;
  while (end > floor) {
    // Chunks overlap by a key's length so that a key across their border is seen.
    std::uint64_t start = end - std::min<std::uint64_t>(end - floor, kFooterScanChunk);
    std::uint64_t read_end = std::min(size, end + sizeof footer_key - 1);
    if (!r.seek(start)) return std::nullopt;
    auto bytes = io::read_declared(r, read_end - start);
    if (!bytes) return std::nullopt;
    chunk = std::move(*bytes);
    for (std::size_t i = chunk.size() >= sizeof footer_key ? chunk.size() - sizeof footer_key + 1 : 0; i-- > 0;) {
      if (std::memcmp(chunk.data() + i, footer_key, sizeof footer_key) != 0) continue;
      std::uint64_t at = start + i;
      if (at >= end) continue;
      auto p = partition_at(r, at);
      if (p && p->kind == PartitionKind::Footer && p->pack.this_partition.uint64_val().value_or(~0ull) == at) return p;
    }
    end = start;
  }
  return std::nullopt;
}

// The partitions of a file without a random index pack (a recording cut short): the header partition, the
// footer and the partitions it links back to when the footer is there, else the partition after the header.
Result<std::vector<PartitionInfo>> read_partitions_without_rip(io::Reader& r) {
  std::uint64_t size = TAVRIN_TRY(r.size());
  auto header = partition_at(r, 0);
  if (!header || header->kind != PartitionKind::Header)
    return fail(error::Error::invalid_data("no header partition at the start of the file"));
  std::vector<PartitionInfo> out{*header};

  // The footer: where the header says, else (a header left open or incomplete by a recording cut short)
  // by its key near the end of the file. From the footer the partitions link back to the header.
  std::optional<PartitionInfo> footer;
  std::uint64_t said = header->pack.footer_partition.uint64_val().value_or(0);
  if (said != 0 && said < size) {
    footer = partition_at(r, said);
    if (footer && footer->kind != PartitionKind::Footer) footer.reset();
  }
  if (!footer && header->status != PartitionStatus::ClosedComplete) footer = scan_back_for_footer(r, size, 1);
  if (footer) {
    std::vector<PartitionInfo> chain{*footer};
    std::uint64_t prev = footer->pack.previous_partition.uint64_val().value_or(0);
    std::uint64_t at = footer->offset;
    while (prev != 0 && prev < at && chain.size() < kMaxLinkedPartitions) {
      auto p = partition_at(r, prev);
      if (!p || p->kind == PartitionKind::Header) break;
      at = prev;
      prev = p->pack.previous_partition.uint64_val().value_or(0);
      chain.push_back(std::move(*p));
    }
    // A chain that does not lead back to the header keeps only what it reached.
    out.insert(out.end(), std::make_move_iterator(chain.rbegin()), std::make_move_iterator(chain.rend()));
    return out;
  }

  // No footer: the partition that follows the header's metadata and index, when there is one.
  auto hbc = header->pack.header_byte_count.uint64_val();
  auto ibc = header->pack.index_byte_count.uint64_val();
  if (hbc && ibc) {
    std::uint64_t next = header->pack_length;
    if (!add_overflows(next, *hbc) && !add_overflows(next + *hbc, *ibc)) {
      next += *hbc + *ibc;
      if (next < size && r.seek(next)) {
        klv::maybe_klv_fill_item(r);
        if (auto body = partition_at(r, r.position()); body && body->kind == PartitionKind::Body)
          out.push_back(std::move(*body));
      }
    }
  }
  return out;
}
}  // namespace

Result<MxfInfo> mxf_read(io::Reader& r) {
  auto rip = read_rip(r);
  if (rip && *rip) {
    MxfInfo info;
    info.partitions = TAVRIN_TRY(read_partitions_layout(r, **rip));
    info.index_tables = TAVRIN_TRY(read_index_table(r, info.partitions));
    info.random_index = std::move(**rip);
    return info;
  }
  // No random index pack at the end (a recording cut short, a copy that stopped): what the header
  // partition holds, with the footer and the partitions it links to when they are there.
  error::Error why = rip ? error::Error::unsupported("Random Index pack not found") : rip.error();
  auto partitions = read_partitions_without_rip(r);
  if (!partitions) {
    MM_TRACE(kMxfIndexTarget, "no header partition to read without the random index pack ({}): {}", why.display(),
             partitions.error().display());
    // A read that failed for another reason than the end of the data is that failure.
    if (why.kind() == error::Kind::IoError && why != error::Error::fill_buffer() && why != error::Error::unexpected_eof())
      return fail(std::move(why));
    // Neither end of the file is MXF's: another kind of file under an MXF name.
    return fail(error::Error::invalid_data(
        "not an MXF file: no partition pack at its start and no Random Index pack at its end"));
  }
  MM_DEBUG(kMxfIndexTarget, "random index pack missing ({}): reading {} partitions from the header and footer", why.display(),
           partitions->size());
  MxfInfo info;
  info.random_index_missing = true;
  info.partitions = std::move(*partitions);
  // Index segments that do not read (cut off by the end of the file) leave the duration to the other sources.
  if (auto tables = read_index_table(r, info.partitions)) {
    info.index_tables = std::move(*tables);
  } else {
    MM_DEBUG(kMxfIndexTarget, "index table not read without the random index pack: {}", tables.error().display());
    // Keep the index segments of the partitions that are whole.
    std::vector<PartitionInfo> whole;
    for (const auto& p : info.partitions) {
      std::vector<PartitionInfo> one{p};
      if (read_index_table(r, one)) whole.push_back(p);
    }
    if (auto t = read_index_table(r, whole)) info.index_tables = std::move(*t);
  }
  for (const auto& p : info.partitions) info.random_index.push_back({p.body_sid, p.offset});
  return info;
}

std::optional<ContentPackageLayout> first_content_package_layout(const MxfInfo& info) {
  if (info.index_tables.empty() || info.index_tables.front().segments.empty() || info.partitions.empty())
    return std::nullopt;
  const auto& table = info.index_tables.front();
  for (const auto& p : info.partitions) {
    auto sid = pack_body_sid(p);
    if (!sid || *sid != table.body_sid) continue;
    auto start = essence_start(p);
    if (!start) return std::nullopt;
    const auto& seg = table.segments.front();
    ContentPackageLayout l;
    l.offset = *start;
    auto eubc = seg.edit_unit_byte_count.uint32_val();
    l.edit_unit_byte_count = eubc ? *eubc : 0;
    l.element_count = seg.delta_entry_array.size();
    return l;
  }
  return std::nullopt;
}

Result<LocatedPackage> locate_content_package(const std::vector<PartitionInfo>& partitions,
                                              const std::vector<IndexTableEntry>& tables, std::int64_t frame) {
  if (tables.empty()) return fail(error::Error::invalid_data("MXF 索引表为空"));
  const auto& table = tables.front();
  const IndexTableSegment* seg = nullptr;
  for (const auto& s : table.segments) {
    std::int64_t st = s.index_start_position.position().value_or(0);
    std::int64_t du = s.index_duration.length().value_or(0);
    if (st > frame) continue;
    // frame - st fits: st <= frame.
    std::uint64_t k = static_cast<std::uint64_t>(frame) - static_cast<std::uint64_t>(st);
    if (du == 0 || (du > 0 && static_cast<std::uint64_t>(du) > k)) {
      seg = &s;
      break;
    }
  }
  if (!seg) return fail(error::Error::invalid_data("invalid frame number"));
  std::int64_t st = TAVRIN_TRY(seg->index_start_position.position());
  std::uint64_t eubc = seg->edit_unit_byte_count.uint32_val().value_or(0);
  std::uint64_t k = static_cast<std::uint64_t>(frame) - static_cast<std::uint64_t>(st);
  LocatedPackage out;
  out.segment = seg;
  std::uint64_t package_offset;
  if (k < seg->index_entry_array.size()) {
    out.entry = &seg->index_entry_array[static_cast<std::size_t>(k)];
    package_offset = out.entry->stream_offset;
  } else if (eubc != 0) {
    if (__builtin_mul_overflow(k, eubc, &package_offset))
      return fail(error::Error::invalid_data("invalid frame number"));
  } else {
    return fail(error::Error::invalid_data("No index entries and edit_unit_byte_count is 0"));
  }
  // The package's stream offset counts the essence of the whole container; each partition of the container
  // carries the stream offset of its first essence byte (body_offset). The package is in the last partition
  // that starts at or before it.
  const PartitionInfo* part = nullptr;
  std::uint64_t part_start = 0;
  for (const auto& p : partitions) {
    auto sid = pack_body_sid(p);
    if (!sid || *sid != table.body_sid) continue;
    std::uint64_t body_offset = p.pack.body_offset.uint64_val().value_or(0);
    if (body_offset > package_offset) continue;
    if (!part || body_offset > part_start) {
      part = &p;
      part_start = body_offset;
    }
  }
  if (!part) return fail(error::Error::invalid_data(fmt::format("找不到 body_sid={} 对应的分区", table.body_sid)));
  std::uint64_t hbc = TAVRIN_TRY(part->pack.header_byte_count.uint64_val());
  std::uint64_t ibc = TAVRIN_TRY(part->pack.index_byte_count.uint64_val());
  package_offset -= part_start;
  std::uint64_t off = part->offset;
  for (std::uint64_t x : {part->pack_length, hbc, ibc, package_offset}) {
    if (add_overflows(off, x)) return fail(error::Error::invalid_data("content package offset overflows"));
    off += x;
  }
  out.offset = off;
  return out;
}

std::int64_t add_index_duration(std::int64_t total, const IndexTableSegment& segment) {
  auto d = segment.index_duration.length();
  if (!d) return total;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(total) + static_cast<std::uint64_t>(*d));
}

std::optional<std::uint32_t> compute_frame_count(io::Reader& r, const MxfInfo& info) {
  std::int64_t sum = 0;
  for (const auto& t : info.index_tables)
    for (const auto& s : t.segments) sum = add_index_duration(sum, s);
  if (sum >= 1) return checked::number<std::uint32_t>(sum);
  if (info.index_tables.empty() || info.index_tables.front().segments.empty()) return std::nullopt;
  const auto& table = info.index_tables.front();
  auto e = table.segments.front().edit_unit_byte_count.uint32_val();
  if (!e || *e == 0) return std::nullopt;
  for (const auto& p : info.partitions) {
    if (p.body_sid == 0 || p.body_sid != table.body_sid) continue;
    std::uint64_t start = p.offset;
    for (std::uint64_t x : {p.pack_length, p.pack.header_byte_count.uint64_val().value_or(0),
                            p.pack.index_byte_count.uint64_val().value_or(0)}) {
      if (add_overflows(start, x)) return std::nullopt;
      start += x;
    }
    std::optional<std::uint64_t> end;
    for (const auto& q : info.partitions)
      if (q.offset > p.offset && (!end || q.offset < *end)) end = q.offset;
    if (!end) {
      auto size = r.size();
      if (!size) return std::nullopt;
      end = *size;
    }
    if (*end > start && *end - start >= *e) return checked::number<std::uint32_t>((*end - start) / *e);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::int64_t> compute_duration_ms(const MxfInfo& info, std::uint32_t frames,
                                                std::optional<double> frame_rate) {
  std::optional<double> rate;
  if (!info.index_tables.empty() && !info.index_tables.front().segments.empty()) {
    if (const auto* r = info.index_tables.front().segments.front().index_edit_rate.rational();
        r && r->num >= 1 && r->den >= 1)
      rate = static_cast<double>(r->num) / static_cast<double>(r->den);
  }
  if (!rate) rate = frame_rate;
  if (!rate) return std::nullopt;
  return checked::millis_of_frames(static_cast<double>(frames), *rate);
}

}  // namespace media_metadata::smpte::mxf
