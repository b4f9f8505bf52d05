// The record of installed products, their exact removal, and the install and uninstall commands.

#include <algorithm>
#include <iterator>
#include <mutex>
#include <tuple>

#include "common/log.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "internal.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin/install/install.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/store/store.hpp"
#include "tavrin_fs/owned_removal.hpp"

namespace tavrin_app_lib::install {

namespace {

using detail::kTarget;
using detail::pool_of;
using error::Error;

// Installs and uninstalls share the temporary folders and the installed folders: one at a time.
std::mutex& install_lock() {
  // A function-local static is built on the first call, and the language makes that safe when two
  // threads call at once. The mutex is not recursive, so code that already holds it must not lock
  // it again.
  static std::mutex m;
  return m;
}

}  // namespace

// Takes the lock itself, so a command that starts an install during start-up waits until the old
// leftovers are undone. Call it without the lock held: code that has it, such as the uninstall
// command, calls recover_interrupted_installs directly.
void recover_interrupted_installs_at_start(shell::App& app) {
  std::lock_guard lock(install_lock());
  recover_interrupted_installs(app);
}

namespace {

// Compares the normalised text of both paths and never touches the disk, so links are not
// resolved. `dir` itself does not count as below. For dir "/a/b", the path "/a/b/c" gives "c" and
// is below, "/a/bc" gives "../bc" and is not, and "/a/b" gives "." and is not. An empty result
// means the two cannot be related, for instance one absolute and one relative.
bool lexically_below(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The folders below `dir` (deepest first), not through links.
std::vector<fs::path> folders_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Without the follow option the iterator does not enter linked folders. An error ends the walk,
  // and the folders found up to then are still returned.
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  // Depth is the number of path components, so "d/x/y" comes before "d/x". The caller removes
  // folders only when empty, so a child has to go before its parent.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return out;
}

}  // namespace

// Works in a fixed order: whole folders, single files, emptied folders, then the rows, and last
// the empty parents. The rows go after the disk work, so an error returned earlier leaves the
// record in place for another attempt. An id without rows passes through and succeeds. It takes no
// lock, so the caller must hold install_lock().
error::Result<void> remove_installed_product(shell::App& app, std::int64_t product_id) {
  auto pool = TAVRIN_TRY(pool_of(app));
  using tavrin_fs::owned::What;
  // The same folders serve twice: as the roots below which removal is allowed, and as the limit
  // where pruning of empty parents stops.
  const auto stops = prune_stops(app);
  using Row = std::tuple<std::int64_t, std::string, std::string>;
  auto dirs = TAVRIN_TRY_MAP(pool.fetch_all<Row>("SELECT id, path, resource_type FROM installed_directories WHERE product_id = ?", product_id),
                             [&](auto&& e) { return Error::other("查询目录记录失败: " + e.message()); });
  auto files = TAVRIN_TRY_MAP(pool.fetch_all<Row>("SELECT id, path, resource_type FROM installed_files WHERE product_id = ?", product_id),
                              [&](auto&& e) { return Error::other("查询文件记录失败: " + e.message()); });
  // The rows hold each path's text (common::path_text); the file system is given its bytes.
  for (auto& row : dirs) std::get<1>(row) = common::path_bytes(std::get<1>(row));

  // A folder whose files the record lists loses exactly those; one recorded without its files (an
  // older record, or a bundle placed whole) goes whole, never through a link.
  std::vector<fs::path> listed_dirs;
  for (const auto& [id, path, type] : dirs) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link still counts as present. A
    // folder that is already gone is skipped here, and its row is deleted with the others further
    // down.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    // One recorded file below the folder is enough to treat it as listed. An OFX bundle is never
    // treated so, even if files below it are on record: it is removed as a whole.
    const bool listed = type != "ofx" && std::any_of(files.begin(), files.end(), [&](const Row& f) {
                          return lexically_below(common::path_bytes(std::get<1>(f)), path);
                        });
    if (listed) {
      // Put off until the file loop has run, because the folder can only be empty after that.
      listed_dirs.emplace_back(path);
      continue;
    }
    common::log::info(kTarget, "[Install] 删除目录: {}", detail::quoted(path));
    if (type == "ofx" && elevated_fs::needs_elevation(path)) {
      // An error, such as a refused elevation, returns before the transaction, so the product
      // stays on record.
      if (auto r = elevated_fs::remove_dir_elevated(path); !r) return r;
      continue;
    }
    auto root = detail::owning_root(path, stops);
    if (!root) {
      common::log::warn(kTarget, "[Install] 目录不在已知安装目录内，保留: {}", detail::quoted(path));
      continue;
    }
    // Unlike a failed file removal, which is only logged, a failure here ends the uninstall with
    // the rows untouched.
    if (auto r = tavrin_fs::owned::remove_inside(*root, path, {What::Tree, {}}); !r)
      return std::unexpected(Error::other("删除目录失败 " + detail::quoted(path) + ": " + r.error().text()));
  }
  for (const auto& [id, text, type] : files) {
    // Looks up the stored text, not the decoded bytes, since that is what the column holds. This
    // product's own row is still there, so 1 means nobody else lists the file, and 2 or more means
    // it must stay.
    auto count = pool.fetch_one<std::int32_t>("SELECT COUNT(*) FROM installed_files WHERE path = ?", text);
    const std::string path = common::path_bytes(text);
    if (!count) {
      // Whether another product still lists it is unknown: the file stays.
      common::log::warn(kTarget, "[Install] 无法确认文件引用数，保留: {}: {}", detail::quoted(path), count.error().message());
      continue;
    }
    if (*count > 1) {
      common::log::info(kTarget, "[Install] 文件被 {} 个产品引用，保留: {}", *count, detail::quoted(path));
      continue;
    }
    auto root = detail::owning_root(path, stops);
    if (!root) {
      common::log::warn(kTarget, "[Install] 文件不在已知安装目录内，保留: {}", detail::quoted(path));
      continue;
    }
    // A file, never a folder, and never through a link planted on the way.
    auto removed = tavrin_fs::owned::remove_inside(*root, path, {What::File, {}});
    // A failure is logged and the loop goes on, so one stubborn file does not hold up the rest. A
    // success holding false means nothing was removed, and nothing is logged.
    if (!removed) common::log::warn(kTarget, "[Install] 删除文件失败 {}: {}", detail::quoted(path), removed.error().text());
    else if (*removed) common::log::info(kTarget, "[Install] 删除文件: {}", detail::quoted(path));
  }
  // The listed folders: their emptied sub-folders, then themselves when empty; what the user put
  // there stays, and is named in the log.
  for (const auto& dir : listed_dirs) {
    auto root = detail::owning_root(dir, stops);
    if (!root) continue;
    // A folder below that stays keeps `dir` too, which is then named in the log.
    for (const auto& sub : folders_below(dir)) (void)tavrin_fs::owned::remove_inside(*root, sub, {What::EmptyFolder, {}});
    // Removal succeeds only on an empty folder. When something is left, the loop below names each
    // remaining file or link; plain sub-folders are passed over.
    if (auto gone = tavrin_fs::owned::remove_inside(*root, dir, {What::EmptyFolder, {}}); gone && *gone) continue;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_directory(ec) || it->is_symlink(ec))
        common::log::info(kTarget, "[Install] 保留非安装文件: {}", detail::quoted(it->path()));
  }
  // One transaction for the three tables, so the record does not end up with a product row without
  // its files, or the reverse.
  if (auto r = pool.transaction([&](sql::Connection& tx) -> error::Result<void> {
        if (auto d = tx.execute("DELETE FROM installed_directories WHERE product_id = ?", product_id); !d)
          return std::unexpected(Error::other("删除目录记录失败: " + d.error().message()));
        if (auto d = tx.execute("DELETE FROM installed_files WHERE product_id = ?", product_id); !d)
          return std::unexpected(Error::other("删除文件记录失败: " + d.error().message()));
        if (auto d = tx.execute("DELETE FROM installed_products WHERE product_id = ?", product_id); !d)
          return std::unexpected(Error::other("删除产品记录失败: " + d.error().message()));
        return {};
      });
      !r)
    return r;
  // The removed paths are only starting points here: the climb takes empty parents, for example a
  // vendor folder whose last product went, and ends at a stop.
  for (const auto& [id, path, type] : dirs) cleanup_empty_parent_dirs(path, stops);
  for (const auto& [id, path, type] : files) cleanup_empty_parent_dirs(path, stops);
  common::log::info(kTarget, "[Install] 产品卸载完成: id={}", product_id);
  return {};
}

