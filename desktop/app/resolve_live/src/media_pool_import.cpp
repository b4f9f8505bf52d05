/*
 * Reads the folder tree of DaVinci Resolve's media pool and imports files into one of its folders,
 * over the Bridge. Both jobs check the Bridge, fetch the current project's pool and root folder,
 * and stop at the first step that fails. An import sorts its paths into plain files and numbered
 * image sequences, walks down to the target folder while creating missing levels, and makes it
 * current before it sends either group. A separate recursive helper gathers the clips of a folder
 * and of the folders below it. Nothing is kept between calls.
 */
#include "common/json.hpp"
#include "tavrin/resolve_live/media_pool_import.hpp"

#include <common/log.hpp>
#include <common/result.hpp>

#include <chrono>

#include <fmt/format.h>

#include "media_metadata/sequence.hpp"
#include "resolve_client/rpc/client.hpp"

namespace tavrin_app_lib::resolve::media_pool_import {

namespace {

constexpr const char* kMediaPoolImportTarget = "tavrin_app_lib::resolve::media_pool_import";

using Json = common::json::Value;

error::Error resolve_failure(std::string_view what, const resolve_client::error::Error& e) {
  return error::Error::resolve(fmt::format("{}: {}", what, e.display()));
}

// resolve_failure as the conversion of TAVRIN_TRY_MAP; `what` is a literal.
auto resolve_failure(std::string_view what) {
  return [what](const resolve_client::error::Error& e) { return resolve_failure(what, e); };
}

// Gives log text only. An empty list stands for the root folder, and the names "A" and "B" become
// "A/B".
std::string folder_text(const std::vector<std::string>& names) {
  if (names.empty()) return "<root>";
  return fmt::format("{}", fmt::join(names, "/"));
}

// The sub-folders of a folder as the folder-tree walk and the import read them.
common::Expected<std::vector<api::Folder>, resolve_client::error::Error> sub_folders(const api::Folder& f) {
  return f.get_sub_folder_list();
}

}  // namespace

// Run before the project is fetched, so a missing Bridge gives this one clear message instead of
// the failure of whichever call came first. The Bridge can still drop afterwards, so later calls
// keep their own checks.
error::Result<void> require_bridge() {
  if (!resolve_client::rpc::is_bridge_reachable())
    return std::unexpected(error::Error::resolve("DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行"));
  return {};
}

// Each call needs the object the one before it returned, so the order is fixed. The tree walk uses
// just the root; the import needs the pool as well, to create folders and import into it.
error::Result<std::pair<api::MediaPool, api::Folder>> media_pool_and_root() {
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), resolve_failure("无法获取当前项目"));
  auto pool = TAVRIN_TRY_MAP(project.get_media_pool(), resolve_failure("无法获取媒体池"));
  auto root = TAVRIN_TRY_MAP(pool.get_root_folder(), resolve_failure("无法获取媒体池根目录"));
  return std::pair{std::move(pool), std::move(root)};
}

// Goes depth first and returns what lies below `folder`, not `folder` itself. A folder without
// sub-folders gives an empty list, which ends the recursion. One failed read anywhere fails the
// whole walk, so a caller never gets a partial tree.
error::Result<std::vector<MediaPoolFolderNode>> walk_folder_tree(api::Folder folder) {
  auto subs = TAVRIN_TRY_MAP(sub_folders(folder), resolve_failure("无法列出子目录"));
  std::vector<MediaPoolFolderNode> nodes;
  for (auto& sub : subs) {
    // The name has to be read first, because the next line moves `sub` into the recursive call.
    auto name = TAVRIN_TRY_MAP(sub.get_name(), resolve_failure("无法读取目录名"));
    auto children = TAVRIN_TRY(walk_folder_tree(std::move(sub)));
    nodes.push_back({std::move(name), std::move(children)});
  }
  return nodes;
}

