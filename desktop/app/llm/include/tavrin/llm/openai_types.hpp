// Wire records of the OpenAI Chat Completions interface that are shared beyond the client.
#pragma once

#include <string>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::llm::openai_types {

enum class ChatRole { System, User, Assistant };
TAVRIN_ENUM(ChatRole, "tavrin_app_lib::llm::openai_types", "", TAVRIN_VARIANT(System, "system"),
            TAVRIN_VARIANT(User, "user"), TAVRIN_VARIANT(Assistant, "assistant"));

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
};
TAVRIN_RECORD(ChatMessage, "tavrin_app_lib::llm::openai_types", "", TAVRIN_FIELD(role), TAVRIN_FIELD(content));

// One model of a server's model list.
struct ModelInfo {
  std::string id;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

}  // namespace tavrin_app_lib::llm::openai_types
