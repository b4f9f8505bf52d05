// The cloud's language-model service: its entry in the model picker and its streamed chat.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "tavrin/llm/types.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::llm::cloud_client {

inline constexpr std::string_view kCloudEndpointId = "cloud:default";
inline constexpr std::string_view kCloudEndpointName = "Tavrin Cloud";

// Empty, or the one entry "cloud:default" when the signed-in user's cloud offers models. Never fails:
// every failure is logged (a network failure also emits "grpc:network-error") and hides the entry.
std::vector<types::LlmUnifiedEndpoint> list_cloud_endpoints(shell::App& app);

// Streams one answer of the cloud's ChatStream into `send`: pieces, then "done" or "failed". The
// failure's text: "create gRPC client failed: …" (nothing sent), "云端 LLM 服务暂未实现", the
// refusal's own message, or "gRPC stream 错误: …".
common::Expected<void, std::string> chat_stream(shell::App& app, const std::string& model,
                                                           const std::vector<types::LlmChatMessage>& messages,
                                                           const types::LlmChatOptions& options,
                                                           const std::function<void(const types::LlmChatProgress&)>& send);

}  // namespace tavrin_app_lib::llm::cloud_client
