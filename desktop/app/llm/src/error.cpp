/*
 * Builds the readable message of an LlmError by putting a prefix chosen by its kind before the
 * stored text.
 */
#include "tavrin/llm/error.hpp"

#include <fmt/format.h>

namespace tavrin_app_lib::llm::error {

std::string LlmError::display() const {
  switch (kind) {
    case Kind::Http: return fmt::format("HTTP error: {}", text);
    case Kind::Json: return fmt::format("JSON error: {}", text);
    case Kind::InvalidEndpoint: return fmt::format("invalid endpoint: {}", text);
    // The text may be empty when the refusal's body could not be read: status 502 then gives
    // "upstream error 502: ".
    case Kind::Upstream: return fmt::format("upstream error {}: {}", status, text);
    // No prefix: chat_stream already words these as full sentences.
    case Kind::Incomplete: return text;
  }
  return text;
}

}  // namespace tavrin_app_lib::llm::error
