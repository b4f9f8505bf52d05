// libFuzzer entry: the RMD sidecar parser (its text is UTF-8 by the time it is parsed).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.hpp"
#include "media_metadata/r3d/rmd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!common::valid_utf8(text)) return 0;
  (void)media_metadata::r3d::rmd::parse_rmd_xml(text);
  return 0;
}