// Newest installation first. `total` is the number of rows returned, since there is no paging.
error::Result<InstalledProductListResponse> list_installed_products(shell::App& app) {
  auto pool = TAVRIN_TRY(pool_of(app));
  using Row = std::tuple<std::int64_t, std::string, std::string, std::int32_t, std::string, std::optional<std::int64_t>,
                         std::optional<std::string>, std::optional<std::int32_t>, std::string, std::string, std::int64_t>;
  // The order of the columns must match the Row tuple, the names bound in the loop and the fields
  // of InstalledProduct. A swap between columns of the same type would compile and give wrong
  // data.
  auto rows = TAVRIN_TRY_MAP(pool.fetch_all<Row>(
                     "SELECT product_id, slug, title, product_type, version, sku_id, sku_name, sku_edition, creator_vendor, install_source, "
                     "installed_at FROM installed_products ORDER BY installed_at DESC"),
                             [&](auto&& e) { return Error::other("查询已安装产品失败: " + e.message()); });
  InstalledProductListResponse out;
  for (auto& [id, slug, title, type, version, sku, sku_name, edition, vendor, source, at] : rows)
    out.products.push_back(InstalledProduct{id, std::move(slug), std::move(title), type, std::move(version), sku,
                                            std::move(sku_name), edition, std::move(vendor), std::move(source), at});
  out.total = static_cast<std::int32_t>(out.products.size());
  return out;
}

