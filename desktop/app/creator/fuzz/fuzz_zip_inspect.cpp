// A product zip from outside, inspected as read_zip_contents does (every entry opened, names
// classified) and checked against every product type.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tavrin/creator/zip_contents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin_app_lib::creator;
  auto zip = common::zip::Reader::open_buffer(std::as_bytes(std::span(data, size)));
  if (!zip) return 0;
  auto contents = inspect_zip(*zip, "fuzz.zip");
  if (!contents) return 0;
  for (auto type : {"lut_pack", "bundle", "script", "ofx_plugin", "unknown"}) (void)validate_contents(*contents, type);
  return 0;
}
