#include <fmt/format.h>

#include <limits>

#include "../log.hpp"
#include "media_metadata/smpte/local_set.hpp"

namespace media_metadata::smpte::klv {

namespace {
constexpr const char* kMxfTarget = "media_metadata::smpte::mxf";
}

[[nodiscard]] Result<Primer> Primer::read(io::Reader& r) {
  MM_TRY(std::uint32_t count, io::be_u32(r));
  MM_TRY(std::uint32_t entry_len, io::be_u32(r));
  if (entry_len != 18)
    return fail(error::Error::invalid_data(fmt::format("Primer entry length should be 18, got {}", entry_len)));
  Primer p;
  for (std::uint32_t i = 0; i < count; ++i) {
    MM_TRY(std::uint16_t tag, io::be_u16(r));
    Bytes16 b;
    MM_CHECK(io::read_exact(r, b.data(), b.size()));
    MM_TRY(AUID a, AUID::from_file_bytes(b));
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
  for (const auto& [tag, auid] : map_)
    if (auid.as_u128() == ul) return tag;
  return std::nullopt;
}

[[nodiscard]] Result<Primer> read_primer_pack(io::Reader& r) {
  MM_TRY(Ul key, Ul::read(r));
  if (!check_klv_key_is(key, KeyEnum::PrimerPack))
    return fail(error::Error::invalid_data("expected a primer pack, found " + key.to_string()));
  MM_CHECK(BerLen::read(r));
  MM_TRY(Primer p, Primer::read(r));
  maybe_klv_fill_item(r);
  return p;
}

namespace {

// Reads a set's items, handing each to `sink` as soon as its value is complete.
template <class Sink>
[[nodiscard]] Result<void> read_items(io::Reader& r, const Ul& key, std::uint64_t length, Sink&& sink) {
  std::uint8_t rd = key.byte(6);
  std::uint64_t start = r.position();
  std::uint64_t end = start > std::numeric_limits<std::uint64_t>::max() - length
                          ? std::numeric_limits<std::uint64_t>::max()
                          : start + length;
  unsigned tag_code = (rd >> 3) & 3;
  unsigned len_code = rd >> 5;
  while (r.position() < end) {
    std::uint32_t tag = 0;
    switch (tag_code) {
      case 0: { MM_TRY(auto t, io::be_u8(r)); tag = t; break; }
      case 1: return fail(error::Error::invalid_data("ASN.1 OID BER tag encoding not supported"));
      case 2: { MM_TRY(auto t, io::be_u16(r)); tag = t; break; }
      default: { MM_TRY(auto t, io::be_u32(r)); tag = t; break; }
    }
    std::uint64_t vlen = 0;
    switch (len_code) {
      case 0: { MM_TRY(auto l, BerLen::read(r)); vlen = l.length(); break; }
      case 1: { MM_TRY(auto l, io::be_u8(r)); vlen = l; break; }
      case 2: { MM_TRY(auto l, io::be_u16(r)); vlen = l; break; }
      case 3: { MM_TRY(auto l, io::be_u32(r)); vlen = l; break; }
      default:
        return fail(error::Error::invalid_data(
            fmt::format("unsupported KLV length size selector {} (registry designator {:#04x})", len_code, rd)));
    }
    MM_TRY(auto value, io::read_declared(r, vlen));
    if (value.size() < vlen)
      return fail(
          error::Error::invalid_data(fmt::format("KLV local item 声明 {} 字节但只读到 {}", vlen, value.size())));
    MM_CHECK(sink(tag, vlen, std::move(value)));
  }
  if (r.position() != end)
    return fail(error::Error::invalid_data(
        fmt::format("Local Set length mismatch: expected end at {}, got {}", end, r.position())));
  return {};
}

}  // namespace

[[nodiscard]] Result<LocalSet> LocalSet::read(io::Reader& r, const Ul& key, std::uint64_t length) {
  LocalSet set(key);
  MM_CHECK(read_items(r, key, length, [&](std::uint32_t tag, std::uint64_t len, std::vector<std::uint8_t> v) -> Result<void> {
    set.items_.push_back(LocalItem{std::move(v), len, tag});
    return {};
  }));
  return set;
}

[[nodiscard]] Result<void> LocalSet::read_streaming(io::Reader& r, const Ul& key, std::uint64_t length, const ItemCallback& cb) {
  return read_items(r, key, length, [&](std::uint32_t tag, std::uint64_t, std::vector<std::uint8_t> v) -> Result<void> {
    return cb(static_cast<std::uint16_t>(tag & 0xFFFF), v);
  });
}

namespace {
const local_sets::TagInfo* entry_for(std::uint32_t tag32, const Primer& primer) {
  std::uint16_t tag = static_cast<std::uint16_t>(tag32);
  if (tag & 0x8000) {
    auto auid = primer.resolve(tag);
    if (!auid) return nullptr;
    return local_sets::dynamic_tag_info(auid->as_u128());
  }
  return local_sets::static_tag_info(tag);
}

[[nodiscard]] Result<Data> decode_item(const LocalItem& item, const local_sets::TagInfo& info) {
  io::MemReader cur(item.value);
  std::uint32_t len = item.declared_length > std::numeric_limits<std::uint32_t>::max()
                          ? std::numeric_limits<std::uint32_t>::max()
                          : static_cast<std::uint32_t>(item.declared_length);
  return Data::read_with_length(cur, info.data_type, len);
}
}  // namespace

[[nodiscard]] Result<std::optional<Data>> LocalSet::get_data(std::uint16_t tag, const Primer& primer) const {
  for (const auto& item : items_) {
    if (item.tag != tag) continue;
    const auto* info = entry_for(item.tag, primer);
    if (!info) return std::optional<Data>{};
    MM_TRY(Data d, decode_item(item, *info));
    return std::optional<Data>(std::move(d));
  }
  return std::optional<Data>{};
}

[[nodiscard]] Result<std::optional<Data>> LocalSet::get_data_by_name(std::string_view name, const Primer& primer) const {
  if (auto tag = local_sets::field_name_to_tag(name)) return get_data(*tag, primer);
  if (auto ul = local_sets::field_name_to_ul(name)) {
    if (auto tag = primer.find_tag(*ul)) return get_data(*tag, primer);
  }
  return std::optional<Data>{};
}

[[nodiscard]] Result<Data> LocalSet::get_required_data_by_name(std::string_view name, const Primer& primer) const {
  MM_TRY(auto d, get_data_by_name(name, primer));
  if (!d) return fail(error::Error::invalid_data(fmt::format("Missing required field: {}", name)));
  return std::move(*d);
}

std::optional<Data> LocalSet::try_get(std::string_view name, const Primer& primer) const {
  auto d = get_data_by_name(name, primer);
  if (!d) return std::nullopt;
  return std::move(*d);
}

[[nodiscard]] Result<std::map<std::string, Data>> LocalSet::into_map(const Primer& primer) const {
  std::map<std::string, Data> out;
  for (const auto& item : items_) {
    const auto* info = entry_for(item.tag, primer);
    if (!info) continue;
    MM_TRY(Data d, decode_item(item, *info));
    out[info->name] = std::move(d);
  }
  return out;
}

[[nodiscard]] Result<std::pair<Ul, LocalSet>> read_local_set(io::Reader& r) {
  MM_TRY(Ul key, Ul::read(r));
  MM_TRY(BerLen len, BerLen::read(r));
  if (check_klv_key_is(key, KeyEnum::FillItem)) {
    MM_CHECK(io::skip(r, len.length()));
    return std::pair{key, LocalSet(key)};
  }
  if (key.byte(5) == 2) {
    MM_TRY(LocalSet set, LocalSet::read(r, key, len.length()));
    return std::pair{key, std::move(set)};
  }
  MM_TRACE(kMxfTarget, "Skipping non-group KLV item: {}", key.to_string());
  MM_CHECK(io::skip(r, len.length()));
  return std::pair{key, LocalSet(key)};
}

namespace {
[[nodiscard]] Result<std::uint64_t> u16_len_reader(io::Reader& r) {
  MM_TRY(std::uint16_t l, io::be_u16(r));
  return std::uint64_t{l};
}
}  // namespace

[[nodiscard]] Result<LengthReader> tag_len_read_fn(const Ul& key) {
  std::uint8_t rd = key.byte(6);
  if (rd == 0x13) return &mxf::read_ber_tag_len;
  if (rd == 0x53) return &u16_len_reader;
  return fail(error::Error::invalid_data(fmt::format("unsupported MXF local set registry designator {:#04x}", rd)));
}

}  // namespace media_metadata::smpte::klv

namespace media_metadata::smpte::mxf {
[[nodiscard]] Result<std::uint64_t> read_ber_tag_len(io::Reader& r) {
  MM_TRY(klv::BerLen l, klv::BerLen::read(r));
  return l.length();
}
}  // namespace media_metadata::smpte::mxf
