// The local-tag dictionary, the primer pack and local sets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media_metadata/smpte/data.hpp"
#include "media_metadata/smpte/klv.hpp"

namespace media_metadata::smpte {

namespace local_sets {

struct TagInfo {
  const char* name;
  Bytes16 ul;
  DataType data_type;
};

// Static (tag below 0x8000) look-up; `tag` must be below 0x8000.
const TagInfo* static_tag_info(std::uint16_t tag);
const TagInfo* dynamic_tag_info(klv::u128 ul);
std::optional<std::uint16_t> field_name_to_tag(std::string_view name);
std::optional<klv::u128> field_name_to_ul(std::string_view name);

}  // namespace local_sets

namespace klv {

class Primer {
 public:
  static Result<Primer> read(io::Reader& r);
  std::optional<AUID> resolve(std::uint16_t tag) const;
  // The first tag whose label equals `ul`.
  std::optional<std::uint16_t> find_tag(u128 ul) const;
  void insert(std::uint16_t tag, const AUID& a) { map_[tag] = a; }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::uint16_t, AUID> map_;
};

// Reads the primer pack at the reader's position and skips a fill item after it.
Result<Primer> read_primer_pack(io::Reader& r);

struct LocalItem {
  std::vector<std::uint8_t> value;
  std::uint64_t declared_length = 0;
  std::uint32_t tag = 0;
};

using ItemCallback = std::function<Result<void>(std::uint16_t tag, std::span<const std::uint8_t> value)>;
using LengthReader = Result<std::uint64_t> (*)(io::Reader&);

class LocalSet {
 public:
  LocalSet() = default;
  explicit LocalSet(Ul key) : key_(key) {}

  static Result<LocalSet> read(io::Reader& r, const Ul& key, std::uint64_t length);
  static Result<void> read_streaming(io::Reader& r, const Ul& key, std::uint64_t length, const ItemCallback& cb);

  const std::optional<Ul>& key() const { return key_; }
  const std::vector<LocalItem>& items() const { return items_; }
  std::vector<LocalItem>& items() { return items_; }

  Result<std::optional<Data>> get_data(std::uint16_t tag, const Primer& primer) const;
  Result<std::optional<Data>> get_data_by_name(std::string_view name, const Primer& primer) const;
  Result<Data> get_required_data_by_name(std::string_view name, const Primer& primer) const;
  // Convenience: the value when present and decodable, else none.
  std::optional<Data> try_get(std::string_view name, const Primer& primer) const;
  Result<std::map<std::string, Data>> into_map(const Primer& primer) const;

 private:
  std::optional<Ul> key_;
  std::vector<LocalItem> items_;
};

// Reads one KLV expected to be a set; fill items and non-group items come back as empty sets.
Result<std::pair<Ul, LocalSet>> read_local_set(io::Reader& r);

// The item length reader for a set key's registry designator (0x13 BER, 0x53 two bytes).
Result<LengthReader> tag_len_read_fn(const Ul& key);

}  // namespace klv

namespace mxf {
// A BER item length of a local set whose key has designator 0x13.
Result<std::uint64_t> read_ber_tag_len(io::Reader& r);
}  // namespace mxf
}  // namespace media_metadata::smpte
