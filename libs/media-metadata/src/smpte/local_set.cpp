/*
 * Reads MXF local sets as raw tagged items and gives a value its type only when a caller asks for
 * it. The primer maps 16-bit tags to 128-bit labels; tags from 0x8000 up are looked up through it,
 * lower ones in a static table. One item loop serves both the collecting and the streaming reader,
 * and the set's key tells it how wide tags and lengths are. The getters by name turn the name into
 * a tag, find the item and decode it, and they differ in how they report a missing or broken
 * value.
 */
#include <fmt/format.h>

#include <limits>

#include "../log.hpp"
#include "common/result.hpp"
#include "media_metadata/smpte/local_set.hpp"

namespace media_metadata::smpte::klv {

namespace {
constexpr const char* kMxfTarget = "media_metadata::smpte::mxf";
}

Result<Primer> Primer::read(io::Reader& r) {
  std::uint32_t count = TAVRIN_TRY(io::be_u32(r));
  std::uint32_t entry_len = TAVRIN_TRY(io::be_u32(r));
  // Two tag bytes and a 16-byte label make 18. The loop below reads exactly that much per entry,
  // so another size would put it out of step.
  if (entry_len != 18)
    return fail(error::Error::invalid_data(fmt::format("Primer entry length should be 18, got {}", entry_len)));
  Primer p;
  // The count comes from the file and sizes no allocation; the map grows only as entries are
  // really read.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t tag = TAVRIN_TRY(io::be_u16(r));
    Bytes16 b;
    TAVRIN_TRY_VOID(io::read_exact(r, b.data(), b.size()));
    AUID a = TAVRIN_TRY(AUID::from_file_bytes(b));
    // A tag that occurs twice keeps its last label.
    p.map_[tag] = a;
  }
  return p;
}

