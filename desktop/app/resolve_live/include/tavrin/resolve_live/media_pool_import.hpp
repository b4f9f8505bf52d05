#pragma once
// Files into Resolve's media pool through the Bridge: the pool's folder tree, and imports into a
// folder named by its path below the root (missing folders created, numbered image sequences
// imported as sequences).

#include <common/record_decl.hpp>
#include "common/result.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resolve_client/rpc/api.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::resolve::media_pool_import {

namespace api = resolve_client::rpc::api;

struct MediaPoolFolderNode {
  std::string name;
  std::vector<MediaPoolFolderNode> children;
  bool operator==(const MediaPoolFolderNode&) const = default;
};
TAVRIN_RECORD(MediaPoolFolderNode, "tavrin_app_lib::resolve::media_pool_import", " 媒体池目录树的一个节点。",
              TAVRIN_FIELD(name), TAVRIN_FIELD(children));

// The entry "ImportMedia" takes for one numbered image sequence.
struct SequenceEntry {
  std::string file_path;
  std::uint32_t start_index = 0;
  std::uint32_t end_index = 0;
  bool operator==(const SequenceEntry&) const = default;
};

error::Result<void> require_bridge();
error::Result<std::pair<api::MediaPool, api::Folder>> media_pool_and_root();
error::Result<std::vector<MediaPoolFolderNode>> walk_folder_tree(api::Folder folder);
std::size_t count_folders(const std::vector<MediaPoolFolderNode>& nodes);
error::Result<std::vector<MediaPoolFolderNode>> media_pool_get_folder_tree();

// The sequence's folder joined with "<prefix>%0<digits>d.<extension>"; none when the folder, the
// prefix or the extension holds a "%".
std::optional<std::string> sequence_printf_path(const std::string& frame_path);
std::pair<std::vector<SequenceEntry>, std::vector<std::string>> split_sequences(std::vector<std::string> paths);

// Imports into the folder named by `folder_names` below the root (empty: the root); the number of
// media-pool items Resolve created.
error::Result<std::uint32_t> import_files_to_folder(std::vector<std::string> paths,
                                                                  const std::vector<std::string>& folder_names);

}  // namespace tavrin_app_lib::resolve::media_pool_import

namespace tavrin_app_lib::resolve {
// Every clip of `folder` and of all folders below it, depth first, appended to `items`.
error::Result<void> collect_folder_clips(const resolve_client::rpc::api::Folder& folder,
                                                       std::vector<resolve_client::rpc::api::MediaPoolItem>& items);
}  // namespace tavrin_app_lib::resolve
