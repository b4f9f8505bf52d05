// The error of the OpenAI-compatible client.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin_app_lib::llm::error {

struct LlmError {
  enum class Kind {
    Http,             // the HTTP client's failure text
    Json,             // the JSON reader's or writer's text
    InvalidEndpoint,  // a configuration text
    Upstream,         // a status outside 200..299 and the answer's body
    Incomplete,       // the answer arrived but is not whole (cut at its length limit, an event not read)
  };
  Kind kind = Kind::Http;
  std::string text;          // the held text, or the body for Upstream
  std::uint16_t status = 0;  // Upstream only

  static LlmError http(std::string t) { return {Kind::Http, std::move(t), 0}; }
  static LlmError json(std::string t) { return {Kind::Json, std::move(t), 0}; }
  static LlmError invalid_endpoint(std::string t) { return {Kind::InvalidEndpoint, std::move(t), 0}; }
  static LlmError upstream(std::uint16_t status, std::string body) { return {Kind::Upstream, std::move(body), status}; }
  static LlmError incomplete(std::string t) { return {Kind::Incomplete, std::move(t), 0}; }

  // "HTTP error: …", "JSON error: …", "invalid endpoint: …", "upstream error 500: …"; an incomplete
  // answer's text as it is.
  std::string display() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;
};

}  // namespace tavrin_app_lib::llm::error
