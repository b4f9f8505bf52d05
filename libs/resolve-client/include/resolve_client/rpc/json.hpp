#pragma once
// JSON values of the Bridge wire: members keep their insertion order.
#include <nlohmann/json.hpp>

namespace resolve_client::rpc {
using Json = nlohmann::ordered_json;
}
