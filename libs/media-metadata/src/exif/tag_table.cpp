// The rows of the tag table: Tiff (with the DNG tags), Exif, Gps and Interop, and the maker-note
// namespaces of Canon, Fujifilm and Panasonic. Copied from the published tag lists and reviewed.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "media_metadata/exif/format.hpp"
#include "media_metadata/exif/tag.hpp"

namespace media_metadata::exif::tag {

namespace {

using namespace media_metadata::exif::format;
using value::DefaultValue;
using value::URational;

struct Row {
  std::uint16_t id;
  TagInfo info;
};

#include "tag_rows.inc"

// The rows above are read only by the compiler. What the program holds is their packed form (ids,
// numbers and one block of texts, no addresses: each address in a table is a word the loader rewrites at
// every start of the program), and the few addresses the rows need (their formatters, default values and
// unit templates) in short lists. The rows themselves are made from these on the first look-up.
constexpr std::span<const Row> kTables[] = {
    kTiff, kExif, kGps, kInterop, kCanon, kCanonCameraSettings, kCanonShotInfo, kCanonFileInfo,
    kCanonProcessingInfo, kCanonSensorInfo, kCanonHDRInfo, kCanonLogInfo, kFuji, {} /* Nikon */, kPanasonic,
};
constexpr std::size_t kNamespaces = std::size(kTables);

// The formatters in order of first use.
struct Formatters {
  std::array<ValueFormatter, 512> list{};
  std::size_t size = 0;
  constexpr std::size_t index_of(ValueFormatter f) const {
    std::size_t i = 0;
    while (i < size && list[i] != f) ++i;
    return i;
  }
};
constexpr Formatters distinct_formatters() {
  Formatters f;
  for (auto table : kTables)
    for (const auto& r : table)
      if (f.index_of(r.info.formatter) == f.size) f.list[f.size++] = r.info.formatter;
  return f;
}
constexpr Formatters kFormatters = distinct_formatters();

struct Counts {
  std::size_t rows = 0, chars = 0, defaults = 0, units = 0, longest = 0;
};
constexpr Counts count_all() {
  Counts c;
  for (auto table : kTables)
    for (const auto& r : table) {
      ++c.rows;
      c.chars += r.info.name.size() + r.info.description.size();
      c.longest = std::max({c.longest, r.info.name.size(), r.info.description.size()});
      if (r.info.default_value.kind != DefaultValue::Kind::None) ++c.defaults;
      if (!r.info.unit.empty()) ++c.units;
    }
  return c;
}
constexpr Counts kCounts = count_all();

constexpr std::uint16_t kNone = 0xffff;
// The packed rows below hold counts, indexes and text sizes in 16 bits.
static_assert(kCounts.rows < kNone && kFormatters.size < kNone && kCounts.defaults < kNone && kCounts.units < kNone &&
              kCounts.longest <= 0xffff);
static_assert(kCounts.chars <= 0xffffffffu);
struct PackedRow {
  std::uint16_t id;
  std::uint16_t name_size;
  std::uint32_t name_at;  // the description follows the name
  std::uint16_t description_size;
  std::uint16_t formatter;
  std::uint16_t default_value;  // kNone: none
  std::uint16_t unit;           // kNone: none
};
struct Packed {
  std::array<std::uint16_t, kNamespaces + 1> first{};  // each namespace's first row
  std::array<PackedRow, kCounts.rows> rows{};
  std::array<char, kCounts.chars + 1> chars{};
};
// The short lists: the formatters, and the default values and unit templates in the order of their rows.
struct Addresses {
  std::array<ValueFormatter, kFormatters.size> formatters{};
  std::array<DefaultValue, kCounts.defaults> defaults{};
  std::array<std::span<const UnitPart>, kCounts.units> units{};
};

constexpr Packed pack() {
  Packed p;
  std::size_t row = 0, chars = 0, nd = 0, nu = 0;
  for (std::size_t t = 0; t < kNamespaces; ++t) {
    p.first[t] = static_cast<std::uint16_t>(row);
    for (const auto& r : kTables[t]) {
      PackedRow& out = p.rows[row++];
      out.id = r.id;
      out.name_at = static_cast<std::uint32_t>(chars);
      out.name_size = static_cast<std::uint16_t>(r.info.name.size());
      out.description_size = static_cast<std::uint16_t>(r.info.description.size());
      for (char c : r.info.name) p.chars[chars++] = c;
      for (char c : r.info.description) p.chars[chars++] = c;
      out.formatter = static_cast<std::uint16_t>(kFormatters.index_of(r.info.formatter));
      out.default_value = r.info.default_value.kind != DefaultValue::Kind::None ? static_cast<std::uint16_t>(nd++) : kNone;
      out.unit = !r.info.unit.empty() ? static_cast<std::uint16_t>(nu++) : kNone;
    }
  }
  p.first[kNamespaces] = static_cast<std::uint16_t>(row);
  return p;
}
constexpr Packed kPacked = pack();

constexpr Addresses addresses() {
  Addresses a;
  for (std::size_t i = 0; i < a.formatters.size(); ++i) a.formatters[i] = kFormatters.list[i];
  std::size_t nd = 0, nu = 0;
  for (auto table : kTables)
    for (const auto& r : table) {
      if (r.info.default_value.kind != DefaultValue::Kind::None) a.defaults[nd++] = r.info.default_value;
      if (!r.info.unit.empty()) a.units[nu++] = r.info.unit;
    }
  return a;
}
constexpr Addresses kAddresses = addresses();

// The rows with their addresses. Not constexpr: a variable initialised by a constant expression is
// stored already made, addresses and all.
std::array<Row, kCounts.rows> make_rows() {
  std::array<Row, kCounts.rows> out{};
  const char* chars = kPacked.chars.data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const PackedRow& p = kPacked.rows[i];
    out[i].id = p.id;
    out[i].info.name = std::string_view(chars + p.name_at, p.name_size);
    out[i].info.description = std::string_view(chars + p.name_at + p.name_size, p.description_size);
    out[i].info.formatter = kAddresses.formatters[p.formatter];
    if (p.default_value != kNone) out[i].info.default_value = kAddresses.defaults[p.default_value];
    if (p.unit != kNone) out[i].info.unit = kAddresses.units[p.unit];
  }
  return out;
}
const std::array<Row, kCounts.rows>& rows() {
  static const std::array<Row, kCounts.rows> made = make_rows();
  return made;
}

std::span<const Row> rows_of(TagNamespace ns) {
  auto i = static_cast<std::size_t>(ns);
  if (i >= kNamespaces) return {};
  return std::span<const Row>(rows()).subspan(kPacked.first[i], kPacked.first[i + 1] - kPacked.first[i]);
}

}  // namespace

const TagInfo* get_tag_info(std::uint16_t id, TagNamespace ns) {
  auto rows = rows_of(ns);
  auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const Row& r, std::uint16_t k) { return r.id < k; });
  if (it == rows.end() || it->id != id) return nullptr;
  return &it->info;
}

std::size_t row_count(TagNamespace ns) { return rows_of(ns).size(); }

std::string display(Tag t) {
  if (const auto* info = get_tag_info(t.id, t.ns)) return std::string(info->name);
  return fmt::format("Tag({}, {})", namespace_name(t.ns), t.id);
}

std::string display_value(Tag t, const value::ExifValue& v) {
  std::string out;
  const auto* info = get_tag_info(t.id, t.ns);
  (info ? info->formatter : &format::display_default)(out, v);
  return out;
}

}  // namespace media_metadata::exif::tag
