#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "../log.hpp"
#include "media_metadata/session.hpp"

namespace media_metadata::smpte::mxf {

namespace {
constexpr const char* kMxfTarget = "media_metadata::smpte::mxf";
using metadata_visitor::MetadataVisitor;

bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > std::numeric_limits<std::uint64_t>::max() - b; }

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

double round_half_away(double x) { return std::round(x); }
}  // namespace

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
    MM_TRACE(kMxfTarget, "no header partition to read without the random index pack ({}): {}", why.display(),
             partitions.error().display());
    // A read that failed for another reason than the end of the data is that failure.
    if (why.kind() == error::Kind::IoError && why != error::Error::fill_buffer() && why != error::Error::unexpected_eof())
      return fail(std::move(why));
    // Neither end of the file is MXF's: another kind of file under an MXF name.
    return fail(error::Error::invalid_data(
        "not an MXF file: no partition pack at its start and no Random Index pack at its end"));
  }
  MM_DEBUG(kMxfTarget, "random index pack missing ({}): reading {} partitions from the header and footer", why.display(),
           partitions->size());
  MxfInfo info;
  info.random_index_missing = true;
  info.partitions = std::move(*partitions);
  // Index segments that do not read (cut off by the end of the file) leave the duration to the other sources.
  if (auto tables = read_index_table(r, info.partitions)) {
    info.index_tables = std::move(*tables);
  } else {
    MM_DEBUG(kMxfTarget, "index table not read without the random index pack: {}", tables.error().display());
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

Result<metadata::Timecode> calc_timecode(const TimecodeComponent& tc, std::int32_t frame_offset) {
  auto drop = tc.drop_frame.boolean();
  if (!drop)
    return fail(error::Error::invalid_data(fmt::format("timecode drop_frame is not a boolean: {}", tc.drop_frame.debug())));
  std::int64_t start = TAVRIN_TRY(tc.start_timecode.position());
  std::uint16_t base = TAVRIN_TRY(tc.rounded_timecode_base.uint16_val());
  if (base == 0) return fail(error::Error::invalid_data("timecode rounded_timecode_base is 0"));
  std::uint32_t frames = static_cast<std::uint32_t>(static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(
                                                                                            static_cast<std::int64_t>(frame_offset)));
  auto t = metadata::Timecode::make(frames, (*drop ? 1u : 0u) | 2u, base);
  if (!t) return fail(error::Error::invalid_data("timecode rounded_timecode_base is 0"));
  return *t;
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

namespace {
// The system item is one element of a content package even when it holds two KLVs (the system
// metadata pack and the package metadata set); the index counts it once.
bool is_system_item_key(const std::array<std::uint8_t, 16>& k) {
  return k[8] == 0x0D && k[9] == 0x01 && k[10] == 0x03 && k[11] == 0x01 && (k[12] == 0x04 || k[12] == 0x14);
}

struct ElementCounter {
  std::size_t count = 0;
  bool last_was_system = false;
  // Counts one non-picture, non-fill element; answers the running count.
  std::size_t add(const std::array<std::uint8_t, 16>& key) {
    bool system = is_system_item_key(key);
    if (!(system && last_was_system)) ++count;
    last_was_system = system;
    return count;
  }
};
}  // namespace

bool is_picture_element_key(const std::array<std::uint8_t, 16>& k) {
  if (k[12] == 0x05 || k[12] == 0x15) return true;
  if (k[12] == 0x01 && k[8] == 0x0F && k[9] == 0x01 && k[10] == 0x03 && k[11] == 0x01) return true;
  if (k[12] == 0x19 && k[8] == 0x0E && k[9] == 0x06 && k[10] == 0x0D && k[11] == 0x03) return true;
  return false;
}

bool is_sound_element_key(const std::array<std::uint8_t, 16>& k) {
  if (k[12] == 0x16) return true;
  return k[12] == 0x06 && k[8] == 0x0D && k[9] == 0x01 && k[10] == 0x03 && k[11] == 0x01;
}

Result<std::optional<metadata::Timecode>> read_system_item(io::Reader& r) {
  using Out = std::optional<metadata::Timecode>;
  klv::Ul key = TAVRIN_TRY(klv::Ul::read(r));
  klv::BerLen len = TAVRIN_TRY(klv::BerLen::read(r));
  if (!klv::check_klv_key_is(key, klv::KeyEnum::SystemMetadataPack)) {
    TAVRIN_TRY_VOID(io::skip(r, len.length()));
    return Out{};
  }
  std::uint64_t p = r.position();
  std::uint8_t bitmap = TAVRIN_TRY(io::be_u8(r));
  TAVRIN_TRY_VOID(io::skip(r, 5));
  if (bitmap & 0x40) TAVRIN_TRY_VOID(io::skip(r, 14));
  Out tc;
  if (bitmap & 0x20) {
    TAVRIN_TRY_VOID(io::skip(r, 8));
    std::uint8_t b[4];
    TAVRIN_TRY_VOID(io::read_exact(r, b, 4));
    TAVRIN_TRY_VOID(io::skip(r, 5));
    unsigned frames = 10 * ((b[0] >> 4) & 0x3) + (b[0] & 0xF);
    unsigned seconds = 10 * ((b[1] >> 4) & 0x7) + (b[1] & 0xF);
    unsigned minutes = 10 * ((b[2] >> 4) & 0x7) + (b[2] & 0xF);
    unsigned hours = 10 * ((b[3] >> 4) & 0x3) + (b[3] & 0xF);
    bool drop = b[0] & 0x40;
    metadata::Timecode t;
    t.frame = static_cast<std::uint16_t>(frames);
    t.sec = static_cast<std::uint8_t>(seconds);
    t.min = static_cast<std::uint8_t>(minutes);
    t.hour = static_cast<std::uint8_t>(hours);
    t.time_address = fmt::format("{:02}:{:02}:{:02}{}{:02}", hours, minutes, seconds, drop ? ';' : ':', frames);
    tc = std::move(t);
  }
  std::uint64_t consumed = r.position() - p;
  if (consumed < len.length()) TAVRIN_TRY_VOID(io::skip(r, len.length() - consumed));
  return tc;
}

Result<ContentPackage> read_content_package(io::Reader& r, const std::vector<PartitionInfo>& partitions,
                                            const std::vector<IndexTableEntry>& tables, std::int64_t frame,
                                            std::uint8_t maker) {
  LocatedPackage loc = TAVRIN_TRY(locate_content_package(partitions, tables, frame));
  TAVRIN_TRY_VOID(r.seek(loc.offset));
  ContentPackage out;
  out.timecode = TAVRIN_TRY(read_system_item(r));
  std::uint64_t slice_offset = 0;
  for (const auto& d : loc.segment->delta_entry_array) {
    if (d.slice != 0 && loc.entry) {
      std::size_t i = static_cast<std::size_t>(d.slice) - 1;
      // A slice the entry does not list ends the walk.
      if (i >= loc.entry->slice_offsets.size()) break;
      slice_offset = loc.entry->slice_offsets[i];
    }
    std::uint64_t pos = loc.offset;
    if (add_overflows(pos, slice_offset) || add_overflows(pos + slice_offset, d.element_delta)) break;
    TAVRIN_TRY_VOID(r.seek(pos + slice_offset + d.element_delta));
    auto sets = TAVRIN_TRY(acquisition::read_anc_acquisition_element(r, maker));
    if (!sets.empty()) {
      out.sets = std::move(sets);
      break;
    }
  }
  return out;
}

namespace {
struct ElementPosition {
  std::uint64_t relative = 0;  // from the start of the content package
  std::uint64_t length = 0;
  std::uint64_t value_relative = 0;  // where its value begins, from the start of the content package
};

// Walks a content package from `offset` to its picture element and leaves the reader at the
// element's value. Fill items are skipped; the walk ends at the package's byte count, after
// `element_count` elements (0: no limit) or after 256 items.
std::optional<ElementPosition> find_picture_element(io::Reader& r, std::uint64_t offset, std::uint64_t eubc,
                                                    std::size_t element_count) {
  if (!r.seek(offset)) return std::nullopt;
  ElementCounter counted;
  for (int i = 0; i < 256; ++i) {
    std::uint64_t pos = r.position();
    if (pos < offset || (eubc != 0 && pos - offset >= eubc)) return std::nullopt;
    auto key = klv::Ul::read(r);
    if (!key) return std::nullopt;
    auto len = klv::BerLen::read(r);
    if (!len) return std::nullopt;
    if (klv::check_klv_key_is(*key, klv::KeyEnum::FillItem)) {
      if (!io::skip(r, len->length())) return std::nullopt;
      continue;
    }
    if (is_picture_element_key(key->bytes())) return ElementPosition{pos - offset, len->length(), r.position() - offset};
    if (element_count != 0 && counted.add(key->bytes()) >= element_count) return std::nullopt;
    if (!io::skip(r, len->length())) return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

namespace {
// Whether an essence container label of the generic container says that its essence of that kind
// is clip-wrapped.
bool label_says_clip_wrapped(const Bytes16& l, EssenceKind kind) {
  static constexpr std::uint8_t gc[] = {0x06, 0x0E, 0x2B, 0x34, 0x04};
  if (std::memcmp(l.data(), gc, sizeof gc) != 0) return false;
  if (!(l[8] == 0x0D && l[9] == 0x01 && l[10] == 0x03 && l[11] == 0x01 && l[12] == 0x02)) return false;
  const std::uint8_t mapping = l[13], b15 = l[14], b16 = l[15];
  const bool sound = mapping == 0x06 || mapping == 0x0A;
  if (sound != (kind == EssenceKind::Sound)) return false;
  switch (mapping) {
    case 0x02:  // DV
    case 0x04:  // MPEG elementary streams
    case 0x05:  // uncompressed pictures
    case 0x10:  // AVC byte streams
      return b16 == 0x02;
    case 0x06:  // BWF and AES3 sound
      return b15 == 0x02 || b15 == 0x04;
    case 0x0A:  // A-law sound
    case 0x0C:  // JPEG 2000
    case 0x11:  // VC-3
    case 0x12:  // VC-1
      return b15 == 0x02;
    default: return false;
  }
}
}  // namespace

bool labels_say_clip_wrapped(const MxfInfo& info, EssenceKind kind) {
  for (const auto& p : info.partitions)
    if (const auto* set = std::get_if<std::vector<AUID>>(&p.pack.essence_containers.storage()))
      for (const auto& a : *set)
        if (label_says_clip_wrapped(a.bytes, kind)) return true;
  return false;
}

namespace {
// Clip wrapping: the label says so, or the element runs past the first edit unit as the index
// places it (some writers keep the frame-wrapping label on clip-wrapped essence).
bool is_clip_wrapped(const MxfInfo& info, const ElementPosition& el, std::uint64_t eubc) {
  if (labels_say_clip_wrapped(info, EssenceKind::Picture)) return true;
  std::uint64_t end = el.value_relative;
  if (add_overflows(end, el.length)) return true;
  end += el.length;
  if (eubc != 0) return end > eubc;
  if (info.index_tables.empty() || info.index_tables.front().segments.empty()) return false;
  const auto& entries = info.index_tables.front().segments.front().index_entry_array;
  if (entries.size() < 2 || entries[1].stream_offset <= entries[0].stream_offset) return false;
  return end > entries[1].stream_offset - entries[0].stream_offset;
}

// The bytes of the first frame inside a clip-wrapped element: one edit unit by the index, the whole
// element for a clip of one frame, or none when the index does not tell.
std::optional<std::uint64_t> first_frame_extent(const MxfInfo& info, const ElementPosition& el, std::uint64_t eubc) {
  if (eubc != 0) return std::min(eubc, el.length);
  if (info.index_tables.empty() || info.index_tables.front().segments.empty()) return std::nullopt;
  const auto& table = info.index_tables.front();
  const auto& entries = table.segments.front().index_entry_array;
  if (entries.size() >= 2 && entries[1].stream_offset > entries[0].stream_offset)
    return std::min(entries[1].stream_offset - entries[0].stream_offset, el.length);
  std::int64_t frames = 0;
  for (const auto& s : table.segments)
    if (__builtin_add_overflow(frames, std::max<std::int64_t>(s.index_duration.length().value_or(0), 0), &frames))
      return std::nullopt;
  if (frames == 1) return el.length;
  return std::nullopt;
}

// Edit units in a clip-wrapped element, when the index tells.
std::optional<std::uint64_t> clip_edit_units(const MxfInfo& info, const ElementPosition& el, std::uint64_t eubc) {
  if (eubc != 0) return el.length / eubc;
  if (info.index_tables.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const auto& s : info.index_tables.front().segments) n += s.index_entry_array.size();
  if (n == 0) return std::nullopt;
  return n;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> read_picture_element_at(io::Reader& r, std::uint64_t offset,
                                                                 std::uint64_t eubc, std::size_t element_count) {
  auto element = find_picture_element(r, offset, eubc, element_count);
  if (!element) return std::nullopt;
  std::uint64_t length = element->length;
  // An element that runs past the edit unit holds more than one frame: only the first is read.
  if (eubc != 0 && (add_overflows(element->value_relative, length) || element->value_relative + length > eubc))
    length = std::min(length, eubc);
  auto bytes = io::read_declared_exact(r, length);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {
// The first picture of the file, never more than one frame of a clip-wrapped element.
std::optional<std::vector<std::uint8_t>> read_first_picture(io::Reader& r, const MxfInfo& info) {
  auto layout = first_content_package_layout(info);
  if (!layout) return std::nullopt;
  auto element = find_picture_element(r, layout->offset, layout->edit_unit_byte_count, layout->element_count);
  if (!element) return std::nullopt;
  std::uint64_t length = element->length;
  if (is_clip_wrapped(info, *element, layout->edit_unit_byte_count)) {
    auto extent = first_frame_extent(info, *element, layout->edit_unit_byte_count);
    if (!extent) return std::nullopt;
    length = *extent;
  }
  auto bytes = io::read_declared_exact(r, length);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}
}  // namespace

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

namespace {
// The sizes of the edit units an index places, from the distances between their stream offsets (the last
// unit, whose end the index does not give, is left out).
struct UnitSizes {
  double first = 0, mean = 0;
  bool varies = false;
};
std::optional<UnitSizes> index_unit_sizes(const IndexTableEntry& table) {
  std::optional<std::uint64_t> previous, first_size;
  std::uint64_t first_offset = 0, last_offset = 0, units = 0;
  UnitSizes out;
  for (const auto& s : table.segments)
    for (const auto& e : s.index_entry_array) {
      if (previous) {
        if (e.stream_offset <= *previous) return std::nullopt;
        const std::uint64_t size = e.stream_offset - *previous;
        if (!first_size) first_size = size;
        else if (size != *first_size) out.varies = true;
        ++units;
      } else {
        first_offset = e.stream_offset;
      }
      previous = last_offset = e.stream_offset;
    }
  if (!first_size || units == 0) return std::nullopt;
  out.first = static_cast<double>(*first_size);
  out.mean = static_cast<double>(last_offset - first_offset) / static_cast<double>(units);
  return out;
}
}  // namespace

std::optional<std::uint64_t> compute_video_bit_rate(io::Reader& r, const MxfInfo& info,
                                                   std::optional<std::uint32_t> frames) {
  if (info.index_tables.empty() || info.index_tables.front().segments.empty()) return std::nullopt;
  const auto& table = info.index_tables.front();
  const auto& seg = table.segments.front();
  const auto* rate = seg.index_edit_rate.rational();
  if (!rate || rate->num < 1 || rate->den < 1) return std::nullopt;
  auto layout = first_content_package_layout(info);
  if (!layout) return std::nullopt;
  auto element = find_picture_element(r, layout->offset, layout->edit_unit_byte_count, layout->element_count);
  if (!element) return std::nullopt;
  if (is_clip_wrapped(info, *element, layout->edit_unit_byte_count)) {
    // The element is the whole clip: its length over the clip's duration.
    std::optional<std::uint64_t> units;
    if (frames && *frames != 0) units = *frames;
    else units = clip_edit_units(info, *element, layout->edit_unit_byte_count);
    if (!units || *units == 0) return std::nullopt;
    double clip_bits = static_cast<double>(element->length) * 8.0 * static_cast<double>(rate->num) /
                       (static_cast<double>(rate->den) * static_cast<double>(*units));
    if (!(clip_bits >= 1.0) || !std::isfinite(clip_bits) || clip_bits >= 18446744073709551615.0) return std::nullopt;
    return static_cast<std::uint64_t>(round_half_away(clip_bits));
  }
  const std::uint64_t rel = element->relative;
  double u = static_cast<double>(element->length);
  bool own = false, larger = false, slice1 = false;
  for (const auto& d : seg.delta_entry_array) {
    if (d.slice == 0 && d.element_delta == rel) own = true;
    if (d.slice == 0 && d.element_delta > rel) larger = true;
    if (d.slice == 1) slice1 = true;
  }
  if (own && !larger && slice1) {
    double first = 0, sum = 0;
    std::size_t n = 0;
    for (const auto& s : table.segments)
      for (const auto& e : s.index_entry_array) {
        if (e.slice_offsets.empty()) continue;
        double v = static_cast<double>(e.slice_offsets.front());
        if (n == 0) first = v;
        sum += v;
        ++n;
      }
    if (n > 0) u = static_cast<double>(element->length) + (sum / static_cast<double>(n) - first);
  } else if (auto sizes = index_unit_sizes(table); sizes && sizes->varies) {
    // Pictures of more than one size (the predicted pictures of long-GOP essence): the mean picture over the
    // edit units the index spans, the other elements of a unit keeping the first unit's size.
    u = static_cast<double>(element->length) + (sizes->mean - sizes->first);
  }
  double bits = (static_cast<double>(rate->num) / static_cast<double>(rate->den)) * (u * 8.0);
  if (!(bits >= 1.0) || !std::isfinite(bits) || bits >= 18446744073709551615.0) return std::nullopt;
  return static_cast<std::uint64_t>(round_half_away(bits));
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

std::optional<std::string> join_codec_and_profile(const std::optional<std::string>& codec,
                                                  const std::optional<std::string>& profile) {
  if (codec && profile) return *codec + " " + *profile;
  return codec;
}

std::optional<std::string> read_video_codec(io::Reader& r, const MxfInfo& info) {
  metadata::Metadata scratch;
  auto read = read_first_whole_header_metadata(info, [&](const PartitionInfo& part) -> Result<void> {
    scratch = metadata::Metadata{};
    MetadataVisitor v(scratch);
    TAVRIN_TRY_VOID(traverse_header_metadata_with_visitor(r, part, v));
    return {};
  });
  if (!read) return std::nullopt;
  return join_codec_and_profile(scratch.video.codec, scratch.video.codec_profile);
}

// ---- Canon per-frame data ----

namespace {
const std::uint8_t kCanonPackKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D,
                                        0x0E, 0x15, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

struct FramePackage {
  std::uint64_t offset;
  std::uint64_t eubc;
};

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
  if (b[i + 16] != 0x83 || b[i + 17] != 0) return out;
  std::size_t l = static_cast<std::size_t>((b[i + 18] << 8) | b[i + 19]);
  if (i + 20 >= b.size()) return out;
  if (i + 20 + l > b.size()) return out;
  if (l == 0) return out;
  std::size_t n = b[i + 20];
  for (std::size_t j = 0; j < n; ++j) {
    if (!(5 * j + 5 < l)) break;
    std::size_t at = i + 21 + 5 * j;
    std::uint32_t v = (std::uint32_t{b[at + 1]} << 24) | (std::uint32_t{b[at + 2]} << 16) |
                      (std::uint32_t{b[at + 3]} << 8) | b[at + 4];
    out.emplace_back(b[at], v);
  }
  return out;
}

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
  std::uint64_t span = pkg.eubc != 0 ? pkg.eubc : 0xA00000;
  std::uint64_t limit = add_overflows(pkg.offset, span) ? UINT64_MAX : pkg.offset + span;
  std::optional<std::vector<std::uint8_t>> legacy;
  while (true) {
    std::uint64_t pos = r.position();
    if (pos >= limit) {
      MM_TRACE(kMxfTarget, "ARRI frame {}: max scan limit reached at 0x{:x}", frame, pos);
      break;
    }
    auto key = klv::Ul::read(r);
    if (!key) {
      MM_TRACE(kMxfTarget, "ARRI frame {}: UL read failed at 0x{:x}: {}", frame, pos, key.error().display());
      break;
    }
    auto len = klv::BerLen::read(r);
    if (!len) break;
    const auto& k = key->bytes();
    bool element = k[8] == 0x0D && k[9] == 0x01 && k[10] == 0x03 && k[11] == 0x01;
    if (element && k[12] == 0x17) {
      auto value = TAVRIN_TRY(io::read_declared_exact(r, len->length()));
      return Out{maker_formats::arri::parse_arri_supplemental_data(value)};
    }
    if (element && k[12] == 0x04 && k[14] == 0x03 && len->length() >= 283 && len->length() <= 512) {
      auto value = TAVRIN_TRY(io::read_declared_exact(r, len->length()));
      legacy = std::move(value);
      continue;
    }
    TAVRIN_TRY_VOID(io::skip(r, len->length()));
  }
  if (legacy) return Out{maker_formats::arri::parse_arri_legacy_mxf_frame(*legacy)};
  return Out{};
}

metadata::CanonTimedMeta canon_mxf_pack_to_timed_meta(const CanonPairs& pairs) {
  metadata::CanonTimedMeta c;
  for (const auto& [id, v] : pairs) {
    if (v == 0xFFFFFFFFu) continue;
    std::uint32_t hi = v >> 16, lo = v & 0xFFFF;
    auto f_number = [&] {
      if (lo >= 1 && lo <= 0xFFFE && hi != 0xFFFF) return std::optional<double>(static_cast<double>(hi) / lo);
      return std::optional<double>{};
    };
    switch (id) {
      case 0: {
        float f;
        std::memcpy(&f, &v, 4);
        if (f > 0 && std::isfinite(f)) c.focus_distance = static_cast<double>(f);
        break;
      }
      case 1:
        if (hi >= 1 && hi <= 0xFFFE && !c.focal_length_35mm) c.focal_length_35mm = hi / 10.0;
        break;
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
      case 12: {
        double f = std::round(std::pow(2.0, v / 1000.0) * 10.0) / 10.0;
        if (f < 100 && !c.f_number) c.f_number = f;
        break;
      }
      case 14:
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

// ---- Pipeline and completion ----

namespace {

const char* item_text(const metadata::AcquisitionMetadata& a, std::string_view name, bool& stop) {
  for (const auto& it : a.user_defined_list) {
    if (it.tag != name) continue;
    const std::string* s = it.value_display.as_string();
    if (s && !s->empty()) return s->c_str();
    stop = true;
    return nullptr;
  }
  return nullptr;
}

void canon_device_fields(metadata::Metadata& m, const metadata::AcquisitionMetadata& a) {
  auto& dev = m.device_mut();
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    bool stop = false;
    const char* t = item_text(a, name, stop);
    if (!t) return std::nullopt;
    return std::string(t);
  };
  if (auto s = get("Camera Serial Number"); s && !dev.serial_no) dev.serial_no = *s;
  if (auto s = get("Camera Firmware Version")) dev.firmware = *s;
  if (auto s = get("Lens Model"); s && !dev.lens_model) dev.lens_model = *s;
  if (auto s = get("Lens Serial Number"); s && !dev.lens_serial_no) {
    if (s->find_first_not_of('0') != std::string::npos) dev.lens_serial_no = *s;
  }
}

// More KLV items than this between the essence start and the end of a file cut short are not walked.
constexpr std::size_t kMaxPresentItems = 1u << 22;

struct PresentPictures {
  std::uint32_t frames = 0;
  std::uint64_t bytes = 0;  // of the picture elements counted
};

// Where the essence of a file without its random index pack starts, from its first partition that carries
// essence, and where it ends: at the footer, or at the end of the file. The reader is left at the start.
std::optional<std::uint64_t> seek_present_essence(io::Reader& r, const MxfInfo& info) {
  auto size = r.size();
  if (!size) return std::nullopt;
  std::uint64_t end = *size;
  std::optional<std::uint64_t> start;
  for (const auto& p : info.partitions) {
    if (p.kind == PartitionKind::Footer) end = std::min(end, p.offset);
    else if (p.body_sid != 0 && !start) start = essence_start(p);
  }
  if (!start || *start >= end || !r.seek(*start)) return std::nullopt;
  return end;
}

// The picture elements of frame-wrapped essence that are whole in a file without its random index pack,
// with their bytes: the essence is walked item by item from the first partition that carries essence to
// the footer, or to the end of the file where the recording was cut. Only the elements of the first picture
// track met are counted; partition packs, metadata and index segments between are stepped over.
std::optional<PresentPictures> count_present_pictures(io::Reader& r, const MxfInfo& info) {
  auto essence_end = seek_present_essence(r, info);
  if (!essence_end) return std::nullopt;
  const std::uint64_t end = *essence_end;
  PresentPictures out;
  std::optional<std::array<std::uint8_t, 16>> picture_key;
  for (std::size_t i = 0; i < kMaxPresentItems; ++i) {
    if (r.position() >= end) return out;
    auto key = klv::Ul::read(r);
    if (!key) return out;
    auto len = klv::BerLen::read(r);
    if (!len) return out;
    std::uint64_t value = r.position();
    // An item cut by the end of the file ends the walk.
    if (add_overflows(value, len->length()) || value + len->length() > end) return out;
    if (is_picture_element_key(key->bytes()) && (!picture_key || *picture_key == key->bytes())) {
      picture_key = key->bytes();
      if (out.frames == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      ++out.frames;
      out.bytes += len->length();
    }
    if (!r.seek(value + len->length())) return out;
  }
  MM_DEBUG(kMxfTarget, "essence of a file cut short not counted: more than {} items", kMaxPresentItems);
  return std::nullopt;
}

// Whether the partitions name the operational pattern OP-Atom, one element per file, which writers clip-wrap
// (ffmpeg and Avid under the frame-wrapping label of VC-3 too).
bool is_op_atom(const MxfInfo& info) {
  static constexpr std::uint8_t label[] = {0x06, 0x0E, 0x2B, 0x34, 0x04}, atom[] = {0x0D, 0x01, 0x02, 0x01, 0x10};
  for (const auto& p : info.partitions)
    if (const auto* op = std::get_if<AUID>(&p.pack.operational_pattern.storage()))
      if (std::memcmp(op->bytes.data(), label, sizeof label) == 0 &&
          std::memcmp(op->bytes.data() + 8, atom, sizeof atom) == 0)
        return true;
  return false;
}

// A clip-wrapped picture element (OP-Atom: the whole clip in one item) that the end of a file without its
// random index pack cuts short: the whole frames in the bytes present, each of the index's edit unit byte
// count or, for essence of one size per frame, of the element's declared length over the header's frame
// count. None for an element that is whole, or pictures whose size neither tells.
std::optional<PresentPictures> count_present_clip_frames(io::Reader& r, const MxfInfo& info,
                                                         std::optional<std::uint32_t> header_frames) {
  auto essence_end = seek_present_essence(r, info);
  if (!essence_end) return std::nullopt;
  const std::uint64_t end = *essence_end, start = r.position();
  auto element = find_picture_element(r, start, 0, 0);
  if (!element) return std::nullopt;
  const std::uint64_t value = start + element->value_relative, declared = element->length;
  if (value >= end || end - value >= declared) return std::nullopt;
  std::uint64_t unit = 0;
  for (const auto& t : info.index_tables)
    for (const auto& s : t.segments)
      if (unit == 0) unit = s.edit_unit_byte_count.uint32_val().value_or(0);
  if (unit == 0 && header_frames && *header_frames != 0 && declared % *header_frames == 0)
    unit = declared / *header_frames;
  // A frame-wrapped picture cut inside itself is no clip of several.
  if (unit == 0 || declared <= unit) return std::nullopt;
  const std::uint64_t frames = (end - value) / unit;
  if (frames > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return PresentPictures{static_cast<std::uint32_t>(frames), frames * unit};
}

// Lowers the frame count to the whole pictures present; their bit rate.
std::optional<std::uint64_t> take_present(const PresentPictures& present, const MetadataVisitor& v,
                                          metadata::Metadata& m) {
  if (!m.video.frame_count || *m.video.frame_count > present.frames) m.video.frame_count = present.frames;
  std::optional<double> rate;
  if (v.edit_rate && v.edit_rate->first >= 1 && v.edit_rate->second >= 1)
    rate = static_cast<double>(v.edit_rate->first) / static_cast<double>(v.edit_rate->second);
  else if (m.video.frame_rate)
    rate = *m.video.frame_rate;
  if (!rate) return std::nullopt;
  double bits = static_cast<double>(present.bytes) * 8.0 * *rate / static_cast<double>(present.frames);
  if (!(bits >= 1.0) || !std::isfinite(bits) || bits >= 18446744073709551615.0) return std::nullopt;
  return static_cast<std::uint64_t>(round_half_away(bits));
}

// A file without its random index pack may end inside its essence, its header may state more frames than
// arrived (the durations of a header rewritten at the end of the recording), and the index segments of its
// footer may be lost. Where its pictures are not of one constant size (which the index counts from the file's
// length), the whole pictures present give the frame count; the answer is their bit rate, for a file whose
// index does not give one.
std::optional<std::uint64_t> count_what_is_present(io::Reader& r, const MxfInfo& info, const MetadataVisitor& v,
                                                   metadata::Metadata& m) {
  if (!info.random_index_missing || labels_say_clip_wrapped(info, EssenceKind::Picture)) return std::nullopt;
  for (const auto& t : info.index_tables)
    for (const auto& s : t.segments)
      if (s.edit_unit_byte_count.uint32_val().value_or(0) != 0) return std::nullopt;
  auto present = count_present_pictures(r, info);
  if (!present || present->frames == 0) return std::nullopt;
  return take_present(*present, v, m);
}

// The same for the one element of a clip-wrapped file (an interrupted copy of OP-Atom media), once the
// header's frame count is known: the frames present and, unless the descriptor states one, their bit rate
// (the element's declared length over the frames present is none).
void count_clip_present(io::Reader& r, const MxfInfo& info, const MetadataVisitor& v, metadata::Metadata& m) {
  if (!info.random_index_missing || !(labels_say_clip_wrapped(info, EssenceKind::Picture) || is_op_atom(info))) return;
  auto present = count_present_clip_frames(r, info, m.video.frame_count);
  if (!present || present->frames == 0) return;
  if (auto rate = take_present(*present, v, m); rate && !m.video.bit_rate) m.video.bit_rate = rate;
}

// The longest key and length of a KLV item.
constexpr std::uint64_t kMaxKeyAndLength = 16 + 9;

// The clip-wrapped sound element of a file without its random index pack, walked to from the start of its
// essence: the bytes of its value that the file holds, when the end of the file (or the footer) cuts it
// short. A file cut before the element (without a footer: before the first partition that carries essence
// too, the walk then starting after the header's metadata and index) holds none of it. None for an element
// that is whole, and where the walk meets anything but whole KLV items before it.
std::optional<std::uint64_t> present_clip_sound_bytes(io::Reader& r, const MxfInfo& info) {
  auto size = r.size();
  if (!size || info.partitions.empty()) return std::nullopt;
  std::uint64_t end = *size;
  bool footer = false;
  std::optional<std::uint64_t> start;
  for (const auto& p : info.partitions) {
    if (p.kind == PartitionKind::Footer) end = std::min(end, p.offset), footer = true;
    else if (p.body_sid != 0 && !start) start = essence_start(p);
  }
  if (!start && !footer && info.partitions.front().kind == PartitionKind::Header)
    start = essence_start(info.partitions.front());
  if (!start || *start > end || !r.seek(*start)) return std::nullopt;
  // Where the file ends before the element, no byte of it arrived; before a footer, there is none.
  const std::optional<std::uint64_t> none_arrived = footer ? std::nullopt : std::optional<std::uint64_t>(0);
  for (int i = 0; i < 256; ++i) {
    const std::uint64_t at = r.position();
    if (at >= end) return none_arrived;
    // An item whose key or length is cut by the end of the file ends the walk there.
    auto key = klv::Ul::read(r);
    if (!key) return end - at < kMaxKeyAndLength ? none_arrived : std::nullopt;
    auto len = klv::BerLen::read(r);
    if (!len) return end - at < kMaxKeyAndLength ? none_arrived : std::nullopt;
    const std::uint64_t value = r.position();
    if (value > end) return std::nullopt;
    const bool whole = !add_overflows(value, len->length()) && value + len->length() <= end;
    if (is_sound_element_key(key->bytes())) {
      if (whole) return std::nullopt;
      return end - value;
    }
    // A partition pack, fill or metadata item cut by the end of the file.
    if (!whole) return none_arrived;
    if (!r.seek(value + len->length())) return std::nullopt;
  }
  return std::nullopt;
}

// An interrupted copy of OP-Atom sound: its one element ends early, the footer with its index is gone and
// the header, rewritten at the end of the recording, states the whole clip. PCM is of one size per sample,
// so the duration is that of the whole samples present (all channels of a sample are in one element), when
// it is below the header's.
void count_clip_sound_present(io::Reader& r, const MxfInfo& info, const MetadataVisitor& v, metadata::Metadata& m) {
  if (!info.random_index_missing || !(labels_say_clip_wrapped(info, EssenceKind::Sound) || is_op_atom(info))) return;
  const metadata_visitor::SoundDescriptorInfo* sound = nullptr;
  for (const auto& d : v.sound_descriptors) {
    if (d.channel_count == 0) continue;
    // The elements of several tracks are not one clip.
    if (sound) return;
    sound = &d;
  }
  if (!sound || sound->codec != "PCM" || !sound->sample_rate || *sound->sample_rate == 0) return;
  const std::uint32_t bits = sound->quantization_bits.value_or(0);
  if (bits == 0 || bits > 64) return;
  const std::uint64_t sample_bytes = std::uint64_t{sound->channel_count} * ((bits + 7) / 8);
  auto bytes = present_clip_sound_bytes(r, info);
  if (!bytes) return;
  auto ms = checked::millis(*bytes / sample_bytes, *sound->sample_rate);
  if (ms && (!m.general.duration || *ms < *m.general.duration)) m.general.duration = ms;
}

// How much of the first picture is searched for its sequence parameter set.
constexpr std::uint64_t kAvcHeadBytes = 4096;

// The level of H.264 essence whose header metadata states none (AVC-Intra is described by an MPEG video
// descriptor without an AVC sub-descriptor): the level of the sequence parameter set that opens the first
// picture's access unit.
std::optional<std::string> first_picture_avc_level(io::Reader& r, const MxfInfo& info) {
  auto layout = first_content_package_layout(info);
  if (!layout) return std::nullopt;
  auto element = find_picture_element(r, layout->offset, layout->edit_unit_byte_count, layout->element_count);
  if (!element) return std::nullopt;
  auto head = io::read_declared(r, std::min(element->length, kAvcHeadBytes));
  if (!head) return std::nullopt;
  return metadata_visitor::avc_level_in_access_unit(*head);
}

void complete(io::Reader& r, const MxfInfo& info, MetadataVisitor& v, metadata::Metadata& m) {
  std::optional<metadata::Timecode> start;
  if (v.timecode_component) {
    if (auto t = calc_timecode(*v.timecode_component, 0)) start = *t;
  }
  if (!v.has_picture_descriptor && !v.sound_descriptors.empty()) {
    // Sound only: no video frames, and the duration is the sound track's.
    if (!m.general.duration && v.sound_duration_sec) {
      if (*v.sound_duration_sec >= 0) m.general.duration = checked::number<std::int64_t>(*v.sound_duration_sec * 1000.0);
    }
    if (!m.general.duration)
      if (auto units = compute_frame_count(r, info)) m.general.duration = compute_duration_ms(info, *units, std::nullopt);
    count_clip_sound_present(r, info, v, m);
  } else {
    if (m.video.codec == "H.264" && !m.video.codec_level) m.video.codec_level = first_picture_avc_level(r, info);
    auto present_bit_rate = count_what_is_present(r, info, v, m);
    if (!m.video.frame_count) m.video.frame_count = compute_frame_count(r, info);
    // Neither the descriptor nor the index (a recording cut short keeps no index): the length of the
    // material's timecode track, when the header was closed with it.
    if (!m.video.frame_count && v.timecode_component) {
      const auto& fields = v.timecode_component->other_fields;
      if (auto it = fields.find("duration"); it != fields.end())
        if (auto d = it->second.length(); d && *d >= 1) m.video.frame_count = checked::number<std::uint32_t>(*d);
    }
    count_clip_present(r, info, v, m);
    if (!m.video.bit_rate) m.video.bit_rate = compute_video_bit_rate(r, info, m.video.frame_count);
    if (!m.video.bit_rate) m.video.bit_rate = present_bit_rate;
    if (m.video.frame_count && !m.general.duration)
      m.general.duration = compute_duration_ms(info, *m.video.frame_count, m.video.frame_rate);
  }
  if (!v.timecode_component) return;
  if (!m.timecode && start) {
    metadata::TimecodeDescription d;
    d.timecode = start;
    d.frame_rate = m.video.frame_rate;
    m.timecode = d;
  }
  metadata::TimedMeta tm;
  tm.timecode = start;
  if (v.is_arri) {
    if (auto arri = read_arri_frame_data(r, info, 0); arri && *arri) tm.data = metadata::TimedMetaData(std::move(**arri));
  } else if (v.is_canon) {
    auto pairs = read_canon_frame_data(r, info.partitions, info.index_tables, 0);
    std::optional<CanonPairs> pack = pairs ? *pairs : std::nullopt;
    std::optional<metadata::AcquisitionMetadata> acq;
    if (auto cp = read_content_package(r, info.partitions, info.index_tables, 0, acquisition::kMakerCanon)) {
      auto a = acquisition::to_acquisition_metadata(cp->sets);
      if (a.has_items()) acq = std::move(a);
    }
    if (acq) canon_device_fields(m, *acq);
    if (pack || acq) {
      metadata::CanonTimedMeta c = pack ? canon_mxf_pack_to_timed_meta(*pack) : metadata::CanonTimedMeta{};
      c.acquisition = acq;
      tm.data = std::move(c);
    }
  } else {
    auto cp = read_content_package(r, info.partitions, info.index_tables, 0, acquisition::kMakerSony);
    if (!cp) {
      MM_TRACE(kMxfTarget, "Content package read failed ({}), using calculated timecode", cp.error().display());
    } else {
      tm.data = acquisition::to_acquisition_metadata(cp->sets);
      if (cp->timecode) tm.timecode = cp->timecode;
    }
  }
  m.timed_meta = std::move(tm);
}

// Visits the header metadata of the first partition whose header metadata reads whole: `read` is left
// holding the visitor of that reading, which writes into `scratch`.
Result<void> visit_first_whole_header_metadata(const MxfInfo& info, io::Reader& r, metadata::Metadata& scratch,
                                               std::optional<MetadataVisitor>& read) {
  return read_first_whole_header_metadata(info, [&](const PartitionInfo& part) -> Result<void> {
    scratch = metadata::Metadata{};
    read.emplace(scratch);
    TAVRIN_TRY_VOID(traverse_header_metadata_with_visitor(r, part, *read));
    return {};
  });
}

}  // namespace

Result<metadata::Metadata> mxf_read_metadata(io::Reader& r) {
  MxfInfo info = TAVRIN_TRY(mxf_read(r));
  metadata::Metadata m;
  TAVRIN_TRY_VOID(read_first_whole_header_metadata(info, [&](const PartitionInfo& part) -> Result<void> {
    m = metadata::Metadata{};
    m.general.format = "MXF";
    MetadataVisitor v(m);
    if (auto read = traverse_header_metadata_with_visitor(r, part, v); !read) {
      MM_DEBUG(kMxfTarget, "header metadata of the partition at 0x{:x} not read whole: {}", part.offset,
               read.error().display());
      return fail(std::move(read.error()));
    }
    v.finalize_arri_metadata();
    v.finalize_sound_tracks();
    complete(r, info, v, m);
    return {};
  }));
  return m;
}

Result<metadata::TimedMeta> read_mxf_frame_timed_meta(const MxfInfo& info, io::Reader& r, std::uint32_t frame) {
  metadata::Metadata scratch;
  std::optional<MetadataVisitor> read;
  TAVRIN_TRY_VOID(visit_first_whole_header_metadata(info, r, scratch, read));
  MetadataVisitor& v = *read;
  if (!v.timecode_component) return fail(error::Error::invalid_data("TimecodeComponent not found in MXF"));
  metadata::TimedMeta tm;
  if (auto t = calc_timecode(*v.timecode_component, static_cast<std::int32_t>(frame))) tm.timecode = *t;
  if (v.is_arri) {
    auto arri = TAVRIN_TRY(read_arri_frame_data(r, info, frame));
    if (arri) tm.data = metadata::TimedMetaData(std::move(*arri));
    return tm;
  }
  if (v.is_canon) {
    auto pack = TAVRIN_TRY(read_canon_frame_data(r, info.partitions, info.index_tables, frame));
    std::optional<metadata::AcquisitionMetadata> acq;
    if (auto cp = read_content_package(r, info.partitions, info.index_tables, frame, acquisition::kMakerCanon)) {
      auto a = acquisition::to_acquisition_metadata(cp->sets);
      if (a.has_items()) acq = std::move(a);
    }
    if (pack || acq) {
      metadata::CanonTimedMeta c = pack ? canon_mxf_pack_to_timed_meta(*pack) : metadata::CanonTimedMeta{};
      c.acquisition = acq;
      tm.data = std::move(c);
    }
    return tm;
  }
  auto cp = TAVRIN_TRY(read_content_package(r, info.partitions, info.index_tables, frame, acquisition::kMakerSony));
  tm.data = acquisition::to_acquisition_metadata(cp.sets);
  if (cp.timecode) tm.timecode = cp.timecode;
  return tm;
}

Result<metadata::TimedMeta> read_frame_timed_meta_at_path(const std::filesystem::path& path, std::uint32_t frame) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "mp4") return session::read_mp4_frame_timed_meta(path, frame);
  if (ext != "mxf") return fail(error::Error::unsupported("Not supported file extension"));
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  MxfInfo info = TAVRIN_TRY(mxf_read(file));
  return read_mxf_frame_timed_meta(info, file, frame);
}

Result<maker_formats::arri::ArriSdkBlobs> read_arri_sdk_blobs(io::Reader& r) {
  MxfInfo info = TAVRIN_TRY(mxf_read(r));
  metadata::Metadata scratch;
  std::optional<MetadataVisitor> read;
  TAVRIN_TRY_VOID(visit_first_whole_header_metadata(info, r, scratch, read));
  MetadataVisitor& v = *read;
  maker_formats::arri::ArriSdkBlobs blobs = std::move(v.arri_sdk_blobs);
  blobs.clip_start_frame_number.reset();
  if (v.timecode_component)
    if (auto p = v.timecode_component->start_timecode.position(); p && *p >= 0)
      blobs.clip_start_frame_number = static_cast<std::uint64_t>(*p);
  return blobs;
}

std::optional<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>> read_first_picture_essence_with_codec(
    io::Reader& r) {
  auto info = mxf_read(r);
  if (!info) return std::nullopt;
  auto bytes = read_first_picture(r, *info);
  if (!bytes) return std::nullopt;
  return std::pair{std::move(*bytes), read_video_codec(r, *info)};
}

}  // namespace media_metadata::smpte::mxf
