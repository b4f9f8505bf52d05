/*
 * Lists and deletes grade files in the library folder, reads the open project's colour settings,
 * and puts these and the capture into the command table. The files on disk decide what a listing
 * holds; the database rows add names, pictures and settings to them. A deletion checks the path
 * first, then removes the pictures, the row and last the file, so a failure on the way leaves a
 * file that still lists.
 */
#include "common/result.hpp"
#include "tavrin/grade/grade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tuple>

#include <common/log.hpp>

#include "resolve_client/rpc/api.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin_fs/owned_removal.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/grade/capture.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/user_data_dir.hpp"

namespace tavrin_app_lib::grade {

namespace fs = std::filesystem;
using error::Error;

namespace {

constexpr std::string_view kGradeTarget = "tavrin_app_lib::grade";

// Takes an errno value and gives the text that a filesystem error with the same code would have.
std::string os_text(int e) { return Error::io(std::error_code(e, std::generic_category())).message(); }

constexpr std::string_view kOutside = "路径不在调色库目录内，拒绝删除";

// Removes one file below an owned folder, never through a link; a file already gone counts as
// removed. The error's text otherwise.
std::optional<std::string> unlink_inside(const fs::path& root, const std::string& path) {
  auto r = tavrin_fs::owned::remove_inside(root, path, {tavrin_fs::owned::What::File, {}});
  if (r) return std::nullopt;
  // Only a Failed refusal is worded from its system error code; the others bring their own text.
  if (r.error().why == tavrin_fs::owned::Refusal::Failed) return os_text(r.error().code.value());
  return r.error().text();
}

}  // namespace

error::Result<std::vector<repo::GradeLibraryEntry>> list_grade_library(shell::App& app) {
  auto user_data = TAVRIN_TRY(storage_paths::user_data_dir(app));
  const fs::path dir = repo::library_dir(user_data);
  struct stat st {};
  // A library folder that cannot be read with stat, such as one not made yet, gives an empty list,
  // and the database is not opened.
  if (::stat(dir.c_str(), &st) != 0) return std::vector<repo::GradeLibraryEntry>{};
  auto files = repo::scan_drx(dir);
  auto pool = TAVRIN_TRY(database::managed_pool(app, [](std::string text) { return Error::resolve("列出调色库失败: " + text); }));
  auto rows = TAVRIN_TRY_MAP(repo::list_by_dir(pool), [&](auto&& e) { return Error::resolve("列出调色库失败: " + e); });
  return repo::reconcile(files, std::move(rows));
}

error::Result<void> delete_grade_library_entry(shell::App& app, const std::string& drx_path) {
  auto user_data = TAVRIN_TRY(storage_paths::user_data_dir(app));
  const fs::path dir = repo::library_dir(user_data);
  std::error_code ec;
  // The folder's real location lets path_within accept a path spelled through it as well as one
  // spelled through the usual folder. This needs the folder to exist.
  auto canonical = fs::canonical(dir, ec);
  if (ec) return std::unexpected(Error::resolve("调色库目录不可用: " + dir.string() + ": " + Error::io(ec).message()));
  if (!repo::path_within(drx_path, dir, canonical)) return std::unexpected(Error::resolve(std::string(kOutside)));
  // Resolved (links and ".." of the folders on the way), the file must still be in the library, and
  // only a grade file is deleted here.
  if (!tavrin_fs::owned::resolves_inside(dir, fs::path(drx_path).parent_path()))
    return std::unexpected(Error::resolve(std::string(kOutside)));
  // Checked before the database is touched, so a refused notes.txt loses neither pictures nor a
  // row.
  if (!repo::is_drx_name(fs::path(drx_path).filename().native()))
    return std::unexpected(Error::resolve("只能删除调色文件 (.drx)，拒绝删除"));
  auto pool = TAVRIN_TRY(database::managed_pool(app, [](std::string text) { return Error::resolve("查询调色记录失败: " + text); }));
  // The rows hold the paths' texts.
  const std::string drx_text = storage_paths::path_text(drx_path);
  using Row = std::tuple<std::string, std::optional<std::int64_t>, std::string, std::string, std::string, std::string,
                         std::string>;
  // The lookup compares the whole text, so a file reached by another spelling of its path counts
  // as having no row.
  auto row = TAVRIN_TRY_MAP(pool.fetch_optional<Row>(
                                "SELECT id, product_id, display_name, drx_path, before_img, after_img, color_settings FROM grade_previews "
                                "WHERE drx_path = ?1",
                                drx_text),
                            [&](auto&& e) { return Error::resolve("查询调色记录失败: " + e.message()); });
  if (row) {
    const auto& [id, product, name, drx, before, after, settings] = *row;
    // A row with a product is refused before the first removal, so its file, pictures and row stay
    // together.
    if (product) return std::unexpected(Error::resolve("商店安装的调色请在管理页卸载"));
    // The previews go only from their own folder; a path elsewhere is left and logged.
    const fs::path previews = user_data / "grade-previews";
    for (const std::string& img : {before, after}) {
      if (img.empty()) continue;
      // A picture that cannot be removed is logged and does not stop the deletion.
      if (auto e = unlink_inside(previews, common::path_bytes(img))) common::log::warn(kGradeTarget, "[grade] 删除缓存图失败 {}: {}", img, *e);
    }
    // The row goes before the file: if removing the file then fails, it lists as untracked and can
    // be deleted again. Rows that share the path go together.
    if (auto d = pool.execute("DELETE FROM grade_previews WHERE drx_path = ?1", drx_text); !d)
      return std::unexpected(Error::resolve("删除调色记录失败: " + d.error().message()));
  }
  // The removal applies its own rule for place and kind. A folder named "folder.drx" passes the
  // name check above and is refused here as NotAllowed.
  auto removed = tavrin_fs::owned::remove_inside(dir, drx_path, {tavrin_fs::owned::What::File, ".drx"});
  if (!removed && removed.error().why == tavrin_fs::owned::Refusal::Outside)
    return std::unexpected(Error::resolve(std::string(kOutside)));
  if (!removed && removed.error().why == tavrin_fs::owned::Refusal::NotAllowed)
    return std::unexpected(Error::resolve("只能删除调色文件 (.drx)，拒绝删除"));
  if (!removed) return std::unexpected(Error::resolve("删除调色文件失败: " + os_text(removed.error().code.value())));
  return {};
}

error::Result<color::GradeColorSettings> get_current_project_color_settings() {
  // Asked first, so a program that is not running and a missing project give different texts. A
  // project call that gets no answer ends in the second text.
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(Error::resolve("DaVinci Resolve 未运行"));
  auto project = resolve_client::rpc::api::get_current_project();
  if (!project) return std::unexpected(Error::resolve("没有打开的项目"));
  return color::GradeColorSettings::from_project(*project);
}

void register_grade_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  t.add(
      "export_grade_as_drx", Mode::Blocking, {"display_name"},
      [](App& app, std::string display_name) { return capture::capture_grade(app, display_name); },
      " 将播放头下片段的调色导出为 DRX（含前后预览）");
  t.add("list_grade_library", Mode::Blocking, {}, [](App& app) { return list_grade_library(app); }, " 列出调色库");
  t.add("get_current_project_color_settings", Mode::Blocking, {}, [] { return get_current_project_color_settings(); },
        " 当前项目的色彩管理设置");
  t.add(
      "delete_grade_library_entry", Mode::Blocking, {shell::changed_path_arg("drx_path")},
      [](App& app, std::string drx_path) { return delete_grade_library_entry(app, drx_path); }, " 删除调色库条目");
}

}  // namespace tavrin_app_lib::grade
