#pragma once
// The records of the application's socket: JSON-RPC 2.0, one JSON line per
// request and per response.

#include <common/json.hpp>
#include <common/record_decl.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ipc_protocol {

// "2.0"
const char* jsonrpc_version();

struct RpcError {
  int32_t code = 0;
  std::string message;
  bool operator==(const RpcError&) const = default;
};
TAVRIN_RECORD(RpcError, "ipc_protocol", "", TAVRIN_FIELD(code), TAVRIN_FIELD(message));

struct Request {
  std::string jsonrpc = "2.0";
  std::optional<common::json::Value> id;
  std::string method;
  common::json::Value params;
};
TAVRIN_RECORD(Request, "ipc_protocol", "",
              TAVRIN_FIELD_EX(jsonrpc, "", common::kDefault),
              TAVRIN_FIELD_EX(id, "", common::kDefault),
              TAVRIN_FIELD(method),
              TAVRIN_FIELD_EX(params, "", common::kDefault));

struct Response {
  std::string jsonrpc = "2.0";
  common::json::Value id;
  std::optional<common::json::Value> result;
  std::optional<RpcError> error;

  static Response ok(common::json::Value id, common::json::Value result);
  static Response err(common::json::Value id, int32_t code, std::string message);
};
TAVRIN_RECORD(Response, "ipc_protocol", "",
              TAVRIN_FIELD(jsonrpc),
              TAVRIN_FIELD(id),
              TAVRIN_FIELD_EX(result, "", common::kOmitNull),
              TAVRIN_FIELD_EX(error, "", common::kOmitNull));

inline constexpr int32_t PARSE_ERROR = -32700;
inline constexpr int32_t INVALID_REQUEST = -32600;
inline constexpr int32_t METHOD_NOT_FOUND = -32601;
inline constexpr int32_t INTERNAL_ERROR = -32603;
inline constexpr int32_t TIMEOUT = -32000;
// A server error of the range JSON-RPC leaves to servers: the client holds too many connections.
inline constexpr int32_t TOO_MANY_CONNECTIONS = -32001;

// Reads one request line; a repeated key, a missing method or a field of the
// wrong type fail.
common::Expected<Request, std::string> parse_request(std::string_view line);
// Compact JSON, without the line feed.
std::string serialize(const Response& r);

}  // namespace ipc_protocol
