// Export of a workflow project as a package (zip with its canvas assets, or plain JSON), and import of
// a package as a new project with the assets this installation does not have yet.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/ai_workflow/types.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::ai_workflow::import_export {

struct PackageLimits;

struct ImportProjectSummary {
  types::WorkflowProject project;
  std::uint32_t assets_imported = 0;
  std::uint32_t assets_skipped = 0;
};
TAVRIN_RECORD(ImportProjectSummary, "tavrin_app_lib::ai_workflow::import_export", " 导入工作流的结果",
    TAVRIN_FIELD(project), TAVRIN_FIELD(assets_imported), TAVRIN_FIELD(assets_skipped));

// Whole Unix seconds; 0 before 1970.
std::int64_t now_ts_secs();

error::Result<std::string> export_project(shell::App& app, const std::string& project_id,
                                                                      const std::string& output_path, bool include_assets);
error::Result<ImportProjectSummary> import_project(shell::App& app, const std::string& input_path);
// The same with other bounds (tests).
error::Result<ImportProjectSummary> import_project(shell::App& app, const std::string& input_path,
                                                                               const PackageLimits& limits);

void register_import_export_commands(shell::CommandTable& t);

}  // namespace tavrin_app_lib::ai_workflow::import_export
