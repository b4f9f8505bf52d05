// libFuzzer entry: the XML pull reader. Each input is read twice: once taking every event, lexing
// every attribute and asking its value and namespace, once skipping each child of the root.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media_metadata/xml.hpp"

namespace xml = media_metadata::xml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    xml::Reader r(text);
    for (int guard = 0; guard < 1000000; ++guard) {
      auto e = r.next();
      if (!e || e->kind == xml::EventKind::Eof) break;
      if (e->kind != xml::EventKind::Start) continue;
      (void)r.is_nil(*e);
      auto attrs = e->attributes(r);
      while (auto a = attrs.next()) {
        if (!*a) continue;
        (void)attrs.value(**a);
        (void)r.lookup_namespace((*a)->prefix(), e->level);
      }
      if (e->level == 3) (void)r.skip_element();
    }
  }
  {
    xml::Reader r(text);
    auto root = r.next();
    while (root) {
      auto p = r.peek();
      if (!p || (*p)->kind == xml::EventKind::Eof) break;
      auto e = r.next();
      if (!e) break;
      if (e->kind == xml::EventKind::Start && !r.skip_element()) break;
    }
  }
  return 0;
}
