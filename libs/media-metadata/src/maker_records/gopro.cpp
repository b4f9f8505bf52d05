// GoPro's display items: each parsed GPMF item labelled with its tag's description and its value text, numeric
// values divided by their stream's scale.
#include <algorithm>
#include <cmath>

#include "media_metadata/maker_records/gopro.hpp"

namespace media_metadata::mp4::metadata_visitor {

using maker_formats::gopro::fourcc;
using maker_formats::gopro::GpmfItem;
using maker_formats::gopro::GpmfScalar;
using maker_formats::gopro::GpmfTag;
using maker_formats::gopro::GpmfValue;

namespace {
// The stream's bookkeeping keys (the first fifteen of the tag table) and the keys whose numbers are not scaled.
bool excluded(std::uint32_t k) {
  static constexpr std::uint32_t kExcluded[] = {
      fourcc("DEVC"), fourcc("DVID"), fourcc("DVNM"), fourcc("STRM"), fourcc("STNM"), fourcc("RMRK"), fourcc("SCAL"),
      fourcc("SIUN"), fourcc("UNIT"), fourcc("TYPE"), fourcc("TSMP"), fourcc("TIMO"), fourcc("EMPT"), fourcc("TICK"),
      fourcc("TOCK"), fourcc("STMP"), fourcc("ORIN"), fourcc("ORIO"), fourcc("TMPC")};
  return std::find(std::begin(kExcluded), std::end(kExcluded), k) != std::end(kExcluded);
}
// A zero, infinite or not-a-number scale counts as absent, so nothing is divided by it.
bool usable(const std::vector<double>& s, std::size_t i) { return i < s.size() && std::isfinite(s[i]) && s[i] != 0; }
std::string scaled_or_plain(const GpmfScalar& x, const std::vector<double>& s, std::size_t i) {
  auto n = x.as_f64();
  if (n && usable(s, i)) return maker_formats::gopro::format_scaled_value(*n / s[i], s[i]);
  return x.display();
}
// No value tells the caller to fall back to the tag's own display. An empty string is a real
// answer: it means there is nothing to show, and the caller then drops the item.
std::optional<std::string> scaled_text(const GpmfValue& v, const std::vector<double>& s) {
  if (v.kind == GpmfValue::Kind::Scalar) {
    auto n = v.single.as_f64();
    if (n && usable(s, 0)) return maker_formats::gopro::format_scaled_value(*n / s[0], s[0]);
    return std::nullopt;
  }
  if (v.kind == GpmfValue::Kind::Nested) return std::nullopt;
  // A single character element marks the value as text, which has no meaning when scaled.
  for (const auto& x : v.elements)
    if (x.is_char()) return std::nullopt;
  // One scale serves every column. Otherwise column i takes scale i, and a column past the end of
  // the list is shown unscaled.
  auto pos = [&](std::size_t i) { return s.size() == 1 ? 0 : i; };
  if (v.samples == 0) return std::string();
  auto one_row = [&](std::span<const GpmfScalar> row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ", ";
      out += scaled_or_plain(row[i], s, pos(i));
    }
    return out;
  };
  // One sample is written flat, as "1, 2, 3". Two samples of three become "[ 1, 2, 3 ], [ 4, 5, 6
  // ]", while samples of one column are joined without brackets.
  if (v.samples == 1) return one_row(v.sample(0));
  if (v.per_sample == 0) return std::string();
  std::string out;
  for (std::uint32_t k = 0; k < v.samples; ++k) {
    if (k) out += ", ";
    if (v.per_sample == 1) out += scaled_or_plain(v.sample(k)[0], s, 0);
    else out += "[ " + one_row(v.sample(k)) + " ]";
  }
  return out;
}
// Only the first SCAL child counts. A list without one usable scale is treated like a missing
// list.
std::optional<std::vector<double>> scale_list(const std::vector<GpmfItem>& children) {
  for (const auto& c : children) {
    if (c.key != fourcc("SCAL")) continue;
    std::vector<double> out;
    // A scale that is not a number is kept as 0 so that those after it stay lined up with their
    // columns; usable later passes over it.
    if (c.value.kind == GpmfValue::Kind::Scalar) out.push_back(c.value.single.as_f64().value_or(0.0));
    else
      for (const auto& x : c.value.elements) out.push_back(x.as_f64().value_or(0.0));
    bool any = std::any_of(out.begin(), out.end(), [](double d) { return std::isfinite(d) && d != 0; });
    if (!any) return std::nullopt;
    return out;
  }
  return std::nullopt;
}
}  // namespace

// A nested item takes the scales from its own direct children and hands them to all of those
// children, wherever SCAL stands among them. The scales passed in are not used for a nested item,
// so they never reach down to grandchildren.
std::optional<metadata::GoProMetaItem> gpmf_item_to_meta_item(const GpmfItem& item, const std::vector<double>* scales) {
  if (item.value.kind == GpmfValue::Kind::Nested) {
    auto child_scales = scale_list(item.value.children);
    std::vector<metadata::GoProMetaItem> children;
    for (const auto& c : item.value.children)
      if (auto m = gpmf_item_to_meta_item(c, child_scales ? &*child_scales : nullptr)) children.push_back(std::move(*m));
    std::string key = GpmfTag::get_key(item.key);
    // A "Device name" child becomes the label of its container and is taken out of the list. A
    // blank or non-text name stays an ordinary child, and the container keeps its tag's label.
    auto named = std::find_if(children.begin(), children.end(), [](const auto& c) { return c.key == "Device name"; });
    if (named != children.end()) {
      if (const auto* text = std::get_if<std::string>(&named->value)) {
        bool blank = std::all_of(text->begin(), text->end(), [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); });
        if (!blank) {
          // The copy must come before the erase, which destroys the string that text points to.
          key = *text;
          children.erase(named);
        }
      }
    }
    return metadata::GoProMetaItem{std::move(key), metadata::GoProMetaItemValue(std::move(children))};
  }
  std::optional<std::string> text;
  if (scales && !excluded(item.key)) text = scaled_text(item.value, *scales);
  if (!text) text = GpmfTag::display(item.key, item.value);
  // An item with empty text is dropped, whereas a nested item is kept even when it has no children
  // left.
  if (text->empty()) return std::nullopt;
  return metadata::GoProMetaItem{GpmfTag::get_key(item.key), metadata::GoProMetaItemValue(std::move(*text))};
}

std::vector<metadata::GoProMetaItem> gpmf_items_to_meta(const std::vector<GpmfItem>& items) {
  std::vector<metadata::GoProMetaItem> out;
  for (const auto& i : items)
    if (auto m = gpmf_item_to_meta_item(i, nullptr)) out.push_back(std::move(*m));
  return out;
}

}  // namespace media_metadata::mp4::metadata_visitor
