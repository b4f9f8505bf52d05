// The records of the canvas asset library: assets, their looks and images, and the drafts and patches
// the interface sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::assets::types {

// An asset as the interface sees it: no looks or images, but the cover's file and whether any look
// carries a generation spec.
struct Asset {
  std::string key;
  std::string name;
  std::string asset_type;
  std::string description;
  std::vector<std::string> tags;
  std::string thumbnail_path;  // the cover's absolute path, "" without images
  bool has_gen_spec = false;
  std::string scope;  // "global" or "project"
  std::optional<std::string> pipeline_project_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
TAVRIN_RECORD(Asset, "tavrin_app_lib::assets::types", " 画布资产（不含 look 与图片）",
    TAVRIN_FIELD(key), TAVRIN_FIELD(name), TAVRIN_FIELD(asset_type), TAVRIN_FIELD(description),
    TAVRIN_FIELD(tags), TAVRIN_FIELD(thumbnail_path), TAVRIN_FIELD(has_gen_spec), TAVRIN_FIELD(scope),
    TAVRIN_FIELD(pipeline_project_id), TAVRIN_FIELD(created_at), TAVRIN_FIELD(updated_at));

// A new asset for assets_create: every key required.
struct AssetDraft {
  std::string name;
  std::string asset_type;
  std::string description;
  std::vector<std::string> tags;
};
TAVRIN_RECORD(AssetDraft, "tavrin_app_lib::assets::types", " 新建资产的草稿",
    TAVRIN_FIELD(name), TAVRIN_FIELD(asset_type), TAVRIN_FIELD(description), TAVRIN_FIELD(tags));

// A change for assets_update: an absent or null key leaves its column as it is.
struct AssetPatch {
  std::optional<std::string> name;
  std::optional<std::string> asset_type;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
};
TAVRIN_RECORD(AssetPatch, "tavrin_app_lib::assets::types", " 资产的部分修改",
    TAVRIN_FIELD(name), TAVRIN_FIELD(asset_type), TAVRIN_FIELD(description), TAVRIN_FIELD(tags));

// One look: a named group of an asset's images.
struct AssetLook {
  std::string key;
  std::string asset_key;
  std::string name;
  std::optional<std::string> gen_spec;        // opaque JSON text of the interface
  std::optional<std::string> canvas_node_id;  // project assets only
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
TAVRIN_RECORD(AssetLook, "tavrin_app_lib::assets::types", " 资产的一个 look（图片分组）",
    TAVRIN_FIELD(key), TAVRIN_FIELD(asset_key), TAVRIN_FIELD(name), TAVRIN_FIELD(gen_spec),
    TAVRIN_FIELD(canvas_node_id), TAVRIN_FIELD(created_at), TAVRIN_FIELD(updated_at));

// The first look of a new asset.
struct AssetLookDraft {
  std::string name;
  std::optional<std::string> gen_spec;
};
TAVRIN_RECORD(AssetLookDraft, "tavrin_app_lib::assets::types", " 新建资产时的初始 look",
    TAVRIN_FIELD(name), TAVRIN_FIELD(gen_spec));

// One image with the absolute path of its file.
struct AssetImage {
  std::string key;
  std::string asset_key;
  std::string look_key;
  std::string ext;
  std::int64_t sort_order = 0;
  std::string path;
  std::int64_t created_at = 0;
};
TAVRIN_RECORD(AssetImage, "tavrin_app_lib::assets::types", " 资产图片",
    TAVRIN_FIELD(key), TAVRIN_FIELD(asset_key), TAVRIN_FIELD(look_key), TAVRIN_FIELD(ext),
    TAVRIN_FIELD(sort_order), TAVRIN_FIELD(path), TAVRIN_FIELD(created_at));

// The pictures one look takes into the library when a project asset is promoted.
struct PromoteLookImages {
  std::string look_key;
  std::vector<std::string> source_paths;
};
TAVRIN_RECORD(PromoteLookImages, "tavrin_app_lib::assets::types", " 提升为全局资产时某个 look 的图片来源",
    TAVRIN_FIELD(look_key), TAVRIN_PATH_FIELD(source_paths));

}  // namespace tavrin_app_lib::assets::types
