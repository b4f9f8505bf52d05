/*
 * Fills the command table with the library's commands and holds the bodies of those for single
 * files, queries, saved filters, user frames and import into Resolve. A handler gets its decoded
 * arguments, with the application or the shared database pool where it needs them, and leaves the
 * work to the media index, the cover code or the Resolve import. Failures of the index pass
 * through one mapping, so the interface sees them in one form. Bodies that work with thumbnails
 * resolve the cache folder before they call the index, and some announce a changed picture with an
 * event once the work has succeeded.
 */
#include <algorithm>

#include "tavrin/error.hpp"
#include "common/result.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "media_index/indexer.hpp"
#include "media_index/models.hpp"
#include "media_index/query.hpp"
#include "media_index/saved_filter.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/volume_info.hpp"
#include "media_metadata/metadata.hpp"
#include "tavrin/media.hpp"
#include "tavrin/media_library/background.hpp"
#include "tavrin/media_library/cover_batch.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/resolve_live/media_pool_import.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::media_library {

namespace {

using sql::Pool;
using media_index::models::MediaAsset;
using media_index::models::MediaAssetFilter;
using media_index::models::SavedFilter;
using shell::State;

// Turns a result of the index into a command's result, mapping its error with index_error. A void
// result has no value to hand on, so it takes a branch of its own: return the error if there is
// one, else an empty success.
template <class T>
error::Result<T> from_index(media_index::Result<T> r) {
  if constexpr (std::is_void_v<T>) {
    TAVRIN_TRY_VOID_MAP(std::move(r), index_error);
    return {};
  } else {
    return TAVRIN_TRY_MAP(std::move(r), index_error);
  }
}

// A saved filter's name without the white space at its ends; refused when nothing is left.
error::Result<std::string> filter_name(std::string_view name) {
  std::string_view trimmed = common::unicode_trim(name);
  if (trimmed.empty()) return std::unexpected(error::Error::invalid_parameters("筛选条件名称不能为空"));
  // Copies the text, because the trimmed view still points into the caller's name.
  return std::string(trimmed);
}

// ---- single files

error::Result<media_metadata::metadata::Metadata> parse_and_sync(shell::App& app, const Pool& pool, const std::string& path) {
  auto root = TAVRIN_TRY(thumbnail_root(app));
  auto r = TAVRIN_TRY_MAP(media_index::indexer::parse_and_sync(path, pool, root, media::camera_kits(app)), index_error);
  // The second half of the pair decides whether listeners are told; when it is false the metadata
  // is answered without an event.
  if (r.second) emit_thumbnail_refreshed(app, path);
  // The move is needed: a member of a local pair is not moved implicitly on return, so the
  // metadata would be copied.
  return std::move(r.first);
}

// The flag from the index serves twice: it is the answer to the caller, and when true it also
// sends the refresh event.
error::Result<bool> index_if_absent(shell::App& app, const Pool& pool, const std::string& path) {
  auto root = TAVRIN_TRY(thumbnail_root(app));
  auto r =
      TAVRIN_TRY_MAP(media_index::indexer::index_if_absent(path, pool, root, media::camera_kits(app)), index_error);
  if (r) emit_thumbnail_refreshed(app, path);
  return r;
}

// Answers only the first half of the pair from the index; the second half is not reported, and no
// refresh event is sent from here.
error::Result<bool> reindex_file(shell::App& app, const Pool& pool, const std::string& path) {
  auto root = TAVRIN_TRY(thumbnail_root(app));
  auto r = TAVRIN_TRY_MAP(media_index::indexer::index_and_assess(path, pool, root, true, true, media::camera_kits(app)),
                          index_error);
  return r.first;
}

// ---- queries

error::Result<std::optional<MediaAsset>> get_asset(const Pool& pool, const std::string& path) {
  // Rows are found by volume key and stored path, not by the path as given, so the path is first
  // split against the volumes mounted at this moment.
  auto volumes = media_index::volume_info::list_mounted_volumes();
  auto [key, stored] = media_index::volume_info::split_for_storage(path, volumes);
  // No matching row gives an empty optional, not an error. A database error is wrapped as an index
  // error first, because index_error accepts only that type.
  return TAVRIN_TRY_MAP(pool.fetch_optional<MediaAsset>("SELECT " + media_index::models::select_columns(std::nullopt) +
                                                            " FROM media_assets WHERE volume_key = ?1 AND file_path = ?2",
                                                        key, stored),
                        [](const sql::SqlError& e) { return index_error(media_index::error::Error(e)); });
}

error::Result<std::vector<media_index::models::PathProbe>> probe_paths(shell::App& app, const Pool& pool,
                                                                       const std::vector<std::string>& paths,
                                                                       const std::optional<std::vector<std::string>>& fields) {
  auto root = TAVRIN_TRY(thumbnail_root(app));
  auto probes = TAVRIN_TRY_MAP(media_index::query::probe_paths(pool, root, paths, fields), index_error);
  for (auto& p : probes) {
    // Must come before the path is replaced below: the refresh needs the path that names the file,
    // and its text form may differ from those bytes. The refresh takes its own copy and runs in
    // the background, so this answer still shows the state found by the probe.
    if (p.file_changed) thumbnail::spawn_refresh(app, p.path);
    // Each probe names its path as it was given: by its text (common::path_text).
    p.path = common::path_text(p.path);
  }
  return probes;
}

// ---- user frames and Resolve

error::Result<void> remove_user_frame(shell::App& app, const Pool& pool, const std::string& path) {
  auto hash = TAVRIN_TRY(lookup_asset_hash(pool, path));
  // A failed lookup has already returned above with its own error; this is the case where the
  // lookup worked and found no row.
  if (!hash) return std::unexpected(error::Error::not_found("素材不在库中: " + path));
  // The hash selects the file to delete under the cache folder, so a malformed one must stop here,
  // before anything is removed.
  TAVRIN_TRY_VOID(cover::ensure_hash_shape(*hash));
  auto root = TAVRIN_TRY(thumbnail_root(app));
  // The lambda borrows the folder and the hash by reference, which holds because the result is
  // awaited here. Only the user frame is named for removal, not the other kinds of picture kept
  // under the same hash.
  TAVRIN_TRY_VOID_MAP(app.run_blocking([&] {
    return media_index::thumbnail_cache::remove_thumbnail_file(root, *hash, media_index::thumbnail_cache::ThumbKind::UserFrame);
  }), [](const std::error_code& e) { return error::Error::other("移除自定义帧失败: " + e.message()); });
  // Sent only after the removal succeeded, so a listener that asks again on this event no longer
  // finds the removed frame.
  emit_thumbnail_refreshed(app, path);
  return {};
}

error::Result<std::int32_t> import_to_resolve(std::vector<std::string> file_paths, const std::vector<std::string>& folder_path) {
  // Blank parts of the folder path are dropped and the others trimmed: {" A ", "", "B"} becomes
  // {"A", "B"}. If all parts are blank the list is empty, which means the root folder.
  std::vector<std::string> names;
  for (const auto& n : folder_path) {
    std::string_view t = common::unicode_trim(n);
    if (!t.empty()) names.emplace_back(t);
  }
  auto r = TAVRIN_TRY(resolve::media_pool_import::import_files_to_folder(std::move(file_paths), names));
  // The count is unsigned and the answer signed, so it is capped before the cast: 3000000000 would
  // be answered as 2147483647 instead of a negative number.
  return static_cast<std::int32_t>(std::min<std::uint32_t>(r, static_cast<std::uint32_t>(INT32_MAX)));
}

}  // namespace

