// The commands of the canvas asset library (assets, looks, images, project assets) and the small
// shared functions beside them: tags, types, the clock and the asset query.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tavrin/assets/types.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
class AnswerWriter;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::assets {

using types::Asset;
using types::AssetDraft;
using types::AssetImage;
using types::AssetLook;
using types::AssetLookDraft;
using types::AssetPatch;
using types::PromoteLookImages;

// A JSON array of strings; none for any other text.
std::optional<std::vector<std::string>> parse_tags(std::string_view text);
// The compact JSON array.
std::string dump_tags(const std::vector<std::string>& tags);
// Exactly "character", "scene", "prop" or "material".
error::Result<void> validate_type(std::string_view type);
// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ts();
// A new key: version-7 UUID text.
std::string new_key();

// One asset by key ("asset <key>" NotFound when none).
error::Result<Asset> fetch_asset(shell::App& app, std::string_view key);

// ---- asset commands
// Every asset, newest change first, as the JSON text of assets_list's answer: written into `out` row by
// row as it is read.
error::Result<void> write_assets_list(shell::App& app, shell::AnswerWriter& out);
error::Result<Asset> assets_get(shell::App& app, const std::string& key);
error::Result<Asset> assets_create(shell::App& app, const AssetDraft& draft, const std::vector<std::string>& images,
                                   const AssetLookDraft& look);
error::Result<Asset> assets_update(shell::App& app, const std::string& key, const AssetPatch& patch);
error::Result<void> assets_delete(shell::App& app, const std::string& key);

// ---- looks
error::Result<std::vector<AssetLook>> assets_list_looks(shell::App& app, const std::string& asset_key);
error::Result<AssetLook> assets_add_look(shell::App& app, const std::string& asset_key, const std::string& name,
                                         const std::optional<std::string>& gen_spec,
                                         const std::optional<std::string>& canvas_node_id);
error::Result<AssetLook> assets_update_look(shell::App& app, const std::string& look_key,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& gen_spec);
error::Result<void> assets_remove_look(shell::App& app, const std::string& look_key);

// ---- images
error::Result<std::vector<AssetImage>> assets_list_images(shell::App& app, const std::string& asset_key);
error::Result<std::vector<AssetImage>> assets_add_images(shell::App& app, const std::string& asset_key,
                                                         const std::string& look_key,
                                                         const std::vector<std::string>& source_paths);
error::Result<void> assets_remove_image(shell::App& app, const std::string& image_key);
error::Result<void> assets_promote_image(shell::App& app, const std::string& image_key);

// ---- project assets
error::Result<Asset> assets_create_project(shell::App& app, const std::string& name, const std::string& asset_type,
                                           const std::string& pipeline_project_id, const std::string& look_name,
                                           const std::string& canvas_node_id);
error::Result<Asset> assets_promote_to_global(shell::App& app, const std::string& asset_key,
                                              const std::vector<PromoteLookImages>& looks);
error::Result<std::vector<std::string>> assets_delete_by_node(shell::App& app, const std::string& canvas_node_id);
error::Result<std::int64_t> assets_beat_ref_count(shell::App& app, const std::string& asset_key);

// The seventeen assets_ commands.
void register_assets_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::assets
