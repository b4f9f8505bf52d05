// The client of one OpenAI-compatible endpoint (the user's own chat server): one streamed chat or
// one connection test, over common_http. Made for one use and dropped afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "tavrin/llm/error.hpp"
#include "tavrin/llm/openai_stream.hpp"
#include "tavrin/llm/openai_types.hpp"

namespace tavrin_app_lib::llm::openai_client {

// Total time of one request, from connecting until the body has been read to its end.
inline constexpr std::chrono::milliseconds kTotalTimeout{60'000};
// Longest error body kept from a server that refuses the chat (the rest is read and dropped).
inline constexpr std::size_t kMaxErrorBody = 1u << 20;
// Longest model-list answer read by the connection test.
inline constexpr std::size_t kMaxModelListBody = 16u << 20;

struct HealthCheck {
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;  // until the response head; none when none arrived
  std::optional<std::string> error;
  std::vector<openai_types::ModelInfo> models;
};

class OpenAiClient {
 public:
  // `base_url` must begin with "http://" or "https://"; every trailing "/" is cut from it
  // (`InvalidEndpoint` "endpoint 必须以 http:// 或 https:// 开头: …"); `Http` when the HTTP library
  // cannot be loaded. Nothing is sent.
  static common::Expected<OpenAiClient, error::LlmError> create(std::string_view base_url,
                                                                         std::optional<std::string> api_key,
                                                                         std::chrono::milliseconds total_timeout = kTotalTimeout);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& api_key() const { return api_key_; }

  // POST {base}/chat/completions with "stream": true; each non-empty piece of the answer goes to
  // `sink` in order as soon as its line is complete. Http (no answer, broken body, time-out, a body
  // that closes before "[DONE]" or a finish reason), Upstream (status outside 200..299, with the body).
  common::Expected<void, error::LlmError> chat_stream(const std::string& model,
                                                                 const std::vector<openai_types::ChatMessage>& messages,
                                                                 std::optional<float> temperature,
                                                                 std::optional<std::uint32_t> max_tokens,
                                                                 std::optional<float> top_p,
                                                                 const std::function<void(std::string_view)>& sink) const;
  // As above; `sink` also learns whether each piece needs no escapes as a JSON string
  // (ChatStreamParser::PieceSink). `after_read`, when given, is called once the pieces of each read
  // of the answer have gone to `sink`: a sender that gathers pieces hands them on there, so that
  // none waits for the next read.
  common::Expected<void, error::LlmError> chat_stream(const std::string& model,
                                                      const std::vector<openai_types::ChatMessage>& messages,
                                                      std::optional<float> temperature,
                                                      std::optional<std::uint32_t> max_tokens,
                                                      std::optional<float> top_p,
                                                      const ChatStreamParser::PieceSink& sink,
                                                      const std::function<void()>& after_read = {}) const;

  // GET {base}/models within `timeout`. Never fails: every problem is part of the result.
  HealthCheck health_check(std::chrono::milliseconds timeout) const;

 private:
  OpenAiClient(std::string base_url, std::optional<std::string> api_key, std::chrono::milliseconds timeout)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), timeout_(timeout) {}

  std::string base_url_;
  std::optional<std::string> api_key_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tavrin_app_lib::llm::openai_client
