// The catalogue's reading, writing and description, compiled once.
#include "tavrin/model_catalog/types.hpp"
#include "common/record.hpp"

namespace tavrin_app_lib::model_catalog::types {

TAVRIN_RECORD_CODEC(ModelCatalog)

CatalogPlan plan_catalog(const std::optional<std::string>& cached_version, const std::optional<std::string>& server_version) {
  if (!server_version) {
    if (cached_version) return UseCache{};
    return Refetch{std::nullopt};
  }
  // Plain equality, with no notion of newer or older: "v1" against "V1" refetches, and so does a
  // version that went back. "" against "" uses the cache.
  if (cached_version && *cached_version == *server_version) return UseCache{};
  return Refetch{server_version};
}

}  // namespace tavrin_app_lib::model_catalog::types
