#pragma once
// JSON values of the Bridge calls: the shared JSON value, whose objects keep their members in
// insertion order as the Bridge wire needs. How they are written to and read from the wire stays
// inside the client.
#include "common/json.hpp"

namespace resolve_client::rpc {
using Json = common::json::Value;
}  // namespace resolve_client::rpc
