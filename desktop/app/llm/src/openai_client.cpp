#include "tavrin/llm/openai_client.hpp"
#include "common/result.hpp"

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::llm::openai_client {

using error::LlmError;

namespace {

bool success(int status) { return status >= 200 && status <= 299; }

// An event of the answer too long to be read: the text it carried is missing from the answer.
LlmError long_event(const ChatStreamParser& parser) {
  const std::size_t limit = parser.max_line_bytes();
  return LlmError::incomplete(fmt::format(
      "the answer is incomplete: an event of it was longer than {} and could not be read, so the text it carried is missing",
      limit % (1u << 20) == 0 ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit)));
}

// How an answer that reached its end ended: whole, or cut at the length limit.
common::Expected<void, LlmError> ending(const ChatStreamParser& parser) {
  if (parser.skipped_a_long_line()) return std::unexpected(long_event(parser));
  if (parser.finish_reason() == "length")
    return std::unexpected(LlmError::incomplete(
        "the answer was cut at its length limit (finish_reason \"length\"): raise max_tokens or shorten the conversation"));
  return {};
}

common::http::Headers auth_headers(const std::optional<std::string>& key) {
  common::http::Headers h;
  if (key && !key->empty()) h.emplace_back("Authorization", "Bearer " + *key);
  return h;
}

}  // namespace

common::Expected<OpenAiClient, LlmError> OpenAiClient::create(std::string_view base_url, std::optional<std::string> api_key,
                                                         std::chrono::milliseconds total_timeout) {
  // The scheme is checked as given ("http://" alone passes, and fails when sending); the trailing
  // slashes are cut for the stored address.
  const bool has_scheme = base_url.starts_with("http://") || base_url.starts_with("https://");
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (!has_scheme) {
    return std::unexpected(LlmError::invalid_endpoint(fmt::format("endpoint 必须以 http:// 或 https:// 开头: {}", base_url)));
  }
  if (auto loaded = common::http::ensure_available(); !loaded) return std::unexpected(LlmError::http(loaded.error()));
  return OpenAiClient(std::string(base_url), std::move(api_key), total_timeout);
}

common::Expected<void, LlmError> OpenAiClient::chat_stream(const std::string& model,
                                                        const std::vector<openai_types::ChatMessage>& messages,
                                                        std::optional<float> temperature,
                                                        std::optional<std::uint32_t> max_tokens, std::optional<float> top_p,
                                                        const std::function<void(std::string_view)>& sink) const {
  return chat_stream(model, messages, temperature, max_tokens, top_p,
                     ChatStreamParser::PieceSink([&sink](std::string_view piece, bool) { sink(piece); }));
}

common::Expected<void, LlmError> OpenAiClient::chat_stream(const std::string& model,
                                                        const std::vector<openai_types::ChatMessage>& messages,
                                                        std::optional<float> temperature,
                                                        std::optional<std::uint32_t> max_tokens, std::optional<float> top_p,
                                                        const ChatStreamParser::PieceSink& sink,
                                                        const std::function<void()>& after_read) const {
  ChatCompletionRequest body{model, messages, temperature, max_tokens, top_p, true};

  common::http::Request request{.method = "POST", .url = base_url_ + "/chat/completions"};
  request.headers = auth_headers(api_key_);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = request_body(body);
  request.timeout = timeout_;

  int status = 0;
  std::string refused_body;  // the body of a status outside 200..299
  ChatStreamParser parser(sink);
  request.on_head = [&](int s, const common::http::Headers&) {
    status = s;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (!success(status)) {
      const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, refused_body.size());
      refused_body.append(chunk.substr(0, std::min(room, chunk.size())));
      return true;
    }
    // The answer ended ("[DONE]" or a finish reason), or an event of it could not be read: the rest of
    // the body is not read.
    const bool ended = parser.feed(chunk);
    if (after_read) after_read();
    return !ended && !parser.skipped_a_long_line();
  };

  auto answer = common::http::send(request);
  if (!answer) {
    if (parser.finished() || parser.skipped_a_long_line()) return ending(parser);
    if (const auto& e = parser.server_error())
      return std::unexpected(LlmError::http("the server ended the answer with an error: " + *e));
    // A refusal whose body could not be read to its end: the body counts as empty.
    if (status != 0 && !success(status)) return std::unexpected(LlmError::upstream(static_cast<std::uint16_t>(status), {}));
    return std::unexpected(LlmError::http(std::move(answer.error())));
  }
  if (!success(answer->status)) {
    return std::unexpected(LlmError::upstream(static_cast<std::uint16_t>(answer->status), common::lossy_utf8(refused_body)));
  }
  // The body closed before the answer's end ("[DONE]" or a finish reason): the answer was cut short
  // (a proxy or the server ended the connection), which is not its end. An unfinished last line is
  // dropped.
  if (parser.skipped_a_long_line()) return ending(parser);
  if (!parser.finished() && parser.server_error())
    return std::unexpected(LlmError::http("the server ended the answer with an error: " + *parser.server_error()));
  if (!parser.finished())
    return std::unexpected(LlmError::http("the answer was cut short: the stream closed before its end mark ([DONE]) or a finish reason"));
  return ending(parser);
}

HealthCheck OpenAiClient::health_check(std::chrono::milliseconds timeout) const {
  HealthCheck result;
  const auto start = std::chrono::steady_clock::now();
  common::http::Request request{.url = base_url_ + "/models"};
  request.headers = auth_headers(api_key_);
  request.timeout = timeout;

  int status = 0;
  std::string body;
  bool body_whole = true;
  request.on_head = [&](int s, const common::http::Headers&) {
    status = s;
    result.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxModelListBody) {
      body_whole = false;
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto answer = common::http::send(request);
  if (!answer && !result.latency_ms) {
    result.error = std::move(answer.error());
    return result;
  }
  // The head arrived; a body that could not be read to its end counts as empty.
  if (!answer || !body_whole) body.clear();
  if (!success(status)) {
    result.error = fmt::format("HTTP {}: {}", status, truncate(common::lossy_utf8(body), 200));
    return result;
  }
  result.reachable = true;
  result.models = parse_model_list(body);
  return result;
}

}  // namespace tavrin_app_lib::llm::openai_client