// The listed argument names are matched to the handler's parameters by position, since C++ gives
// the table no parameter names; keep both in the same order. The application and the pool are
// supplied by the table and have no name in the list. Command names are what the interface calls,
// so renaming one breaks its callers.
void register_media_library_commands(shell::CommandTable& t) {
  using shell::Mode;
  t.add(
      "thumbnail_probe", Mode::Blocking, {shell::path_arg("file_path")},
      [](shell::App& app, std::string file_path) { return thumbnail::thumbnail_probe(app, file_path); },
      " 确保文件有缓存缩略图（必要时当场提取），回答缓存文件路径与修改时间；没有时为 null");

  // Single files.
  t.add(
      "media_library_parse_and_sync", Mode::Blocking, {shell::path_arg("file_path")},
      [](shell::App& app, State<Pool> pool, std::string file_path) { return parse_and_sync(app, *pool, file_path); },
      " 双击预览：返回完整元数据，行缺失或过期时顺带更新行与缩略图");
  t.add(
      "media_library_index_if_absent", Mode::Blocking, {shell::path_arg("file_path")},
      [](shell::App& app, State<Pool> pool, std::string file_path) { return index_if_absent(app, *pool, file_path); },
      " 单击选中：库中没有这个文件时才入库（已有的行即使过期也不动）");
  t.add(
      "media_library_reindex_file", Mode::Blocking, {shell::path_arg("file_path")},
      [](shell::App& app, State<Pool> pool, std::string file_path) { return reindex_file(app, *pool, file_path); },
      " 强制重新解析一个文件并重新提取缩略图");
  // Needs neither the application nor the pool. The return type is spelled out so that the handler
  // yields an owned string whatever type the constant has.
  t.add(
      "media_library_current_parser_version", shell::without_settings(Mode::Sync), {},
      []() -> std::string { return media_index::indexer::PARSER_VERSION; }, " 当前元数据解析器版本");

  // Queries.
  t.add(
      "media_library_query_assets", Mode::Blocking, {"filter"},
      [](State<Pool> pool, MediaAssetFilter filter) -> error::Result<commands::MediaAssetQueryResult> {
        auto page = TAVRIN_TRY_MAP(media_index::query::query_media_assets(*pool, filter), index_error);
        // The rows are moved out of the page, so a long result is not copied.
        return commands::MediaAssetQueryResult{std::move(page.assets), page.total};
      },
      " 按筛选条件分页查询素材");
  t.add(
      "media_library_query_asset_views", Mode::Blocking, {"filter"},
      [](State<Pool> pool, MediaAssetFilter filter) -> error::Result<commands::MediaAssetPage> {
        auto page = TAVRIN_TRY_MAP(media_index::query::query_media_asset_views(*pool, filter), index_error);
        // The values are given by position, in the order of the struct's fields. The last two are
        // both counts, so swapping them would still compile.
        return commands::MediaAssetPage{std::move(page.views), page.total, page.hidden_offline};
      },
      " 分页查询素材，附带可用性与此刻的访问路径");
  t.add(
      "media_library_get_facets", Mode::Blocking, {"filter"},
      [](State<Pool> pool, MediaAssetFilter filter) { return from_index(media_index::query::get_facets(*pool, filter)); },
      " 当前筛选下各维度的可选值与命中数");
  t.add(
      "media_library_get_statistics", Mode::Blocking, {shell::path_arg("folder_path")},
      [](State<Pool> pool, std::optional<std::string> folder_path) {
        return from_index(media_index::query::get_statistics(*pool, folder_path));
      },
      " 素材库统计（全库或某目录之下）");
  t.add(
      "media_library_get_filter_options", Mode::Blocking, {shell::path_arg("folder_path")},
      [](State<Pool> pool, std::optional<std::string> folder_path) {
        return from_index(media_index::query::get_filter_options(*pool, folder_path));
      },
      " 筛选下拉框的候选值（全库或某目录之下）");
  t.add(
      "media_library_get_asset", Mode::Blocking, {shell::path_arg("path")},
      [](State<Pool> pool, std::string path) { return get_asset(*pool, path); }, " 按路径取一个素材的行；没有时为 null");
  t.add(
      "media_library_probe_paths", Mode::Blocking, {shell::path_arg("paths"), "fields"},
      [](shell::App& app, State<Pool> pool, std::vector<std::string> paths, std::optional<std::vector<std::string>> fields) {
        return probe_paths(app, *pool, paths, fields);
      },
      " 批量探测路径的入库与缩略图状态；对已变化的文件在后台刷新缩略图");

  // Saved filters.
  t.add(
      "media_library_list_saved_filters", Mode::Blocking, {},
      [](State<Pool> pool) { return from_index(media_index::saved_filter::list(*pool)); }, " 列出保存的智能筛选");
  t.add(
      "media_library_create_saved_filter", Mode::Blocking, {"name", "filter"},
      [](State<Pool> pool, std::string name, MediaAssetFilter filter) -> error::Result<SavedFilter> {
        // An empty name returns here, before the database is touched; "  Day 1 " is saved as "Day
        // 1".
        auto trimmed = TAVRIN_TRY(filter_name(name));
        return from_index(media_index::saved_filter::create(*pool, trimmed, filter));
      },
      " 保存一个智能筛选（名称去掉首尾空白，筛选条件先规范化）");
  t.add(
      "media_library_rename_saved_filter", Mode::Blocking, {"id", "name"},
      [](State<Pool> pool, std::int64_t id, std::string name) -> error::Result<void> {
        auto trimmed = TAVRIN_TRY(filter_name(name));
        return from_index(media_index::saved_filter::rename(*pool, id, trimmed));
      },
      " 重命名保存的智能筛选");
  // Takes no name, so changing the conditions and renaming remain two separate commands.
  t.add(
      "media_library_update_saved_filter", Mode::Blocking, {"id", "filter"},
      [](State<Pool> pool, std::int64_t id, MediaAssetFilter filter) {
        return from_index(media_index::saved_filter::update(*pool, id, filter));
      },
      " 替换保存的智能筛选的条件");
  t.add(
      "media_library_delete_saved_filter", Mode::Blocking, {"id"},
      [](State<Pool> pool, std::int64_t id) { return from_index(media_index::saved_filter::remove(*pool, id)); },
      " 删除保存的智能筛选");

  // Covers and Resolve.
  t.add(
      "media_library_set_cover_from_playhead", Mode::Blocking, {},
      [](shell::App& app) { return cover::set_cover_from_playhead(app); },
      " 把达芬奇播放头处的画面设为播放头下片段的封面（文件不在库中时先入库）");
  t.add(
      "media_library_remove_user_frame", Mode::Blocking, {shell::path_arg("file_path")},
      [](shell::App& app, State<Pool> pool, std::string file_path) { return remove_user_frame(app, *pool, file_path); },
      " 移除用户选定的封面帧");
  // Works from the given paths alone: it takes no pool and looks up no rows, so being in the
  // library is not a condition for import.
  t.add(
      "media_library_import_to_resolve", shell::without_settings(Mode::Blocking), {shell::path_arg("file_paths"), "folder_path"},
      [](std::vector<std::string> file_paths, std::vector<std::string> folder_path) {
        return import_to_resolve(std::move(file_paths), folder_path);
      },
      " 把素材导入当前项目媒体池的指定文件夹（空列表为根文件夹）");

  // These add their groups of commands to the same table, so a caller that runs this function need
  // not call them itself.
  register_scan_commands(t);
  register_watched_folder_commands(t);
  register_volume_commands(t);
  register_thumbnail_batch_commands(t);
}

// Takes the whole builder, while the registration above takes only its command table, so setting
// up the library needs both calls.
void export_media_library_types(shell::Builder& b) {
  b.event<ThumbnailRefreshed>();
  export_background_types(b);
}

}  // namespace tavrin_app_lib::media_library
