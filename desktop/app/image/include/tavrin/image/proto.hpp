#pragma once
// The image records from the cloud's messages (heavy header: generated messages).
#include "desktop/interface/v1/generation.pb.h"
#include "tavrin/image/types.hpp"

namespace tavrin_app_lib::image::commands {

types::EnumOption enum_option_from_proto(const ::common::types::v1::EnumOption& m);
types::Int32RangeOption int32_range_option_from_proto(const ::common::types::v1::Int32RangeOption& m);
types::Int32Range int32_range_from_proto(const ::common::types::v1::Int32Range& m);
types::MediaInputConstraint media_input_constraint_from_proto(const ::desktop::interface::v1::MediaInputConstraint& m);
types::AspectRatioDimension aspect_ratio_dimension_from_proto(const ::desktop::interface::v1::AspectRatioDimension& m);
types::ImageResolutionOption resolution_opt_from_proto(const ::desktop::interface::v1::ImageResolutionOption& m);
types::ImageModelInfo model_info_from_proto(const ::desktop::interface::v1::ImageModelInfo& m);
// The request's command as the cloud takes it, field for field.
::desktop::interface::v1::ImageGenerationCommand generation_cmd_to_proto(types::ImageGenerationCommand cmd);

}  // namespace tavrin_app_lib::image::commands
