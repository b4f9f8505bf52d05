#pragma once
// JSON values of the Bridge wire: members keep their insertion order.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace resolve_client::rpc {
using Json = nlohmann::ordered_json;

// The same document as the shared JSON value (records, commands) and back, node by node. Documents
// nested deeper than the shared parser allows (512) are refused.
[[nodiscard]] std::expected<common::json::Value, std::string> to_value(const Json& wire);
[[nodiscard]] std::expected<Json, std::string> to_wire(const common::json::Value& value);
}  // namespace resolve_client::rpc
