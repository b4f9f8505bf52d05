// The AI workflow canvas: projects, graphs of nodes and ordered edges, drama project canvases and
// Resolve imports; the helpers the rest of the module shares. Registration of all ai_workflow_ commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "tavrin/ai_workflow/types.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::sql {
class Pool;
}

namespace tavrin_app_lib::ai_workflow {

using types::CanvasGuidanceImage;
using types::NodeThumbnail;
using types::WorkflowEdgeInsert;
using types::WorkflowEdgeOrder;
using types::WorkflowGraph;
using types::WorkflowNodeInsert;
using types::WorkflowProject;
using types::WorkflowProjectDraft;
using types::WorkflowProjectPatch;

// Whole Unix seconds; 0 before 1970.
std::int64_t now_ts();
// A new id: version-4 UUID text, lower case.
std::string new_id();
// "image", "video" and "storyboard": node types whose generation task leaves a folder of files.
bool is_disk_artifact_type(std::string_view node_type);
// The string member "taskId" of a JSON object text; none in every other case.
std::optional<std::string> extract_task_id(std::string_view text);
// The picture standing for each canvas node (node id, path), from rows of (id, type, data text).
std::vector<std::pair<std::string, std::string>> resolve_node_thumbnails(
    const std::vector<std::tuple<std::string, std::string, std::string>>& nodes);
// The pool of the application database (the database error when it is not open).
error::Result<sql::Pool> pool_of(shell::App& app);
// The project row with that id ("workflow project <id>" NotFound when none).
error::Result<WorkflowProject> load_project_row(const sql::Pool& pool, std::string_view id);

// ---- projects
error::Result<std::vector<WorkflowProject>> list_projects(shell::App& app);
error::Result<WorkflowProject> create_project(shell::App& app, const WorkflowProjectDraft& draft);
error::Result<void> update_project(shell::App& app, const std::string& id, const WorkflowProjectPatch& patch);
error::Result<void> delete_project(shell::App& app, const std::string& id, bool delete_files);
error::Result<void> mark_opened(shell::App& app, const std::string& id);
error::Result<bool> toggle_pin(shell::App& app, const std::string& id);
error::Result<void> update_viewport(shell::App& app, const std::string& project_id, double x, double y, double zoom);
error::Result<WorkflowProject> clone_project(shell::App& app, const std::string& source_id, const std::string& new_name);

// ---- graph
error::Result<WorkflowGraph> load_graph(shell::App& app, const std::string& project_id);
error::Result<void> insert_node(shell::App& app, const WorkflowNodeInsert& node);
error::Result<void> insert_edge(shell::App& app, const WorkflowEdgeInsert& edge);
error::Result<std::vector<WorkflowEdgeOrder>> rebalance_port(shell::App& app, const std::string& project_id,
                                                             const std::string& target_node_id,
                                                             const std::string& target_port);

// ---- drama project canvases
error::Result<WorkflowProject> get_or_create_project_canvas(shell::App& app, const std::string& pipeline_project_id);
error::Result<std::vector<CanvasGuidanceImage>> list_project_canvas_images(shell::App& app,
                                                                           const std::string& pipeline_project_id);
error::Result<std::vector<NodeThumbnail>> resolve_project_node_thumbnails(shell::App& app,
                                                                          const std::string& pipeline_project_id);
// The media-pool folder name: trimmed, "Workflow Imports" when missing or blank.
std::string import_folder_name(const std::optional<std::string>& folder_name);
error::Result<std::int32_t> import_to_davinci(const std::vector<std::string>& file_paths,
                                              const std::optional<std::string>& folder_name);

void register_ai_workflow_commands(shell::CommandTable& t);

}  // namespace tavrin_app_lib::ai_workflow
