#pragma once
// The model catalogue: every cloud model in one record with the cloud's global version, stored whole
// in the settings store under "ai:model-catalog".
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"
#include "tavrin/asr/cloud_types.hpp"
#include "tavrin/image/types.hpp"
#include "tavrin/llm/types.hpp"
#include "tavrin/tts/cloud_types.hpp"
#include "tavrin/video/types.hpp"

namespace tavrin_app_lib::model_catalog::types {

struct ModelCatalog {
  std::string version;
  image::types::ImageModelsResponse image;
  video::types::VideoModelsResponse video;
  tts::cloud_types::TtsModelsResponse tts;
  asr::cloud_types::AsrModelsResponse asr;
  std::vector<llm::types::LlmUnifiedEndpoint> llm_cloud;
};
TAVRIN_RECORD(ModelCatalog, "tavrin_app_lib::model_catalog::types",
              " 服务端策展的全部 AI 模型列表 + 全局版本号；整体落盘、整体读回。",
              TAVRIN_FIELD_DOC(version, " 全局目录版本（服务端未给出版本时为空串）"),
              TAVRIN_FIELD(image), TAVRIN_FIELD(video), TAVRIN_FIELD(tts), TAVRIN_FIELD(asr),
              TAVRIN_FIELD_DOC(llm_cloud, " 云端 LLM endpoint：空数组，或一条 id 为 \"cloud:default\" 的条目"));
TAVRIN_RECORD_COMPILED(ModelCatalog);

struct UseCache {
  friend bool operator==(const UseCache&, const UseCache&) = default;
};
struct Refetch {
  std::optional<std::string> server_version;
  friend bool operator==(const Refetch&, const Refetch&) = default;
};
using CatalogPlan = std::variant<UseCache, Refetch>;

// The stored catalogue's version (when one is stored) against the version the cloud named (when it
// named one): the stored copy when the cloud named none or the same, else a fetch.
CatalogPlan plan_catalog(const std::optional<std::string>& cached_version, const std::optional<std::string>& server_version);

}  // namespace tavrin_app_lib::model_catalog::types
