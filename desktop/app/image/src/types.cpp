// The model list's reading, writing and description, compiled once.
#include "tavrin/image/types.hpp"
#include "common/record.hpp"

namespace tavrin_app_lib::image::types {
TAVRIN_RECORD_CODEC(ImageModelsResponse)
}  // namespace tavrin_app_lib::image::types
