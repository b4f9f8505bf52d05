// The essence of an MXF file: the system item and the elements of a content package, where its picture
// element is and whether it is clip-wrapped, the first picture, and the video bit rate its elements give.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "common/result.hpp"
#include "mxf_parts.hpp"

namespace media_metadata::smpte::mxf {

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

}  // namespace media_metadata::smpte::mxf
