// Records of the language-model features: the user's endpoints, the model picker's entries, the
// connection test's result and the chat stream's arguments and progress records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::llm::types {

// Tells the picker's two sources apart: entries built from the service's model list are Cloud,
// entries built from a saved LlmCustomEndpoint are Custom. The strings in the macro below are the
// wire names, so renaming an enumerator leaves the JSON as it is, while changing a string does
// not.
enum class LlmEndpointKind { Cloud, Custom };
TAVRIN_ENUM(LlmEndpointKind, "tavrin_app_lib::llm::types", " Endpoint 类型",
            TAVRIN_VARIANT_DOC(Cloud, "cloud", " 服务端 curated，走 gRPC，鉴权用 JWT"),
            TAVRIN_VARIANT_DOC(Custom, "custom", " 用户 BYO，走 OpenAI Chat Completions HTTP 协议"));

struct LlmEndpointModel {
  std::string id;
  std::optional<std::string> display_name;
};
TAVRIN_RECORD(LlmEndpointModel, "tavrin_app_lib::llm::types", " 单个模型条目（picker 中 endpoint 分组下的一行）",
              TAVRIN_FIELD_DOC(id, " 模型 id（请求时带回）"),
              TAVRIN_FIELD_DOC(display_name,
                               " 展示名。None 时前端展示 id 本身（custom endpoint 通常无单独 displayName）"));

// The same record serves as the form's input, the entry in memory and the stored JSON. The key is
// cleared from the stored copy unless its id is marked inline, so a field added here also reaches
// the settings.
struct LlmCustomEndpoint {
  std::string id;
  std::string name;
  std::string base_url;
  // Absent and empty differ on a save: absent removes the key from the secret store, while an
  // empty string is written there as a key.
  std::optional<std::string> api_key;
  std::vector<std::string> models;
};
TAVRIN_RECORD(LlmCustomEndpoint, "tavrin_app_lib::llm::types", " 用户管理的 BYO endpoint。设置页 CRUD 操作此结构。",
              TAVRIN_FIELD_DOC(id, " 空字符串表示 caller 让后端生成 uuid"),
              TAVRIN_FIELD_DOC(name, ""),
              TAVRIN_FIELD_DOC(base_url, " 例如 http://localhost:11434/v1"),
              TAVRIN_FIELD_DOC(api_key, " 可空（本地 Ollama 通常无）"),
              TAVRIN_FIELD_DOC(models, " 已知的模型 id 列表。优先来自 /v1/models 拉取结果，也可手动追加"));

// Has neither base URL nor key, so a custom endpoint turned into this view does not carry its key
// to the picker.
struct LlmUnifiedEndpoint {
  std::string id;
  std::string name;
  LlmEndpointKind kind = LlmEndpointKind::Custom;
  std::vector<LlmEndpointModel> models;
  std::optional<std::string> default_model;
};
TAVRIN_RECORD(LlmUnifiedEndpoint, "tavrin_app_lib::llm::types", " 统一 endpoint 视图（picker 消费）",
              TAVRIN_FIELD_DOC(id, " endpoint 唯一 id（cloud 有固定 id，custom 是 uuid）"),
              TAVRIN_FIELD_DOC(name, " picker 中的分组标题"),
              TAVRIN_FIELD_DOC(kind, ""),
              TAVRIN_FIELD_DOC(models, ""),
              TAVRIN_FIELD_DOC(default_model,
                               " 该 endpoint 的默认模型（仅 cloud 可能下发；custom 客户端取 models[0]）"));

// A default-constructed result reads as unreachable, with no latency, error or models.
struct LlmEndpointHealth {
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
  std::vector<std::string> models;
};
TAVRIN_RECORD(LlmEndpointHealth, "tavrin_app_lib::llm::types", " 连接测试结果",
              TAVRIN_FIELD_DOC(reachable, ""),
              TAVRIN_FIELD_DOC(latency_ms, ""),
              TAVRIN_FIELD_DOC(error, ""),
              TAVRIN_FIELD_DOC(models, " 探测时拉到的模型 id 列表（供\"测试连接\"后填充 picker）"));

enum class LlmChatRole { System, User, Assistant };
TAVRIN_ENUM(LlmChatRole, "tavrin_app_lib::llm::types", " Chat 角色（对应 OpenAI / proto ChatMessage 中的 role 字段）",
            TAVRIN_VARIANT(System, "system"), TAVRIN_VARIANT(User, "user"), TAVRIN_VARIANT(Assistant, "assistant"));

struct LlmChatMessage {
  LlmChatRole role = LlmChatRole::User;
  std::string content;
};
TAVRIN_RECORD(LlmChatMessage, "tavrin_app_lib::llm::types", "", TAVRIN_FIELD(role), TAVRIN_FIELD(content));

// Absent means that the setting is left out of the request, which is not the same as 0: a
// temperature of 0 is present and is sent.
struct LlmChatOptions {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
};
TAVRIN_RECORD(LlmChatOptions, "tavrin_app_lib::llm::types", "", TAVRIN_FIELD(temperature), TAVRIN_FIELD(max_tokens),
              TAVRIN_FIELD(top_p));

// The records of the chat's progress channel: {"event":"delta","data":{"content":…}}, {"event":"done"},
// {"event":"failed","data":{"error":…}}.
struct LlmChatDelta {
  std::string content;
};
TAVRIN_RECORD(LlmChatDelta, "tavrin_app_lib::llm::types", "", TAVRIN_FIELD(content));
struct LlmChatFailed {
  std::string error;
};
TAVRIN_RECORD(LlmChatFailed, "tavrin_app_lib::llm::types", "", TAVRIN_FIELD(error));

// Holds one of three alternatives, and their order is part of the contract: the union declaration
// below binds names to the indexes 0, 1 and 2, so reordering them here alone would send records
// under the wrong event name. std::monostate stands for the end of the stream, which has no data.
// A default-constructed value is a delta with empty text, not an end.
struct LlmChatProgress : std::variant<LlmChatDelta, std::monostate, LlmChatFailed> {
  using variant::variant;
  // The three factories rely on the inherited converting constructor of the variant, which picks
  // the alternative from the type returned.
  static LlmChatProgress delta(std::string content) { return LlmChatDelta{std::move(content)}; }
  static LlmChatProgress done() { return std::monostate{}; }
  static LlmChatProgress failed(std::string error) { return LlmChatFailed{std::move(error)}; }
};
TAVRIN_UNION(LlmChatProgress, "tavrin_app_lib::llm::types",
             " 流式增量事件（dispatcher 把 HTTP/SSE 和 gRPC streaming 都转成此 enum 推到 Channel）",
             common::adjacently_tagged("event", "data"),
             TAVRIN_ALT_DOC(0, Delta, "delta", " 增量文本片段"),
             TAVRIN_ALT_DOC(1, Done, "done", " 流正常结束"),
             TAVRIN_ALT_DOC(2, Failed, "failed", " 流异常终止"));

}  // namespace tavrin_app_lib::llm::types
