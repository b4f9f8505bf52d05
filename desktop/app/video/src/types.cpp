// The model list's reading, writing and description, compiled once.
#include "tavrin/video/types.hpp"
#include "common/record.hpp"

namespace tavrin_app_lib::video::types {
TAVRIN_RECORD_CODEC(VideoModelsResponse)
}  // namespace tavrin_app_lib::video::types