namespace {

// A template, so that the answers of both store calls can fill the same request as long as they
// have these fields. The SKU id, source and location come from the caller and not from the store's
// answer.
template <class Info>
InstallRequest request_from(const Info& d, std::int64_t sku_id, std::string source, std::int32_t location) {
  InstallRequest r;
  r.product_id = d.product_id;
  r.slug = d.slug;
  r.title = d.title;
  r.version = d.version;
  r.creator_vendor = d.creator_vendor;
  r.sku_id = sku_id;
  r.sku_name = d.sku_name;
  r.sku_edition = d.sku_edition;
  r.install_source = std::move(source);
  r.product_type = d.product_type;
  r.location_preference = location;
  r.download_url = d.download_url;
  r.cover_url = d.cover_url;
  // Size and checksum travel along so that the install can check the download against them.
  r.file_size = d.file_size;
  r.checksum = d.checksum;
  return r;
}

}  // namespace

// Each command lists its argument names in the order of the handler's parameters after `app`; keep
// the two in step when adding one.
void register_install_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  t.add(
      "store_get_product_cover", Mode::Sync, {"product_id"},
      [](App& app, std::int64_t product_id) -> error::Result<std::optional<std::string>> {
        auto path = TAVRIN_TRY(get_product_cover_path(app, product_id));
        std::error_code ec;
        // No cover on disk is a normal answer, null, and not an error. The path is returned as
        // text because its bytes need not be UTF-8.
        if (!fs::exists(path, ec)) return std::nullopt;
        return common::path_text(path.native());
      },
      " 获取产品封面图本地路径");
  t.add(
      "store_install_purchased_product", Mode::Blocking, {"product_id", "sku_id", "version", "location_preference"},
      [](App& app, std::int64_t product_id, std::int64_t sku_id, std::optional<std::string> version,
         std::int32_t location_preference) -> error::Result<void> {
        common::log::info(kTarget, "[Install] 安装已购买产品: product_id={}, sku_id={}, version={}, location={}", product_id,
                          sku_id, version ? "Some(\"" + *version + "\")" : std::string("None"), location_preference);
        // The store is asked before the lock is taken, so a slow answer does not block other
        // installs. The download and placing then run under it.
        auto info = TAVRIN_TRY(store::request_download_url(app, product_id, sku_id, version));
        std::lock_guard lock(install_lock());
        return install_product(app, request_from(info, sku_id, "purchase", location_preference));
      },
      " 安装已购买的产品");
  t.add(
      "store_install_creator_product", Mode::Blocking, {"product_id", "sku_id", "location_preference"},
      [](App& app, std::int64_t product_id, std::int64_t sku_id, std::int32_t location_preference) -> error::Result<void> {
        common::log::info(kTarget, "[Install] 安装创作者作品: product_id={}, sku_id={}, location={}", product_id, sku_id,
                          location_preference);
        // No version is passed on, as this command has no such argument. The source "creator_test"
        // sets the installation apart from a purchase.
        auto info = TAVRIN_TRY(store::request_creator_product_download_url(app, product_id, sku_id, std::nullopt));
        std::lock_guard lock(install_lock());
        return install_product(app, request_from(info, sku_id, "creator_test", location_preference));
      },
      " 安装创作者自己的作品（自测）");
  t.add(
      "store_is_product_installed", Mode::Blocking, {"product_id"},
      [](App& app, std::int64_t product_id) -> error::Result<bool> {
        auto pool = pool_of(app);
        // Without a database the answer is "not installed" and not an error; a failed query below
        // ends the same way.
        if (!pool) return false;
        auto n = pool->fetch_one<std::int32_t>("SELECT COUNT(*) FROM installed_products WHERE product_id = ?", product_id);
        return n && *n > 0;
      },
      " 检查产品是否已安装");
  t.add("store_list_installed_products", Mode::Blocking, {}, [](App& app) { return list_installed_products(app); },
        " 获取已安装产品列表");
  t.add(
      "store_uninstall_product", Mode::Blocking, {"product_id"},
      [](App& app, std::int64_t product_id) -> error::Result<void> {
        common::log::info(kTarget, "[Install] 开始卸载产品: id={}", product_id);
        // Held to the end of the handler, so no install can place files between the recovery, the
        // removal and the deletion of the cover.
        std::lock_guard lock(install_lock());
        // Undoes interrupted installs of whatever product, not just this one, before the rows of
        // this product are read.
        recover_interrupted_installs(app);
        if (auto r = remove_installed_product(app, product_id); !r) return r;
        // By now the product and its record are gone, so a cover that cannot be deleted is only
        // logged.
        if (auto c = delete_product_cover(app, product_id); !c)
          common::log::warn(kTarget, "[Install] 删除封面图失败: {}", c.error().display());
        return {};
      },
      " 卸载已安装产品");
}

}  // namespace tavrin_app_lib::install
