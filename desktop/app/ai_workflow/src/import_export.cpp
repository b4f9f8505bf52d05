// Workflow packages: export of a project (zip with its canvas assets, or plain JSON) and import of a
// package as a new project, bringing the assets this installation does not have.

#include "common/result.hpp"
#include "tavrin/ai_workflow/import_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include <common/file.hpp>
#include <common/json.hpp>
#include <common/log.hpp>
#include <common/zip.hpp>
#include <fmt/format.h>

#include "internal.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/ai_workflow/package.hpp"
#include "tavrin/assets/commands.hpp"
#include "tavrin/assets/storage.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::ai_workflow::import_export {

namespace {

namespace fs = std::filesystem;
using common::json::Value;
using sql::Connection;
using sql::Pool;
using detail::kImportExportTarget;
using error::Error;

// Imports write asset folders one asset at a time, and two imports that bring the same asset key must
// not remove each other's files: the asset phase of every import runs under this lock.
std::mutex& asset_phase_lock() {
  // The function-local static is built once, on the first call, and that construction is
  // thread-safe in C++. Every caller in the process therefore gets the same mutex.
  static std::mutex m;
  return m;
}

// Translates a failure of read_package into the command error type. What can be put down to the
// chosen file, such as a missing project entry or an exceeded size, becomes an invalid parameter;
// trouble while reading becomes an I/O error, and a bad envelope a serialization error.
Error package_error(const PackageError& e) {
  switch (e.kind) {
    case PackageFailure::OpenFile:
    case PackageFailure::InvalidZip:
    case PackageFailure::MissingProject:
    case PackageFailure::ReadPlain:
    case PackageFailure::TooLarge:
    case PackageFailure::Version: return Error::invalid_parameters(e.message);
    // The system error code is preferred when there is one; a header failure without a code still
    // carries its text.
    case PackageFailure::ReadHeader: return e.code ? Error::io(e.code) : Error::io_text(e.message);
    case PackageFailure::EntryRead: return Error::io_text(e.message);
    case PackageFailure::EntryOpen: return Error::other(e.message);
    case PackageFailure::BadEnvelope: return Error::serialize(e.message);
  }
  // Reached only by a kind that none of the cases above names, since each case returns.
  return Error::other(e.message);
}

// ---- export

error::Result<ExportAsset> read_asset(const Pool& pool, const std::string& key, bool& found) {
  // The flag separates an asset that has no row from a failed query. A missing row returns success
  // with an empty ExportAsset and found left false, so the caller must test found before using the
  // value.
  found = false;
  auto row = TAVRIN_TRY(pool.fetch_optional<std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t>>(
      "SELECT name, type, description, tags, created_at, updated_at FROM assets WHERE key = ?1", key));
  if (!row) return ExportAsset{};
  found = true;
  auto& [name, type, description, tags, created, updated] = *row;
  ExportAsset a;
  a.key = key;
  a.name = std::move(name);
  a.asset_type = std::move(type);
  a.description = std::move(description);
  auto parsed = assets::parse_tags(tags);
  // Tags that do not parse fail the whole export, because export_project passes this error on. A
  // key without a row is milder: it is logged and left out.
  if (!parsed) return std::unexpected(Error::database("assets " + key + " 的 tags 解析失败: 不是文本的 JSON 列表"));
  a.tags = std::move(*parsed);
  a.created_at = created;
  a.updated_at = updated;
  // Looks are written to the package in the order of their creation.
  auto looks = TAVRIN_TRY(pool.fetch_all<std::tuple<std::string, std::string, std::optional<std::string>, std::int64_t, std::int64_t>>(
      "SELECT key, name, gen_spec, created_at, updated_at FROM asset_looks WHERE asset_key = ?1 ORDER BY created_at ASC", key));
  for (auto& [k, n, spec, c, u] : looks) a.looks.push_back(ExportAssetLook{std::move(k), std::move(n), std::move(spec), c, u});
  // Images follow their sort order, with creation time as the tie-breaker: two images with
  // sort_order 3 come out oldest first.
  auto images = TAVRIN_TRY(pool.fetch_all<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>>(
      "SELECT key, look_key, ext, sort_order, created_at FROM asset_images WHERE asset_key = ?1 "
      "ORDER BY sort_order ASC, created_at ASC",
      key));
  for (auto& [k, look, ext, order, c] : images)
    a.images.push_back(ExportAssetImage{std::move(k), std::move(look), std::move(ext), order, c});
  return a;
}

// Written beside the output and renamed over it: a failed export leaves an earlier file untouched. A
// replaced file keeps its permission bits.
error::Result<void> write_export_json(const fs::path& requested, const ExportEnvelope& envelope) {
  auto output = TAVRIN_TRY_MAP(common::replaceable_file(requested), Error::io);
  std::error_code ec;
  auto status = fs::status(output, ec);
  // The status call also reports an error when no file exists yet, and 0666 is used then. For an
  // existing file the mask keeps just the permission bits, so a file with mode 0640 is replaced by
  // one with mode 0640.
  const unsigned mode = ec ? 0666u : static_cast<unsigned>(status.permissions() & fs::perms::all);
  if (auto e = shell::write_file_atomic(output, envelope_text(envelope), mode)) return std::unexpected(Error::io(e));
  return {};
}

// The archive is written beside the output and renamed over it at the end (libzip does both), so a
// failed export leaves an earlier file at that path untouched.
error::Result<void> write_export_zip(shell::App& app, const fs::path& requested, const ExportEnvelope& envelope) {
  // What the system would refuse when creating the file is reported before anything is written; a
  // device, a FIFO or a folder at the path is never replaced.
  auto output = TAVRIN_TRY_MAP(common::replaceable_file(requested), Error::io);
  std::error_code ec;
  // A bare name such as "flow.zip" has an empty parent path, which stands for the current
  // directory. It is turned into "." because the two checks below need a real path.
  fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  // ec is set when the parent could not be examined, for instance because it does not exist. It
  // stays clear when the parent exists but is something other than a folder, so that case needs
  // its own error code.
  if (!fs::is_directory(parent, ec))
    return std::unexpected(Error::io(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  if (::access(parent.c_str(), W_OK) != 0) return std::unexpected(Error::io(std::error_code(errno, std::system_category())));

  common::zip::EntryOptions options;
  options.level = 6;
  // Taken once, so the project entry and all images carry the same modification time, in UTC.
  options.mtime = common::zip::DosTime::utc(std::time(nullptr));
  auto writer = TAVRIN_TRY_MAP(common::zip::Writer::create(output), Error::io_text);
  // The project entry is the one part the archive cannot do without, so a failure here ends the
  // export. Failures on single images further down are logged and passed over.
  if (auto r = writer.add_buffer(kProjectEntry, envelope_text(envelope), options); !r)
    return std::unexpected(Error::other("写入 zip entry 失败: " + r.error()));
  auto lib = assets::storage::library(app);
  for (const auto& asset : envelope.assets)
    for (const auto& image : asset.images) {
      // When the library itself could not be resolved, its error is carried into path. Each image
      // then takes the same warn-and-skip branch, and the archive is still written with its
      // project entry.
      auto path = lib ? lib->image_path(asset.key, image.key, image.ext)
                      : error::Result<fs::path>(std::unexpected(lib.error()));
      if (!path) {
        common::log::warn(kImportExportTarget, "[ai_workflow] 导出时解析图片路径失败 {}/{}: {}", asset.key, image.key,
                          path.error().display());
        continue;
      }
      std::error_code st;
      (void)fs::status(*path, st);  // only its error code is read
      // The envelope text has already been added at this point, so a skipped image stays listed
      // there without a matching entry. import_one skips an asset whose listed image has no entry
      // in the archive.
      if (st || !fs::exists(*path, st)) {
        common::log::warn(kImportExportTarget, "[ai_workflow] 导出时跳过缺失的图片 {}", path->string());
        continue;
      }
      if (auto r = writer.add_file(image_entry_name(asset.key, image.key, image.ext), *path, options); !r) {
        common::log::warn(kImportExportTarget, "[ai_workflow] 导出时跳过图片 {} (读取失败: {})", path->string(), r.error());
        continue;
      }
    }
  // Nothing counts as exported until close succeeds, so its error is returned and not just logged.
  TAVRIN_TRY_VOID_MAP(writer.close(), [&](auto&& e) { return Error::other("关闭 zip 失败: " + e); });
  return {};
}

// ---- import

// Node data of an imported node (imported_node_data_text): "parentNode" through the id map, and
// without the keys an export removes (a genuine package carries none; a crafted "output.taskId" would
// otherwise let a later delete with files remove another project's task folder).
error::Result<types::WorkflowProject> insert_graph(const Pool& pool, const Package& pkg) {
  const ExportEnvelope& env = pkg.envelope;
  // The project row, its nodes and its edges go into one transaction, and the first statement that
  // fails ends it with that error.
  return pool.transaction([&](Connection& tx) -> error::Result<types::WorkflowProject> {
    types::WorkflowProject p;
    // The project gets a fresh id and current timestamps, so importing the same package twice
    // gives two separate projects. Name, description, cover color and viewport come from the
    // package.
    p.id = new_id();
    p.name = env.project.name;
    p.description = env.project.description;
    p.cover_color = env.project.cover_color;
    p.created_at = p.updated_at = now_ts_secs();
    p.viewport_x = env.project.viewport_x;
    p.viewport_y = env.project.viewport_y;
    p.viewport_zoom = env.project.viewport_zoom;
    TAVRIN_TRY_VOID(tx.execute(
        "INSERT INTO ai_workflow_projects (id, name, description, cover_color, created_at, updated_at, last_opened_at, "
        "pinned, viewport_x, viewport_y, viewport_zoom) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 0, ?7, ?8, ?9)",
        p.id, p.name, p.description, p.cover_color, p.created_at, p.updated_at, p.viewport_x, p.viewport_y,
        p.viewport_zoom));
    // The map from package ids to new ids must be complete before the first node is written. A
    // child may be listed before its parent: with nodes [child, parent], rewriting "parentNode" of
    // the first one already needs the new id of the second.
    std::unordered_map<std::string, std::string> ids;
    ids.reserve(env.nodes.size());
    for (const auto& n : env.nodes) ids.insert_or_assign(n.id, new_id());
    for (std::size_t i = 0; i < env.nodes.size(); ++i) {
      const auto& n = env.nodes[i];
      // node_data runs parallel to env.nodes, with the text of node i at index i. Where it is
      // shorter, the parsed value is dumped back to text; both ways pass through
      // imported_node_data_text, so the id mapping and key removal apply either way.
      const std::string data = i < pkg.node_data.size() ? imported_node_data_text(pkg.node_data[i], ids)
                                                        : imported_node_data_text(common::json::dump(n.data), ids);
      TAVRIN_TRY_VOID(tx.execute(
          "INSERT INTO ai_workflow_nodes (id, project_id, node_type, position_x, position_y, width, height, data, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          ids.at(n.id), p.id, n.node_type, n.position_x, n.position_y, n.width, n.height, data, p.created_at,
          p.created_at));
    }
    // Returns the new id of a node, or the given id unchanged when the package has no such node.
    // With n1 mapped to u1, an edge from n1 to n9 is stored as u1 to n9 if n9 is not listed. The
    // result refers to the argument or to the map, so neither is copied.
    auto mapped = [&](const std::string& id) -> const std::string& {
      auto it = ids.find(id);
      return it == ids.end() ? id : it->second;
    };
    for (const auto& e : env.edges)
      TAVRIN_TRY_VOID(tx.execute(
          "INSERT INTO ai_workflow_edges (id, project_id, source_node_id, source_port, target_node_id, target_port, "
          "sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          new_id(), p.id, mapped(e.source_node_id), e.source_port, mapped(e.target_node_id), e.target_port, e.sort_order));
    return p;
  });
}

// Asset, look and image keys and their timestamps are stored exactly as the package gives them,
// unlike the graph ids, which are replaced. import_one must therefore have found the key unused
// first. The tags arrive already serialized.
sql::SqlResult<void> insert_package_asset(const Pool& pool, const ExportAsset& a, const std::string& tags) {
  return pool.transaction([&](Connection& tx) -> sql::SqlResult<void> {
    TAVRIN_TRY_VOID(tx.execute("INSERT INTO assets (key, name, type, description, tags, created_at, updated_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                               a.key, a.name, a.asset_type, a.description, tags, a.created_at, a.updated_at));
    for (const auto& l : a.looks)
      TAVRIN_TRY_VOID(tx.execute("INSERT INTO asset_looks (key, asset_key, name, gen_spec, created_at, updated_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 l.key, a.key, l.name, l.gen_spec, l.created_at, l.updated_at));
    for (const auto& i : a.images)
      TAVRIN_TRY_VOID(tx.execute("INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 i.key, a.key, i.look_key, i.ext, i.sort_order, i.created_at));
    return {};
  });
}

// Writes one image entry to its file, bounded; the error text for the warning.
common::Expected<std::uint64_t, std::string> write_entry(const common::zip::Reader& zip, std::uint64_t index,
                                                      const fs::path& file, std::uint64_t limit) {
  // O_TRUNC discards what an earlier file at this path held, and O_NOFOLLOW makes the open fail if
  // the last path component is a symbolic link, so image bytes are not written through a link to
  // another place.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(Error::io(std::error_code(errno, std::system_category())).message());
  // copy_to hands the entry over in pieces, and an error returned from the callback makes the copy
  // fail with that text. The caller gets the number of bytes copied on success.
  auto n = zip.copy_to(index, limit, [fd](std::span<const std::byte> piece) -> common::Expected<void, std::string> {
    std::size_t done = 0;
    // write may accept only part of a piece. If 1000 of 4096 bytes are taken, the next round
    // starts at offset 1000 with 3096 left. A call interrupted by a signal is repeated without
    // advancing.
    while (done < piece.size()) {
      ssize_t w = ::write(fd, piece.data() + done, piece.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(Error::io(std::error_code(errno, std::system_category())).message());
      done += static_cast<std::size_t>(w);
    }
    return {};
  });
  // close is the left operand so that it runs on every path, including after a failed copy. Its
  // own error counts only if the copy succeeded, since otherwise the copy error is the more useful
  // one. Some file systems report a failed write only at close.
  if (::close(fd) != 0 && n) return std::unexpected(Error::io(std::error_code(errno, std::system_category())).message());
  if (!n) {
    // Exceeding the limit gets its own message with the byte count; other read failures keep the
    // text of the reader.
    if (n.error().kind == common::zip::ReadFailure::TooLarge) return std::unexpected(fmt::format("超过大小上限（{} 字节）", limit));
    return std::unexpected(n.error().message);
  }
  return *n;
}

// State for the asset phase of one import. It holds references only, so the app, pool, package and
// limits must outlive it. import_one is called for each asset in turn while asset_phase_lock is
// held.
struct AssetPhase {
  shell::App& app;
  const Pool& pool;
  const Package& pkg;
  const PackageLimits& limits;
  // Counts images whose copy completed. The count is not lowered when their asset is dropped
  // later, so those bytes still use up the total limit.
  std::uint64_t written = 0;  // image bytes written by this import

  // True when the asset was stored.
  bool import_one(const ExportAsset& a) {
    const std::string& key = a.key;
    // The result has two levels: no value means the query failed, while a value holding an empty
    // optional means the key is unused. Both a failed query and a key already present skip the
    // asset, and the stored one is left as it is.
    auto exists = pool.fetch_optional<std::int64_t>("SELECT 1 FROM assets WHERE key = ?1", key);
    if (!exists) {
      common::log::warn(kImportExportTarget, "[ai_workflow] 查询资产 {} 失败，跳过: {}", key, exists.error().message());
      return false;
    }
    if (*exists) {
      common::log::info(kImportExportTarget, "[ai_workflow] 资产 {} 已存在，跳过", key);
      return false;
    }
    // This check and the ones above run before anything is created on disk, so their early returns
    // have nothing to clean up.
    if (a.looks.empty() || a.images.empty()) {
      common::log::warn(kImportExportTarget, "[ai_workflow] 资产 {} 缺少 looks 或 images（looks={}, images={}），跳过", key,
                        a.looks.size(), a.images.size());
      return false;
    }
    auto lib = assets::storage::library(app);
    auto dir = lib ? lib->images_dir(key) : error::Result<fs::path>(std::unexpected(lib.error()));
    if (!dir) {
      common::log::warn(kImportExportTarget, "[ai_workflow] 解析资产 images 目录失败 {}: {}", key, dir.error().display());
      return false;
    }
    std::error_code ec;
    // A folder that already exists is not an error here; only a real failure sets ec.
    fs::create_directories(*dir, ec);
    if (ec) {
      common::log::warn(kImportExportTarget, "[ai_workflow] 创建资产 images 目录失败 {}: {}", dir->string(),
                        Error::io(ec).message());
      return false;
    }
    // Removes the asset's folder, including images already written by earlier rounds of the loop.
    // Every failure after this point must call it before returning. lib is known to hold a value,
    // because dir was derived from it. If the removal fails, that is logged and the asset still
    // counts as skipped.
    auto drop = [&] {
      if (auto r = lib->remove_asset_dir(key); !r)
        common::log::warn(kImportExportTarget, "[ai_workflow] 删除未导入完的资产目录失败 {}: {}", key, r.error().display());
    };
    for (const auto& image : a.images) {
      // The extension comes from the package and becomes part of a file name, so it is checked
      // before any name or path is built from it.
      if (!assets::storage::is_allowed_image_ext(image.ext)) {
        common::log::warn(kImportExportTarget, "[ai_workflow] 导入时跳过不合法扩展名 {} ({})，跳过该资产", image.ext, key);
        drop();
        return false;
      }
      const std::string name = image_entry_name(key, image.key, image.ext);
      auto entry = pkg.entries.find(name);
      // A package without an archive has no image data, so an asset listed in it is skipped here.
      // Otherwise entries gives the index of the image inside the archive. One missing image drops
      // the whole asset.
      if (!pkg.zip || entry == pkg.entries.end()) {
        common::log::warn(kImportExportTarget, "[ai_workflow] zip 内缺少 {}，跳过该资产", name);
        drop();
        return false;
      }
      auto file = lib->image_path(key, image.key, image.ext);
      if (!file) {
        common::log::warn(kImportExportTarget, "[ai_workflow] 写入图片失败 {}: {}", name, file.error().display());
        drop();
        return false;
      }
      // This must come before the subtraction below: the values are unsigned, and the remainder
      // has to be at least 1.
      if (written >= limits.total_images) {
        common::log::warn(kImportExportTarget, "[ai_workflow] 导入的图片总量超过上限 {} 字节，跳过资产 {}",
                          limits.total_images, key);
        drop();
        return false;
      }
      // The tighter of the two limits applies. With 50 bytes allowed per image, 120 in total and
      // 100 written, this image may use 20 bytes; with 30 written it may use 50.
      auto n = write_entry(*pkg.zip, entry->second, *file, std::min(limits.image, limits.total_images - written));
      if (!n) {
        common::log::warn(kImportExportTarget, "[ai_workflow] 写入图片失败 {}: {}", file->string(), n.error());
        drop();
        return false;
      }
      written += *n;
    }
    std::string tags = assets::dump_tags(a.tags);
    // The rows go in last, once every image file is in place, so the database does not list an
    // asset whose files are still being written. If the insert fails, the files are removed again.
    if (auto r = insert_package_asset(pool, a, tags); !r) {
      common::log::warn(kImportExportTarget, "[ai_workflow] 插入资产事务失败 {}: {}", key, r.error().message());
      drop();
      return false;
    }
    return true;
  }
};

}  // namespace

std::int64_t now_ts_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which is stored as 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Reads the project, nodes, edges and assets into one envelope first and writes afterwards, so a
// failed query or an unknown project id returns before the output path is touched. On success it
// returns the output path as it was given.
error::Result<std::string> export_project(shell::App& app, const std::string& project_id, const std::string& output_path,
                                                 bool include_assets) {
  auto pool = TAVRIN_TRY(pool_of(app));
  auto project = TAVRIN_TRY(pool.fetch_optional<std::tuple<std::string, std::string, std::string, double, double, double>>(
      "SELECT name, description, cover_color, viewport_x, viewport_y, viewport_zoom FROM ai_workflow_projects WHERE id = ?1",
      project_id));
  if (!project) return std::unexpected(Error::not_found("项目 " + project_id));
  ExportEnvelope env;
  env.schema_version = kSchemaVersion;
  env.app_version = build_info::kVersion;
  {
    auto& [name, description, cover, x, y, zoom] = *project;
    env.project = ExportProjectMeta{std::move(name), std::move(description), std::move(cover), x, y, zoom};
  }
  auto nodes = TAVRIN_TRY(pool.fetch_all<std::tuple<std::string, std::string, double, double, std::optional<double>,
                                                 std::optional<double>, std::string>>(
      "SELECT id, node_type, position_x, position_y, width, height, data FROM ai_workflow_nodes WHERE project_id = ?1",
      project_id));
  auto edges = TAVRIN_TRY(pool.fetch_all<std::tuple<std::string, std::string, std::string, std::string, std::string, double>>(
      "SELECT id, source_node_id, source_port, target_node_id, target_port, sort_order FROM ai_workflow_edges "
      "WHERE project_id = ?1",
      project_id));
  // A set, so an asset used by several nodes is exported once: two nodes that both point to "a1"
  // add one entry.
  std::set<std::string> asset_keys;
  env.nodes.reserve(nodes.size());
  for (auto& [id, type, x, y, w, h, data] : nodes) {
    Value stripped = strip_node_data_for_export(data);
    // Only nodes of type "assetRef" with a non-empty string under "assetKey" contribute a key. The
    // lookup must come before stripped is moved into the envelope, because k points into it.
    if (type == "assetRef" && stripped.is_object())
      if (const Value* k = stripped.find("assetKey"); k && k->is_string() && !k->as_string().empty())
        asset_keys.insert(k->as_string());
    env.nodes.push_back(ExportNode{std::move(id), std::move(type), x, y, w, h, std::move(stripped)});
  }
  env.edges.reserve(edges.size());
  for (auto& [id, source, sport, target, tport, order] : edges)
    env.edges.push_back(ExportEdge{std::move(id), std::move(source), std::move(sport), std::move(target), std::move(tport), order});
  // Without assets, env.assets stays empty and the JSON file carries only the graph; the asset
  // keys remain in the node data as far as stripping leaves them.
  if (include_assets) {
    for (const auto& key : asset_keys) {
      bool found = false;
      auto asset = TAVRIN_TRY(read_asset(pool, key, found));
      if (!found) {
        common::log::warn(kImportExportTarget, "[ai_workflow] 导出时跳过未在 assets 表中找到的资产 key={}", key);
        continue;
      }
      env.assets.push_back(std::move(asset));
    }
    // Byte order of the keys, whatever order the key set had.
    std::stable_sort(env.assets.begin(), env.assets.end(), [](const ExportAsset& a, const ExportAsset& b) { return a.key < b.key; });
  }
  // Must be set before the write calls, since they turn the envelope into text.
  env.exported_at = now_ts_secs();
  if (include_assets) TAVRIN_TRY_VOID(write_export_zip(app, output_path, env));
  else TAVRIN_TRY_VOID(write_export_json(output_path, env));
  common::log::info(kImportExportTarget, "[ai_workflow] 导出项目 {} ({} 节点, {} 连线, {} 资产, 模式={}) → {}", project_id,
                    env.nodes.size(), env.edges.size(), env.assets.size(), include_assets ? "zip" : "json", output_path);
  return output_path;
}

// Imports with the default limits; this is the overload the registered command uses.
error::Result<ImportProjectSummary> import_project(shell::App& app, const std::string& input_path) {
  return import_project(app, input_path, PackageLimits{});
}

error::Result<ImportProjectSummary> import_project(shell::App& app, const std::string& input_path,
                                                          const PackageLimits& limits) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // The package is read before the first insert, so an unreadable or oversized file leaves the
  // database unchanged.
  auto pkg = TAVRIN_TRY_MAP(read_package(input_path, limits), package_error);
  ImportProjectSummary summary;
  // The graph is stored before the asset phase starts. Trouble with an asset from then on does not
  // undo the project; it only shows in the skipped count.
  summary.project = TAVRIN_TRY(insert_graph(pool, pkg));
  {
    // The lock has to span the key lookup as well as the file writes. Without it, two imports
    // could both find a key unused, and the one that failed its insert would remove the folder the
    // other had just filled.
    std::lock_guard lock(asset_phase_lock());
    AssetPhase phase{app, pool, pkg, limits};
    // Each asset in the package adds to exactly one counter. With five assets, of which two
    // already exist and the rest are stored, the summary reports 3 imported and 2 skipped.
    for (const auto& asset : pkg.envelope.assets) {
      if (phase.import_one(asset)) ++summary.assets_imported;
      else ++summary.assets_skipped;
    }
  }
  common::log::info(kImportExportTarget, "[ai_workflow] 导入项目 {} ({} 节点, {} 连线, assets {} 写入 / {} 跳过)",
                    summary.project.id, pkg.envelope.nodes.size(), pkg.envelope.edges.size(), summary.assets_imported,
                    summary.assets_skipped);
  return summary;
}

// Adds the export and import commands to the table. Each handler takes the app first and then its
// arguments in the order the names are listed, and forwards them to the functions above.
void register_import_export_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using std::string;
  t.add("ai_workflow_export_project", Mode::Blocking, {"project_id", shell::changed_path_arg("output_path"), "include_assets"},
        [](App& app, string project_id, string output_path, bool include_assets) {
          return export_project(app, project_id, output_path, include_assets);
        },
        " 导出工作流（zip 含画布资产，或纯 JSON）");
  t.add("ai_workflow_import_project", Mode::Blocking, {shell::path_arg("input_path")},
        [](App& app, string input_path) { return import_project(app, input_path); }, " 导入工作流包为新项目");
}

}  // namespace tavrin_app_lib::ai_workflow::import_export
