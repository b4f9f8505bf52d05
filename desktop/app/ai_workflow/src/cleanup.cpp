// Node output cleanup: files removed, rows kept as tombstones.

#include "tavrin/ai_workflow/cleanup.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <common/json.hpp>
#include <common/log.hpp>

#include "internal.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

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

// Removes one file; a missing one is no failure, anything else is logged.
void remove_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    // The system would read such a path cut short at the NUL and remove another file.
    common::log::warn(kCleanupTarget, "[workflow/cleanup] 删文件失败 {}: 路径含有 NUL 字符", path);
    return;
  }
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  std::error_code ec(errno, std::generic_category());
  common::log::warn(kCleanupTarget, "[workflow/cleanup] 删文件失败 {}: {}", path, Error::io(ec).message());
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

std::expected<void, error::Error> clean_outputs_where(shell::App&, const database::Pool& pool, Selection selection,
                                                      const std::string& value) {
  const std::int64_t now = now_ms();
  auto rows = AIW_SQL(pool.fetch_all<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT id, output_data FROM ai_workflow_run_node_outputs WHERE " + std::string(condition(selection)) +
          " AND artifacts_cleaned_at IS NULL",
      value));
  for (const auto& [id, data] : rows) {
    if (data)
      for (const auto& path : collect_local_paths(*data)) remove_file(path);
    AIW_SQL_VOID(pool.execute(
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
          [s](App& app, string value) -> Result<void> {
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
