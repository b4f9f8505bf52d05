// GoPro's records: the display items made from GPMF metadata (maker section and per-frame record), and the parsed
// GPMF items they are made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record.hpp"

namespace media_metadata::metadata {

struct GoProMetaItem;

// A display text, or the items of a nested GPMF stream.
struct GoProMetaItemValue : std::variant<std::string, std::vector<GoProMetaItem>> {
  using variant::variant;
};

struct GoProMetaItem {
  std::string key;
  GoProMetaItemValue value;
};

constexpr const char* kGoProModule = "media_metadata::metadata";
TAVRIN_RECORD(GoProMetaItem, kGoProModule, " GoPro GPMF 元数据的一项（显示形式）", TAVRIN_FIELD(key), TAVRIN_FIELD(value));
TAVRIN_UNION(GoProMetaItemValue, kGoProModule, " 一项的值：显示文本，或嵌套流的子项", common::untagged(),
             TAVRIN_ALT(0, Value, "Value"), TAVRIN_ALT(1, Nested, "Nested"));

}  // namespace media_metadata::metadata

namespace media_metadata::manu::gopro {

// One GPMF value: a number, a character run or a fixed-point number, by its GPMF type letter.
struct GpmfScalar {
  char type = 0;
  double number = 0;  // numeric types
  std::string text;   // character types
  bool is_numeric() const;
  // The value's own display text.
  std::string display() const;
};

struct GpmfItem;

struct GpmfValue {
  enum class Kind { Single, Array, Nested };
  Kind kind = Kind::Single;
  GpmfScalar single;
  std::vector<std::vector<GpmfScalar>> rows;  // Array
  std::vector<GpmfItem> children;             // Nested
};

struct GpmfItem {
  std::uint32_t key = 0;  // four characters, big-endian
  char type = 0;          // 0 for a nested container
  GpmfValue value;
};

struct GpmfTag {
  // The English description of a key ("Device name", "Exposure time"); the four characters for an unknown key.
  static std::string get_key(std::uint32_t key);
  // The display text of an item's values by its key's display rule.
  static std::string display(std::uint32_t key, const GpmfValue& v);
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

// A scaled value written with ceil(log10(|scale|)) decimals (0 to 9), trailing zeros and point removed.
std::string format_scaled_number(double scaled, double scale);

}  // namespace media_metadata::manu::gopro

namespace media_metadata::mp4::metadata_visitor {
// One GPMF item in display form, with the scale list of its parent stream; none when it gives no text.
std::optional<metadata::GoProMetaItem> gpmf_item_to_meta_item(const manu::gopro::GpmfItem& item,
                                                              const std::vector<double>* scales);
// A list of items converted without scale context, keeping those that give a result.
std::vector<metadata::GoProMetaItem> gpmf_items_to_meta(const std::vector<manu::gopro::GpmfItem>& items);
}  // namespace media_metadata::mp4::metadata_visitor
