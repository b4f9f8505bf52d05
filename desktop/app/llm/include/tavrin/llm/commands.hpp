// The language-model commands: the picker's endpoint list, the user's endpoints (list, save, delete,
// test) and the streamed chat; the stored list and its loading at start-up.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "tavrin/error.hpp"
#include "tavrin/llm/error.hpp"
#include "tavrin/llm/state.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::llm::commands {

using AppError = ::tavrin_app_lib::error::Error;

// The settings-store key of the user's endpoints (stored without their keys).
inline constexpr std::string_view kEndpointsKey = "llm:custom-endpoints";
// Secret-store account of an endpoint's key: this prefix and the endpoint's id.
inline constexpr std::string_view kKeyPrefix = "llm-endpoint:";
// Time limit of a connection test without "timeoutMs".
inline constexpr std::uint64_t kDefaultTestTimeoutMs = 10'000;

std::string key_name(std::string_view endpoint_id);

// The LlmError as the application's error: Http → Network, Json → Other, InvalidEndpoint →
// InvalidParameters, Upstream → Other "upstream {status}: {body}".
AppError map_llm_err(const error::LlmError& e);

// Writes the list as the stored value, every key null except the keys that `state` still keeps
// inline; written to the disk before it returns.
::tavrin_app_lib::error::Result<void> persist(shell::App& app, const state::LlmState& state,
                                                        const std::vector<types::LlmCustomEndpoint>& endpoints);

// The stored endpoints with their keys: an inline key is moved to the secret store (and stays
// inline, with a warning, when that fails), the others are read from it. A value that is missing or
// unreadable gives an empty list. Rewrites the stored value once when a key was moved.
std::shared_ptr<state::LlmState> load_llm_state(shell::App& app);

// An address as a log line may show it: without "user:password@", query and fragment.
std::string redact_url(std::string_view url);

void register_llm_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::llm::commands
