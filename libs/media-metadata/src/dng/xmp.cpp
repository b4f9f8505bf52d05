/*
 * Collects the attributes of XML elements whose local name is Description into key, prefix and
 * value entries. Namespace declarations, rdf:about and blank values are left out, and input that
 * is not valid UTF-8 is refused before the reader starts.
 */
#include "media_metadata/dng/xmp.hpp"

#include <unordered_set>

#include "../text.hpp"
#include "media_metadata/xml.hpp"

namespace media_metadata::dng::xmp {

std::optional<std::vector<exif::Entry>> parse(std::span<const std::uint8_t> bytes) {
  if (detail::utf8_error_at(bytes)) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  xml::Reader r(text);
  std::vector<exif::Entry> out;
  std::unordered_set<std::string> keys;
  while (true) {
    auto e = r.next();
    // A reader error ends the walk like the end of input, so entries gathered before it are kept.
    if (!e || e->kind == xml::EventKind::Eof) break;
    if (e->kind != xml::EventKind::Start) continue;
    auto name = e->name;
    auto colon = name.rfind(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) != "Description") continue;
    auto attrs = e->attributes(r);
    while (auto a = attrs.next()) {
      if (!*a) continue;  // a malformed attribute is passed over
      std::string_view q = (*a)->qname;
      if (q.starts_with("xmlns") || q == "rdf:about") continue;
      auto v = attrs.value(**a);
      if (!v) continue;
      auto trimmed = detail::trim_unicode(*v);
      if (trimmed.empty()) continue;
      auto c = q.find(':');
      std::string_view prefix = c == std::string_view::npos ? std::string_view{} : q.substr(0, c);
      std::string_view key = c == std::string_view::npos ? q : q.substr(c + 1);
      // Keys are compared without their prefix and the first one wins. Blank values were skipped
      // above, so they do not claim a key.
      if (!keys.insert(std::string(key)).second) continue;
      out.push_back({std::string(key), std::string(prefix), std::string(trimmed)});
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace media_metadata::dng::xmp