// Counts a node and its descendants: A holding B, next to C, gives (1 + 1) + 1 = 3.
std::size_t count_folders(const std::vector<MediaPoolFolderNode>& nodes) {
  std::size_t n = 0;
  for (const auto& node : nodes) n += 1 + count_folders(node.children);
  return n;
}

error::Result<std::vector<MediaPoolFolderNode>> media_pool_get_folder_tree() {
  TAVRIN_TRY_VOID(require_bridge());
  auto pr = TAVRIN_TRY(media_pool_and_root());
  auto started = std::chrono::steady_clock::now();
  auto nodes = TAVRIN_TRY(walk_folder_tree(std::move(pr.second)));
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  common::log::info(kMediaPoolImportTarget, "[MediaPoolImport] Read media pool folder tree: {} folder(s) in {:.3}ms",
                    count_folders(nodes), took);
  return nodes;
}

// Builds a printf-style pattern from one frame's path: prefix "shot_", four digits and extension
// "exr" give "shot_%04d.exr" in the sequence's folder. No value means the path is to be imported
// as an ordinary file.
std::optional<std::string> sequence_printf_path(const std::string& frame_path) {
  namespace fs = std::filesystem;
  auto seq = media_metadata::sequence::sequence_of(fs::path(frame_path));
  if (!seq || seq->frames.empty()) return std::nullopt;
  // The extension as the files spell it (the sequence keeps it lower-cased).
  std::string ext = fs::path(frame_path).extension().string();
  // extension() keeps its leading dot and the pattern adds one of its own, so this one is dropped.
  if (!ext.empty()) ext.erase(0, 1);
  std::string dir = seq->dir.string();
  // A percent sign already in the path would read as a second number field in the pattern, so such
  // a path is left to the plain import.
  if (dir.find('%') != std::string::npos || seq->prefix.find('%') != std::string::npos ||
      ext.find('%') != std::string::npos)
    return std::nullopt;
  return (seq->dir / fmt::format("{}%0{}d.{}", seq->prefix, seq->digit_count, ext)).string();
}

std::pair<std::vector<SequenceEntry>, std::vector<std::string>> split_sequences(std::vector<std::string> paths) {
  std::vector<SequenceEntry> sequences;
  std::vector<std::string> plain;
  for (auto& p : paths) {
    auto printf_path = sequence_printf_path(p);
    if (printf_path) {
      auto seq = media_metadata::sequence::sequence_of(std::filesystem::path(p));
      SequenceEntry e;
      e.file_path = *printf_path;  // its bytes, as the plain paths go
      // The range runs from the first to the last listed frame number, and gaps inside it are not
      // recorded: 1001, 1002, 1005 gives 1001 to 1005.
      if (seq && !seq->frame_numbers.empty()) {
        e.start_index = seq->frame_numbers.front();
        e.end_index = seq->frame_numbers.back();
      }
      sequences.push_back(std::move(e));
    } else {
      plain.push_back(std::move(p));
    }
  }
  return {std::move(sequences), std::move(plain)};
}

