#pragma once
// The Bridge wire's own text: requests are written and answers read with nlohmann's JSON, whose
// number forms and error texts the Bridge and the logs have always seen. Nothing outside the
// client's wire code includes this header.
#include <expected>
#include <string>
#include <string_view>
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include "resolve_client/rpc/json.hpp"

namespace resolve_client::rpc::wire {
using WireJson = nlohmann::ordered_json;

// The same document as the shared JSON value and back, node by node. Documents nested deeper than
// the shared parser allows (512) are refused.
common::Expected<Json, std::string> to_value(const WireJson& wire);
common::Expected<WireJson, std::string> to_wire(const Json& value);

// Parses one JSON text, failing on a member that occurs twice in an object.
common::Expected<WireJson, std::string> parse_strict(std::string_view text);

// Compact text of a value as the wire writes it (log lines).
std::string dump(const Json& value);
}  // namespace resolve_client::rpc::wire