std::optional<AUID> Primer::resolve(std::uint16_t tag) const {
  auto it = map_.find(tag);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> Primer::find_tag(u128 ul) const {
  // This is a linear search by label. If several tags share the label, the first in the map's
  // order is returned.
  for (const auto& [tag, auid] : map_)
    if (auid.as_u128() == ul) return tag;
  return std::nullopt;
}

Result<Primer> read_primer_pack(io::Reader& r) {
  Ul key = TAVRIN_TRY(Ul::read(r));
  if (!check_klv_key_is(key, KeyEnum::PrimerPack))
    return fail(error::Error::invalid_data("expected a primer pack, found " + key.to_string()));
  // The length is read only to get past it; Primer::read goes by its own entry count.
  TAVRIN_TRY_VOID(BerLen::read(r));
  Primer p = TAVRIN_TRY(Primer::read(r));
  maybe_klv_fill_item(r);
  return p;
}

namespace {

// Reads a set's items, handing each to `sink` as soon as its value is complete.
template <class Sink>
Result<void> read_items(io::Reader& r, const Ul& key, std::uint64_t length, Sink&& sink) {
  // This byte holds both field widths. For 0x53, (0x53 >> 3) & 3 = 2 and 0x53 >> 5 = 2, so tags
  // and lengths take two bytes each. For 0x13 the tag code is again 2 but the length code is 0,
  // which means BER lengths.
  std::uint8_t rd = key.byte(6);
  std::uint64_t start = r.position();
  // The sum saturates instead of wrapping, so a huge declared length cannot put the end before the
  // start.
  std::uint64_t end = start > std::numeric_limits<std::uint64_t>::max() - length
                          ? std::numeric_limits<std::uint64_t>::max()
                          : start + length;
  unsigned tag_code = (rd >> 3) & 3;
  unsigned len_code = rd >> 5;
  while (r.position() < end) {
    std::uint32_t tag = 0;
    switch (tag_code) {
      case 0: { auto t = TAVRIN_TRY(io::be_u8(r)); tag = t; break; }
      case 1: return fail(error::Error::invalid_data("ASN.1 OID BER tag encoding not supported"));
      case 2: { auto t = TAVRIN_TRY(io::be_u16(r)); tag = t; break; }
      default: { auto t = TAVRIN_TRY(io::be_u32(r)); tag = t; break; }
    }
    std::uint64_t vlen = 0;
    switch (len_code) {
      case 0: { auto l = TAVRIN_TRY(BerLen::read(r)); vlen = l.length(); break; }
      case 1: { auto l = TAVRIN_TRY(io::be_u8(r)); vlen = l; break; }
      case 2: { auto l = TAVRIN_TRY(io::be_u16(r)); vlen = l; break; }
      case 3: { auto l = TAVRIN_TRY(io::be_u32(r)); vlen = l; break; }
      default:
        return fail(error::Error::invalid_data(
            fmt::format("unsupported KLV length size selector {} (registry designator {:#04x})", len_code, rd)));
    }
    auto value = TAVRIN_TRY(io::read_declared(r, vlen));
    // A value shorter than declared is refused before the sink sees it.
    if (value.size() < vlen)
      return fail(
          error::Error::invalid_data(fmt::format("KLV local item 声明 {} 字节但只读到 {}", vlen, value.size())));
    // An error from the sink ends the read. Items handed over earlier stay with the sink, even if
    // a later item fails.
    TAVRIN_TRY_VOID(sink(tag, vlen, std::move(value)));
  }
  // The loop checks only where an item starts, so the last one can run past the end. In a set of
  // 10 bytes, an item from offset 8 to 12 reaches the sink and then fails here.
  if (r.position() != end)
    return fail(error::Error::invalid_data(
        fmt::format("Local Set length mismatch: expected end at {}, got {}", end, r.position())));
  return {};
}

}  // namespace

// Any failure drops the items collected so far; the caller gets a complete set or an error.
Result<LocalSet> LocalSet::read(io::Reader& r, const Ul& key, std::uint64_t length) {
  LocalSet set(key);
  TAVRIN_TRY_VOID(read_items(r, key, length, [&](std::uint32_t tag, std::uint64_t len, std::vector<std::uint8_t> v) -> Result<void> {
    set.items_.push_back(LocalItem{std::move(v), len, tag});
    return {};
  }));
  return set;
}

Result<void> LocalSet::read_streaming(io::Reader& r, const Ul& key, std::uint64_t length, const ItemCallback& cb) {
  return read_items(r, key, length, [&](std::uint32_t tag, std::uint64_t, std::vector<std::uint8_t> v) -> Result<void> {
    // The callback sees the low 16 bits of the tag, while LocalSet::read keeps all 32.
    return cb(static_cast<std::uint16_t>(tag & 0xFFFF), v);
  });
}

namespace {
// Tags with the top bit set have no fixed meaning and need this file's primer. Null means that the
// tag is unknown, which callers treat as a missing value and not as an error.
const local_sets::TagInfo* entry_for(std::uint32_t tag32, const Primer& primer) {
  std::uint16_t tag = static_cast<std::uint16_t>(tag32);
  if (tag & 0x8000) {
    auto auid = primer.resolve(tag);
    if (!auid) return nullptr;
    return local_sets::dynamic_tag_info(auid->as_u128());
  }
  return local_sets::static_tag_info(tag);
}

Result<Data> decode_item(const LocalItem& item, const local_sets::TagInfo& info) {
  io::MemReader cur(item.value);
  // The decoder takes a 32-bit length, so a larger declared length is capped and not cut to its
  // low bits.
  std::uint32_t len = item.declared_length > std::numeric_limits<std::uint32_t>::max()
                          ? std::numeric_limits<std::uint32_t>::max()
                          : static_cast<std::uint32_t>(item.declared_length);
  return Data::read_with_length(cur, info.data_type, len);
}
}  // namespace

// The first item with the tag decides. An empty optional covers both a tag that is not in the set
// and one that has no known type; only a failed decode is an error.
Result<std::optional<Data>> LocalSet::get_data(std::uint16_t tag, const Primer& primer) const {
  for (const auto& item : items_) {
    if (item.tag != tag) continue;
    const auto* info = entry_for(item.tag, primer);
    if (!info) return std::optional<Data>{};
    Data d = TAVRIN_TRY(decode_item(item, *info));
    return std::optional<Data>(std::move(d));
  }
  return std::optional<Data>{};
}

// Names with a static tag are tried first. A name known by its label needs the primer to tell
// which tag this file gave it.
Result<std::optional<Data>> LocalSet::get_data_by_name(std::string_view name, const Primer& primer) const {
  if (auto tag = local_sets::field_name_to_tag(name)) return get_data(*tag, primer);
  if (auto ul = local_sets::field_name_to_ul(name)) {
    if (auto tag = primer.find_tag(*ul)) return get_data(*tag, primer);
  }
  return std::optional<Data>{};
}

Result<Data> LocalSet::get_required_data_by_name(std::string_view name, const Primer& primer) const {
  auto d = TAVRIN_TRY(get_data_by_name(name, primer));
  if (!d) return fail(error::Error::invalid_data(fmt::format("Missing required field: {}", name)));
  return std::move(*d);
}

// Folds a decoding error and a missing field into nullopt; use get_data_by_name where the
// difference matters.
std::optional<Data> LocalSet::try_get(std::string_view name, const Primer& primer) const {
  auto d = get_data_by_name(name, primer);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Unknown tags are passed over, but one value that fails to decode fails the whole map. If two
// items share a name, the last one wins, whereas get_data takes the first.
Result<std::map<std::string, Data>> LocalSet::into_map(const Primer& primer) const {
  std::map<std::string, Data> out;
  for (const auto& item : items_) {
    const auto* info = entry_for(item.tag, primer);
    if (!info) continue;
    Data d = TAVRIN_TRY(decode_item(item, *info));
    out[info->name] = std::move(d);
  }
  return out;
}

// On success the reader stands after the item's declared length, whatever its kind. Fill and
// non-group items come back as an empty set under their key, so a caller can keep walking the
// stream.
Result<std::pair<Ul, LocalSet>> read_local_set(io::Reader& r) {
  Ul key = TAVRIN_TRY(Ul::read(r));
  BerLen len = TAVRIN_TRY(BerLen::read(r));
  if (check_klv_key_is(key, KeyEnum::FillItem)) {
    TAVRIN_TRY_VOID(io::skip(r, len.length()));
    return std::pair{key, LocalSet(key)};
  }
  if (key.byte(5) == 2) {
    LocalSet set = TAVRIN_TRY(LocalSet::read(r, key, len.length()));
    return std::pair{key, std::move(set)};
  }
  MM_TRACE(kMxfTarget, "Skipping non-group KLV item: {}", key.to_string());
  TAVRIN_TRY_VOID(io::skip(r, len.length()));
  return std::pair{key, LocalSet(key)};
}

namespace {
Result<std::uint64_t> u16_len_reader(io::Reader& r) {
  std::uint16_t l = TAVRIN_TRY(io::be_u16(r));
  return std::uint64_t{l};
}
}  // namespace

// The two accepted designators both mean two-byte tags, by the bit rule in read_items; they differ
// in the length, which is BER for 0x13 and 16 bits for 0x53.
Result<LengthReader> tag_len_read_fn(const Ul& key) {
  std::uint8_t rd = key.byte(6);
  if (rd == 0x13) return &mxf::read_ber_tag_len;
  if (rd == 0x53) return &u16_len_reader;
  return fail(error::Error::invalid_data(fmt::format("unsupported MXF local set registry designator {:#04x}", rd)));
}

}  // namespace media_metadata::smpte::klv

namespace media_metadata::smpte::mxf {
Result<std::uint64_t> read_ber_tag_len(io::Reader& r) {
  klv::BerLen l = TAVRIN_TRY(klv::BerLen::read(r));
  return l.length();
}
}  // namespace media_metadata::smpte::mxf