// An empty `paths` is refused before Resolve is contacted, while an empty `folder_names` means the
// root. The result counts the items Resolve returned, which can differ from the number of paths.
// Folders created on the way stay if a later step fails.
error::Result<std::uint32_t> import_files_to_folder(std::vector<std::string> paths,
                                                                  const std::vector<std::string>& folder_names) {
  if (paths.empty()) return std::unexpected(error::Error::invalid_parameters("没有可导入的素材"));
  TAVRIN_TRY_VOID(require_bridge());
  auto [sequences, plain] = split_sequences(std::move(paths));
  const std::string where = folder_text(folder_names);
  common::log::info(kMediaPoolImportTarget, "[MediaPoolImport] Importing {} file(s) + {} image sequence(s) to DaVinci folder '{}'",
                    plain.size(), sequences.size(), where);
  auto pr = TAVRIN_TRY(media_pool_and_root());
  auto& [pool, root] = pr;

  api::Folder current = root;
  // Each pass goes down one level. For "A", "B" with just A present, the first pass finds A and
  // the second creates B inside it. The first exact name match wins, and a folder whose name
  // cannot be read is passed over.
  for (const auto& wanted : folder_names) {
    auto subs = TAVRIN_TRY_MAP(sub_folders(current), resolve_failure("无法列出子目录"));
    std::optional<api::Folder> found;
    for (auto& sub : subs) {
      auto name = sub.get_name();
      if (name && *name == wanted) {
        found = std::move(sub);
        break;
      }
    }
    if (!found) {
      common::log::info(kMediaPoolImportTarget, "[MediaPoolImport] Creating MediaPool folder '{}'", wanted);
      found = TAVRIN_TRY_MAP(pool.add_sub_folder(current, wanted), [&](const resolve_client::error::Error& e) {
        return error::Error::resolve(fmt::format("无法创建媒体池文件夹「{}」: {}", wanted, e.display()));
      });
    }
    current = std::move(*found);
  }

  // Neither import call below names a folder; Resolve puts new media into the pool's current one.
  // This must therefore come first, and a failure has to stop the import before clips land
  // elsewhere.
  TAVRIN_TRY_VOID_MAP(pool.set_current_folder(current), resolve_failure("无法设置当前文件夹"));

  std::uint32_t count = 0;
  if (!plain.empty()) {
    auto made = TAVRIN_TRY_MAP(pool.import_media(std::move(plain)), resolve_failure("导入媒体失败"));
    count += static_cast<std::uint32_t>(made.size());
  }
  // Sequences need a path pattern with a frame range, which a list of paths cannot carry, so they
  // go in a call of their own. If it fails, the plain files imported above stay in the pool.
  if (!sequences.empty()) {
    Json entries = Json::array();
    for (auto& s : sequences) {
      Json e = Json::object();
      e.set("FilePath", s.file_path);
      e.set("StartIndex", s.start_index);
      e.set("EndIndex", s.end_index);
      entries.push(std::move(e));
    }
    auto r = resolve_client::rpc::rpc_call_async("ImportMedia", {pool.handle_json(), std::move(entries)});
    // A reply of another shape becomes an error here, so as_array() below is reached with a list.
    if (r && !r->is_array()) r = std::unexpected(resolve_client::error::Error::invalid_response());
    if (!r) return std::unexpected(resolve_failure("导入图像序列失败", r.error()));
    count += static_cast<std::uint32_t>(r->as_array().size());
  }
  common::log::info(kMediaPoolImportTarget, "[MediaPoolImport] Imported {} item(s) into folder '{}'", count, where);
  return count;
}

}  // namespace tavrin_app_lib::resolve::media_pool_import

namespace tavrin_app_lib::resolve {

// Appends to `items` without clearing it: first the folder's own clips, then those of each
// sub-folder in turn. After an error `items` still holds what was gathered so far, so it must not
// be taken as complete.
error::Result<void> collect_folder_clips(const resolve_client::rpc::api::Folder& folder,
                                                       std::vector<resolve_client::rpc::api::MediaPoolItem>& items) {
  auto clips = TAVRIN_TRY_MAP(folder.get_clip_list(), [](const resolve_client::error::Error& e) {
    return error::Error::resolve(fmt::format("Failed to get clip list: {}", e.display()));
  });
  for (auto& c : clips) items.push_back(std::move(c));
  auto subs = TAVRIN_TRY_MAP(folder.get_sub_folder_list(), [](const resolve_client::error::Error& e) {
    return error::Error::resolve(fmt::format("Failed to get sub folder list: {}", e.display()));
  });
  for (const auto& sub : subs) TAVRIN_TRY_VOID(collect_folder_clips(sub, items));
  return {};
}

}  // namespace tavrin_app_lib::resolve
