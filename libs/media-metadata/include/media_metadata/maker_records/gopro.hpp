// GoPro's records: the display items made from GPMF metadata (maker section and per-frame record), and the parsed
// GPMF items they are made from.
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/datetime.hpp"
#include "media_metadata/error.hpp"
#include "media_metadata/io.hpp"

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

namespace media_metadata::maker_formats::gopro {

// The type of a GPMF item or structure element, by its type character; Nested is 0.
enum class GpmfType : char {
  I8 = 'b', U8 = 'B', Char = 'c', I16 = 's', U16 = 'S', I32 = 'l', U32 = 'L', F32 = 'f', Q15_16 = 'q',
  FourCC = 'F', I64 = 'j', U64 = 'J', F64 = 'd', Q31_32 = 'Q', U128 = 'G', Date = 'U', Complex = '?', Nested = 0
};
// The type of a byte: one of the 18 codes, else none.
std::optional<GpmfType> gpmf_type_from_byte(std::uint8_t b);

// One decoded element. `a` holds integers (two's complement), the bit patterns of floats and fixed-point raw values,
// a character's code, a FourCC key, the first 8 bytes of a U128 (big-endian) or a date's milliseconds since 1970
// (UTC); `b` holds the last 8 bytes of a U128.
struct GpmfScalar {
  GpmfType type = GpmfType::U8;
  std::uint64_t a = 0, b = 0;
  bool is_char() const { return type == GpmfType::Char; }
  // The number of a numeric element (integers, floats, fixed point); none for the others.
  std::optional<double> as_f64() const;
  // The element's display text.
  std::string display() const;
};

struct GpmfItem;

// A value: one scalar, a list of samples (Simple, Complex) held as one flat element list with a fixed number of
// elements per sample (so samples without elements cost nothing), or the items of a nested stream.
struct GpmfValue {
  enum class Kind { Scalar, Simple, Complex, Nested };
  Kind kind = Kind::Simple;
  GpmfScalar single;
  std::vector<GpmfScalar> elements;
  std::uint32_t samples = 0, per_sample = 0;
  std::vector<GpmfItem> children;

  std::span<const GpmfScalar> sample(std::uint32_t k) const {
    return std::span<const GpmfScalar>(elements).subspan(static_cast<std::size_t>(k) * per_sample, per_sample);
  }
  std::optional<double> as_f64() const { return kind == Kind::Scalar ? single.as_f64() : std::nullopt; }
};

struct GpmfItem {
  std::uint32_t key = 0;  // four bytes, big-endian; a key that is not UTF-8 is kept as "null"
  GpmfValue value;
};

// The content of a `GPMF` box.
struct GPMF {
  std::vector<GpmfItem> items;
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

struct GpmfTag {
  // Position in the table of 120 known keys; none for an unknown key.
  static std::optional<std::size_t> known(std::uint32_t key);
  // The key's four characters.
  static std::string text(std::uint32_t key);
  // The English description of a key ("Device name", "Exposure time"); the key's text for an unknown key.
  static std::string get_key(std::uint32_t key);
  // The text of an item's value by its key's rule (display_fn).
  static std::string display(std::uint32_t key, const GpmfValue& v);
};

// The generic text of a value.
std::string gpmf_value_text(const GpmfValue& v);

// Items from `bytes` at nesting `depth`; stops at the first item it cannot read whole; never fails.
// `consumed` receives the bytes used (a nested list may stop early).
std::vector<GpmfItem> parse_gpmf_items(std::span<const std::uint8_t> bytes, std::uint8_t depth = 0,
                                       std::size_t* consumed = nullptr);
// One gpmd sample of `size` bytes at `offset`.
Result<std::vector<GpmfItem>> read_gopro_gpmd(io::Reader& r, std::uint32_t size, std::uint64_t offset);

// A scaled value with ceil(log10(|scale|)) decimals (0 to 9), trailing zeros and point removed.
std::string format_scaled_value(double value, double scale);

struct GpmfCameraInfo {
  std::optional<std::string> model, serial, firmware, log_gamma;
  std::optional<metadata::Datetime> created;
};
GpmfCameraInfo gpmf_camera_info(const GPMF& gpmf);

}  // namespace media_metadata::maker_formats::gopro

namespace media_metadata::mp4::metadata_visitor {
// One GPMF item in display form, with the scale list of its parent stream; none when it gives no text.
std::optional<metadata::GoProMetaItem> gpmf_item_to_meta_item(const maker_formats::gopro::GpmfItem& item,
                                                              const std::vector<double>* scales);
// A list of items converted without scale context, keeping those that give a result.
std::vector<metadata::GoProMetaItem> gpmf_items_to_meta(const std::vector<maker_formats::gopro::GpmfItem>& items);
}  // namespace media_metadata::mp4::metadata_visitor
