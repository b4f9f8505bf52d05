/*
 * Builds responses and turns requests and responses from and to JSON, with the field rules coming
 * from the record declarations.
 */
#include "common/result.hpp"
#include "ipc_protocol/ipc_protocol.hpp"
#include "common/record.hpp"

namespace ipc_protocol {

const char* jsonrpc_version() { return "2.0"; }

// A null result is still set, so it is written as "result":null, while the unset error is left
// out.
Response Response::ok(common::json::Value id, common::json::Value result) {
  Response r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

Response Response::err(common::json::Value id, int32_t code, std::string message) {
  Response r;
  r.id = std::move(id);
  r.error = RpcError{code, std::move(message)};
  return r;
}

common::Expected<Request, std::string> parse_request(std::string_view line) {
  auto r = TAVRIN_TRY(common::from_json_string<Request>(line));
  // An id of null becomes no id.
  if (r.id && r.id->is_null()) r.id.reset();
  return r;
}

std::string serialize(const Response& r) { return common::to_json_string(r); }

}  // namespace ipc_protocol
