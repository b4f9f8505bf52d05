// A workflow package from outside: either form, read as an import reads it in its first phase, then
// every image entry it names read within its bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tavrin/ai_workflow/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin_app_lib::ai_workflow::import_export;
  PackageLimits limits;
  limits.project_json = 1 << 20;
  limits.image = 1 << 20;
  auto pkg = read_package_bytes(std::as_bytes(std::span(data, size)), limits);
  if (!pkg || !pkg->zip) return 0;
  for (const auto& asset : pkg->envelope.assets)
    for (const auto& image : asset.images) {
      auto it = pkg->entries.find(image_entry_name(asset.key, image.key, image.ext));
      if (it != pkg->entries.end()) (void)pkg->zip->read(it->second, limits.image);
    }
  (void)envelope_text(pkg->envelope);
  return 0;
}
