#pragma once
// One request line out, one response line back, over a connection opened for
// that call alone.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "resolve_client/clock.hpp"
#include "resolve_client/error.hpp"
#include "resolve_client/rpc/json.hpp"

namespace resolve_client::rpc {

using error::Error;

inline constexpr const char* BRIDGE_SOCKET_PATH = "/tmp/tavrin_bridge.sock";

// BRIDGE_SOCKET_PATH unless TAVRIN_BRIDGE_SOCKET moves it (tests).
std::string bridge_socket_path();

inline constexpr int RPC_TIMEOUT_SECS = 10;
// The longest line taken from the Bridge (an answer or an event); a longer one fails the call or
// ends the event connection.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} << 20;

// Blocking call; must not run on the command pool's workers. It ends within RPC_TIMEOUT_SECS, the
// request and the answer together, however slowly the Bridge writes.
common::Expected<Json, Error> rpc_call(std::string_view path, std::vector<Json> params);

// Runs rpc_call on the blocking pool and waits at most 10 s (read from the
// injectable clock) for its answer.
common::Expected<Json, Error> rpc_call_async(std::string_view path, std::vector<Json> params);

// True when a connection to the Bridge socket can be opened.
bool is_bridge_reachable();

// Removes every object member whose value is null, recursively.
Json strip_null_fields(const Json& value);

bool is_not_supported_on_page(std::string_view text);

// The clock of rpc_call_async's time limit (the system clock by default).
void set_rpc_clock(std::shared_ptr<Clock> clock);

// Opens a stream connection to the Bridge socket, checking that its peer runs
// as this user. Returns the descriptor or the system's error text.
common::Expected<int, std::string> connect_bridge_socket();

// Copy of `value` with members named like a secret replaced, for log lines.
Json redact_secrets(const Json& value);

// Parsing of the wire shapes, exposed for the event listener and tests.
struct ParsedResponse {
  bool success = false;
  Json result;        // success
  std::string error;  // error
};
common::Expected<ParsedResponse, std::string> parse_response(std::string_view line);

}  // namespace resolve_client::rpc
