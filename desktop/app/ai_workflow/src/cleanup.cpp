// Node output cleanup: files removed, rows kept as tombstones.

#include "tavrin/ai_workflow/cleanup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <common/json.hpp>
#include <common/log.hpp>
#include <common/utf8.hpp>

#include "internal.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin_fs/owned_removal.hpp"

namespace tavrin_app_lib::ai_workflow::cleanup {

namespace {

using detail::kCleanupTarget;
using error::Error;

std::string_view condition(Selection s) {
  switch (s) {
    case Selection::Output: return "id = ?1";
    case Selection::Node: return "node_id = ?1";
    case Selection::Run: return "run_id = ?1";
    case Selection::Project: return "project_id = ?1";
  }
  return "0";
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace fs = std::filesystem;

// The folders the products of a run are written to: the task folders of downloaded images and
// videos in the user data folder, and the private temporary folder that extracted frames go to.
// A recorded path is removed only when it lies in one of them, links and ".." resolved; `root` is
// where the removal starts its walk, so a link swapped in below it stops the removal.
struct OutputFolder {
  fs::path root;
  fs::path folder;
};

std::vector<OutputFolder> output_folders(shell::App& app) {
  std::vector<OutputFolder> out;
  if (auto ud = storage_paths::user_data_dir(app)) {
    for (const char* kind : {"image", "video"}) out.push_back({*ud, *ud / kind});
  } else {
    common::log::warn(kCleanupTarget, "[workflow/cleanup] 用户数据目录不可用: {}", ud.error().display());
  }
  if (auto temp = app.paths().private_temp()) out.push_back({*temp, *temp});
  return out;
}

// The folder `path` lies in, or none. The folder itself must be a folder, not a link that leads
// elsewhere.
std::optional<fs::path> owning_root(const std::vector<OutputFolder>& folders, const fs::path& path) {
  for (const auto& f : folders) {
    struct stat st {};
    if (::lstat(f.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (tavrin_fs::owned::resolves_inside(f.folder, path)) return f.root;
  }
  return std::nullopt;
}

// Removes one file, given by the text the outputs keep (common::path_text); a missing one is no failure,
// anything else is logged. A path outside the output folders is kept (and logged when something is there).
void remove_file(const std::vector<OutputFolder>& folders, const std::string& text) {
  if (text.empty()) return;  // names no file
  const std::string path = common::path_bytes(text);
  if (path.find('\0') != std::string::npos) {
    // The system would read such a path cut short at the NUL and remove another file.
    common::log::warn(kCleanupTarget, "[workflow/cleanup] 删文件失败 {}: 路径含有 NUL 字符", text);
    return;
  }
  auto root = owning_root(folders, path);
  if (!root) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
      common::log::warn(kCleanupTarget, "[workflow/cleanup] 不在产物目录内，保留: {}", text);
    return;
  }
  auto removed = tavrin_fs::owned::remove_inside(*root, path, {tavrin_fs::owned::What::File, {}});
  if (!removed)
    common::log::warn(kCleanupTarget, "[workflow/cleanup] 删文件失败 {}: {}", text, removed.error().text());
}

}  // namespace

std::vector<std::string> collect_local_paths(std::string_view output_data) {
  std::vector<std::string> out;
  auto v = common::json::parse(output_data);
  if (!v || !v->is_object()) return out;
  if (const auto* list = v->find("localPaths"); list && list->is_array())
    for (const auto& e : list->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  for (auto key : {"localPath", "firstFramePath", "lastFramePath"})
    if (const auto* p = v->find(key); p && p->is_string()) out.push_back(p->as_string());
  return out;
}

error::Result<void> clean_outputs_where(shell::App& app, const sql::Pool& pool, Selection selection,
                                                      const std::string& value) {
  const std::int64_t now = now_ms();
  auto rows = TAVRIN_TRY(pool.fetch_all<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT id, output_data FROM ai_workflow_run_node_outputs WHERE " + std::string(condition(selection)) +
          " AND artifacts_cleaned_at IS NULL",
      value));
  std::optional<std::vector<OutputFolder>> folders;  // looked up once, when a row names a file
  for (const auto& [id, data] : rows) {
    if (data)
      for (const auto& path : collect_local_paths(*data)) {
        if (!folders) folders = output_folders(app);
        remove_file(*folders, path);
      }
    TAVRIN_TRY_VOID(pool.execute(
        "UPDATE ai_workflow_run_node_outputs SET artifacts_cleaned_at = ?1, output_data = NULL WHERE id = ?2", now, id));
  }
  return {};
}

void register_cleanup_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using std::string;
  auto add = [&t](std::string_view name, std::string_view key, Selection s, std::string_view doc) {
    t.add(name, Mode::Blocking, {key},
          [s](App& app, string value) -> error::Result<void> {
            auto pool = TAVRIN_TRY(pool_of(app));
            return clean_outputs_where(app, pool, s, value);
          },
          doc);
  };
  add("ai_workflow_delete_run", "run_id", Selection::Run, " 清理一次运行的产物文件（记录保留）");
  add("ai_workflow_clear_runs", "project_id", Selection::Project, " 清理项目全部运行的产物文件（记录保留）");
  add("ai_workflow_clean_node_output", "output_id", Selection::Output, " 清理一个产出的文件（记录保留）");
  add("ai_workflow_clean_outputs_by_node", "node_id", Selection::Node, " 清理一个节点全部产出的文件（记录保留）");
}

}  // namespace tavrin_app_lib::ai_workflow::cleanup
