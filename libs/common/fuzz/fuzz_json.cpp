// Any input either parses or fails with a text; what parses writes back to an equal document, and
// the record reader never crashes on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/record.hpp"

namespace fuzz {
struct Inner {
  std::int32_t a = 0;
  std::optional<std::string> b;
};
TAVRIN_RECORD(Inner, "fuzz", "", TAVRIN_FIELD(a), TAVRIN_FIELD(b));
struct Outer {
  std::vector<Inner> items;
  std::map<std::string, double> weights;
  std::uint8_t small = 0;
};
TAVRIN_RECORD(Outer, "fuzz", "", TAVRIN_FIELD(items), TAVRIN_FIELD_EX(weights, "", common::kDefault),
              TAVRIN_FIELD_EX(small, "", common::kDefault));
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = common::json::parse(text);
  if (!v) return 0;
  auto again = common::json::parse(common::json::dump(*v));
  if (!again || !(*again == *v)) std::abort();
  (void)common::from_json<fuzz::Outer>(*v);
  return 0;
}
