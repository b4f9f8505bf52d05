// Free-form JSON inside records. At run time a field holds the general JSON value; the interface's
// bindings know it as the recursive union `JsonValue` (null, boolean, number, string, array, object).
#pragma once

#include "common/json.hpp"

namespace common::json_value {
using JsonValue = common::json::Value;
}  // namespace common::json_value
