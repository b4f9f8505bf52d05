#pragma once
// Parameter schemas from the cloud's `common.types.v1` messages, and chosen values into them. Heavy
// header (generated messages): only where cloud messages are converted.
#include <google/protobuf/map.h>

#include "common/types/v1/types.pb.h"
#include "tavrin/param_spec/parameters.hpp"

namespace tavrin_app_lib::param_spec {

ParamEnumOption enum_option_from_proto(const ::common::types::v1::ParamEnumOption& m);
ParamSpec parameter_from_proto(const ::common::types::v1::ParamSpec& m);
// Absent stays absent.
std::optional<ParamSchema> schema_from_proto(bool present, const ::common::types::v1::ParamSchema& m);
// Every entry, each with its member of the one-of set.
google::protobuf::Map<std::string, ::common::types::v1::ParamValue> parameters_to_proto(const ParamValues& values);

}  // namespace tavrin_app_lib::param_spec
